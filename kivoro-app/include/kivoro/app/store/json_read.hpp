// The stored files' JSON reader: members in order with line and column.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivoro::app {

struct JsonMember;

// Reader side: a parsed JSON value that keeps every member in order, repeated
// names included, with the line and column where each value starts.
struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's content, or a number's literal text
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
    size_t line = 1, column = 1;
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// Strict JSON (RFC 8259): exactly one value, surrounded by JSON white space only.
std::variant<JsonValue, std::string> parse_json(std::string_view text);

// Decoding helpers; each returns "" or a description with line and column.
std::string json_fault(const JsonValue& at, std::string_view what);
std::string json_u32(const JsonValue& v, uint32_t& out);
std::string json_u64(const JsonValue& v, uint64_t& out);
std::string json_f32(const JsonValue& v, float& out);
std::string json_string(const JsonValue& v, std::string& out);

// Reads an object as the record `name`: each member is handed to `field`,
// which returns false for a name the record does not know (skipped); a known
// name given twice fails. `required` names must all be present.
std::string json_record(const JsonValue& v, std::string_view name, std::initializer_list<std::string_view> required,
                        const std::function<std::optional<std::string>(const std::string&, const JsonValue&)>& field);

}  // namespace kivoro::app
