/*
 * Checks the text helpers: percent encoding, UTF-8 checking and decoding, ASCII case, path names,
 * hex and log lines. The largest part holds several UTF-8 decoders to one rule for ill-formed
 * bytes, so that the same input reads alike whichever of them handles it. Inputs with a zero byte
 * are given with an explicit length, since a plain literal would end there. The path tests differ
 * by platform, because Windows paths are UTF-16 and the others are bytes.
 */
#include "kivoro/core/base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::core {
namespace {

TEST(Text, PercentEncodeKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
    // Encoding works byte by byte, so é becomes two escapes, and the percent sign is escaped as
    // well.
    EXPECT_EQ(percent_encode("a b/é%"), "a%20b%2F%C3%A9%25");
    EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
}

TEST(Text, Utf8ValidityFollowsTheStandardForm) {
    // These sit on the edges of the allowed ranges, such as the last code point before the
    // surrogates (ED 9F BF) and the highest of all (F4 8F BF BF).
    for (std::string_view good : {"", "plain", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                                  "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "a \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"})
        EXPECT_TRUE(is_valid_utf8(good)) << good;
    // These lie just outside the ranges: overlong forms, surrogates, values above U+10FFFF, stray
    // bytes and sequences cut short.
    for (std::string_view bad :
         {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xF0\x80\x80\x80", "\xED\xA0\x80", "\xED\xBF\xBF",
          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE2\x82", "a\xC3", "\xC3\x28"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    // The second argument is the byte offset where the sequence starts; 0 means that no whole
    // sequence stands there.
    EXPECT_EQ(utf8_sequence_length("a\xF0\x9F\x98\x80", 1), 4u);
    EXPECT_EQ(utf8_sequence_length("a\xF0\x9F\x98", 1), 0u);  // cut off at the end of the text
}

// Unicode's examples of ill-formed UTF-8 (table 3-8 and the maximal-subpart
// tables beside it), each "#" one U+FFFD: every decoder of ours reads them so.
TEST(Text, IllFormedUtf8GivesOneReplacementPerMaximalSubpart) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;  // '#' stands for U+FFFD
    };
    // A maximal subpart is the longest start of a sequence that could still have become valid. F1
    // 80 80 is one and gives a single #, while in E0 80 80 the second byte can never follow E0, so
    // each byte is replaced on its own. In table 3-8, F1 80 80, E1 80 and C2 therefore give the
    // three # before b.
    const Case cases[] = {
        {"well formed", "ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
        {"cut off at the end", "\xF0\x9F\x98", "#"},
        {"cut off inside", "a\xE2\x82z", "a#z"},
        {"overlong two bytes", "\xC0\xAF", "##"},
        {"overlong three bytes", "\xE0\x80\x80", "###"},
        {"overlong E0 80 AF", "\xE0\x80\xAF", "###"},
        {"surrogate", "\xED\xA0\x80", "###"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "####"},
        {"lone continuation", "\x80", "#"},
        {"bytes that begin nothing", "\xFF\xF5\x80", "###"},
        {"table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a###b#c##d"},
        {"non-shortest forms", "\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", "########A"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", "########A"},
        {"other ill-formed", "\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", "#####A##B"},
        {"truncated sequences", "\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", "####A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string want;
        // Each # grows into the three bytes of U+FFFD, so no case may contain a real #.
        for (char ch : c.out) want += ch == '#' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
        EXPECT_EQ(utf8_lossy(c.in), want);
        EXPECT_EQ(unicode::to_utf8(unicode::to_utf32(c.in)), want);
        EXPECT_EQ(unicode::nfc(c.in), want);  // ICU's decoding agrees
        // The decoder's steps: one per character of the result.
        std::size_t steps = 0, replaced = 0;
        for (std::size_t pos = 0; pos < c.in.size(); ++steps) {
            const auto s = decode_utf8(c.in, pos);
            replaced += !s.valid;
            // Holds because no input contains a genuine U+FFFD, which would be valid and have this
            // very code point.
            EXPECT_EQ(s.valid, s.code_point != 0xFFFD);
            // Even a bad sequence must report a length above zero, or this loop would not end.
            pos += s.length;
        }
        EXPECT_EQ(replaced, static_cast<std::size_t>(std::count(c.out.begin(), c.out.end(), '#')));
        EXPECT_EQ(is_valid_utf8(c.in), replaced == 0);
    }
}

TEST(Text, AppendUtf8WritesEachLengthAndReadsBack) {
    // The lowest and highest code point of each encoded length, from one byte to four.
    for (char32_t cp : {U'\0', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
        // The x in front shows that the function appends, and puts the new sequence at offset 1.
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
    // These two differ only in the bit 0x20, just as A and a do, so a comparison that merely
    // ignored that bit would wrongly match them.
    EXPECT_FALSE(equals_ignore_ascii_case("@", "`"));                // neighbours of the letter ranges
    EXPECT_TRUE(starts_with_ignore_ascii_case("PKG-12", "pkg"));
    EXPECT_FALSE(starts_with_ignore_ascii_case("pk", "pkg"));
    EXPECT_EQ(ascii_lower("Mixed ÄB[Z]"), "mixed Äb[z]");
}

TEST(Text, FileStemsAndPathsFromUtf8) {
    // A leading dot starts no extension, so .hidden is all stem, and only the last extension goes:
    // a.b.c gives a.b.
    const std::pair<const char*, const char*> stems[] = {
        {"/j/Main.kskp", "Main"},
        {"/j/a.b.c", "a.b"},
        {"/j/.hidden", ".hidden"},
        {"/j/README", "README"},
        {"/j/..", ".."},
        {"/j/.", "."},
        {"x.", "x"},
        {"/j/a\xFF.skp", "a\xEF\xBF\xBD"},
    };
    for (auto [path, stem] : stems) EXPECT_EQ(file_stem_text(utf8_path(path)), stem) << path;
    // A path that ends in a slash has an empty file name, and so an empty stem.
    EXPECT_EQ(file_stem_text(std::filesystem::path("/j/")), "");
    const std::string name = "Stahlbau \xC3\xBC \xF0\x9F\x98\x80.kmdl";
    EXPECT_EQ(path_text(utf8_path(name)), name);
}

// A name that is not Unicode text, as a folder listing may give it: its text
// never throws. Windows: an unpaired surrogate (where u8string() throws)
// becomes U+FFFD; elsewhere the bytes stay as they are.
TEST(Text, PathTextOfANameThatIsNotUnicodeNeverThrows) {
#ifdef _WIN32
    const std::filesystem::path lone_high(std::wstring(L"a") + wchar_t(0xD800) + L"b.kskp");
    const std::filesystem::path lone_low(std::wstring(L"C:\\j\\") + wchar_t(0xDC01) + L".tmp");
    // The literal is split because the b would otherwise be read as one more hex digit of \xBD.
    EXPECT_EQ(path_text(lone_high),
              "a\xEF\xBF\xBD"
              "b.kskp");
    EXPECT_EQ(path_text(lone_low), "C:\\j\\\xEF\xBF\xBD.tmp");
    EXPECT_EQ(file_stem_text(lone_high),
              "a\xEF\xBF\xBD"
              "b");
#else
    // path_text returns the raw bytes here, whereas file_stem_text above turns a bad byte into
    // U+FFFD.
    EXPECT_EQ(path_text(std::filesystem::path("/j/a\xFF\xC3.tmp")), "/j/a\xFF\xC3.tmp");
#endif
}

TEST(Text, HexLowerWritesTwoDigitsAByte) {
    const std::array<uint8_t, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(hex_lower({}), "");
}

// Whatever a text holds, it stays on one log line; printable text, UTF-8
// included, is kept as it is.
TEST(Text, LogSafeTextCannotBreakALine) {
    // Line-breaking characters beyond ASCII are escaped by code point, other control bytes as \x
    // and two digits. U+00A0 shares its first byte C2 with U+0085 and must still pass unchanged,
    // as must a backslash and a cut sequence.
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
