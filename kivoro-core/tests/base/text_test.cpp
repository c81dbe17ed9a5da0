#include "kivoro/core/base/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

namespace kivoro::core {
namespace {

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(percent_encode("a b/é%"), "a%20b%2F%C3%A9%25");
    EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(Text, Utf8ValidityFollowsTheStandardForm) {
    for (std::string_view good : {"", "plain", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                  "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "a \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    for (std::string_view bad :
         {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xF0\x80\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "a\xC3", "\xC3\x28"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_EQ(utf8_sequence_length("a\xF0\x9F\x98\x80", 1), 4u);
    EXPECT_EQ(utf8_sequence_length("a\xF0\x9F\x98", 1), 0u);  // cut off at the end of the text
}

TEST(Text, Utf8LossyReplacesEachBrokenSequenceOnce) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a" + r + "z");  // a cut-off sequence is one replacement
    EXPECT_EQ(utf8_lossy("\xE0\x80\xAF"), r + r + r);    // overlong: its start is not well formed
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r);    // a surrogate
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), r);            // cut off at the end
    EXPECT_EQ(utf8_lossy("\xFF\x80"), r + r);
}

TEST(Text, AppendUtf8WritesEachLengthAndReadsBack) {
    for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        std::string out = "x";
        append_utf8(out, cp);
        EXPECT_EQ(utf8_sequence_length(out, 1), out.size() - 1) << static_cast<uint32_t>(cp);
        EXPECT_TRUE(is_valid_utf8(out));
    }
    std::string euro;
    append_utf8(euro, U'\x20AC');
    EXPECT_EQ(euro, "\xE2\x82\xAC");
}

TEST(Text, AsciiCaseIgnoresOnlyAsciiLetters) {
    EXPECT_TRUE(equals_ignore_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ignore_ascii_case("abc", "abcd"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
    EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));                // neighbours of the letter ranges
    EXPECT_TRUE(starts_with_ignore_ascii_case("PKG-12", "pkg"));
    EXPECT_FALSE(starts_with_ignore_ascii_case("pk", "pkg"));
    EXPECT_EQ(ascii_lower("Mixed ÄB[Z]"), "mixed Äb[z]");
}

TEST(Text, HexLowerWritesTwoDigitsAByte) {
    const std::array<uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(hex_lower({}), "");
}

// Whatever a text holds, it stays on one log line; printable text, UTF-8
// included, is kept as it is.
TEST(Text, LogSafeTextCannotBreakALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain Ä path C:\\m.kskp", "plain Ä path C:\\m.kskp"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("e\x1b[2Jf\x7f\0", 8), "e\\x1B[2Jf\\x7F\\x00"},
        {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9 \xC2\xA0", "nel\\u0085 ls\\u2028 ps\\u2029 \xC2\xA0"},
        {"cut\xC2", "cut\xC2"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(log_safe(in), out) << in;
}

}  // namespace
}  // namespace kivoro::core
