/*
 * Checks the strict and lossy conversions and the path functions, including what their error
 * sentences say. One table of UTF-8 cases feeds both the portable test and, on Windows, a
 * comparison with the system's own converter, so a case added there is checked in both. Further
 * tests cover unpaired surrogates, paths that cannot be converted, and a file name that goes to
 * disk and is read back from the folder.
 */
#include "kivoro/text/utf16.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using namespace kivoro::text;

namespace {

// One input with its expected outcome: valid decides whether utf16 or bad_byte is compared, and
// the other is left empty or 0.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::u16string utf16;  // when valid
    std::size_t bad_byte;  // 1-based, when not
};

const std::vector<Utf8Case>& utf8_cases() {
    static const std::vector<Utf8Case> cases = {
        {"empty", "", true, u"", 0},
        {"ascii", "abc", true, u"abc", 0},
        {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", true, u"\u00E9\u20AC", 0},
        {"non-BMP", "a\xF0\x9F\x98\x80z", true, u"a\U0001F600z", 0},
        {"last code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF", 0},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", true, u"\uD7FF\uE000", 0},
        {"lone continuation", "ab\x80", false, u"", 3},
        {"overlong slash", "\xC0\xAF", false, u"", 1},
        {"overlong three bytes", "\xE0\x80\xAF", false, u"", 1},
        {"encoded surrogate", "x\xED\xA0\x80", false, u"", 2},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, u"", 1},
        {"cut at the end", "ok\xE2\x82", false, u"", 3},
        {"cut before ascii", "\xE2\x82z", false, u"", 1},
        {"0xFF", "\xFF", false, u"", 1},
    };
    return cases;
}

}  // namespace

TEST(Utf16, Utf8CasesConvertOrNameTheBadByte) {
    for (const Utf8Case& c : utf8_cases()) {
        SCOPED_TRACE(c.name);
        auto r = utf8_to_utf16(c.bytes);
        if (c.valid) {
            ASSERT_TRUE(r.ok()) << r.error().text;
            EXPECT_EQ(r.value(), c.utf16);
            // Starts from the expected UTF-16, not from the result above, so the way back is
            // tested on its own.
            auto back = utf16_to_utf8(c.utf16);
            ASSERT_TRUE(back.ok());
            EXPECT_EQ(back.value(), c.bytes);
        } else {
            ASSERT_TRUE(!r.ok());
            const std::string& text = r.error().text;
            // The number names the byte where the failed sequence starts, not where it breaks off:
            // "ok" followed by E2 82 gives 3. The space after it keeps byte 1 from matching byte
            // 12.
            EXPECT_NE(text.find("not valid UTF-8: byte " + std::to_string(c.bad_byte) + " "), std::string::npos)
                << text;
            EXPECT_EQ(text.back(), '.');
        }
    }
}

TEST(Utf16, UnpairedSurrogatesAreRefusedAndMadeLossyOnlyOnRequest) {
    // The position is 1-based and counts UTF-16 units. With two bad units, as in the reversed
    // pair, the strict error names the first, while the lossy text replaces both.
    struct Case {
        const char* name;
        std::u16string in;
        std::size_t position;
        std::string lossy;
    };
    const std::vector<Case> cases = {
        {"high at the end", u"ab\xD83D", 3, "ab\xEF\xBF\xBD"},
        {"low alone", u"\xDE00x", 1, "\xEF\xBF\xBDx"},
        {"high before a letter", u"\xD83Dx", 1, "\xEF\xBF\xBDx"},
        {"pair reversed", u"\xDE00\xD83D", 1, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = utf16_to_utf8(c.in);
        ASSERT_TRUE(!r.ok());
        // The closing parenthesis ends the number, so position 1 cannot match position 10.
        EXPECT_NE(r.error().text.find("at position " + std::to_string(c.position) + ")"), std::string::npos)
            << r.error().text;
        EXPECT_EQ(utf16_to_utf8_lossy(c.in), c.lossy);
    }
    EXPECT_EQ(utf8_lossy("a\xFF\xE2\x82"), "a\xEF\xBF\xBD\xEF\xBF\xBD");  // the cut-off E2 82 is one
}

TEST(Utf16, PathsConvertBothWaysAndBadNamesGiveSentences) {
    const std::string name = "Stahlbau \xC3\xBC \xF0\x9F\x98\x80.kmdl";
    auto p = path_from_utf8(name);
    ASSERT_TRUE(p.ok()) << p.error().text;
    auto back = path_to_utf8(p.value());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), name);
    EXPECT_EQ(path_display(p.value()), name);

    // The literal is split because "e" is a hex digit and would be taken into the \xAF escape.
    // "models/" fills seven bytes, so C0 is byte 8; C0 and AF are each replaced on their own.
    auto bad = path_from_utf8(
        "models/\xC0\xAF"
        "etc");
    ASSERT_TRUE(!bad.ok());
    EXPECT_EQ(bad.error().text,
              "The path \"models/\xEF\xBF\xBD\xEF\xBF\xBD"
              "etc\" is not a valid name: The text is not valid UTF-8: "
              "byte 8 (0xC0) does not begin a whole character.");
    // The length is given because a view made from the literal alone would end at the NUL.
    auto nul = path_from_utf8(std::string_view("a\0b", 3));
    ASSERT_TRUE(!nul.ok());
    EXPECT_EQ(nul.error().text, "The path \"a\" holds a NUL character.");

#ifdef _WIN32
    const fs::path lone(
        std::wstring(L"a\xD800"
                     L"b"));
#else
    const fs::path lone(
        std::string("a\xFF"
                    "b"));
#endif
    // The name is one the native path type can hold although it is not Unicode text: a lone
    // surrogate on Windows, a stray FF byte elsewhere.
    auto not_text = path_to_utf8(lone);
    ASSERT_TRUE(!not_text.ok());
    // rfind from position 0 can match only at the start. The rest of the sentence differs between
    // systems, so it is not compared.
    EXPECT_EQ(not_text.error().text.rfind("The path \"a\xEF\xBF\xBD"
                                          "b\" is not Unicode text: ",
                                          0),
              0u)
        << not_text.error().text;
    EXPECT_EQ(path_display(lone),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(Utf16, NonBmpFileNameReachesTheDiskAndComesBack) {
    // The random suffix keeps runs that share the temporary folder apart.
    const fs::path folder = fs::temp_directory_path() / ("kivoro-text-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    const std::string name = "\xE6\xA2\x81 \xF0\x9F\x8F\x97.txt";  // 梁 🏗
    auto p = path_from_utf8(name);
    ASSERT_TRUE(p.ok());
    { std::ofstream(folder / p.value()) << "x"; }
    // The whole listing is compared, so a file created under a mangled name fails the test too.
    std::vector<std::string> seen;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto text = path_to_utf8(entry.path().filename());
        ASSERT_TRUE(text.ok()) << text.error().text;
        seen.push_back(text.value());
    }
    fs::remove_all(folder);
    EXPECT_EQ(seen, std::vector<std::string>{name});
}

#ifdef _WIN32
// Our conversion agrees with the system's strict one on every case.
TEST(Utf16, AgreesWithTheSystemConversion) {
    for (const Utf8Case& c : utf8_cases()) {
        SCOPED_TRACE(c.name);
        // The system call treats a length of 0 as an error, so the empty case is kept from it and
        // counted as valid below.
        const int n = c.bytes.empty() ? 0
                                      : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(),
                                                            static_cast<int>(c.bytes.size()), nullptr, 0);
        auto ours = to_wide(c.bytes);
        // With MB_ERR_INVALID_CHARS the system returns 0 for ill-formed input, so n > 0 is its
        // verdict that the bytes are valid.
        EXPECT_EQ(c.bytes.empty() || n > 0, ours.ok());
        if (n > 0) {
            std::wstring theirs(static_cast<std::size_t>(n), L'\0');
            MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                theirs.data(), n);
            EXPECT_EQ(ours.value(), theirs);
        }
    }
    const std::wstring lone = L"x\xDC00";
    // The flag makes the lone low surrogate an error, reported as 0, where the system would
    // otherwise replace it.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 2, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(!from_wide(lone).ok());
}
#endif
