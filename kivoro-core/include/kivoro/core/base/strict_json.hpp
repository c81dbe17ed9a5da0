// The one strict JSON reader, for the server's replies and the stored files
// alike: one value with only white space around it, every object member kept
// in order (duplicates included), integers told apart from fractions, and
// each value's line and column; and the one typed-reading layer over it,
// which refuses repeated keys, wrong kinds and nulls, says where, and words
// it as each format's table says (ReadFormat). Faults are finished texts ending
// in " at line {} column {}"; a caller may set its own nesting limit and word
// a few faults its own way (Options).
// Pure functions over owned values; any thread. Nothing throws: a parse gives a
// value, and a typed read gives Done, or a failure whose sentence is the Fault
// described.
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

#include "kivoro/core/base/result.hpp"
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

// The value, or a failure whose sentence is the Fault described.
Outcome<Value> parse(std::string_view text, const Options& options = {});

// ---- Typed reading: the one layer every format reads its fields through ----
// Each format passes its ReadFormat: the words of its faults and its rule for
// repeated keys; the defaults (kReplies) are the server replies'. Faults sit
// at the offending value (a missing field at its record).

// A record's key given more than once. (A map's repeated key gives its last
// value, and so do the lenient lookups below.)
enum class Repeats {
    Refused,     // a field given twice (under any of its keys) is refused; unknown keys are not looked at
    AnyRefused,  // any key given twice is refused, field or not
};

// One number kind's words: what a wrong kind expected, and the sentence for a
// value out of its range.
struct NumberTexts {
    std::string_view expected;
    std::string_view out_of_range;
};

// A format's sentences. Placeholders: {found} (the value met, e.g. `string
// "x"`), {expected}, {text} (a number as written), {key}, {record} (its
// name as given, e.g. "struct Release"), {count} and {slots}.
struct ReadTexts {
    std::string_view wrong_kind = "invalid type: {found}, expected {expected}";
    std::string_view string = "a string";
    std::string_view boolean = "a boolean";
    std::string_view sequence = "a sequence";
    std::string_view map = "a map";
    NumberTexts i64{"i64", "invalid value: integer `{text}`, expected i64"};
    NumberTexts u64{"u64", "invalid value: integer `{text}`, expected u64"};
    NumberTexts u32{"u32", "invalid value: integer `{text}`, expected u32"};
    NumberTexts f32{"f32", "invalid value: floating point `{text}`, expected a finite f32"};
    // An unsigned value that does not fit 64 bits; empty: its kind's own out_of_range.
    std::string_view unsigned_past_64_bits = "";
    std::string_view too_many_items = "invalid length {count}, expected {record} with {slots} elements";
    std::string_view duplicate = "duplicate field `{key}`";
    std::string_view missing = "missing field `{key}` of {record}";
};

struct ReadFormat {
    ReadTexts texts;
    Repeats repeats = Repeats::Refused;
    bool negative_unsigned_is_wrong_kind = false;  // "-1" read as unsigned: a wrong kind, not out of range
    bool missing_at_record = true;                 // false: a missing field's fault has no position
};

inline constexpr ReadFormat kReplies{};

// `expected` names what was wanted, e.g. "a string", "struct LoginResponse".
Failure<NoKind> invalid_type(const Value& v, std::string_view expected, const ReadFormat& format = kReplies);
// A format's own sentence at v, e.g. a point that is not three numbers.
Failure<NoKind> fault_at(const Value& v, std::string message);
Done read_string(const Value& v, std::string& out, const ReadFormat& format = kReplies);
Done read_bool(const Value& v, bool& out, const ReadFormat& format = kReplies);
Done read_i64(const Value& v, int64_t& out, const ReadFormat& format = kReplies);
Done read_u64(const Value& v, uint64_t& out, const ReadFormat& format = kReplies);
Done read_u32(const Value& v, uint32_t& out, const ReadFormat& format = kReplies);
// Integers or fractions, to the nearest float; beyond the float range is
// refused, too small for it reads as 0.
Done read_f32(const Value& v, float& out, const ReadFormat& format = kReplies);

using ItemReader = std::function<Done(const Value& item)>;
// An array, each item handed to `item` in order.
Done read_list(const Value& v, const ItemReader& item, const ReadFormat& format = kReplies);
Done read_string_list(const Value& v, std::vector<std::string>& out, const ReadFormat& format = kReplies);
using SlotReader = std::function<Done(std::size_t index, const Value& item)>;
// An array of exactly `count` items, each handed to `item` with its index;
// anything else is the format's own sentence `wrong` at v.
Done read_tuple(const Value& v, std::size_t count, std::string_view wrong, const SlotReader& item);
using EntryReader = std::function<Done(const std::string& key, const Value& value)>;
// An object as a map: each member handed to `entry` in order, so that of a
// repeated key the last one stands.
Done read_map(const Value& v, const EntryReader& entry, const ReadFormat& format = kReplies);

// Null leaves `out` empty; any other value is read into it by `read`.
template <typename T, typename Read>
Done read_nullable(const Value& v, std::optional<T>& out, Read&& read) {
    out.reset();
    if (v.kind == Value::Kind::Null) return done();
    T value{};
    if (Done r = read(v, value); !r) return r;
    out = std::move(value);
    return done();
}

// A record's field: its JSON key and its slot (aliases share a slot; the
// slots of an array-form record are in slot order). A required field's
// absence is "missing field" (the first required one, in field order).
struct Field {
    std::string_view key;
    std::size_t slot;
    bool required = false;
};
using FieldReader = std::function<Done(std::size_t slot, const Value& value)>;

// Reads an object whose keys in `fields` go to `read` (unknown keys are
// skipped; repeated keys as the format says), or, when `array_form` is set,
// an array of at most `slot_count` values by slot.
Done read_record(const Value& v, std::string_view record_name, std::span<const Field> fields, std::size_t slot_count,
                 bool array_form, const FieldReader& read, const ReadFormat& format = kReplies);

// Lenient lookups, for files read as far as they make sense (the publish
// server's own files, its view log, the hand-off commands): a value of
// another kind counts as absent, and of a repeated key the last one stands.
// `v` when it is of `kind`, else none.
const Value* of_kind(const Value* v, Value::Kind kind);
inline Value* of_kind(Value* v, Value::Kind kind) {
    return const_cast<Value*>(of_kind(static_cast<const Value*>(v), kind));
}
// The member `key` of `object` when `object` is an object and the member of `kind`.
const Value* member(const Value* object, std::string_view key, Value::Kind kind);
inline const Value* member(const Value& object, std::string_view key, Value::Kind kind) {
    return member(&object, key, kind);
}
// A string member's text, or "".
std::string text_member(const Value& object, std::string_view key);
// A boolean member that is true.
bool flag_member(const Value& object, std::string_view key);

// A JSON string literal (quotes and escapes), for showing a name in a
// sentence; JSON documents are written by json_writer.hpp.
std::string quote(std::string_view text);

}  // namespace kivoro::core::strict_json
