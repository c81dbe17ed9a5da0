#include "kivoro/core/base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>

#include "kivoro/core/base/text.hpp"

namespace kivoro::core::unicode {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string as_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

constexpr char32_t kReplacement = kivoro::text::kReplacementCharacter;

}  // namespace

std::string nfc(std::string_view text) {
    if (is_ascii(text)) return std::string(text);  // ASCII is always in NFC
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString out = n->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return as_utf8(out);
}

std::string to_upper(std::string_view text) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return out;
    }
    icu::UnicodeString s = from_utf8(text);
    s.toUpper(icu::Locale::getRoot());
    return as_utf8(s);
}

std::string to_lower(std::string_view text) {
    if (is_ascii(text)) return ascii_lower(text);
    icu::UnicodeString s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return as_utf8(s);
}

std::u32string upper_mapping(char32_t cp) {
    if (cp < 0x80) return std::u32string(1, (cp >= U'a' && cp <= U'z') ? cp - U'a' + U'A' : cp);
    icu::UnicodeString s;
    s.append(static_cast<UChar32>(cp));
    s.toUpper(icu::Locale::getRoot());
    std::u32string out;
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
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
