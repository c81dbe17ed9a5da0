#include "kivoro/core/base/unicode.hpp"

#include <gtest/gtest.h>

namespace kivoro::core::unicode {
namespace {

TEST(Unicode, NormalisationFormC) {
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");
    EXPECT_EQ(nfc("\xEF\xAC\x81"), "\xEF\xAC\x81");  // the ligature fi has only a compatibility mapping
    EXPECT_EQ(nfc("plain"), "plain");
    EXPECT_EQ(nfc("\xE2\x84\xAB"), "\xC3\x85");  // ANGSTROM SIGN -> A with ring (canonical)
}

TEST(Unicode, FullCaseMapping) {
    EXPECT_EQ(to_upper("stra\xC3\x9F"
                       "e"),
              "STRASSE");
    EXPECT_EQ(to_upper("\xEF\xAC\x81"), "FI");
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89 Steel"), "\xC3\xA9t\xC3\xA9 steel");
    EXPECT_EQ(to_upper("abc-XYZ 1"), "ABC-XYZ 1");
    EXPECT_EQ(upper_mapping(U'\u00DF'), U"SS");
    EXPECT_EQ(upper_mapping(U'q'), U"Q");
    EXPECT_EQ(upper_mapping(U'7'), U"7");
    // Beyond the BMP both ways: a surrogate pair in and out.
    EXPECT_EQ(upper_mapping(U'\U00010428'), U"\U00010400");
    EXPECT_EQ(to_upper("\xF0\x90\x90\xA8x"), "\xF0\x90\x90\x80X");
    // Text longer than its mapping's first guess (each ß becomes two letters).
    EXPECT_EQ(to_upper("\xC3\x9F\xC3\x9F\xC3\x9F\xC3\x9F"), "SSSSSSSS");
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
    EXPECT_EQ(trim(" \t\n Steel \r"), "Steel");
    EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, line separator
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim_view("\xE2\x80\x8B"
                        "a"),
              "\xE2\x80\x8B"
              "a");  // zero-width space is not white space
    // Invalid bytes are not white space and stay as they are.
    EXPECT_EQ(trim(" \xFF "), "\xFF");
}

TEST(Unicode, Classes) {
    EXPECT_TRUE(is_whitespace(U'\u0085'));
    EXPECT_TRUE(is_whitespace(U'\u202F'));
    EXPECT_FALSE(is_whitespace(U'_'));
    for (char32_t c : {U'a', U'Z', U'5', U'\u00E9', U'\u0663', U'\u00B2', U'\u2163', U'\u4E2D'})
        EXPECT_TRUE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'_', U'-', U' ', U':', U'\u2022', U'\u00A0'})
        EXPECT_FALSE(is_alphanumeric(c)) << static_cast<uint32_t>(c);
}

TEST(Unicode, DecodingTreatsBadSequencesAsReplacement) {
    struct Case {
        std::string bytes;
        std::u32string cps;
    };
    const Case cases[] = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xF0\x9F\x94\xA9", U"\U0001F529"},
        {"\xC0\x80", U"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xE2\x82", U"\uFFFD"},                  // cut off: one maximal subpart
        {"\x80x", U"\uFFFDx"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_utf32(c.bytes), c.cps);
    EXPECT_EQ(to_utf8(U"a\u00E9\U0001F529"), "a\xC3\xA9\xF0\x9F\x94\xA9");
    EXPECT_EQ(code_point_count("a\xC3\xA9\xF0\x9F\x94\xA9"), 3u);
}

}  // namespace
}  // namespace kivoro::core::unicode
