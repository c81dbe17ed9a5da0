/*
 * Checks how a list of recently used model files is obtained and turned into sorted records of
 * name, path and Unix time. The text cases feed literal lines of time, tab and path straight to
 * the parser, while the XBEL case starts one step earlier, from bookmarks that are turned into
 * those same lines. The command case decodes the encoded PowerShell argument back to the script it
 * came from. On Windows two more tests run the whole chain through a child process, steered by
 * environment variables and files in a temporary folder that each test creates for itself.
 */
#include "kivoro/publishing/recent_files.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/recent_files_xbel.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using kivoro::testing::TempFolder;
using kivoro::testing::write_text;

// Accepts every path, so the rows below depend on the text alone and their files need not exist.
auto keep_all = [](const std::string&) { return true; };

TEST(ParseRecentFiles, LinesAndFormsOfTime) {
    struct Case {
        const char* output;
        std::vector<RecentMain> want;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The time may have spaces around it and one sign, but must fit a signed 64-bit integer:
    // -9223372036854775808 is kept although its magnitude exceeds the largest positive value,
    // while 9223372036854775808 drops the line instead of being clamped. A malformed line is
    // skipped without an error, so bad input gives an empty list.
    const Case cases[] = {
        {"100\tC:\\a\\Job main.skp\n", {{"Job main", "C:\\a\\Job main.skp", 100}}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         "100\tC:\\a\\Job main.skp\r\r\n",
         {{"Job main", "C:\\a\\Job main.skp", 100}}},
        {" +7 \t  C:\\b\\MAIN.SKP  \r\n", {{"MAIN", "C:\\b\\MAIN.SKP", 7}}},
        {"-5\tC:\\autosave_main.skp", {{"autosave_main", "C:\\autosave_main.skp", -5}}},
        {"-9223372036854775808\tx/main.skp", {{"main", "x/main.skp", INT64_MIN}}},
        {"abc\tC:\\main.skp\n", {}},
        {"+\tC:\\main.skp\n", {}},
        {"+-1\tC:\\main.skp\n", {}},
        {"1 2\tC:\\main.skp\n", {}},
        {"9223372036854775808\tC:\\main.skp\n", {}},
        {"99999999999999999999\tC:\\main.skp\n", {}},
        {"100 C:\\main.skp\n", {}},
        {"100\t   \n", {}},
        {"100\tC:\\main.skp.bak\n", {}},
        {"100\tC:\\notes.txt\n\n\n", {}},
        {"", {}},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the input is
    // printed to tell which row failed.
    for (const Case& c : cases) EXPECT_EQ(parse_recent_files(c.output, keep_all), c.want) << c.output;
}

// Paths that differ only in case count as one file. The Hall lines with times 10, 30 and 20 merge
// into one record with time 30 and the path text of that line, but with the name from the first
// line. Records with equal times are ordered by name without regard to case, since a plain byte
// comparison would put "Alpha" before "alpha".
TEST(ParseRecentFiles, DuplicatesKeepTheNewestAndOrderIsTotal) {
    const std::string out =
        "10\tC:\\Jobs\\Hall main.skp\n"
        "30\tc:\\jobs\\HALL MAIN.skp\n"  // the same file, newer: its text wins, the name stays
        "20\tC:\\JOBS\\hall main.SKP\n"  // older: nothing changes
        "30\tC:\\x\\alpha main.skp\n"
        "30\tC:\\y\\Alpha main.skp\n"
        "40\tC:\\gone\\main.skp\n";
    // The filter sees the path text. The rejected line has the newest time, 40, so it would head
    // the list if the filter were not applied.
    auto keep = [](const std::string& p) { return p.find("gone") == std::string::npos; };
    auto got = parse_recent_files(out, keep);
    const std::vector<RecentMain> want = {
        {"alpha main", "C:\\x\\alpha main.skp", 30},
        {"Alpha main", "C:\\y\\Alpha main.skp", 30},
        {"Hall main", "c:\\jobs\\HALL MAIN.skp", 30},
    };
    EXPECT_EQ(got, want);
}

std::string base64_decode(const std::string& text) {
    // Decoding yields three bytes for every four characters, so a buffer as long as the text is
    // always large enough.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // Without any '=' the last other character is at size - 1 and the result is 0. For "YQA=" it
    // is 1, so the 3 bytes reported shrink to 2.
    std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    out.resize(static_cast<std::size_t>(n) - padding);  // EVP counts the padding as bytes
    return out;
}

std::string utf16le_to_ascii(const std::string& bytes) {
    std::string out;
    // Testing i + 1 against the size, rather than i against size - 1, keeps empty input from
    // wrapping around. A lone last byte is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // A nonzero high byte means a character this helper cannot represent; the check fails the
        // test but the loop goes on.
        EXPECT_EQ(bytes[i + 1], '\0');
        out.push_back(bytes[i]);
    }
    return out;
}

// Only builds the command and starts nothing. The last check encodes one ASCII letter and one
// surrogate pair: 2 + 4 bytes of UTF-16, which make eight base64 characters without padding.
TEST(RecentFilesCommand, EncodedScriptDecodesToTheScript) {
    ChildCommand c = recent_files_command("powershell.exe");
    EXPECT_EQ(c.program, "powershell.exe");
    // Must be fatal, because the lines below index up to args[5].
    ASSERT_EQ(c.args.size(), 6u);
    const char* fixed[] = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.args[i].text, fixed[i]);
    EXPECT_TRUE(c.no_window);
    EXPECT_TRUE(c.env.empty());
    EXPECT_FALSE(c.working_folder);
    const std::string& encoded = c.args[5].text;
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    std::string decoded = utf16le_to_ascii(base64_decode(encoded));
    EXPECT_EQ(decoded, recent_files_script());
    for (const char* step : {"SilentlyContinue", "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
                             "WScript.Shell", "Get-ChildItem -LiteralPath", "GetFolderPath('Recent')", "*.lnk",
                             "CreateShortcut($_.FullName).TargetPath", "ToUnixTimeSeconds()"})
        EXPECT_NE(decoded.find(step), std::string::npos) << step;
    // surrogate pairs for characters beyond the BMP
    EXPECT_EQ(encode_powershell_command("a\xF0\x9F\x98\x80"), "YQA92ADe");
}

// Entries are dropped one by one: a remote host, a broken escape, an unknown entity or an
// unreadable time loses that bookmark and not its neighbours. An escaped newline is refused too,
// since it would split the record in the line format. Bytes that are not UTF-8 pass through
// unchanged.
TEST(Xbel, BookmarksOfLocalFiles) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks">
  <bookmark href="file:///home/u/Jobs/Hall%20A/3%20main%20model/Hall%20main.skp" added="2024-01-01T10:00:00Z"
            modified="2024-03-02T11:22:33.123456Z" visited="2024-03-01T00:00:00Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="application/vnd.sketchup.skp"/></metadata></info>
  </bookmark>
  <bookmark href='file://localhost/tmp/caf%C3%A9%20&amp;%20%27q%27%20main.skp' visited="2024-03-01T01:00:00+01:00"/>
  <bookmark href="https://example.com/main.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file://server/share/main.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///bad%zzescape.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///cut%2" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///new%0Aline.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///no/time.skp" modified="yesterday"/>
  <bookmarks href="file:///not/a/bookmark.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///bad&entity;.skp" modified="2024-01-01T00:00:00Z"/>
  <bookmark href="file:///%FF%FEraw.skp" added="1969-12-31T23:59:59Z"/>
  <bookmark href="file:///unterminated)";
    auto entries = parse_recent_xbel(xml);
    // The first time is the modified one, the latest of its three, with the fraction cut off. The
    // second is 01:00 at offset +01:00, thus midnight UTC. The third is one second before the
    // epoch, so negative times are valid.
    const std::vector<XbelEntry> want = {
        {1709378553, "/home/u/Jobs/Hall A/3 main model/Hall main.skp"},
        {1709251200, "/tmp/café & 'q' main.skp"},
        {-1, "/\xFF\xFEraw.skp"},
    };
    EXPECT_EQ(entries, want);
    // The first line takes 11 characters for time and tab, 46 for the path and 1 for the newline;
    // the last 2 of the 60 show that the next record follows directly.
    EXPECT_EQ(recent_lines(want).substr(0, 60), "1709378553\t/home/u/Jobs/Hall A/3 main model/Hall main.skp\n17");
    // The year 2000 is a leap year despite ending a century: 11016 days after the epoch, times
    // 86400.
    EXPECT_EQ(parse_iso8601("2000-02-29T00:00:00Z"), 951782400);
    // An impossible month, a missing time zone and trailing text each give no value.
    EXPECT_FALSE(parse_iso8601("2000-13-01T00:00:00Z"));
    EXPECT_FALSE(parse_iso8601("2000-01-01T00:00:00"));
    EXPECT_FALSE(parse_iso8601("2000-01-01T00:00:00Zjunk"));
}

#ifdef _WIN32
// On Windows the reader is PowerShell with the encoded script: a stand-in in
// this program's folder takes the command as Windows passes it and answers as
// PowerShell does (a byte-order mark, CR LF, the exit code and error text a
// case asks for).
struct PowerShellWorld {
    // Must stay the first member: the paths below and the environment are initialised from it in
    // declaration order.
    TempFolder tmp;
    fs::path output = tmp.path / "output.txt", log = tmp.path / "arguments.txt";
    std::string program = path_text(os::executable_path().parent_path() / "kivoro-fake-powershell.exe");
    testing::ScopedEnv env{{"FAKE_POWERSHELL_OUTPUT", path_text(output)},
                           {"FAKE_POWERSHELL_LOG", path_text(log)},
                           {"FAKE_POWERSHELL_ERROR", std::nullopt},
                           {"FAKE_POWERSHELL_EXIT", std::nullopt}};
};

// The deleted file and the folder carry the newest time, so they would lead the list if
// is_existing_file let them through. The non-ASCII names check that paths survive the trip through
// the child's output.
TEST(ReadRecentFiles, ThroughPowerShellsCommand) {
    PowerShellWorld w;
    const fs::path job = w.tmp.path / utf8_path("Grüße Ærø") / "Hall main.skp";
    const fs::path other = w.tmp.path / utf8_path("ÜBER main.SKP");
    write_text(job, "m");
    write_text(other, "m");
    fs::create_directories(w.tmp.path / "folder main.skp");
    write_text(w.output,
               "\xEF\xBB\xBF"
               "1714550400\t" +
                   path_text(job) + "\r\n1714636800\t" + path_text(other) + "\r\n1714723200\t" +
                   path_text(w.tmp.path / "deleted main.skp") + "\r\n1714723200\t" +
                   path_text(w.tmp.path / "folder main.skp") + "\r\n");
    auto result = read_recent_files(w.program, is_existing_file);
    // Stops the test here on failure, before value() is used.
    ASSERT_TRUE(result.ok()) << result.error().message;
    const std::vector<RecentMain> want = {{"ÜBER main", path_text(other), 1714636800},
                                          {"Hall main", path_text(job), 1714550400}};
    EXPECT_EQ(result.value(), want);
    // the script arrived whole, as the one argument after -EncodedCommand
    EXPECT_EQ(testing::read_text(w.log), recent_files_command(w.program).args[5].text);

    // no Main model: an empty list, not an error
    write_text(w.output, "");
    auto none = read_recent_files(w.program, is_existing_file);
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_TRUE(none.value().empty());
}

TEST(ReadRecentFiles, PowerShellFailures) {
    PowerShellWorld w;
    const std::string missing = path_text(w.tmp.path / "no-powershell.exe");
    EXPECT_EQ(read_recent_files(missing, is_existing_file).error().message,
              "Could not start PowerShell to read the recent files: " + os_error_text(ERROR_FILE_NOT_FOUND));
    struct Case {
        const char* exit_code;
        const char* error;
        std::string message;
    };
    // The error text is trimmed before it joins the message. The exit code is shown as a signed
    // 32-bit number: 3221225477 - 4294967296 = -1073741819. With no error text the message ends
    // after the colon.
    const Case cases[] = {
        {"1", "  Access is denied. \r\n",
         "PowerShell could not read the recent files (exit code 1): Access is denied."},
        {"3221225477", nullptr, "PowerShell could not read the recent files (exit code -1073741819): "},
    };
    for (const Case& c : cases) {
        w.env.set("FAKE_POWERSHELL_EXIT", c.exit_code);
        // Set in every round, even to null, or the text of the first case would still be there in
        // the second.
        w.env.set("FAKE_POWERSHELL_ERROR", c.error);
        // The output is not empty, so the failure has to come from the exit code and not from
        // missing lines.
        write_text(w.output, "1714550400\t" + path_text(w.output) + "\r\n");
        auto failed = read_recent_files(w.program, is_existing_file);
        ASSERT_FALSE(failed.ok()) << c.exit_code;
        EXPECT_EQ(failed.error().message, c.message);
    }
}
#endif

}  // namespace
}  // namespace kivoro::core
