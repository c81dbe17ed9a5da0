/*
 * Reads parsed JSON Values into typed results and words the faults when they do not fit. The
 * scalar readers check the kind, then convert, while the list, map and record readers walk the
 * children and hand each to a callback, stopping at the first failure. Message texts come from the
 * ReadFormat as templates with names in braces, which fill completes and fault_at joins to the
 * value's position. The member helpers at the end are the lenient way in: they give a null pointer
 * or a default instead of a fault.
 */
#include <algorithm>
#include <optional>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <type_traits>
#include <utility>

#include "kivoro/core/base/strict_json.hpp"

namespace kivoro::core::strict_json {
namespace {

using Words = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The word of `words` whose "{name}" starts `text` at `i`, with where that
// name ends; none when no word is named there.
std::optional<std::pair<std::string_view, std::size_t>> word_at(std::string_view text, std::size_t i, Words words) {
    // The caller must pass an index inside the text.
    if (text[i] != '{') return std::nullopt;
    const std::size_t end = text.find('}', i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(i + 1, end - i - 1);
    const auto* word = std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.first == name; });
    // An unknown name is no error; fill then copies the brace and what follows as plain text.
    if (word == words.end()) return std::nullopt;
    return std::pair{word->second, end + 1};
}

// `text` with each "{name}" of `words` put in.
std::string fill(std::string_view text, Words words) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto word = word_at(text, i, words)) {
            out += word->first;
            // Goes on after the closing brace without looking at the inserted word again, so JSON
            // text that happens to contain "{expected}" is shown as it is.
            i = word->second;
            continue;
        }
        out.push_back(text[i++]);
    }
    return out;
}

std::string found(const Value& v) {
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

// Integer text to a T; none when it does not fit.
template <typename T>
std::optional<T> integer(const Value& v) {
    T out{};
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    // The whole text must be used and must fit T: 4294967296 gives none for uint32_t, and a minus
    // sign gives none for an unsigned type.
    if (ec != std::errc() || p != v.text.data() + v.text.size()) return std::nullopt;
    return out;
}

Failure<NoKind> out_of_range(const Value& v, std::string_view text, const NumberTexts& kind) {
    return fault_at(v, fill(text, {{"text", v.text}, {"expected", kind.expected}}));
}

// Checks the kind first, then the range, and leaves out untouched on failure.
template <typename T>
Done read_integer(const Value& v, T& out, const NumberTexts& kind, const ReadFormat& format) {
    const bool negative = !v.text.empty() && v.text[0] == '-';
    if (v.kind != Value::Kind::Integer || (std::is_unsigned_v<T> && negative && format.negative_unsigned_is_wrong_kind))
        return invalid_type(v, kind.expected, format);
    // Where the format has a text for it, a number too large even for 64 bits is reported apart.
    // For a uint32_t, 5000000000 goes on to the ordinary range text, while 20000000000000000000
    // stops here.
    if (std::is_unsigned_v<T> && !format.texts.unsigned_past_64_bits.empty() && !integer<uint64_t>(v))
        return out_of_range(v, format.texts.unsigned_past_64_bits, kind);
    auto n = integer<T>(v);
    if (!n) return out_of_range(v, kind.out_of_range, kind);
    out = *n;
    return done();
}

const Field* field_of(std::span<const Field> fields, std::string_view key) {
    const Field* field = nullptr;
    for (const Field& f : fields)
        if (f.key == key) field = &f;
    return field;
}

}  // namespace

Failure<NoKind> fault_at(const Value& v, std::string message) {
    return failed(Fault{std::move(message), v.line, v.column}.describe());
}

Failure<NoKind> invalid_type(const Value& v, std::string_view expected, const ReadFormat& format) {
    const std::string_view text = format.texts.wrong_kind;
    // The found value is described only if the template asks for it, which avoids copying a long
    // string for nothing.
    return fault_at(v, fill(text, {{"found", text.find("{found}") != std::string_view::npos ? found(v) : ""},
                                   {"expected", expected}}));
}

Done read_string(const Value& v, std::string& out, const ReadFormat& format) {
    if (v.kind != Value::Kind::String) return invalid_type(v, format.texts.string, format);
    out = v.text;
    return done();
}

Done read_bool(const Value& v, bool& out, const ReadFormat& format) {
    if (v.kind != Value::Kind::Bool) return invalid_type(v, format.texts.boolean, format);
    out = v.boolean;
    return done();
}

Done read_i64(const Value& v, int64_t& out, const ReadFormat& format) {
    return read_integer(v, out, format.texts.i64, format);
}
Done read_u64(const Value& v, uint64_t& out, const ReadFormat& format) {
    return read_integer(v, out, format.texts.u64, format);
}
Done read_u32(const Value& v, uint32_t& out, const ReadFormat& format) {
    return read_integer(v, out, format.texts.u32, format);
}

Done read_f32(const Value& v, float& out, const ReadFormat& format) {
    const NumberTexts& kind = format.texts.f32;
    if (v.kind != Value::Kind::Integer && v.kind != Value::Kind::Fraction)
        return invalid_type(v, kind.expected, format);
    // Straight to a float: going through a double can round a shortest float text to its neighbour.
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
    // from_chars leaves out unchanged when the number does not fit, so a value is chosen here. A
    // negative exponent means too small: "1e-60" becomes 0. Otherwise it becomes infinity, as for
    // "1e60", and is refused below.
    if (ec == std::errc::result_out_of_range)
        out = v.text.find("e-") != std::string::npos || v.text.find("E-") != std::string::npos ? 0.0f : HUGE_VALF;
    else if (ec != std::errc()) return invalid_type(v, kind.expected, format);
    if (!std::isfinite(out)) return out_of_range(v, kind.out_of_range, kind);
    return done();
}

Done read_list(const Value& v, const ItemReader& item, const ReadFormat& format) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, format.texts.sequence, format);
    for (const Value& each : v.items)
        if (Done r = item(each); !r) return r;
    return done();
}

Done read_tuple(const Value& v, std::size_t count, std::string_view wrong, const SlotReader& item) {
    // One ready-made text covers both a wrong kind and a wrong count, and it is used without
    // filling in names.
    if (v.kind != Value::Kind::Array || v.items.size() != count) return fault_at(v, std::string(wrong));
    for (std::size_t i = 0; i < count; ++i)
        if (Done r = item(i, v.items[i]); !r) return r;
    return done();
}

Done read_string_list(const Value& v, std::vector<std::string>& out, const ReadFormat& format) {
    // Collected apart and moved over at the end, so a bad item leaves the caller's list as it was.
    std::vector<std::string> list;
    const Done read = read_list(
        v,
        [&](const Value& item) {
            list.emplace_back();
            return read_string(item, list.back(), format);
        },
        format);
    if (!read) return read;
    out = std::move(list);
    return done();
}

// Entries arrive in text order, and a repeated key reaches the callback each time.
Done read_map(const Value& v, const EntryReader& entry, const ReadFormat& format) {
    if (v.kind != Value::Kind::Object) return invalid_type(v, format.texts.map, format);
    for (const Member& m : v.members)
        if (Done r = entry(m.key, m.value); !r) return r;
    return done();
}

// Reads an object by field name or, when array_form is set, an array by slot number. Each field's
// slot must be below slot_count, because it indexes seen without a check.
Done read_record(const Value& v, std::string_view record_name, std::span<const Field> fields, std::size_t slot_count,
                 bool array_form, const FieldReader& read, const ReadFormat& format) {
    if (array_form && v.kind == Value::Kind::Array) {
        if (v.items.size() > slot_count)
            return fault_at(v, fill(format.texts.too_many_items, {{"count", std::to_string(v.items.size())},
                                                                  {"record", record_name},
                                                                  {"slots", std::to_string(slot_count)}}));
        for (std::size_t slot = 0; slot < v.items.size(); ++slot)
            if (Done r = read(slot, v.items[slot]); !r) return r;
        // An array may be shorter than slot_count. Its absent slots are not reported here, as the
        // check for required fields applies to objects only.
        return done();
    }
    if (v.kind != Value::Kind::Object) return invalid_type(v, record_name, format);
    std::vector<bool> seen(slot_count, false);
    std::set<std::string_view> keys;
    for (const Member& m : v.members) {
        const auto duplicate = [&] { return fault_at(m.value, fill(format.texts.duplicate, {{"key", m.key}})); };
        // This catches repeats of unknown keys too, which the check by slot below cannot see.
        if (format.repeats == Repeats::AnyRefused && !keys.insert(m.key).second) return duplicate();
        const Field* field = field_of(fields, m.key);
        // Unknown keys are skipped, not refused.
        if (!field) continue;
        // Tracked by slot, not by name, so two names for the same slot count as a repeat when both
        // appear.
        if (seen[field->slot]) return duplicate();
        seen[field->slot] = true;
        if (Done r = read(field->slot, m.value); !r) return r;
    }
    for (const Field& field : fields)
        if (field.required && !seen[field.slot]) {
            Fault missing{fill(format.texts.missing, {{"key", field.key}, {"record", record_name}}), v.line, v.column};
            if (!format.missing_at_record) missing.line = missing.column = 0;
            return failed(missing.describe());
        }
    return done();
}

const Value* of_kind(const Value* v, Value::Kind kind) { return v && v->kind == kind ? v : nullptr; }

// A null object, an object of another kind, a missing key and a value of the wrong kind all give
// null, so lookups can be chained without checks between them.
const Value* member(const Value* object, std::string_view key, Value::Kind kind) {
    if (!of_kind(object, Value::Kind::Object)) return nullptr;
    return of_kind(object->find(key), kind);
}

// An empty result does not tell a missing member from an empty text.
std::string text_member(const Value& object, std::string_view key) {
    const Value* v = member(object, key, Value::Kind::String);
    return v ? v->text : std::string();
}

// True only for a member that is present and is the literal true.
bool flag_member(const Value& object, std::string_view key) {
    const Value* v = member(object, key, Value::Kind::Bool);
    return v && v->boolean;
}

}  // namespace kivoro::core::strict_json
