/*
 * Parses JSON text into a tree of Values and quotes strings for JSON output. The parser is a
 * recursive descent over one shared position: value picks the form from its first character, and
 * array and object call value again for what they hold. An error is thrown as a Fail from any
 * depth and turned into a failed Outcome in parse, so callers see no exception from a syntax
 * error. Values remember their line and column, which lets later readers report faults at the
 * right place.
 */
#include "kivoro/core/base/strict_json.hpp"

#include <charconv>

#include "kivoro/core/base/text.hpp"

namespace kivoro::core::strict_json {
namespace {

struct Fail {
    Fault fault;
};

// Serves one document, since its position only moves forward. It views the text and refers to the
// options without copying them, so both must outlive it.
class Parser {
public:
    Parser(std::string_view s, const Options& options) : s_(s), options_(options) {}

    Value document() {
        skip_ws();
        Value v = value(0);
        skip_ws();
        // Only white space may follow the top value, so "1 2" is refused.
        if (i_ < s_.size()) fail("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    const Options& options_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;

    // Counted in bytes from 1: with a line break at index 4, line_start_ is 5 and index 7 is
    // column 3.
    std::size_t column() const { return i_ - line_start_ + 1; }
    // Reports the current position, which may lie past the start of the value at fault.
    [[noreturn]] void fail(std::string message) { throw Fail{Fault{std::move(message), line_, column()}}; }

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    // Keeps the line count in step, so a character that could be a line break must be passed
    // through here.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }
    void skip_ws() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }
    // What follows the word is not looked at. In "nullx" the word is accepted and the caller then
    // refuses the x.
    void expect_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (peek() != c) fail(std::string(options_.texts.bad_literal));
            advance();
        }
    }

    // Expects white space to be skipped already. The position is stored before anything is
    // consumed, so it marks the value's first character.
    Value value(int depth) {
        if (at_end()) fail("EOF while parsing a value");
        Value v;
        v.line = line_;
        v.column = column();
        char c = peek();
        switch (c) {
        case 'n':
            expect_word("null");
            v.kind = Value::Kind::Null;
            return v;
        case 't':
            expect_word("true");
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return v;
        case 'f':
            expect_word("false");
            v.kind = Value::Kind::Bool;
            v.boolean = false;
            return v;
        case '"':
            v.kind = Value::Kind::String;
            v.text = string();
            return v;
        case '[': return array(std::move(v), depth);
        case '{': return object(std::move(v), depth);
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number(v);
            fail("expected value");
        }
    }

    // After the `[`'s position is in `v`: the items up to the matching `]`.
    Value array(Value v, int depth) {
        // Bounds the recursion and with it the stack. With max_depth 1, "[]" passes and "[[]]"
        // fails, because the inner array arrives with depth 1.
        if (depth + 1 > options_.max_depth) fail("recursion limit exceeded");
        advance();
        v.kind = Value::Kind::Array;
        skip_ws();
        // The empty array is handled apart because the loop demands a value each time round. That
        // is also why "[1,]" fails, at the closing bracket.
        if (!at_end() && peek() == ']') {
            advance();
            return v;
        }
        for (;;) {
            skip_ws();
            v.items.push_back(value(depth + 1));
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == ']') {
                advance();
                return v;
            }
            fail("expected `,` or `]`");
        }
    }

    // After the `{`'s position is in `v`: the members up to the matching `}`, in order.
    Value object(Value v, int depth) {
        if (depth + 1 > options_.max_depth) fail("recursion limit exceeded");
        advance();
        v.kind = Value::Kind::Object;
        skip_ws();
        if (!at_end() && peek() == '}') {
            advance();
            return v;
        }
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            // After a comma this refuses a closing brace too, so "{"a":1,}" is an error.
            if (peek() != '"') fail("key must be a string");
            std::string key = string();
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() != ':') fail("expected `:`");
            advance();
            skip_ws();
            // Repeated keys are all kept, in text order; it is up to the readers to refuse them or
            // choose one.
            v.members.push_back(Member{std::move(key), value(depth + 1)});
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                continue;
            }
            if (peek() == '}') {
                advance();
                return v;
            }
            fail("expected `,` or `}`");
        }
    }

    // Checks the form but converts nothing. The exact text is stored, so a reader can choose the
    // type and no precision is lost here.
    Value number(Value v) {
        std::size_t start = i_;
        bool fraction = false;
        auto digits = [&] {
            std::size_t n = 0;
            while (!at_end() && peek() >= '0' && peek() <= '9') advance(), ++n;
            return n;
        };
        if (peek() == '-') advance();
        if (at_end()) fail("EOF while parsing a value");
        if (peek() == '0') {
            advance();
            // A leading zero must stand alone before the point or exponent: "0.5" passes, "05"
            // does not.
            if (!at_end() && peek() >= '0' && peek() <= '9') fail("invalid number");
        } else if (digits() == 0) {
            fail("invalid number");
        }
        if (!at_end() && peek() == '.') {
            fraction = true;
            advance();
            if (digits() == 0) fail("invalid number");
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            // An exponent makes a Fraction even when the value is whole, so "1e3" cannot be read
            // as an integer.
            fraction = true;
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (digits() == 0) fail("invalid number");
        }
        v.kind = fraction ? Value::Kind::Fraction : Value::Kind::Integer;
        v.text = std::string(s_.substr(start, i_ - start));
        return v;
    }

    uint32_t hex4() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) fail("EOF while parsing a string");
            char c = peek();
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) fail("invalid escape");
            // Each digit shifts the earlier ones up by four bits: "00e9" ends as 14 * 16 + 9,
            // which is 233.
            v = v * 16 + static_cast<uint32_t>(d);
            advance();
        }
        return v;
    }

    // After a backslash: appends what the escape stands for.
    void escape(std::string& out) {
        advance();
        if (at_end()) fail("EOF while parsing a string");
        char e = peek();
        advance();
        switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': append_utf8(out, escaped_code_point()); break;
        default: fail("invalid escape");
        }
    }

    // After `\u`: the code point of its four hex digits, a leading surrogate
    // taking the `\u` escape of its trailing one with it.
    uint32_t escaped_code_point() {
        uint32_t cp = hex4();
        // A trailing surrogate is valid only after a leading one, and that case takes it in below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail(std::string(options_.texts.lone_trailing_surrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                fail(std::string(options_.texts.unpaired_leading_surrogate));
            advance();
            advance();
            uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            // Each half gives ten bits. For D83D and DE00 they are 0x3D and 0x200, so the sum is
            // 0x10000 + 0xF400 + 0x200, which is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        return cp;
    }

    std::string string() {
        advance();  // opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return out;
            }
            // Raw line breaks are refused here as well, so a string cannot span lines.
            if (c < 0x20) fail(std::string(options_.texts.control_character));
            if (c == '\\') {
                escape(out);
                continue;
            }
            std::size_t n = utf8_sequence_length(s_, i_);
            // Length 0 means no valid UTF-8 sequence starts here.
            if (n == 0) fail("invalid unicode code point");
            out.append(s_.substr(i_, n));
            // Skipping advance is fine at this point, because control characters, and so line
            // breaks, were refused above.
            i_ += n;
        }
    }
};

}  // namespace

std::string Fault::describe() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Searches from the back, so the last of several equal keys wins: {"a":1,"a":2} gives 2. The
// pointer is valid only while this Value stays alive and its members are unchanged.
const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

Outcome<Value> parse(std::string_view text, const Options& options) {
    try {
        return Parser(text, options).document();
    } catch (Fail& f) { return failed(f.fault.describe()); }
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex_lower(std::span<const uint8_t>(&c, 1));
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kivoro::core::strict_json
