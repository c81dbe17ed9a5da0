// Attribute dictionaries of entities and the text form of typed values.
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>

#include "kivoro/core/base/unicode.hpp"
#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

// Gives the fewest digits that read back as the same value, without an exponent: 0.5 gives "0.5"
// and 1e21 is written out as a 1 with 21 zeros.
template <class F>
std::string shortest_fixed(F value) {
    // NaN and infinity get fixed spellings here, so the text does not depend on the library, and
    // the sign of a NaN is dropped.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[400];  // the longest fixed form of a double is about 330 bytes
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return {};
    return std::string(buffer, end);
}

std::vector<SUTypedValueRef> array_items(SUTypedValueRef value) {
    return read_list<SUTypedValueRef>([&](size_t* n) { return SUTypedValueGetNumArrayItems(value, n); },
                                      [&](size_t n, SUTypedValueRef* out, size_t* written) {
                                          return SUTypedValueGetArrayItems(value, n, out, written);
                                      });
}

// An array nests its items' texts; nesting is followed with an explicit stack
// so a deep value cannot exhaust the thread's stack.
std::string value_text_of_type(SUTypedValueRef value, SUTypedValueType type);

// Each level of the stack is one array still being written, and a finished one is appended to the
// text of its parent. For [1, [2, 3]] the outer text reaches "[1, ", the inner level ends as "[2,
// 3]" and is appended, and the closing bracket gives "[1, [2, 3]]".
std::string array_text(SUTypedValueRef value) {
    struct Level {
        std::vector<SUTypedValueRef> items;
        // The position of the next item to handle, which lets a parent carry on where it left off
        // once a nested array is done.
        size_t next = 0;
        std::string text = "[";
    };
    std::vector<Level> stack;
    stack.push_back({array_items(value)});
    while (true) {
        // This reference is good only until the stack changes, so nothing may use `top` after a
        // push or pop in the same round.
        Level& top = stack.back();
        if (top.next == top.items.size()) {
            std::string done = std::move(top.text) + "]";
            stack.pop_back();
            if (stack.empty()) return done;
            stack.back().text += done;
            continue;
        }
        SUTypedValueRef item = top.items[top.next];
        // The separator goes in before the item is looked at, so an item that cannot be read still
        // keeps its place: 1, unreadable, 3 gives "[1, , 3]".
        if (top.next++ > 0) top.text += ", ";
        SUTypedValueType type = SUTypedValueType_Empty;
        const bool readable = SUTypedValueGetType(item, &type) == SU_ERROR_NONE;
        if (readable && type == SUTypedValueType_Array) {
            stack.push_back({array_items(item)});
        } else if (readable) {
            top.text += value_text_of_type(item, type);
        }
    }
}

// The type must be the one the SDK reported for this value, because it picks the getter. Each
// getter writes into a variable preset to zero or false.
std::string value_text_of_type(SUTypedValueRef value, SUTypedValueType type) {
    switch (type) {
    case SUTypedValueType_Byte: {
        SUByte v = 0;
        SUTypedValueGetByte(value, &v);
        return std::to_string(static_cast<unsigned>(v));
    }
    case SUTypedValueType_Short: {
        int16_t v = 0;
        SUTypedValueGetInt16(value, &v);
        return std::to_string(v);
    }
    case SUTypedValueType_Int32: {
        int32_t v = 0;
        SUTypedValueGetInt32(value, &v);
        return std::to_string(v);
    }
    case SUTypedValueType_Float: {
        float v = 0;
        SUTypedValueGetFloat(value, &v);
        return float_text(v);
    }
    case SUTypedValueType_Double: {
        double v = 0;
        SUTypedValueGetDouble(value, &v);
        return float_text(v);
    }
    case SUTypedValueType_Bool: {
        bool v = false;
        SUTypedValueGetBool(value, &v);
        return v ? "true" : "false";
    }
    case SUTypedValueType_String: return read_name([&](SUStringRef* s) { return SUTypedValueGetString(value, s); });
    // The three components are joined without brackets, as in "1, 0, 2.5", which sets a vector
    // apart from an array's text.
    case SUTypedValueType_Vector3D: {
        double v[3] = {0, 0, 0};
        SUTypedValueGetVector3d(value, v);
        return float_text(v[0]) + ", " + float_text(v[1]) + ", " + float_text(v[2]);
    }
    // Reached for an outermost array only, since array_text opens the nested ones itself; that
    // keeps the two functions from recursing into each other.
    case SUTypedValueType_Array: return array_text(value);
    // Types without a case, Empty among them, have no text; the label from type_label is what
    // tells them apart.
    default: return {};
    }
}

const char* type_label(SUTypedValueType type) {
    switch (type) {
    case SUTypedValueType_Empty: return "Empty";
    case SUTypedValueType_Byte: return "Byte";
    case SUTypedValueType_Short: return "Short";
    case SUTypedValueType_Int32: return "Int32";
    case SUTypedValueType_Float: return "Float";
    case SUTypedValueType_Double: return "Double";
    case SUTypedValueType_Bool: return "Bool";
    case SUTypedValueType_String: return "String";
    case SUTypedValueType_Vector3D: return "Vector3D";
    case SUTypedValueType_Array: return "Array";
    default: return "Unsupported";
    }
}

}  // namespace

std::string float_text(double value) { return shortest_fixed(value); }
// Kept apart from the double form because widening first would show digits the float never had:
// 0.1f gives "0.1" here, but 0.10000000149011612 as a double.
std::string float_text(float value) { return shortest_fixed(value); }

// Returns the type's label and the value's text. A value whose type cannot be read is still
// reported, as "Unreadable" with no text.
std::pair<std::string, std::string> typed_value_text(SUTypedValueRef value) {
    SUTypedValueType type = SUTypedValueType_Empty;
    if (SUTypedValueGetType(value, &type) != SU_ERROR_NONE) return {"Unreadable", ""};
    return {type_label(type), value_text_of_type(value, type)};
}

// The entries of `keys` in the dictionary; a key with a NUL, or whose value
// cannot be read, is left out.
void read_entries(SUAttributeDictionaryRef dictionary, std::span<const SUStringRef> keys, AttributeDictionary& dict) {
    for (SUStringRef k : keys) {
        const std::string key = su_string_text(k);
        // The lookup below takes a C string, which would end at the NUL and ask for a different,
        // shorter key.
        if (key.find('\0') != std::string::npos) continue;
        SUTypedValueRef value = SU_INVALID;
        if (SUTypedValueCreate(&value) != SU_ERROR_NONE) continue;
        if (SUAttributeDictionaryGetValue(dictionary, key.c_str(), &value) == SU_ERROR_NONE) {
            auto [label, text] = typed_value_text(value);
            dict.entries.push_back({key, std::move(label), std::move(text)});
        }
        // Runs whether or not the lookup worked, so every value created in this loop is released;
        // the text has been copied out by then.
        SUTypedValueRelease(&value);
    }
}

// Lists the dictionaries in the SDK's order with the prefix put before each name. One that has no
// keys, or whose keys cannot be read, still appears, with no entries.
std::vector<AttributeDictionary> read_attribute_dictionaries(SUEntityRef entity, std::string_view prefix) {
    std::vector<AttributeDictionary> out;
    const auto dictionaries = read_list<SUAttributeDictionaryRef>(
        [&](size_t* n) { return SUEntityGetNumAttributeDictionaries(entity, n); },
        [&](size_t n, SUAttributeDictionaryRef* d, size_t* written) {
            return SUEntityGetAttributeDictionaries(entity, n, d, written);
        });
    for (SUAttributeDictionaryRef dictionary : dictionaries) {
        AttributeDictionary dict;
        dict.name = std::string(prefix) +
                    read_name([&](SUStringRef* s) { return SUAttributeDictionaryGetName(dictionary, s); });
        size_t n = 0;
        if (SUAttributeDictionaryGetNumKeys(dictionary, &n) == SU_ERROR_NONE && n > 0) {
            std::vector<SUStringRef> keys(n);
            size_t created = 0;
            for (SUStringRef& k : keys) {
                // Each key is marked invalid before it is created, so that the release loop can
                // tell the strings that exist from those whose creation failed.
                SUSetInvalid(k);
                if (SUStringCreate(&k) == SU_ERROR_NONE) ++created;
            }
            size_t written = 0;
            // The SDK writes into strings that must already exist, so the keys are fetched only if
            // all of them were created. Only the first `written` keys hold a result, never more
            // than n.
            if (created == n && SUAttributeDictionaryGetKeys(dictionary, n, keys.data(), &written) == SU_ERROR_NONE)
                read_entries(dictionary, std::span<const SUStringRef>(keys.data(), std::min(written, n)), dict);
            // Must come after read_entries, which still reads from these strings.
            for (SUStringRef& k : keys)
                if (SUIsValid(k)) SUStringRelease(&k);
        }
        out.push_back(std::move(dict));
    }
    return out;
}

// Returns the trimmed text, or an empty string when the dictionary, the key or its value cannot be
// had, so a caller cannot tell a missing attribute from a blank one.
std::string read_model_attribute(SUModelRef model, const char* dictionary_name, const char* key) {
    SUAttributeDictionaryRef dictionary = SU_INVALID;
    if (SUModelGetAttributeDictionary(model, dictionary_name, &dictionary) != SU_ERROR_NONE || SUIsInvalid(dictionary))
        return {};
    SUTypedValueRef value = SU_INVALID;
    if (SUTypedValueCreate(&value) != SU_ERROR_NONE) return {};
    std::string text;
    if (SUAttributeDictionaryGetValue(dictionary, key, &value) == SU_ERROR_NONE) {
        SUTypedValueType type = SUTypedValueType_Empty;
        SUTypedValueGetType(value, &type);
        // An array stands for its first item: ["A12", "B"] gives "A12", not the bracketed text,
        // and an empty array gives an empty string.
        if (type == SUTypedValueType_Array) {
            const auto items = array_items(value);
            if (!items.empty()) text = typed_value_text(items.front()).second;
        } else {
            text = typed_value_text(value).second;
        }
    }
    SUTypedValueRelease(&value);
    return unicode::trim(text);
}

}  // namespace kivoro::core::sketchup
