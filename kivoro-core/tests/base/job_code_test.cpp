/*
 * Runs tables of typed or pasted text through the job code functions and compares each result with
 * the expected one. The two parsers return a whole code in upper case or nullopt. The input filter
 * judges no shape, so an unfinished code such as 12345 passes through it. The link builders take
 * the code as given and check neither its shape nor its case.
 */
#include "kivoro/core/base/job_code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivoro::core {
namespace {

struct CodeCase {
    const char* text;
    std::optional<std::string> code;
};

TEST(ParseJobCode, AcceptsTheTwoShapesOnly) {
    // One shape is five digits followed by two letters or digits, the other is eight digits:
    // 12345A9 fits the first, 12345678 the second.
    const CodeCase cases[] = {
        {"  12345ab\t", "12345AB"},         {"1234567", "1234567"},
        {"12345678", "12345678"},           {"12345A9", "12345A9"},
        {"\u00a012345AB\u3000", "12345AB"},  // Unicode white space is trimmed
        {"12345a\u0131", "12345AI"},         // dotless i upper-cases to I
        {"12345A", std::nullopt},            // six characters
        {"123456789", std::nullopt},         // nine digits
        {"1234567A", std::nullopt},          // eight, not all digits
        {"ABCDE12", std::nullopt},          {"12345-A", std::nullopt},
        {"12 345AB", std::nullopt},         {"", std::nullopt},
        {"１２３４５AB", std::nullopt},  // full-width digits are not ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(parse_job_code(c.text), c.code) << c.text;
}

TEST(ParseProjectCode, FindsTheCodeInTypedTextOrALink) {
    // An id= that follows a letter does not count, so userid= and grid= are passed over. In
    // x?id=bad&id=1234567 the first run is no code and the search goes on to the second.
    const CodeCase cases[] = {
        {"12345ab", "12345AB"},
        {"https://example.com/viewer/main/?id=12345ab", "12345AB"},
        {"ID=12345AB&x=1", "12345AB"},
        {"see Id=7654321 here", "7654321"},
        {"userid=12345AB", std::nullopt},
        {"grid=12345AB", std::nullopt},
        {"x?id=bad&id=1234567", "1234567"},
        {"id=12345AB6", std::nullopt},  // the run is longer than a code
        {"id=", std::nullopt},
        {"hello world", std::nullopt},
        {"id=id=1234567", "1234567"},  // resumes after each occurrence
        {"  id=12345678  ", "12345678"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_project_code(c.text), c.code) << c.text;
}

TEST(FilterCodeInput, KeepsUpToEightLettersAndDigitsUpperCased) {
    // A link yields the code in its id, not its own first eight letters. Other text loses whatever
    // is no ASCII letter or digit and is then cut at eight.
    const std::pair<const char*, const char*> cases[] = {
        {"12345ab", "12345AB"},
        {"abc", "ABC"},
        {"", ""},
        {"12-34", "1234"},
        {"abcdefghij", "ABCDEFGH"},
        {"https://x.example/viewer/main/?id=12345ab", "12345AB"},
        {"12 345", "12345"},
        {"ä1", "1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(filter_code_input(in), out) << in;
}

TEST(SiteLinks, UseTheSiteAddressOrTheBuiltInOne) {
    const std::string builtin(kDefaultSiteAddress);
    EXPECT_EQ(viewer_link("  ", "12345AB"), builtin + "/viewer/main/?id=12345AB");
    EXPECT_EQ(viewer_link(" site.example// ", " 12345AB "), "https://site.example/viewer/main/?id=12345AB");
    EXPECT_EQ(viewer_link("http://site.example/", "a b/c"), "http://site.example/viewer/main/?id=a%20b%2Fc");
    EXPECT_EQ(viewer_link("site.example", "12345ab"), "https://site.example/viewer/main/?id=12345ab");
    EXPECT_EQ(privacy_link("site.example/"), "https://site.example/privacy.html");
    EXPECT_EQ(privacy_link(""), builtin + "/privacy.html");
    EXPECT_EQ(installer_link("https://site.example"), "https://site.example/downloads/Calvorin-Kivoro-Windows.msi");
}

}  // namespace
}  // namespace kivoro::core
