// The one strict JSON reader, for the server's replies and the stored files
// alike: one value with only white space around it, every object member kept
// in order (duplicates included), integers told apart from fractions, and
// each value's line and column, so that typed readers can refuse repeated
// keys, wrong kinds and nulls and say where. Faults are finished texts ending
// in " at line {} column {}"; a caller may set its own nesting limit and word
// a few faults its own way (Options).
// Pure functions over owned values; any thread. Nothing throws: a parse gives a
// value or a Fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/text.hpp"

namespace kivoro::core::strict_json {

using core::is_valid_utf8;

struct Fault {
    std::string message;
    std::size_t line = 0;    // 1-based; 0 when the fault has no position
    std::size_t column = 0;  // 1-based byte column
    // The message, then " at line {} column {}" when there is a position.
    std::string describe() const;
};

struct Member;

struct Value {
    enum class Kind { Null, Bool, Integer, Fraction, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's contents, or a number as written
    std::vector<Value> items;
    std::vector<Member> members;
    std::size_t line = 0;
    std::size_t column = 0;

    // The last member of that key, or none (for objects).
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// Arrays and objects nested deeper than this are refused, unless the caller
// sets its own limit.
inline constexpr int kMaxDepth = 128;

// Faults a caller may word its own way; the defaults are the ones the server
// replies are read with.
struct Texts {
    std::string_view bad_literal = "expected ident";  // "nul!", "fals3"
    std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
    // A low surrogate escape with no high one before it.
    std::string_view lone_trailing_surrogate = "lone trailing surrogate in hex escape";
    // A high surrogate escape with no escape right after it.
    std::string_view unpaired_leading_surrogate = "lone leading surrogate in hex escape";
};

struct Options {
    int max_depth = kMaxDepth;  // "recursion limit exceeded" beyond it
    Texts texts;
};

std::variant<Value, Fault> parse(std::string_view text, const Options& options = {});

// Typed reading. `expected` names what was wanted, e.g. "a string",
// "struct LoginResponse".
Fault invalid_type(const Value& v, std::string_view expected);
std::optional<Fault> read_string(const Value& v, std::string& out);
std::optional<Fault> read_bool(const Value& v, bool& out);
std::optional<Fault> read_i64(const Value& v, int64_t& out);
std::optional<Fault> read_u64(const Value& v, uint64_t& out);
std::optional<Fault> read_u32(const Value& v, uint32_t& out);
std::optional<Fault> read_string_list(const Value& v, std::vector<std::string>& out);

// A record's field: its JSON key and its slot (aliases share a slot; the
// slots of an array-form record are in slot order).
struct Field {
    std::string_view key;
    std::size_t slot;
};
using FieldReader = std::function<std::optional<Fault>(std::size_t slot, const Value& value)>;

// Reads an object whose keys in `fields` go to `read` (unknown keys are
// skipped; a slot given twice is "duplicate field `{}`"), or, when
// `array_form` is set, an array of at most `slot_count` values by slot.
std::optional<Fault> read_record(const Value& v, std::string_view record_name, std::span<const Field> fields,
                                 std::size_t slot_count, bool array_form, const FieldReader& read);

// A JSON string literal (quotes and escapes), for showing a name in a
// sentence; JSON documents are written by json_writer.hpp.
std::string quote(std::string_view text);

}  // namespace kivoro::core::strict_json
