// Reading the stored files' JSON: the core's strict reader and typed readers
// with the stored files' nesting limit and fault texts.
// Every failure is a description ending in " at line {} column {}".
// Pure functions; any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/base/result.hpp"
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
core::Outcome<strict_json::Value> parse_stored_json(std::string_view text);

// How the stored files word a typed-reading fault ("invalid type: expected
// a string", "missing field `id` of struct StoredDim"); a field given twice
// is refused, a map's repeated key gives its last value. Callers pass it to
// the core's typed readers.
inline constexpr strict_json::ReadFormat kStoredRead{
    .texts = {.wrong_kind = "invalid type: expected {expected}",
              .u64 = {"an unsigned integer", "invalid value: expected an unsigned integer that fits 64 bits"},
              .u32 = {"an unsigned integer", "invalid value: expected an unsigned integer below 2^32"},
              .f32 = {"f32", "invalid value: expected a finite f32"},
              .unsigned_past_64_bits = "invalid value: expected an unsigned integer that fits 64 bits"},
    .repeats = strict_json::Repeats::Refused,
    .negative_unsigned_is_wrong_kind = true,
};

// A stored document of a "version" (u32) and a map under `map_key`, each of
// whose entries goes to `entry`.
core::Done read_versioned_map(const strict_json::Value& doc, std::string_view map_key,
                              const strict_json::EntryReader& entry);

}  // namespace kivoro::app
