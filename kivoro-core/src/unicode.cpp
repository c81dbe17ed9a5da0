/*
 * Wraps ICU for callers that hold UTF-8 or UTF-32. Text is decoded into a UTF-16
 * icu::UnicodeString, worked on there and encoded back through the two helpers; trim and
 * code_point_count go by way of to_utf32, so they index whole code points and not bytes. Case
 * mapping uses the root locale, so its results do not vary with the user's language.
 */
#include "kivoro/core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace kivoro::core::unicode {
namespace {

icu::UnicodeString from_utf8(std::string_view text) {
    // ICU puts U+FFFD in place of ill-formed bytes, so decoding does not fail, but such input does
    // not come back unchanged.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string as_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // On an ICU failure the caller gets its own bytes back, not normalized, with no sign of the
    // error.
    if (U_FAILURE(status)) return std::string(text);
    icu::UnicodeString out = n->normalize(from_utf8(text), status);
    if (U_FAILURE(status)) return std::string(text);
    return as_utf8(out);
}

std::string to_upper(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toUpper(icu::Locale::getRoot());
    return as_utf8(s);
}

std::string to_lower(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    s.toLower(icu::Locale::getRoot());
    return as_utf8(s);
}

bool is_whitespace(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t cp) {
    UChar32 c = static_cast<UChar32>(cp);
    // Alphabetic covers more than letters, such as many vowel signs; the number categories below
    // add digits and signs like U+00BD.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::u32string to_utf32(std::string_view text) {
    icu::UnicodeString s = from_utf8(text);
    std::u32string out;
    out.reserve(static_cast<size_t>(s.length()));
    for (int32_t i = 0; i < s.length();) {
        UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // A code point above U+FFFF takes two UTF-16 units, so the index moves by two for one
        // entry pushed.
        i += U16_LENGTH(c);
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    icu::UnicodeString s;
    for (char32_t c : text) s.append(static_cast<UChar32>(c));
    return as_utf8(s);
}

std::string trim(std::string_view text) {
    std::u32string cps = to_utf32(text);
    // The kept range is [b, e). All-whitespace input ends with b == e, which gives an empty
    // string.
    size_t b = 0, e = cps.size();
    while (b < e && is_whitespace(cps[b])) ++b;
    while (e > b && is_whitespace(cps[e - 1])) --e;
    return to_utf8(std::u32string_view(cps).substr(b, e - b));
}

std::size_t code_point_count(std::string_view text) { return to_utf32(text).size(); }

}  // namespace kivoro::core::unicode
