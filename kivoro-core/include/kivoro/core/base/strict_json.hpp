// A strict JSON reader for the server's replies: one value with only white
// space around it, every object member kept in order (duplicates included),
// integers told apart from fractions, and each value's line and column, so
// that typed readers can refuse repeated keys, wrong kinds and nulls and say
// where. Faults are finished texts ending in " at line {} column {}".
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

namespace kivoro::core::strict_json {

bool is_valid_utf8(std::string_view text);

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

// Nesting deeper than this is refused.
inline constexpr int kMaxDepth = 128;

std::variant<Value, Fault> parse(std::string_view text);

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

// Writes a JSON string literal (quotes and escapes) for request bodies.
std::string quote(std::string_view text);

}  // namespace kivoro::core::strict_json
