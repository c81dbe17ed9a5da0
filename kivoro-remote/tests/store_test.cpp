// Path rules, quoting, command output, SFTP failure texts and the local copy loop.
#include <gtest/gtest.h>

#include <cstdio>

#include "kivoro/remote/store.hpp"

#include "kivoro/remote/local_files.hpp"
#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::remote {
namespace {

// Checks the store's helpers from plain text up to streams: remote paths are normalized, joined
// and mapped below a folder, shell words are quoted and read back by a real shell, and command
// output and SFTP failures become message texts. The last two tests copy between temporary files,
// where the progress callback both records the calls and sets the stop flag. Only those two share
// a fixture, which makes new files for each test.
TEST(RemotePaths, Normalize) {
    // A ".." removes the name before it. With none left it is dropped under "/" but kept in a
    // relative path: in "a/b/../../.." the first two remove b and a, and the third stays as "..".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"../a", "../a"},
        {"a/./b/", "a/b"},
        {"//x//y", "/x/y"},
        {"a/..", ""},
        {"a/b/../../..", ".."},
        {"a/../..", ".."},
        {"../x/../y", "../y"},
        {"/a/./b//../c/", "/a/c"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_remote_path(in), out) << in;
}

TEST(RemotePaths, JoinAndParent) {
    // An absolute second part is taken whole only when the first is empty; otherwise the slashes
    // at the joint shrink to one.
    EXPECT_EQ(join_remote_path("", "/abs"), "/abs");
    EXPECT_EQ(join_remote_path("/root///", "///x"), "/root/x");
    EXPECT_EQ(join_remote_path("/", "x"), "/x");
    EXPECT_EQ(join_remote_path("a/", "/b"), "a/b");
    EXPECT_EQ(join_remote_path("a", ""), "a/");
    // Trailing slashes are ignored, so "/a/b/" has the parent "/a". The root's own parent is "",
    // not "/", which lets a walk upwards end.
    const std::pair<const char*, const char*> parents[] = {{"/a/b/", "/a"}, {"/a", "/"}, {"a", ""}, {"/", ""},
                                                           {"a/b", "a"},    {"a/", ""},  {"//", ""}};
    for (auto [in, out] : parents) EXPECT_EQ(remote_parent(in), out) << in;
}

TEST(RemotePaths, FolderPathStaysBelowTheRootForAbsolutePaths) {
    const std::filesystem::path root = "/data/root";
    EXPECT_EQ(folder_path(root, "/"), root);
    EXPECT_EQ(folder_path(root, ""), root);
    EXPECT_EQ(folder_path(root, "/a/../b//c"), root / "b/c");
    // Both ".." steps are used up at "/" before the root is put in front, leaving "etc". The
    // relative path in the next check keeps its "..".
    EXPECT_EQ(folder_path(root, "/../../etc"), root / "etc");
    EXPECT_EQ(folder_path(root, "../x"), root / "../x");
}

TEST(ShellQuote, MakesOneWordOfAnything) {
    // A single quote cannot be escaped inside single quotes, so each one closes the quotes, adds
    // \' and opens them again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(shell_quote("a b"), "'a b'");
    EXPECT_EQ(shell_quote("$HOME"), "'$HOME'");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
}

TEST(ShellQuote, TheShellReadsBackTheExactText) {
    const std::string hostile[] = {"-rf /", "a'b\"c", "$(touch /tmp/x)", "`id`", "x\ny", "; rm -rf ~ #", "\\'\\"};
    for (const auto& text : hostile) {
        // The text is an argument to '%s', not the format, so printf leaves its backslashes alone.
        // No newline is added, so the output can be compared exactly.
        const std::string command = "printf '%s' " + shell_quote(text);
        FILE* p = ::popen(command.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
        EXPECT_EQ(out, text);
    }
}

TEST(CommandOutputText, StandardErrorFirstThenOutput) {
    EXPECT_EQ(command_output_text({"ok\n", "", 0u}), "ok");
    EXPECT_EQ(command_output_text({"  ", "warn\n", 1u}), "warn");
    // Each stream is trimmed, and one space joins them only when both have text.
    EXPECT_EQ(command_output_text({"a", "b", std::nullopt}), "b a");
    EXPECT_EQ(command_output_text({"", "", 0u}), "");
}

TEST(SftpError, StatusAnswersNameTheirCodeAndMessage) {
    // The server's message follows the status as sent, even when it only
    // repeats the status or is empty.
    EXPECT_EQ(sftp_error("read /x", SftpFailure::status(2, "No such file")),
              (StoreError{ErrorKind::NotFound, "Could not read /x: No such file: No such file"}));
    const std::pair<SftpFailure, const char*> texts[] = {
        {SftpFailure::status(2, ""), "Could not read /x: No such file: "},
        {SftpFailure::status(4, ""), "Could not read /x: Failure: "},
        {SftpFailure::status(4, "Failure"), "Could not read /x: Failure: Failure"},
        {SftpFailure::status(7, ""), "Could not read /x: Connection lost: "},
        {SftpFailure::status(3, "Permission denied"), "Could not read /x: Permission denied: Permission denied"},
        {SftpFailure::status(99, "odd"), "Could not read /x: Unknown status 99: odd"},
    };
    for (const auto& [failure, text] : texts) EXPECT_EQ(sftp_error("read /x", failure).message, text);
    // Codes 6 and 7 both count as a broken pipe. A code with no kind of its own, even 0, gives
    // Other.
    const std::pair<std::uint32_t, ErrorKind> kinds[] = {
        {0, ErrorKind::Other},      {1, ErrorKind::Other},       {3, ErrorKind::PermissionDenied},
        {4, ErrorKind::Other},      {5, ErrorKind::Other},       {6, ErrorKind::BrokenPipe},
        {7, ErrorKind::BrokenPipe}, {8, ErrorKind::Unsupported}, {99, ErrorKind::Other}};
    for (auto [code, kind] : kinds) EXPECT_EQ(sftp_error("x", SftpFailure::status(code, "m")).kind, kind) << code;
    EXPECT_EQ(sftp_error("x", SftpFailure::status(4, "m")).message, "Could not x: Failure: m");
}

TEST(SftpError, ClientFailuresUseTheClientsWords) {
    EXPECT_EQ(sftp_error("list /a", SftpFailure::timeout()),
              (StoreError{ErrorKind::TimedOut, "Could not list /a: Timeout"}));
    EXPECT_EQ(sftp_error("list /a", SftpFailure::limit("Handle limit reached")).message,
              "Could not list /a: Limit exceeded: Handle limit reached");
    EXPECT_EQ(sftp_error("list /a", SftpFailure::io("closed")).message, "Could not list /a: I/O: closed");
    EXPECT_EQ(sftp_error("list /a", SftpFailure::unexpected()).message, "Could not list /a: Unexpected packet");
    // A client I/O failure is Other, unlike the server's connection-lost status 7, which is
    // BrokenPipe.
    EXPECT_EQ(sftp_error("list /a", SftpFailure::io("closed")).kind, ErrorKind::Other);
}

// Both streams come from tmpfile(), so closing them in TearDown also deletes the files.
class CopyWithProgress : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::tmpfile();
        destination = std::tmpfile();
    }
    void TearDown() override {
        std::fclose(source);
        std::fclose(destination);
    }
    void fill(std::size_t n) {
        std::string s(n, 'x');
        std::fwrite(s.data(), 1, n, source);
        // The copy reads from the current position, which the write left at the end. C also
        // requires a reposition between writing and reading the same stream.
        std::rewind(source);
    }
    std::FILE* source = nullptr;
    std::FILE* destination = nullptr;
};

TEST_F(CopyWithProgress, ReportsAfterEachPieceWithTheLargerTotal) {
    fill(600000);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    TransferProgress p;
    p.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    auto r = copy_with_progress(source, destination, 600000, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), 600000u);
    // Pieces are 262144 bytes, so 600000 bytes make two full pieces and a last one of 75712.
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {262144, 600000}, {524288, 600000}, {600000, 600000}}));
    // A size given too small never gives a total below bytes done.
    std::rewind(source);
    // Without this, front() would still be the first copy's {262144, 600000}.
    calls.clear();
    ASSERT_TRUE(copy_with_progress(source, destination, 10, p));
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t(262144), std::uint64_t(262144)));
}

TEST_F(CopyWithProgress, StopFlagIsReadBeforeEveryReadAndEmptyFilesReportNothing) {
    TransferProgress p;
    int calls = 0;
    p.progress = [&](std::uint64_t, std::uint64_t) { ++calls; };
    ASSERT_TRUE(copy_with_progress(source, destination, 0, p));
    EXPECT_EQ(calls, 0);
    fill(100);
    // All 100 bytes fit in one piece, so the flag is set when the data is already copied. The copy
    // still fails, because the flag is read again before the read that would find the end of the
    // file.
    p.progress = [&](std::uint64_t, std::uint64_t) { p.stop->store(true); };  // set after the last piece
    auto r = copy_with_progress(source, destination, 100, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (StoreError{ErrorKind::Interrupted, "Stopped."}));
}

}  // namespace
}  // namespace kivoro::remote
