/*
 * Tests the process functions against real children, mostly the echo child, which prints what it
 * received as hex lines. run_echo starts it with capture, drains both pipes, waits for the end and
 * turns the lines back into an Echo to compare. Hex keeps line breaks and non-ASCII bytes in the
 * values from disturbing the line format. Other tests call Child::start directly, for failures,
 * killing and uncaptured output; on Windows one also runs the registry tool.
 */
#include "kivoro/process/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "kivoro/text/utf16.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace sfs = std::filesystem;
using namespace kivoro::process;

namespace {

sfs::path here() {
#ifdef _WIN32
    // Sized for the longest path Windows allows, as the program may lie deeper than MAX_PATH.
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return sfs::path(std::wstring(buf, n)).parent_path();
#else
    return sfs::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Built from the test program's folder, so a relative KIVORO_ECHO_CHILD is found whatever the
// working folder is.
std::string echo_child() { return kivoro::text::path_display(here() / KIVORO_ECHO_CHILD); }

std::string unhex(std::string_view hex) {
    std::string out;
    // Two digits make one byte: "7365" gives "se". An odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// What one run of the echo child gave back. var and folder stay empty when their line did not
// come, which differs from an empty value; code stays -1 when the child did not start.
struct Echo {
    std::vector<std::string> args, wide_args;
    std::optional<std::string> var, folder;
    int32_t code = -1;
    std::string errors;
};

// Stops on an error as well as on the end, as an error would otherwise repeat for ever. There is
// no time limit.
Status wait_for_end(Child& child) {
    for (;;) {
        Status s = child.poll();
        if (s.ended || s.error) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Echo run_echo(Command c) {
    auto started = Child::start(c, true);
    Echo e;
    if (!std::holds_alternative<Child>(started)) {
        ADD_FAILURE() << "the child did not start: error " << std::get<int>(started);
        return e;
    }
    Child& child = std::get<Child>(started);
    auto out = child.take_output();
    auto err = child.take_errors();
    std::string errors_text;
    // Errors are read on a second thread while this one reads the output. Read one after the
    // other, a child that fills the unread pipe would block, and the pipe being read would never
    // end. errors_text may be used only after the join.
    std::thread drain([&] { errors_text = err->read_all(); });
    const std::string text = out->read_all();
    drain.join();
    const Status s = wait_for_end(child);
    EXPECT_TRUE(s.ended) << "error " << s.error;
    e.code = s.code;
    e.errors = errors_text;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        // The C runtime on Windows writes a line end in text mode as "\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = end + 1;
        // An empty argument comes as "A " with two characters, so it passes this check and yields
        // an empty value.
        if (line.size() < 2) continue;
        const std::string value = unhex(std::string_view(line).substr(2));
        switch (line[0]) {
        case 'A': e.args.push_back(value); break;
        case 'W': e.wide_args.push_back(value); break;
        case 'E': e.var = value; break;
        case 'D': e.folder = value; break;
        }
    }
    return e;
}

}  // namespace

// The quoting the Windows form builds comes back unchanged through
// CreateProcessW, wmain and CommandLineToArgvW; elsewhere through argv.
TEST(Process, ArgumentsReachTheChildUnchanged) {
    // Each text aims at one quoting rule: empty, blanks and tabs, quotes, backslashes before a
    // quote, at the end with and without blanks, or in the middle. The last needs UTF-16, and its
    // four-byte character a surrogate pair.
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "say \"hi\"",
        "a\\\"b",
        "C:\\path\\",
        "C:\\my path\\",
        "back\\\\slash",
        "\"",
        "\\\\server\\share\\",
        " lead",
        "Tr\xC3\xA4ger \xE6\xA2\x81 \xF0\x9F\x8F\x97",
    };
    Command c;
    c.program = echo_child();
    for (const std::string& a : args) c.args.push_back({a});
    const Echo e = run_echo(c);
    EXPECT_EQ(e.args, args);
#ifdef _WIN32
    // wmain's arguments are split by the C runtime and the others by CommandLineToArgvW, so both
    // parsers are checked.
    EXPECT_EQ(e.wide_args, args);
#endif
    EXPECT_EQ(e.code, 0);
}

TEST(Process, RawArgumentsAreWrittenVerbatim) {
    Command c;
    c.program = echo_child();
    // One raw entry holding three arguments: Windows splits it at the blanks outside quotes, which
    // shows that no quoting was added around it.
    c.args = {{"-RubyStartupArg \"gravlok:kivoro-upload\" \"P:\\Jobs\\a b\\main.skp\"", true}};
    const Echo e = run_echo(c);
#ifdef _WIN32
    EXPECT_EQ(e.args,
              (std::vector<std::string>{"-RubyStartupArg", "gravlok:kivoro-upload", "P:\\Jobs\\a b\\main.skp"}));
#else
    EXPECT_EQ(e.args, std::vector<std::string>{c.args[0].text});  // one argv entry: no command line here
#endif
}

TEST(Process, EnvironmentFolderAndExitCode) {
    // The random number keeps runs apart, and the non-ASCII letter checks the folder's conversion
    // on the way to the child and back.
    const sfs::path folder =
        sfs::temp_directory_path() /
        kivoro::text::path_from_utf8("kivoro-process-\xC3\xBC-" + std::to_string(std::random_device{}())).value();
    sfs::create_directories(folder);
    Command c;
    c.program = echo_child();
    c.args = {{"exit=7"}};
    c.env = {{"KIVORO_ECHO_VAR", "\xC5\x81ukasz"}};
    c.working_folder = kivoro::text::path_display(folder);
    const Echo e = run_echo(c);
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.var, std::optional<std::string>("\xC5\x81ukasz"));
    ASSERT_TRUE(e.folder);
    // Compares the folders themselves and not their spelling, since the temporary path may lead
    // through a link or a short name.
    EXPECT_TRUE(sfs::equivalent(kivoro::text::path_from_utf8(*e.folder).value(), folder)) << *e.folder;

    // Without capture the output goes nowhere and the code still comes back.
    auto quiet = Child::start(c, false);
    ASSERT_TRUE(std::holds_alternative<Child>(quiet));
    EXPECT_FALSE(std::get<Child>(quiet).take_output());
    EXPECT_EQ(wait_for_end(std::get<Child>(quiet)).code, 7);
    // Removed after both children have ended: Windows does not delete a folder that is a running
    // process's working folder.
    sfs::remove_all(folder);
}

TEST(Process, MissingProgramIsTheSystemsError) {
    Command c;
    // A path with separators is not searched for, so the error is about this one file.
    c.program = kivoro::text::path_display(here() / "no-such-program.exe");
    auto r = Child::start(c, true);
    ASSERT_TRUE(std::holds_alternative<int>(r));
#ifdef _WIN32
    EXPECT_EQ(std::get<int>(r), ERROR_FILE_NOT_FOUND);
    c.program = "bad\xFFname.exe";  // cannot become wide text
    r = Child::start(c, true);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), ERROR_NO_UNICODE_TRANSLATION);
#else
    EXPECT_EQ(std::get<int>(r), ENOENT);
#endif
}

TEST(Process, KillEndsAChildThatWouldWait) {
    Command c;
    c.program = echo_child();
    c.args = {{"sleep"}};
    auto r = Child::start(c, true);
    ASSERT_TRUE(std::holds_alternative<Child>(r));
    Child& child = std::get<Child>(r);
    // The child sleeps for a minute, so it cannot have ended by itself yet.
    EXPECT_FALSE(child.poll().ended);
    child.kill_and_wait();
    auto out = child.take_output();
    ASSERT_TRUE(out);
    // The bytes are not compared, as the child may be killed before it has flushed anything.
    out->read_all();  // returns: the only writer is gone
}

// What a child started without capture prints, read through a pipe put in
// place of this process's own standard output for the while.
std::string uncaptured_output(bool own_streams) {
    Command c;
    c.program = echo_child();
    c.args = {{"seen"}};
    c.own_streams = own_streams;
#ifdef _WIN32
    HANDLE read_end = nullptr, write_end = nullptr;
    // The write end is not inheritable, so text that reaches the pipe shows that start made an
    // inheritable copy.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!CreatePipe(&read_end, &write_end, &sa, 0)) return "no pipe";
    const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    auto r = Child::start(c, false);
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    // With this end left open the read loop below would never see the end.
    CloseHandle(write_end);
#else
    int p[2];
    if (::pipe(p) != 0) return "no pipe";
    // Text still buffered by the test program would otherwise be flushed into the pipe later and
    // mix with the child's.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(p[1], 1);
    auto r = Child::start(c, false);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(p[1]);
#endif
    // The words returned on failure match neither expectation of the caller, so a failed set-up
    // cannot pass for empty output.
    if (!std::holds_alternative<Child>(r)) return "not started";
    // Waiting before reading works because the child's few short lines fit in the pipe's buffer; a
    // longer output would block it.
    const Status s = wait_for_end(std::get<Child>(r));
    EXPECT_TRUE(s.ended);
    std::string text;
    char buf[256];
#ifdef _WIN32
    DWORD got = 0;
    while (ReadFile(read_end, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    CloseHandle(read_end);
#else
    for (ssize_t got; (got = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    ::close(p[0]);
#endif
    return text;
}

TEST(Process, OwnStreamsPassThisProcesssOutputOnToTheChild) {
    EXPECT_NE(uncaptured_output(true).find("A 7365656e"), std::string::npos);  // "seen"
    EXPECT_EQ(uncaptured_output(false), "");                                   // the null device
}

#ifdef _WIN32
// The registry tool by its absolute path: never a reg.exe found first in the
// search path or the working folder.
TEST(Process, RegistryToolBySystemPath) {
    auto reg = system_program("reg.exe");
    ASSERT_TRUE(reg);
    EXPECT_TRUE(reg->is_absolute());
    if (!sfs::exists(*reg)) GTEST_SKIP() << "this Windows (or Wine) has no reg.exe in its system folder";
    // A key under the current user, which needs no administrator rights.
    const std::string key = "HKCU\\Software\\CalvorinKivoroTests";
    auto run = [&](std::vector<Argument> args) {
        Command c;
        c.program = kivoro::text::path_display(*reg);
        c.args = std::move(args);
        c.no_window = true;
        auto started = Child::start(c, true);
        EXPECT_TRUE(std::holds_alternative<Child>(started));
        // ASSERT macros return without a value and cannot be used in this lambda, so a failed
        // start is turned into code -1.
        if (!std::holds_alternative<Child>(started)) return std::pair<int32_t, std::string>{-1, ""};
        Child& child = std::get<Child>(started);
        auto out = child.take_output();
        auto err = child.take_errors();
        std::string errors;
        std::thread drain([&] { errors = err->read_all(); });
        std::string text = out->read_all();
        drain.join();
        return std::pair<int32_t, std::string>{wait_for_end(child).code, text + errors};
    };
    // /f stops the tool from asking before it overwrites; its standard input is the null device,
    // so a question could not be answered.
    auto added = run({{"add"}, {key}, {"/v"}, {"Probe"}, {"/t"}, {"REG_SZ"}, {"/d"}, {"two words"}, {"/f"}});
    EXPECT_EQ(added.first, 0) << added.second;
    auto queried = run({{"query"}, {key}, {"/v"}, {"Probe"}});
    EXPECT_EQ(queried.first, 0) << queried.second;
    EXPECT_NE(queried.second.find("two words"), std::string::npos) << queried.second;
    EXPECT_EQ(run({{"delete"}, {key}, {"/f"}}).first, 0);
    // The key is gone, so the query fails; this also shows that the tool's own exit code comes
    // through.
    EXPECT_NE(run({{"query"}, {key}}).first, 0);
}
#endif
