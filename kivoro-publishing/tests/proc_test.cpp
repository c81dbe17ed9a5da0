/*
 * Runs real child processes through run_with_timeout and checks which ProcessOutcome comes back:
 * Finished with its exit code and captured texts, RunError, Stopped or TimedOut. shell() builds an
 * sh command and run() supplies capture, a 30 s limit and a stop flag that stays false; the tests
 * of the flag call run_with_timeout themselves. The sh cases share a fixture that skips them on
 * Windows, where cmd.exe is run instead. The quoting test starts no child, so it runs on every
 * system.
 */
#include "kivoro/publishing/proc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
using namespace std::chrono_literals;
using kivoro::testing::TempFolder;

// sh takes the first word after the script as $0, so the fixed "sh" fills that place and `args`
// begin at $1. They travel as separate arguments and are not pasted into the script, so they need
// no shell quoting.
ChildCommand shell(std::string script, std::vector<std::string> args = {}) {
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = {{"-c"}, {std::move(script)}, {"sh"}};
    for (auto& a : args) c.args.push_back({std::move(a)});
    return c;
}

// The default limit turns a child that hangs into TimedOut, which fails the caller's check for
// Finished instead of blocking the test program.
ProcessOutcome run(ChildCommand c, bool capture = true, std::chrono::nanoseconds limit = 30s) {
    std::atomic<bool> stop{false};
    return run_with_timeout(std::move(c), capture, limit, stop);
}

// The runner's cases through a POSIX sh (skipped on Windows, which has none;
// WindowsRunner below runs a Windows child there).
struct Runner : ::testing::Test {
    // A skip in SetUp keeps the test's body from running.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP() << "these children are POSIX sh scripts, and Windows has no sh";
#endif
    }
};

#ifdef _WIN32
// cmd.exe through CreateProcessW: exit codes, the added environment, and a
// working folder whose name holds non-ASCII letters.
TEST(WindowsRunner, ExitCodeEnvironmentAndANonAsciiFolder) {
    ChildCommand exit3;
    exit3.program = "cmd.exe";
    // The `true` marks text that goes on the command line as it stands; "exit 3" has a space and
    // would otherwise be put in quotes.
    exit3.args = {{"/c"}, {"exit 3", true}};
    auto three = run(exit3, false);
    ASSERT_TRUE(std::holds_alternative<Finished>(three));
    EXPECT_EQ(std::get<Finished>(three).code, 3);

    TempFolder tmp;
    const std::filesystem::path folder = tmp.path / utf8_path("Grüße Ærø");
    std::filesystem::create_directories(folder);
    ChildCommand c;
    c.program = "cmd.exe";
    // `cd` without an argument prints the current folder, so one run shows both the variable and
    // the folder.
    c.args = {{"/c"}, {"echo %KIVORO_ADDED%& cd", true}};
    c.env = {{"KIVORO_ADDED", "value with = sign"}};
    c.working_folder = path_text(folder);
    auto out = run(c);
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(f.code, 0);
    EXPECT_NE(f.stdout_text.find("value with = sign"), std::string::npos) << f.stdout_text;
    // cmd.exe prints the folder in its own code page: its ASCII part shows it was entered.
    EXPECT_NE(f.stdout_text.find(path_text(tmp.path.filename()) + "\\Gr"), std::string::npos) << f.stdout_text;
}
#endif

TEST_F(Runner, ExitCodesAndCrash) {
    // A child ended by a signal reports 128 plus the signal's number: SIGSEGV is 11 and gives 139,
    // SIGKILL is 9 and gives 137. `$$` is the shell's own process, so the direct child is the one
    // that dies.
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -SEGV $$", 139}, {"kill -KILL $$", 137}};
    for (auto [script, code] : cases) {
        auto out = run(shell(script), false);
        ASSERT_TRUE(std::holds_alternative<Finished>(out)) << script;
        EXPECT_EQ(std::get<Finished>(out).code, code) << script;
    }
}

TEST_F(Runner, CapturesArgumentsEnvironmentAndFolder) {
    TempFolder tmp;
    const std::string folder = (tmp.path / "wörk 'dir\"").string();
    std::filesystem::create_directories(folder);
    // printf repeats '%s|' for each argument, so the empty last one still shows, as the second bar
    // in "é||".
    ChildCommand c = shell("printf '%s|' \"$@\"; printf '%s|%s' \"$PWD\" \"$KIVORO_ADDED\"; echo oops >&2",
                           {"-dash", "two words", "quo\"te", "é", ""});
    // The name given twice must end with its later value, and only the first "=" may separate name
    // from value.
    c.env = {{"KIVORO_ADDED", "first"}, {"HOME", "/nowhere"}, {"KIVORO_ADDED", "value with = sign"}};
    c.working_folder = folder;
    auto out = run(c);
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.stdout_text, "-dash|two words|quo\"te|é||" + folder + "|value with = sign");
    EXPECT_EQ(f.stderr_text, "oops\n");

    // a bare name goes through PATH; without capture both texts stay empty
    ChildCommand bare;
    bare.program = "echo";
    bare.args = {{"hello"}};
    auto b = run(bare);
    ASSERT_TRUE(std::holds_alternative<Finished>(b));
    EXPECT_EQ(std::get<Finished>(b).stdout_text, "hello\n");
    auto quiet = run(shell("echo out; echo err >&2"), false);
    ASSERT_TRUE(std::holds_alternative<Finished>(quiet));
    EXPECT_EQ(std::get<Finished>(quiet).stdout_text, "");
    EXPECT_EQ(std::get<Finished>(quiet).stderr_text, "");
}

TEST_F(Runner, ArgumentBytesPassUnchanged) {
    TempFolder tmp;
    // These two bytes are not valid UTF-8. They come back through a file, since captured output
    // would have them replaced.
    const std::string name = "bad \xff\xfe name";
    const auto out_file = tmp.path / name;
    auto out = run(shell("printf %s \"$1\" > \"$2\"", {name, out_file.string()}), false);
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    EXPECT_EQ(std::get<Finished>(out).code, 0);
    EXPECT_EQ(kivoro::testing::read_text(out_file), name);
}

TEST_F(Runner, InvalidUtf8BecomesReplacementCharacters) {
    // Octal 377 is the byte FF, which UTF-8 does not use, and 303 is C3, the start of a two-byte
    // letter cut off by the end of the output. Each becomes one U+FFFD, the bytes EF BF BD.
    auto out = run(shell("printf 'a\\377b\\303'"));
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    EXPECT_EQ(std::get<Finished>(out).stdout_text,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST_F(Runner, MissingProgramOrFolderIsRunError) {
    // An absolute path, a bare name looked up in PATH and an empty name must all fail alike.
    for (std::string program : {"/no/such/program", "kivoro-no-such-program", ""}) {
        ChildCommand c;
        c.program = program;
        auto out = run(c);
        ASSERT_TRUE(std::holds_alternative<RunError>(out)) << program;
        EXPECT_EQ(std::get<RunError>(out).error.code, ENOENT);
        EXPECT_EQ(std::get<RunError>(out).error.text(), "No such file or directory (os error 2)");
    }
    // The program exists here, so only the missing folder can cause the error.
    ChildCommand c = shell("exit 0");
    c.working_folder = "/no/such/folder";
    EXPECT_TRUE(std::holds_alternative<RunError>(run(c)));
}

TEST_F(Runner, StopAndZeroLimitKillTheChild) {
    // Stopped and TimedOut come only after the child has been killed and reaped.
    std::atomic<bool> stop{false};
    // run_with_timeout blocks its caller, so the flag has to be set from another thread. `exec`
    // makes sleep take the shell's place, so the kill hits the sleeping process itself.
    std::thread setter([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    auto stopped = run_with_timeout(shell("exec sleep 60"), true, 60s, stop);
    setter.join();
    EXPECT_TRUE(std::holds_alternative<Stopped>(stopped));

    EXPECT_TRUE(std::holds_alternative<TimedOut>(run(shell("exec sleep 60"), false, 0s)));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(run(shell("exec sleep 60"), true, 300ms)));

    // the stop flag wins over a passed deadline
    std::atomic<bool> both{true};
    EXPECT_TRUE(std::holds_alternative<Stopped>(run_with_timeout(shell("exec sleep 60"), false, 0s, both)));
}

// Each stream carries 64 MiB, far more than a pipe holds. A runner that emptied one pipe before
// reading the other would leave a writer blocked for good. `wait` keeps the shell alive until the
// background half is done.
TEST_F(Runner, FloodOfBothPipesDoesNotDeadlock) {
    auto out = run(
        shell("head -c 67108864 /dev/zero | tr '\\0' a & head -c 67108864 /dev/zero | tr '\\0' b >&2; wait"));
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(f.stdout_text.size(), 67108864u);
    EXPECT_EQ(f.stderr_text.size(), 67108864u);
    EXPECT_EQ(f.stdout_text.find_first_not_of('a'), std::string::npos);
}

TEST_F(Runner, GrandchildHoldingThePipesDoesNotHang) {
    // the child ends at once; its grandchild keeps both pipes open for 8 s
    TempFolder tmp;
    const auto marker = tmp.path / "grandchild-done";
    // The pipes reach their end only when the grandchild exits, so the runner must go by the
    // child's own exit. The texts are expected empty although the child did print.
    auto out = run(shell("echo early; echo late >&2; (sleep 8; touch \"$1\") & exit 4", {marker.string()}));
    ASSERT_TRUE(std::holds_alternative<Finished>(out));
    const auto& f = std::get<Finished>(out);
    EXPECT_EQ(f.code, 4);
    EXPECT_EQ(f.stdout_text, "");
    EXPECT_EQ(f.stderr_text, "");
    // The marker appears only after the 8 s sleep, so its absence shows the run returned earlier
    // without measuring time.
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the run waited for the grandchild";
}

TEST(WindowsCommandLine, Quoting) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "a\\\\\\\"b"},
        {"C:\\path\\", "C:\\path\\"},
        {"C:\\my path\\", "\"C:\\my path\\\\\""},
        {"back\\\\slash", "back\\\\slash"},
        {"-NoProfile", "-NoProfile"},
    };
    for (auto [arg, quoted] : cases) EXPECT_EQ(quote_windows_argument(arg), quoted) << arg;

    ChildCommand c;
    c.program = "C:\\Program Files\\SketchUp\\SketchUp 2026\\SketchUp.exe";
    c.args = {{"-RubyStartupArg \"gravlok:kivoro-upload\" \"P:\\Jobs\\a b\\main.skp\"", true}, {"x y"}};
    EXPECT_EQ(windows_command_line(c),
              "\"C:\\Program Files\\SketchUp\\SketchUp 2026\\SketchUp.exe\" -RubyStartupArg "
              "\"gravlok:kivoro-upload\" \"P:\\Jobs\\a b\\main.skp\" \"x y\"");
}

}  // namespace
}  // namespace kivoro::core
