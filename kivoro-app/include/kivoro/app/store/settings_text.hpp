// The settings text form: the structured text notation in which the settings
// record and the records nested in it are stored. The writer puts values down
// compactly (no blanks, no record names, no trailing commas); the reader takes
// any well-formed text of the notation (blanks, line breaks, comments, trailing
// commas, optional record names, raw strings) into a value tree that the record
// readers then decode. Every failure is a description with line and column;
// a failure anywhere makes the whole text unreadable.
// Pure functions; any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

// ---- Writing ---------------------------------------------------------------

// "…" with \" \' \\ \0 \t \n \r escaped and other control characters (and the
// line and paragraph separators) as \u{hex}; invalid UTF-8 becomes U+FFFD.
void write_text(std::string& out, std::string_view text);
void write_bool(std::string& out, bool value);
void write_int(std::string& out, int64_t value);
void write_uint(std::string& out, uint64_t value);
// Shortest text that reads back to the same float, always with a fraction
// ("1.4", "4.0"); non-finite values as NaN, inf, -inf.
void write_f32(std::string& out, float value);

// "(" name ":" value "," … ")": call field() before writing each value, then close().
class RecordWriter {
public:
    explicit RecordWriter(std::string& out);
    std::string& field(std::string_view name);
    void close();

private:
    std::string& out_;
    bool first_ = true;
};

template <class Range, class Fn>
void write_list(std::string& out, const Range& items, Fn&& write_item) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write_item(out, item);
    }
    out += ']';
}

// Entries in the map's own iteration order; keys are texts.
template <class Map, class Fn>
void write_map(std::string& out, const Map& map, Fn&& write_value) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) out += ',';
        first = false;
        write_text(out, key);
        out += ':';
        write_value(out, value);
    }
    out += '}';
}

template <class T, class Fn>
void write_optional(std::string& out, const std::optional<T>& value, Fn&& write_value) {
    if (!value) {
        out += "None";
        return;
    }
    out += "Some(";
    write_value(out, *value);
    out += ')';
}

// ---- Reading ---------------------------------------------------------------

struct TextEntry;
struct TextField;

struct TextValue {
    enum class Kind {
        String,  // text: the content
        Char,    // text: the character
        Number,  // text: the literal
        Bool,
        Word,    // name: a bare word (None, an enumeration variant, inf, …)
        List,    // items
        Map,     // entries
        Tuple,   // items; name: the word in front ("Some", a tuple record's name) or ""
        Record,  // fields; name: the record's name or ""; "()" is a record without fields
    };
    Kind kind = Kind::Word;
    std::string name;
    std::string text;
    bool boolean = false;
    std::vector<TextValue> items;
    std::vector<TextEntry> entries;
    std::vector<TextField> fields;
    size_t line = 1, column = 1;
};

struct TextEntry {
    TextValue key, value;
};

struct TextField {
    std::string name;
    TextValue value;
};

// Parses one value; only blanks, line breaks and comments may follow it.
core::Outcome<TextValue> parse_text_value(std::string_view text);

// "line L, column C: what".
std::string text_fault(const TextValue& at, std::string_view what);

// Each reader gives done, or a failure whose sentence is the fault described.
core::Done read_text(const TextValue& v, std::string& out);
core::Done read_bool(const TextValue& v, bool& out);
core::Done read_u64(const TextValue& v, uint64_t& out);
core::Done read_u32(const TextValue& v, uint32_t& out);
core::Done read_i64(const TextValue& v, int64_t& out);
core::Done read_f32(const TextValue& v, float& out);
// One of `variants`, exactly; gives its index.
core::Done read_enum(const TextValue& v, std::string_view enum_name, std::initializer_list<std::string_view> variants,
                     size_t& index);

using ItemReader = std::function<core::Done(const TextValue&)>;
core::Done read_list(const TextValue& v, const ItemReader& item);
// Keys are texts; `entry` is called once per entry in text order.
core::Done read_map(const TextValue& v, const std::function<core::Done(const std::string&, const TextValue&)>& entry);
// None leaves the output alone and sets `present` false; Some(v) reads v.
core::Done read_optional(const TextValue& v, bool& present, const ItemReader& value);
// A group of exactly `count` values in parentheses.
core::Done read_group(const TextValue& v, size_t count,
                      const std::function<core::Done(size_t, const TextValue&)>& item);

// A record named `name` (the name in front is optional but must match).
// `field` returns none for a name the record does not know (the value is
// dropped), done when read, or a failure. A known field given twice fails;
// every name in `required` must be present.
using FieldReader = std::function<std::optional<core::Done>(const std::string&, const TextValue&)>;
core::Done read_record(const TextValue& v, std::string_view name, std::initializer_list<std::string_view> required,
                       const FieldReader& field);

}  // namespace kivoro::app
