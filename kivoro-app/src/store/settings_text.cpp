/*
 * Writes and reads a text notation of records, lists, maps, groups, optional values, texts and
 * numbers. The write functions append to a string the caller owns, and RecordWriter puts the
 * punctuation around fields. Reading has two stages: Parser turns the text into a tree of
 * TextValue nodes that remember their line and column, then the read functions check a node's kind
 * and convert it. Numbers stay as literal text in the tree, so range and type are judged only by
 * the reader that is asked for them. Errors from both stages carry a position.
 */
#include "kivoro/app/store/settings_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "kivoro/app/store/durable_load.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

// ---- Writing ---------------------------------------------------------------

namespace {

// Covers the control characters below 0x20, the range from 0x7F to 0x9F, and the Unicode line and
// paragraph separators. These are written as escapes, so a written text stays on one line.
bool does_not_print(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

// Puts the text in quotes and escapes what the parser would otherwise misread. Each escape
// produced here is one that Parser::escape accepts.
void write_text(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    auto put = [&](char32_t cp) {
        switch (cp) {
        case '"': out += "\\\""; return;
        case '\'': out += "\\'"; return;
        case '\\': out += "\\\\"; return;
        case 0: out += "\\0"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        default: break;
        }
        if (does_not_print(cp)) {
            std::string digits;
            for (char32_t v = cp; v; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
            out += "\\u{" + digits + "}";
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            core::append_utf8(out, cp);
        }
    };
    if (is_valid_utf8(text)) {
        // Walk bytes directly: valid text needs no conversion beyond escapes.
        for (size_t i = 0; i < text.size();) {
            const core::Utf8Step step = core::decode_utf8(text, i);
            // All ASCII goes through put, because quotes and backslashes are among it. Longer
            // sequences are copied whole unless they need an escape.
            if (step.length == 1 || does_not_print(step.code_point)) put(step.code_point);
            else out.append(text.substr(i, step.length));
            i += step.length;
        }
    } else {
        // Ill-formed bytes cannot be copied as they stand, since the parser refuses a whole text
        // that is not valid UTF-8. They go through code points instead.
        for (char32_t cp : core::unicode::to_utf32(text)) put(cp);
    }
    out += '"';
}

void write_bool(std::string& out, bool value) { out += value ? "true" : "false"; }
void write_int(std::string& out, int64_t value) { out += std::to_string(value); }
void write_uint(std::string& out, uint64_t value) { out += std::to_string(value); }

// Takes the scientific form from to_chars and moves the decimal point itself. The result always
// has a point with a digit on both sides, unless the value is infinite or not a number.
void write_f32(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The shortest digits that read back to the value, laid out without an
    // exponent: 1e20 becomes 100000000000000000000.0, 1e-7 0.0000001.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, ec == std::errc() ? end : buffer);
    size_t e = sci.find('e');
    if (e == std::string::npos) {
        out += "0.0";
        return;
    }
    // The text after the "e" has a sign and at least two digits, such as "+20" or "-07", which
    // stoi reads directly.
    int exponent = std::stoi(sci.substr(e + 1));
    std::string mantissa = sci.substr(0, e);
    // The sign is set aside before the digits are laid out. Negative zero keeps it and becomes
    // -0.0.
    if (mantissa[0] == '-') {
        out += '-';
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string whole, fraction;
    if (exponent >= 0) {
        // All digits lie before the point, so zeros fill the rest: digits "15" with exponent 3
        // need four places and give 1500.
        if (digits.size() <= static_cast<size_t>(exponent) + 1) {
            whole = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
        } else {
            // The point falls inside the digits: 12.5 arrives as 1.25e+01, so digits "125" split
            // after two into "12" and "5".
            whole = digits.substr(0, static_cast<size_t>(exponent) + 1);
            fraction = digits.substr(static_cast<size_t>(exponent) + 1);
        }
    } else {
        whole = "0";
        // An exponent of -7 puts six zeros between the point and the first digit.
        fraction = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    }
    out += whole + "." + (fraction.empty() ? "0" : fraction);
}

// Opens the record at once and keeps a reference to the string, which therefore has to outlive the
// writer.
RecordWriter::RecordWriter(std::string& out) : out_(out) { out_ += '('; }

// Writes the comma, name and colon, then returns the output so the caller can append the value.
// Exactly one value must follow before the next call, or the record will not parse.
std::string& RecordWriter::field(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += name;
    out_ += ':';
    return out_;
}

// Has to be called once after the last field; nothing in this code closes the record by itself.
void RecordWriter::close() { out_ += ')'; }

// ---- Parsing ---------------------------------------------------------------

namespace {

// Bounds the recursion of value(), so a text of endless opening brackets ends in an error instead
// of using up the stack. The outermost value has depth 0.
constexpr int kMaxDepth = 128;

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// A recursive descent parser over one text. Methods that return bool give false after setting
// error_, and callers pass that straight up. Most of them expect blanks to be skipped already and
// leave the position just after what they read.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    core::Outcome<TextValue> run() {
        // Checked once up front, so later steps can copy bytes and step over whole characters
        // without testing each one.
        if (!is_valid_utf8(s_)) return core::failed("line 1, column 1: the text is not valid UTF-8");
        TextValue v;
        if (!skip() || !value(v, 0) || !skip()) return core::failed(error_);
        if (i_ != s_.size()) return core::failed(fault("unexpected characters after the value"));
        return v;
    }

private:
    std::string_view s_;
    // The byte position, the current line counted from 1, and the position where that line starts.
    // Whoever moves back must restore all three, or later error positions are wrong.
    size_t i_ = 0, line_ = 1, line_start_ = 0;
    std::string error_;

    // The column counts bytes from 1, so a character of several bytes moves it by more than one.
    std::string fault(std::string_view what) const {
        return "line " + std::to_string(line_) + ", column " + std::to_string(i_ - line_start_ + 1) + ": " +
               std::string(what);
    }
    bool fail(std::string_view what) {
        error_ = fault(what);
        return false;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Gives a zero character past the end, so looking ahead needs no bounds check. A zero byte in
    // the text looks the same, and at_end() tells them apart.
    char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
    // Must not be called at the end of the text, since it reads the current byte. It is the one
    // place that moves forward, which keeps the line count right.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }

    // A block comment from its "/*" to the "*/" that closes it; they nest.
    bool block_comment() {
        // Counts open comments instead of recursing, so nesting them deeply costs no stack. The
        // first pass takes the opening mark and raises the count to 1, which is why the test comes
        // last.
        int depth = 0;
        do {
            if (at_end()) return fail("unclosed block comment");
            if (peek() == '/' && peek(1) == '*') {
                advance();
                advance();
                ++depth;
            } else if (peek() == '*' && peek(1) == '/') {
                advance();
                advance();
                --depth;
            } else advance();
        } while (depth > 0);
        return true;
    }

    // Blanks, line breaks and comments (line comments, nested block comments).
    bool skip() {
        // Fails only on an unclosed block comment. A single slash that starts no comment is left
        // for the caller to reject.
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (!at_end() && peek() != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                if (!block_comment()) return false;
            } else {
                break;
            }
        }
        return true;
    }

    // Skips blanks first, then demands the character; blanks after it are left to the caller.
    bool expect(char c, std::string_view what) {
        if (!skip()) return false;
        if (peek() != c || at_end()) return fail(what);
        advance();
        return true;
    }

    std::string word() {
        size_t start = i_;
        while (!at_end() && ident_char(peek())) advance();
        return std::string(s_.substr(start, i_ - start));
    }

    // Chooses the form by the first character and hands over to the method for it. The depth grows
    // by one for each value inside another.
    bool value(TextValue& v, int depth) {
        if (depth > kMaxDepth) return fail("the text is nested too deeply");
        // Recorded before anything is consumed, so a later fault points at the start of the value.
        v.line = line_;
        v.column = i_ - line_start_ + 1;
        if (at_end()) return fail("expected a value, found the end of the text");
        char c = peek();
        if (c == '"') {
            v.kind = TextValue::Kind::String;
            return string(v.text);
        }
        // Has to come before the test for names, because "r" could also start an ordinary word.
        if (c == 'r' && (peek(1) == '"' || peek(1) == '#')) {
            v.kind = TextValue::Kind::String;
            return raw_string(v.text);
        }
        if (c == '\'') return character(v);
        if (c == '[') return list(v, depth);
        if (c == '{') return map(v, depth);
        if (c == '(') return parenthesised(v, depth);
        if (digit(c) || c == '-' || c == '+' || c == '.') return number(v);
        if (ident_start(c)) {
            std::string w = word();
            if (w == "true" || w == "false") {
                v.kind = TextValue::Kind::Bool;
                v.boolean = w == "true";
                return true;
            }
            // Looks past blanks for an opening parenthesis. With one, as in Some(3), the word
            // becomes the name of the group or record; without one the position returns to the end
            // of the word.
            size_t save_i = i_, save_line = line_, save_start = line_start_;
            if (!skip()) return false;
            if (peek() == '(' && !at_end()) {
                v.name = w;
                return parenthesised(v, depth);
            }
            i_ = save_i, line_ = save_line, line_start_ = save_start;
            v.kind = TextValue::Kind::Word;
            v.name = w;
            return true;
        }
        return fail("expected a value");
    }

    // Advances over characters `is_digit` takes and underscores; whether it
    // advanced at all.
    template <class IsDigit>
    bool digit_run(IsDigit is_digit) {
        bool any = false;
        while (!at_end() && (is_digit(peek()) || peek() == '_')) {
            advance();
            any = true;
        }
        return any;
    }

    // A decimal number's digits, point, fraction and exponent; `any` says
    // whether it had digits (or underscores) before its exponent.
    bool decimal(bool& any) {
        const auto dec = [](char ch) { return digit(ch); };
        any = digit_run(dec);
        // A point followed by a digit starts a fraction, so .5 is accepted. A point with no digit
        // after it is taken only when digits came before, as in "5.".
        if (peek() == '.' && digit(peek(1))) {
            advance();
            any = digit_run(dec) || any;
        } else if (peek() == '.' && any) {
            advance();
        }
        if (any && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (!digit(peek())) return fail("expected the digits of an exponent");
            digit_run(dec);
        }
        return true;
    }

    // Checks only the shape of the literal. An unsigned inf or NaN does not come here: value()
    // makes it a bare word, which read_f32 also accepts.
    bool number(TextValue& v) {
        size_t start = i_;
        if (peek() == '-' || peek() == '+') advance();
        if (ident_start(peek())) {  // -inf, +NaN
            std::string w = word();
            if (w != "inf" && w != "NaN") return fail("expected a number");
        } else {
            bool any = false;
            if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'b' || peek(1) == 'o')) {
                advance();
                advance();
                // The same digit test serves all three prefixes, so 0b12 passes here and is
                // refused later, when integer_parts converts it in base 2.
                any = digit_run([](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
            } else if (!decimal(any)) {
                return false;
            }
            if (!any) return fail("expected a number");
            // Stops a literal from running into letters, so 12abc is an error and not a number
            // followed by a word.
            if (ident_char(peek())) return fail("unexpected character in a number");
        }
        v.kind = TextValue::Kind::Number;
        // Keeps the sign, prefix and underscores as written; the readers interpret them and quote
        // the literal in their messages.
        v.text = std::string(s_.substr(start, i_ - start));
        return true;
    }

    // Reads up to count_max digits, or fewer if the closing character comes first. At most six are
    // asked for, so the value fits in 32 bits without overflow.
    bool hex_digits(size_t count_min, size_t count_max, char32_t& out, char close) {
        out = 0;
        size_t n = 0;
        while (!at_end() && peek() != close && n < count_max) {
            char h = peek();
            int d = digit(h)                 ? h - '0'
                    : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                             : -1;
            if (d < 0) return fail("invalid escape");
            out = out * 16 + static_cast<char32_t>(d);
            advance();
            ++n;
        }
        if (n < count_min) return fail("invalid escape");
        return true;
    }

    // Consumes one escape and appends what it stands for as UTF-8. It serves both quoted texts and
    // single characters.
    bool escape(std::string& out) {
        advance();  // the backslash
        if (at_end()) return fail("unterminated text");
        char e = peek();
        advance();
        switch (e) {
        case '"': out += '"'; return true;
        case '\'': out += '\''; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case '0': out += '\0'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'x': {
            char32_t cp = 0;
            if (!hex_digits(2, 2, cp, '\0')) return false;
            if (cp > 0x7F) return fail("invalid escape: \\x allows only ASCII");
            out += static_cast<char>(cp);
            return true;
        }
        case 'u': {
            char32_t cp = 0;
            if (peek() == '{') {
                advance();
                if (!hex_digits(1, 6, cp, '}')) return false;
                // A seventh digit ends up here, because hex_digits stops after six.
                if (peek() != '}') return fail("invalid escape");
                advance();
            } else if (!hex_digits(4, 4, cp, '\0')) {
                return false;
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("invalid escape: not a character");
            core::append_utf8(out, cp);
            return true;
        }
        default: return fail("invalid escape");
        }
    }

    bool string(std::string& out) {
        // Steps over the opening quote. Line breaks inside the text are allowed and kept.
        advance();
        while (true) {
            if (at_end()) return fail("unterminated text");
            char c = peek();
            if (c == '"') {
                advance();
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            out += c;
            advance();
        }
    }

    bool raw_string(std::string& out) {
        advance();  // r
        size_t hashes = 0;
        while (peek() == '#') {
            advance();
            ++hashes;
        }
        if (peek() != '"' || at_end()) return fail("expected a raw text");
        advance();
        // The text ends at a quote followed by as many hashes as opened it. In r#"a"b"# the inner
        // quote has no hash after it, so the result is a"b.
        std::string close = "\"" + std::string(hashes, '#');
        while (true) {
            if (at_end()) return fail("unterminated raw text");
            if (s_.substr(i_, close.size()) == close) {
                for (size_t k = 0; k < close.size(); ++k) advance();
                return true;
            }
            out += peek();
            advance();
        }
    }

    bool character(TextValue& v) {
        v.kind = TextValue::Kind::Char;
        advance();
        if (peek() == '\\') {
            if (!escape(v.text)) return false;
        } else {
            if (at_end() || peek() == '\'') return fail("expected a character");
            // Takes all bytes of one character, so a letter outside ASCII counts as one although
            // it fills several bytes.
            const size_t len = core::decode_utf8(s_, i_).length;  // the text is valid UTF-8
            for (size_t k = 0; k < len && !at_end(); ++k) {
                v.text += peek();
                advance();
            }
        }
        if (peek() != '\'' || at_end()) return fail("expected the end of a character");
        advance();
        return true;
    }

    // Separated values up to `close`; a comma may follow the last one.
    template <class Item>
    bool sequence(char close, std::string_view what, Item&& item) {
        // Each round starts by looking for the closing character, which accepts both an empty
        // sequence and a comma after the last item. A comma with no item before it reaches item()
        // and fails there.
        while (true) {
            if (!skip()) return false;
            if (at_end()) return fail(std::string("expected ") + close + " to end the " + std::string(what));
            if (peek() == close) {
                advance();
                return true;
            }
            if (!item()) return false;
            if (!skip()) return false;
            if (peek() == ',' && !at_end()) {
                advance();
                continue;
            }
            if (peek() == close && !at_end()) {
                advance();
                return true;
            }
            return fail(std::string("expected a comma or ") + close + " in the " + std::string(what));
        }
    }

    bool list(TextValue& v, int depth) {
        v.kind = TextValue::Kind::List;
        advance();
        return sequence(']', "list", [&] {
            v.items.emplace_back();
            // The reference to the last item stays valid during the call, because parsing it grows
            // only its own children and not this list.
            return value(v.items.back(), depth + 1);
        });
    }

    bool map(TextValue& v, int depth) {
        v.kind = TextValue::Kind::Map;
        advance();
        return sequence('}', "map", [&] {
            v.entries.emplace_back();
            auto& [key, val] = v.entries.back();
            // A key may be any value at this stage; read_map later insists on texts.
            if (!value(key, depth + 1) || !expect(':', "expected a colon after the map key") || !skip()) return false;
            return value(val, depth + 1);
        });
    }

    // "(" … ")": a record when it starts with a name and a colon, else a group.
    bool parenthesised(TextValue& v, int depth) {
        advance();  // (
        if (!skip()) return false;
        // Looks ahead for a name followed by one colon, then goes back so that the sequence reads
        // the name again. A double colon does not count.
        bool is_record = false;
        if (ident_start(peek())) {
            size_t save_i = i_, save_line = line_, save_start = line_start_;
            word();
            if (!skip()) return false;
            is_record = peek() == ':' && peek(1) != ':';
            i_ = save_i, line_ = save_line, line_start_ = save_start;
        }
        // Empty parentheses are a record without fields, with or without a name before them.
        // Some() is therefore not a group, and read_optional refuses it.
        if (peek() == ')' && !at_end()) {
            advance();
            v.kind = TextValue::Kind::Record;
            return true;
        }
        if (!is_record) {
            v.kind = TextValue::Kind::Tuple;
            return sequence(')', "group", [&] {
                v.items.emplace_back();
                return value(v.items.back(), depth + 1);
            });
        }
        v.kind = TextValue::Kind::Record;
        return sequence(')', "record", [&] {
            if (!ident_start(peek())) return fail("expected a field name");
            std::string name = word();
            if (!expect(':', "expected a colon after the field name") || !skip()) return false;
            // The field is stored before its value is parsed, so value() fills it in place.
            // Repeated names are kept here and judged by read_record.
            v.fields.push_back(TextField{std::move(name), TextValue{}});
            return value(v.fields.back().value, depth + 1);
        });
    }
};

const char* kind_name(const TextValue& v) {
    switch (v.kind) {
    case TextValue::Kind::String: return "a text";
    case TextValue::Kind::Char: return "a character";
    case TextValue::Kind::Number: return "a number";
    case TextValue::Kind::Bool: return "a boolean";
    case TextValue::Kind::Word: return "a bare word";
    case TextValue::Kind::List: return "a list";
    case TextValue::Kind::Map: return "a map";
    case TextValue::Kind::Tuple: return "a group";
    case TextValue::Kind::Record: return "a record";
    }
    return "a value";
}

// Builds the common message for a value of the wrong kind, placed at that value.
core::Failure<core::NoKind> expected(const TextValue& v, std::string_view what) {
    return core::failed(text_fault(v, "expected " + std::string(what) + ", found " + kind_name(v)));
}

// An integer literal as sign and magnitude; false when it is not a whole number.
bool integer_parts(const std::string& literal, bool& negative, uint64_t& magnitude, bool& overflow) {
    std::string t;
    for (char c : literal)
        if (c != '_') t += c;
    negative = false;
    size_t i = 0;
    // The sign is consumed here, since from_chars for an unsigned type does not accept one.
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
    int base = 10;
    // The prefix is tested before the search for "e", which is also a hexadecimal digit: 0x1E has
    // to become 30 and not be taken for an exponent.
    if (t.size() >= i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'b' || t[i + 1] == 'o')) {
        base = t[i + 1] == 'x' ? 16 : t[i + 1] == 'b' ? 2 : 8;
        i += 2;
    } else if (t.find_first_of(".eE", i) != std::string::npos || t.find("inf") != std::string::npos ||
               t.find("NaN") != std::string::npos) {
        return false;
    }
    if (i >= t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + i, t.data() + t.size(), magnitude, base);
    overflow = ec == std::errc::result_out_of_range;
    // On overflow from_chars still moves past all the digits, so the end check holds and the
    // caller can report a range error instead of a wrong kind. The magnitude is then not set.
    return (ec == std::errc() || overflow) && p == t.data() + t.size();
}

}  // namespace

// Each call has its own Parser, so nothing carries over between texts.
core::Outcome<TextValue> parse_text_value(std::string_view text) { return Parser(text).run(); }

std::string text_fault(const TextValue& at, std::string_view what) {
    return "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": " + std::string(what);
}

core::Done read_text(const TextValue& v, std::string& out) {
    if (v.kind != TextValue::Kind::String) return expected(v, "a text");
    out = v.text;
    return core::done();
}

core::Done read_bool(const TextValue& v, bool& out) {
    if (v.kind != TextValue::Kind::Bool) return expected(v, "true or false");
    out = v.boolean;
    return core::done();
}

// The output changes only on success.
core::Done read_u64(const TextValue& v, uint64_t& out) {
    bool negative = false, overflow = false;
    uint64_t magnitude = 0;
    if (v.kind != TextValue::Kind::Number || !integer_parts(v.text, negative, magnitude, overflow))
        return expected(v, "an unsigned integer");
    // Minus zero is accepted as 0; any other negative number is out of range.
    if (overflow || (negative && magnitude != 0))
        return core::failed(text_fault(v, v.text + " does not fit an unsigned 64-bit integer"));
    out = magnitude;
    return core::done();
}

core::Done read_u32(const TextValue& v, uint32_t& out) {
    uint64_t wide = 0;
    if (auto e = read_u64(v, wide); !e) return e;
    // Reads the wide value first, so a number too large for 32 bits is reported and not cut off.
    if (wide > std::numeric_limits<uint32_t>::max())
        return core::failed(text_fault(v, v.text + " does not fit an unsigned 32-bit integer"));
    out = static_cast<uint32_t>(wide);
    return core::done();
}

core::Done read_i64(const TextValue& v, int64_t& out) {
    bool negative = false, overflow = false;
    uint64_t magnitude = 0;
    if (v.kind != TextValue::Kind::Number || !integer_parts(v.text, negative, magnitude, overflow))
        return expected(v, "an integer");
    constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further than the positive: 9223372036854775808 fits only with
    // a minus sign.
    if (overflow || magnitude > max_pos + (negative ? 1 : 0))
        return core::failed(text_fault(v, v.text + " does not fit a signed 64-bit integer"));
    // Negates while still unsigned, where wrapping is defined, so the lowest value needs no signed
    // negation that would overflow.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return core::done();
}

core::Done read_f32(const TextValue& v, float& out) {
    std::string t;
    // Infinity and NaN arrive as bare words without a sign and as numbers with one, so both kinds
    // lead into the same comparison below.
    if (v.kind == TextValue::Kind::Word) t = v.name;
    else if (v.kind == TextValue::Kind::Number) t = v.text;
    else return expected(v, "a number");
    bool negative = false;
    std::string body;
    for (char c : t)
        if (c != '_') body += c;
    // The sign is removed for all forms and applied once at the end, which also keeps the sign of
    // -0.0.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
        negative = body[0] == '-';
        body.erase(0, 1);
    }
    float value = 0;
    if (body == "inf") {
        value = HUGE_VALF;
    } else if (body == "NaN") {
        value = std::numeric_limits<float>::quiet_NaN();
    } else if (v.kind == TextValue::Kind::Number) {
        bool neg = false, overflow = false;
        uint64_t magnitude = 0;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'b' || body[1] == 'o')) {
            // Prefixed literals go through the integer reader, with the sign already gone. One
            // beyond 64 bits is an error here, while smaller ones are rounded to the nearest float
            // that the conversion gives.
            if (!integer_parts(body, neg, magnitude, overflow) || overflow) return expected(v, "a number");
            value = static_cast<float>(magnitude);
        } else {
            if (!body.empty() && body.back() == '.') body += '0';
            // Straight to a float: going through a double can round a shortest float text to its neighbour.
            auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
            if (ec == std::errc::result_out_of_range) {
                value = body.find("e-") != std::string::npos || body.find("E-") != std::string::npos ? 0.0f : HUGE_VALF;
            } else if (ec != std::errc() || p != body.data() + body.size()) {
                return expected(v, "a number");
            }
        }
    } else {
        return expected(v, "a number");
    }
    out = negative ? -value : value;
    return core::done();
}

// Only a bare word can match. The index is its place in the list of variants, so the caller's
// order gives the number its meaning; it is left unset on failure.
core::Done read_enum(const TextValue& v, std::string_view enum_name, std::initializer_list<std::string_view> variants,
                     size_t& index) {
    std::string allowed;
    size_t i = 0;
    for (auto name : variants) {
        if (v.kind == TextValue::Kind::Word && v.name == name) {
            index = i;
            return core::done();
        }
        // Collects the names for the error message as it goes: three variants read as `a`, `b` or
        // `c`.
        allowed += (i ? (i + 1 == variants.size() ? " or " : ", ") : "") + std::string("`") + std::string(name) + "`";
        ++i;
    }
    std::string found = v.kind == TextValue::Kind::Word ? "`" + v.name + "`" : kind_name(v);
    return core::failed(
        text_fault(v, "unknown variant " + found + " of " + std::string(enum_name) + ", expected " + allowed));
}

// Stops at the first item that fails; items before it have already been passed to the reader.
core::Done read_list(const TextValue& v, const ItemReader& item) {
    if (v.kind != TextValue::Kind::List) return expected(v, "a list");
    for (const auto& element : v.items)
        if (auto e = item(element); !e) return e;
    return core::done();
}

core::Done read_map(const TextValue& v, const std::function<core::Done(const std::string&, const TextValue&)>& entry) {
    if (v.kind != TextValue::Kind::Map) return expected(v, "a map");
    for (const auto& [key, value] : v.entries) {
        std::string k;
        // Keys that are not texts are refused before the entry's callback sees them. Repeated keys
        // are all passed on.
        if (auto e = read_text(key, k); !e) return e;
        if (auto e = entry(k, value); !e) return e;
    }
    return core::done();
}

core::Done read_optional(const TextValue& v, bool& present, const ItemReader& value) {
    if (v.kind == TextValue::Kind::Word && v.name == "None") {
        present = false;
        return core::done();
    }
    if (v.kind == TextValue::Kind::Tuple && v.name == "Some" && v.items.size() == 1) {
        // Set before the inner value is read, so it can be true even when an error is returned.
        // Callers have to check the result as well.
        present = true;
        return value(v.items[0]);
    }
    return core::failed(text_fault(v, "expected None or Some(…)"));
}

// Accepts only a group without a name and with exactly the given number of values; the callback
// gets each one with its index.
core::Done read_group(const TextValue& v, size_t count,
                      const std::function<core::Done(size_t, const TextValue&)>& item) {
    if (v.kind != TextValue::Kind::Tuple || !v.name.empty() || v.items.size() != count)
        return core::failed(text_fault(v, "expected a group of " + std::to_string(count) + " values in parentheses"));
    for (size_t i = 0; i < count; ++i)
        if (auto e = item(i, v.items[i]); !e) return e;
    return core::done();
}

core::Done read_record(const TextValue& v, std::string_view name, std::initializer_list<std::string_view> required,
                       const FieldReader& field) {
    if (v.kind != TextValue::Kind::Record) return expected(v, "the record " + std::string(name));
    // The name before the parentheses may be missing, but if present it has to be the expected
    // one.
    if (!v.name.empty() && v.name != name)
        return core::failed(text_fault(v, "expected the record " + std::string(name) + ", found the name " + v.name));
    std::set<std::string> seen;
    for (const auto& [key, value] : v.fields) {
        auto result = field(key, value);
        // An empty result means the callback does not know the field. Such a field is passed over
        // and not remembered, so it may appear twice.
        if (!result) continue;
        // The callback has already run by now, so a repeated field may have overwritten the first
        // value before the error is returned.
        if (!seen.insert(key).second) return core::failed(text_fault(value, "the field `" + key + "` is given twice"));
        if (!*result) return *result;
    }
    // Checked last, so a fault inside a given field is reported ahead of a missing one.
    for (auto r : required)
        if (!seen.count(std::string(r)))
            return core::failed(
                text_fault(v, "the field `" + std::string(r) + "` of " + std::string(name) + " is missing"));
    return core::done();
}

}  // namespace kivoro::app
