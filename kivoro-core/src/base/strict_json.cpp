#include "kivoro/core/base/strict_json.hpp"

#include <charconv>

namespace kivoro::core::strict_json {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static const uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct Fail {
    Fault fault;
};

class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    Value document() {
        skip_ws();
        Value v = value(0);
        skip_ws();
        if (i_ < s_.size()) fail("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;

    std::size_t column() const { return i_ - line_start_ + 1; }
    [[noreturn]] void fail(std::string message) { throw Fail{Fault{std::move(message), line_, column()}}; }

    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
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
    void expect_word(std::string_view word) {
        for (char c : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (peek() != c) fail("expected ident");
            advance();
        }
    }

    Value value(int depth) {
        if (at_end()) fail("EOF while parsing a value");
        Value v;
        v.line = line_;
        v.column = column();
        char c = peek();
        switch (c) {
            case 'n': expect_word("null"); v.kind = Value::Kind::Null; return v;
            case 't': expect_word("true"); v.kind = Value::Kind::Bool; v.boolean = true; return v;
            case 'f': expect_word("false"); v.kind = Value::Kind::Bool; v.boolean = false; return v;
            case '"': v.kind = Value::Kind::String; v.text = string(); return v;
            case '[': {
                if (depth + 1 > kMaxDepth) fail("recursion limit exceeded");
                advance();
                v.kind = Value::Kind::Array;
                skip_ws();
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
            case '{': {
                if (depth + 1 > kMaxDepth) fail("recursion limit exceeded");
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
                    if (peek() != '"') fail("key must be a string");
                    std::string key = string();
                    skip_ws();
                    if (at_end()) fail("EOF while parsing an object");
                    if (peek() != ':') fail("expected `:`");
                    advance();
                    skip_ws();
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
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(v);
                fail("expected value");
        }
    }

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
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) fail("invalid escape");
            v = v * 16 + static_cast<uint32_t>(d);
            advance();
        }
        return v;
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
            if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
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
                    case 'u': {
                        uint32_t cp = hex4();
                        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                fail("lone leading surrogate in hex escape");
                            advance();
                            advance();
                            uint32_t lo = hex4();
                            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        append_utf8(out, cp);
                        break;
                    }
                    default: fail("invalid escape");
                }
                continue;
            }
            std::size_t n = utf8_sequence(s_, i_);
            if (n == 0) fail("invalid unicode code point");
            out.append(s_.substr(i_, n));
            i_ += n;
        }
    }
};

std::string unexpected(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
        case Value::Kind::Integer: return "integer `" + v.text + "`";
        case Value::Kind::Fraction: return "floating point `" + v.text + "`";
        case Value::Kind::String: return "string \"" + v.text + "\"";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

Fault at(const Value& v, std::string message) { return Fault{std::move(message), v.line, v.column}; }

// Integer text to a value of [lo, hi]; none when out of range.
template <typename T>
std::optional<T> integer(const Value& v) {
    T out{};
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
    return out;
}

template <typename T>
std::optional<Fault> read_integer(const Value& v, T& out, std::string_view name) {
    if (v.kind != Value::Kind::Integer) return invalid_type(v, name);
    auto n = integer<T>(v);
    if (!n) return at(v, "invalid value: integer `" + v.text + "`, expected " + std::string(name));
    out = *n;
    return std::nullopt;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string Fault::describe() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

const Value* Value::find(std::string_view key) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::variant<Value, Fault> parse(std::string_view text) {
    try {
        return Parser(text).document();
    } catch (Fail& f) {
        return std::move(f.fault);
    }
}

Fault invalid_type(const Value& v, std::string_view expected) {
    return at(v, "invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

std::optional<Fault> read_string(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
    out = v.text;
    return std::nullopt;
}

std::optional<Fault> read_bool(const Value& v, bool& out) {
    if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean");
    out = v.boolean;
    return std::nullopt;
}

std::optional<Fault> read_i64(const Value& v, int64_t& out) { return read_integer(v, out, "i64"); }
std::optional<Fault> read_u64(const Value& v, uint64_t& out) { return read_integer(v, out, "u64"); }
std::optional<Fault> read_u32(const Value& v, uint32_t& out) { return read_integer(v, out, "u32"); }

std::optional<Fault> read_string_list(const Value& v, std::vector<std::string>& out) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
    std::vector<std::string> list;
    for (const Value& item : v.items) {
        list.emplace_back();
        if (auto f = read_string(item, list.back())) return f;
    }
    out = std::move(list);
    return std::nullopt;
}

std::optional<Fault> read_record(const Value& v, std::string_view record_name, std::span<const Field> fields,
                                 std::size_t slot_count, bool array_form, const FieldReader& read) {
    if (array_form && v.kind == Value::Kind::Array) {
        if (v.items.size() > slot_count)
            return at(v, "invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(record_name) +
                             " with " + std::to_string(slot_count) + " elements");
        for (std::size_t slot = 0; slot < v.items.size(); ++slot)
            if (auto f = read(slot, v.items[slot])) return f;
        return std::nullopt;
    }
    if (v.kind != Value::Kind::Object) return invalid_type(v, record_name);
    std::vector<bool> seen(slot_count, false);
    for (const Member& m : v.members) {
        const Field* field = nullptr;
        for (const Field& f : fields)
            if (f.key == m.key) field = &f;
        if (!field) continue;
        if (seen[field->slot]) return at(m.value, "duplicate field `" + m.key + "`");
        seen[field->slot] = true;
        if (auto f = read(field->slot, m.value)) return f;
    }
    return std::nullopt;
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
                    static const char* hex = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace kivoro::core::strict_json
