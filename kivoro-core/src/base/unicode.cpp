#include "kivoro/core/base/unicode.hpp"

// ICU's C interface only (see below).
#define U_SHOW_CPLUSPLUS_API 0
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <optional>

#include "kivoro/core/base/text.hpp"

namespace kivoro::core::unicode {
namespace {

// ICU's C interface throughout: its C++ classes would tie every program
// that links this file to the library's vtables and type information, while
// plain functions can be bound at their first call.

// `text` as UTF-16, each invalid sequence one U+FFFD (as ICU's
// UnicodeString::fromUTF8); none when it is too long for ICU's lengths.
std::optional<std::u16string> from_utf8(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
    // A UTF-8 sequence never makes more UTF-16 units than it has bytes.
    std::u16string out(text.size(), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

std::string as_utf8(const std::u16string& s) {
    std::string out(s.size() * 3, '\0');  // a UTF-16 unit makes at most 3 bytes
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
    out.resize(U_FAILURE(status) ? 0 : static_cast<size_t>(length));
    return out;
}

// What `map` (an ICU string function: destination, its capacity, status;
// the length it wants back) writes, asked again with room when the first
// guess was short; none when ICU fails.
template <class Map>
std::optional<std::u16string> mapped(size_t guess, Map map) {
    std::u16string out(std::max<size_t>(guess, 1), u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = map(out.data(), static_cast<int32_t>(out.size()), status);
    if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
        out.assign(static_cast<size_t>(length), u'\0');
        status = U_ZERO_ERROR;
        length = map(out.data(), length, status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<size_t>(length));
    return out;
}

enum class Case { Upper, Lower };

// The root locale's full case mapping of `s`.
std::optional<std::u16string> case_mapped(const std::u16string& s, Case to) {
    const auto n = static_cast<int32_t>(s.size());
    return mapped(s.size() + s.size() / 2, [&](UChar* dest, int32_t room, UErrorCode& status) {
        return to == Case::Upper ? u_strToUpper(dest, room, s.data(), n, "", &status)
                                 : u_strToLower(dest, room, s.data(), n, "", &status);
    });
}

// `text` case-mapped, or as it came when ICU cannot map it.
std::string case_mapped_utf8(std::string_view text, Case to) {
    const auto s = from_utf8(text);
    const auto out = s ? case_mapped(*s, to) : std::nullopt;
    return out ? as_utf8(*out) : std::string(text);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char32_t kReplacement = kivoro::text::kReplacementCharacter;

}  // namespace

std::string nfc(std::string_view text) {
    if (is_ascii(text)) return std::string(text);  // ASCII is always in NFC
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFCInstance(&status);
    const auto s = U_SUCCESS(status) ? from_utf8(text) : std::nullopt;
    if (!s) return std::string(text);
    const auto out = mapped(s->size() + s->size() / 2, [&](UChar* dest, int32_t room, UErrorCode& st) {
        return unorm2_normalize(n, s->data(), static_cast<int32_t>(s->size()), dest, room, &st);
    });
    return out ? as_utf8(*out) : std::string(text);
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    return case_mapped_utf8(text, Case::Upper);
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) return ascii_lower(text);
    return case_mapped_utf8(text, Case::Lower);
}

std::u32string upper_mapping(char32_t cp) {
    if (cp < 0x80) return std::u32string(1, (cp >= U'a' && cp <= U'z') ? cp - U'a' + U'A' : cp);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::u32string(1, cp);  // no mapping of its own
    std::string one;
    append_utf8(one, cp);
    return to_utf32(case_mapped_utf8(one, Case::Upper));
}

bool is_whitespace(char32_t cp) {
    if (cp < 0x80) return cp == U' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
    UChar32 c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const kivoro::text::Utf8Step s = decode_utf8(text, pos);
    pos += s.length;
    return s.code_point;
}

std::u32string to_utf32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
        append_utf8(out, c);
    }
    return out;
}

std::string_view trim_view(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t next = b;
        if (!is_whitespace(next_code_point(text, next))) break;
        b = next;
    }
    // Walk forward from b remembering where the last non-white code point ends.
    std::size_t e = b;
    for (std::size_t pos = b; pos < text.size();) {
        char32_t cp = next_code_point(text, pos);
        if (!is_whitespace(cp)) e = pos;
    }
    return text.substr(b, e - b);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
    return n;
}

}  // namespace kivoro::core::unicode
