#include "kivoro/app/store/json_read.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

namespace {

constexpr int kMaxDepth = 256;

class JsonParser {
public:
    explicit JsonParser(std::string_view text) : s_(text) {}

    std::variant<JsonValue, std::string> run() {
        skip_ws();
        JsonValue v;
        if (!value(v, 0)) return error_;
        skip_ws();
        if (i_ != s_.size()) return fault("trailing characters");
        return v;
    }

private:
    std::string_view s_;
    size_t i_ = 0, line_ = 1, line_start_ = 0;
    std::string error_;

    size_t column() const { return i_ - line_start_ + 1; }
    std::string fault(std::string_view what) {
        return std::string(what) + " at line " + std::to_string(line_) + " column " + std::to_string(column());
    }
    bool fail(std::string_view what) {
        error_ = fault(what);
        return false;
    }
    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '\n') { ++i_; ++line_; line_start_ = i_; }
            else if (c == ' ' || c == '\t' || c == '\r') ++i_;
            else break;
        }
    }
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return fail("expected value");
        i_ += word.size();
        return true;
    }

    bool value(JsonValue& v, int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        v.line = line_;
        v.column = column();
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        char c = s_[i_];
        switch (c) {
            case 'n': v.kind = JsonValue::Kind::Null; return literal("null");
            case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; return literal("true");
            case 'f': v.kind = JsonValue::Kind::Bool; return literal("false");
            case '"': v.kind = JsonValue::Kind::String; return string(v.text);
            case '[': return array(v, depth);
            case '{': return object(v, depth);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return number(v);
                return fail("expected value");
        }
    }

    bool number(JsonValue& v) {
        size_t start = i_;
        auto digits = [&] {
            size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > from;
        };
        if (s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') ++i_;
        else if (!digits()) return fail("invalid number");
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return fail("invalid number");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return fail("invalid number");
        }
        v.kind = JsonValue::Kind::Number;
        v.text = std::string(s_.substr(start, i_ - start));
        return true;
    }

    bool hex4(uint32_t& out) {
        if (i_ + 4 > s_.size()) return fail("EOF while parsing a string");
        out = 0;
        for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            out <<= 4;
            if (h >= '0' && h <= '9') out |= h - '0';
            else if (h >= 'a' && h <= 'f') out |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') out |= h - 'A' + 10;
            else return fail("invalid escape");
        }
        return true;
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) { out += static_cast<char>(0xC0 | (cp >> 6)); out += static_cast<char>(0x80 | (cp & 0x3F)); }
        else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool string(std::string& out) {
        ++i_;  // opening quote
        while (true) {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            char c = s_[i_];
            if (c == '"') { ++i_; return true; }
            if (static_cast<unsigned char>(c) < 0x20) return fail("control character found while parsing a string");
            if (c != '\\') { out += c; ++i_; continue; }
            if (++i_ >= s_.size()) return fail("EOF while parsing a string");
            char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t low = 0;
                        if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
                        i_ += 2;
                        if (!hex4(low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Array;
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') { ++i_; return true; }
        while (true) {
            skip_ws();
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing a list");
            if (s_[i_] == ',') { ++i_; continue; }
            if (s_[i_] == ']') { ++i_; return true; }
            return fail("expected `,` or `]`");
        }
    }

    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Object;
        ++i_;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') { ++i_; return true; }
        while (true) {
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] != '"') return fail("key must be a string");
            std::string key;
            if (!string(key)) return false;
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return fail("expected `:`");
            ++i_;
            skip_ws();
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            v.members.push_back(JsonMember{std::move(key), std::move(member)});
            skip_ws();
            if (i_ >= s_.size()) return fail("EOF while parsing an object");
            if (s_[i_] == ',') { ++i_; continue; }
            if (s_[i_] == '}') { ++i_; return true; }
            return fail("expected `,` or `}`");
        }
    }
};

bool is_integer_literal(const std::string& t) { return t.find_first_of(".eE") == std::string::npos; }

}  // namespace

std::variant<JsonValue, std::string> parse_json(std::string_view text) { return JsonParser(text).run(); }

std::string json_fault(const JsonValue& at, std::string_view what) {
    return std::string(what) + " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string json_u64(const JsonValue& v, uint64_t& out) {
    if (v.kind != JsonValue::Kind::Number || !is_integer_literal(v.text) || v.text[0] == '-')
        return json_fault(v, "invalid type: expected an unsigned integer");
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec != std::errc() || p != v.text.data() + v.text.size())
        return json_fault(v, "invalid value: expected an unsigned integer that fits 64 bits");
    return {};
}

std::string json_u32(const JsonValue& v, uint32_t& out) {
    uint64_t wide = 0;
    if (auto e = json_u64(v, wide); !e.empty()) return e;
    if (wide > UINT32_MAX) return json_fault(v, "invalid value: expected an unsigned integer below 2^32");
    out = static_cast<uint32_t>(wide);
    return {};
}

std::string json_f32(const JsonValue& v, float& out) {
    if (v.kind != JsonValue::Kind::Number) return json_fault(v, "invalid type: expected f32");
    // Straight to a float: going through a double can round a shortest float text to its neighbour.
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    if (ec == std::errc::result_out_of_range)
        out = v.text.find("e-") != std::string::npos || v.text.find("E-") != std::string::npos ? 0.0f : HUGE_VALF;
    else if (ec != std::errc()) return json_fault(v, "invalid type: expected f32");
    if (!std::isfinite(out)) return json_fault(v, "invalid value: expected a finite f32");
    return {};
}

std::string json_string(const JsonValue& v, std::string& out) {
    if (v.kind != JsonValue::Kind::String) return json_fault(v, "invalid type: expected a string");
    out = v.text;
    return {};
}

std::string json_record(const JsonValue& v, std::string_view name, std::initializer_list<std::string_view> required,
                        const std::function<std::optional<std::string>(const std::string&, const JsonValue&)>& field) {
    if (v.kind != JsonValue::Kind::Object) return json_fault(v, "invalid type: expected struct " + std::string(name));
    std::set<std::string> seen;
    for (const auto& [key, member] : v.members) {
        auto result = field(key, member);
        if (!result) continue;
        if (!seen.insert(key).second) return json_fault(member, "duplicate field `" + key + "`");
        if (!result->empty()) return *result;
    }
    for (auto r : required)
        if (!seen.count(std::string(r)))
            return json_fault(v, "missing field `" + std::string(r) + "` of struct " + std::string(name));
    return {};
}

}  // namespace kivoro::app
