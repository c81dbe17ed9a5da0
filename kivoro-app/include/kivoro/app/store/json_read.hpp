// Reading the stored files' JSON: the core's strict reader with the stored
// files' nesting limit and fault texts, and typed readers over its values.
// Every failure is a description ending in " at line {} column {}".
// Pure functions; any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/base/strict_json.hpp"

namespace kivoro::app {

namespace strict_json = core::strict_json;

// Strict JSON (RFC 8259): exactly one value, surrounded by JSON white space
// only, nested at most 256 deep.
inline constexpr strict_json::Options kStoredJson{
    .max_depth = 256,
    .texts = {.bad_literal = "expected value",
              .control_character = "control character found while parsing a string",
              .lone_trailing_surrogate = "lone leading surrogate in hex escape",
              .unpaired_leading_surrogate = "unexpected end of hex escape"},
};
std::variant<strict_json::Value, std::string> parse_stored_json(std::string_view text);

// Decoding helpers; each returns "" or a description with line and column.
std::string json_fault(const strict_json::Value& at, std::string_view what);
std::string json_u32(const strict_json::Value& v, uint32_t& out);
std::string json_u64(const strict_json::Value& v, uint64_t& out);
std::string json_f32(const strict_json::Value& v, float& out);
std::string json_string(const strict_json::Value& v, std::string& out);

// Reads an object as the record `name`: each member is handed to `field`,
// which returns none for a name the record does not know (skipped); a known
// name given twice fails. `required` names must all be present.
std::string json_record(
    const strict_json::Value& v, std::string_view name, std::initializer_list<std::string_view> required,
    const std::function<std::optional<std::string>(const std::string&, const strict_json::Value&)>& field);

}  // namespace kivoro::app
