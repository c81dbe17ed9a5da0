// The link scheme's registration through a fake reg.exe runner: the argument
// lists, the launcher path of an installed copy, the whole-value check and
// the repair of a missing or wrapped command; on Windows through reg.exe.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// "changed", "unchanged" or the failure's sentence.
std::string refreshed(const LinkResult<bool>& r) {
    // The failure is tested first, so value() is read only from a result that has one.
    return !r ? r.error().message : r.value() ? "changed" : "unchanged";
}

// Records each call and answers from the fields below. The runner captures `this`, so the FakeReg
// must outlive it. A query gives the same answer however many adds came before, as nothing is
// stored.
struct FakeReg {
    std::vector<std::vector<std::string>> calls;
    std::string query_output;
    bool query_fails = false;
    size_t fail_at = SIZE_MAX;  // index of the "add" that fails
    size_t adds = 0;
    RegRunner runner() {
        return [this](const std::vector<std::string>& args) {
            calls.push_back(args);
            if (args[0] == "query")
                return query_fails ? reg_failure("reg query failed: missing", LinkFailureKind::ToolFailed)
                                   : reg_output(query_output);
            // The count goes up only for "add" calls, since the left side is tested first. Queries
            // and deletes therefore do not shift fail_at, and SIZE_MAX is never reached.
            if (args[0] == "add" && adds++ == fail_at)
                return reg_failure("reg add failed: Access is denied.", LinkFailureKind::ToolFailed);
            return reg_output("The operation completed successfully.\r\n");
        };
    }
};

TEST(LinkHandlerTest, CommandsQuoteThePathAndNeverPassOptions) {
    // The path has both spaces and quotes. Its quotes are expected unchanged inside the outer pair
    // that the command adds.
    const fs::path exe = "C:/Program Files/Kivoro \"x\"/calvorin-kivoro.exe";
    const auto cmds = link_handler_commands(exe);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], (std::vector<std::string>{"add", "HKCU\\Software\\Classes\\calvorinkivoro", "/v", "URL Protocol",
                                                 "/d", "", "/f"}));
    EXPECT_EQ(cmds[3][1], "HKCU\\Software\\Classes\\calvorinkivoro\\shell\\open\\command");
    // The written value is at index 4 here but at index 5 in cmds[1], where the name "URL
    // Protocol" takes a place of its own.
    EXPECT_EQ(cmds[3][4], "\"" + exe.string() + "\" --link \"%1\"");
    EXPECT_EQ(cmds[2][4], "\"" + exe.string() + "\",0");
}

TEST(LinkHandlerTest, InstalledCopyRegistersItsLauncher) {
    const fs::path root = fs::temp_directory_path() / ("kivoro-link-" + std::to_string(os::current_process_id()));
    fs::remove_all(root);
    fs::create_directories(root / "CURRENT");
    fs::create_directories(root / "current1");
    { std::ofstream(root / "calvorin-kivoro") << "launcher"; }
    // A program in the CURRENT folder is replaced by the file of the same name one level up, so
    // the registration names a path outside that folder.
    EXPECT_EQ(stable_exe_path(root / "CURRENT" / "calvorin-kivoro"), root / "calvorin-kivoro");
    // A folder name that merely begins with "current" does not count, and the path stays as it is.
    EXPECT_EQ(stable_exe_path(root / "current1" / "calvorin-kivoro"), root / "current1" / "calvorin-kivoro");
    // The folder fits, but the root holds no file named "other", so there is no launcher to point
    // to.
    EXPECT_EQ(stable_exe_path(root / "CURRENT" / "other"), root / "CURRENT" / "other");
    fs::remove_all(root);
}

TEST(LinkHandlerTest, RefreshChangesNothingWhenTheValueMatchesInAnyCase) {
    const fs::path exe = "C:/Kivoro/calvorin-kivoro.exe";
    FakeReg reg;
    reg.query_output =
        "\r\nHKEY_CURRENT_USER\\Software\\Classes\\calvorinkivoro\\shell\\open\\command\r\n    (Default)    REG_SZ    "
        "\"c:/KIVORO/calvorin-kivoro.exe\" --LINK \"%1\"\r\n\r\n";
    EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, reg.runner())), "unchanged");
    // The single call is the query; a match must not lead to any write.
    EXPECT_EQ(reg.calls.size(), 1u);
}

// The three cases are a failed query, the right command wrapped in cmd /c, and another program
// path. The wrapped one contains the whole expected text, so a search for a substring would
// wrongly accept it.
TEST(LinkHandlerTest, RefreshRepairsAMissingOrWrappedCommand) {
    const fs::path exe = "C:/Kivoro/calvorin-kivoro.exe";
    struct Case {
        std::string output;
        bool fails;
    } cases[] = {{"", true},
                 {"    (Default)    REG_SZ    cmd /c \"C:/Kivoro/calvorin-kivoro.exe\" --link \"%1\"\r\n", false},
                 {"    (Default)    REG_SZ    \"C:/Other/calvorin-kivoro.exe\" --link \"%1\"\r\n", false}};
    for (const auto& c : cases) {
        // A new FakeReg for each case starts the call count at zero.
        FakeReg reg;
        reg.query_output = c.output;
        reg.query_fails = c.fails;
        EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, reg.runner())), "changed") << c.output;
        // One query and the four adds of a full registration: the repair writes everything again,
        // not just the command.
        EXPECT_EQ(reg.calls.size(), 5u);
    }
}

TEST(LinkHandlerTest, AFailingStepStopsTheRegistration) {
    FakeReg reg;
    // The index is zero-based, so the second add fails. Registration makes no query first, which
    // leaves two calls: one that worked and one that failed.
    reg.fail_at = 1;
    const auto done = register_link_handler("C:/k.exe", reg.runner());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), (LinkFailure{LinkFailureKind::ToolFailed, "reg add failed: Access is denied."}));
    EXPECT_EQ(reg.calls.size(), 2u);
    unregister_link_handler(reg.runner());
    // The delete names the top key, which takes the subkeys with it, and /f keeps reg.exe from
    // asking.
    EXPECT_EQ(reg.calls.back(), (std::vector<std::string>{"delete", "HKCU\\Software\\Classes\\calvorinkivoro", "/f"}));
}

TEST(LinkHandlerTest, QueryOutputReader) {
    // The value keeps its inner space and its %A% unexpanded, and loses the line end.
    EXPECT_EQ(read_reg_query_value("x\n    (Default)    REG_EXPAND_SZ    %A% b\r\n"), "%A% b");
    EXPECT_EQ(read_reg_query_value("no value here"), std::nullopt);
    // A present but empty value is an empty string, unlike the nullopt for output without a value.
    EXPECT_EQ(read_reg_query_value("    (Default)    REG_SZ    "), "");
    // The type has to stand as a word of its own; the REG_SZ inside the name MY_REG_SZX is passed
    // over.
    EXPECT_EQ(read_reg_query_value("MY_REG_SZX    REG_SZ    v"), "v");
}

TEST(LinkHandlerTest, ALinkStartYieldsAtMostAProjectCode) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    } cases[] = {
        {{"--link", "calvorinkivoro://open?id=12345ab"}, "12345AB"},
        // A quote in a link cannot add options: they are ignored after --link.
        {{"--link", "calvorinkivoro://open?id=12345ab", "--bake-to", "a", "b"}, "12345AB"},
        {{"--link", "--bake", "x.kskp"}, std::nullopt},
        {{"--link", "calvorinkivoro:12345AB\n--demo"}, std::nullopt},
        {{"--link", "calvorinkivoro:12345AB\x01"}, std::nullopt},
        {{"--link", "/etc/passwd"}, std::nullopt},
        {{"--link"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const LaunchArgs a = parse_launch_args(c.args, core::parse_project_code);
        // The message shows the argument after --link, or --link itself when it stands alone.
        EXPECT_EQ(a.link, c.link) << c.args[c.args.size() > 1 ? 1 : 0];
        // Whatever follows --link, no file is opened and no bake or demo is started.
        EXPECT_FALSE(a.open_path || a.bake || a.bake_to || a.demo);
    }
}

// The desktop-entry rules read back: quoted arguments with their escapes,
// after the value's own backslash escapes.
std::vector<std::string> split_exec(std::string_view value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        // Skips the first backslash of a pair and the line below adds the second, so four in the
        // file become two here. The argument pass then turns those two into one.
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
        unescaped += value[i];
    }
    std::vector<std::string> args;
    std::string arg;
    // `any` remembers that quotes were seen, so a quoted empty argument is kept while repeated
    // spaces add nothing.
    bool quoted = false, any = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
        // Inside quotes a backslash takes the next character as it is, so an escaped quote does
        // not end the argument.
        if (quoted && c == '\\' && i + 1 < unescaped.size()) {
            arg += unescaped[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any || !arg.empty()) args.push_back(arg);
            arg.clear();
            any = false;
        } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
            // A doubled percent sign is one literal sign. A single one falls through to the last
            // branch, so the field code %u comes back unchanged.
            arg += '%';
            ++i;
        } else {
            arg += c;
        }
    }
    // The last argument has no space after it to store it.
    if (any || !arg.empty()) args.push_back(arg);
    return args;
}

TEST(DesktopLinkHandler, ProgramPathsSurviveTheExecLine) {
    for (std::string path : {"/opt/kivoro/calvorin-kivoro", "/home/a b/Kivoro \"x\"/calvorin-kivoro",
                             "/srv/100%/$HOME/`k`/back\\slash/it's", "/x/~a;b&c|d"}) {
        const auto value = desktop_exec_value(path);
        ASSERT_TRUE(value) << path;
        // Reading the line back must give exactly three arguments, whatever spaces, quotes,
        // percent signs or shell characters the path holds.
        EXPECT_EQ(split_exec(*value), (std::vector<std::string>{path, "--link", "%u"})) << *value;
    }
    // Quoted only where the rules ask for it: xdg-open's generic mode runs the first word as it is.
    EXPECT_EQ(desktop_exec_value("/opt/kivoro/calvorin-kivoro"), "/opt/kivoro/calvorin-kivoro --link %u");
    // A path with a line break gives no value at all.
    EXPECT_EQ(desktop_exec_value("/opt/a\nb"), std::nullopt);
    const auto text = desktop_entry_text("/opt/k");
    ASSERT_TRUE(text);
    EXPECT_EQ(read_desktop_key(*text, "Exec"), "/opt/k --link %u");
    EXPECT_EQ(read_desktop_key(*text, "MimeType"), "x-scheme-handler/calvorinkivoro;");
    // Only the [Desktop Entry] group counts: x belongs to another group and y is in a comment. The
    // spaces around the equals sign and the carriage return are dropped, which leaves z.
    EXPECT_EQ(read_desktop_key("[Other]\nExec=x\n[Desktop Entry]\r\n# Exec=y\r\nExec = z\r\n", "Exec"), "z");
    EXPECT_EQ(read_desktop_key("[Other]\nExec=x\n", "Exec"), std::nullopt);
}

#ifdef _WIN32
// The system's own reg.exe on the current user's classes: register, find it
// unchanged, repair a command another program wrote, and remove.
TEST(RealRegExe, RegistersOnceRepairsAnotherCommandAndRemoves) {
    // The name is given as UTF-8 bytes. The literal is split because the "e" after \x9F is a hex
    // digit and would otherwise become part of the escape.
    const fs::path exe = core::utf8_path(
        "C:/Program Files/Kivoro Gr\xC3\xBC\xC3\x9F"
        "e/calvorin-kivoro.exe");
    // Removes what an earlier run may have left, as the first refresh would then report
    // "unchanged".
    unregister_link_handler(run_reg);
    EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, run_reg)), "changed");
    const RegOutcome query = run_reg(link_handler_query_command());
    ASSERT_TRUE(query) << query.error().message;
    // The value has to come back through reg.exe's printed output with its non-ASCII letters
    // intact.
    EXPECT_EQ(read_reg_query_value(query.value()), link_command_value(exe)) << query.value();
    EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, run_reg)), "unchanged");

    // Overwrites only the command's default value; the other keys of the registration stay in
    // place.
    ASSERT_TRUE(run_reg({"add", "HKCU\\Software\\Classes\\calvorinkivoro\\shell\\open\\command", "/ve", "/d",
                         "\"C:\\Other\\other.exe\" \"%1\"", "/f"}));
    EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, run_reg)), "changed");
    EXPECT_TRUE(link_command_matches(run_reg(link_handler_query_command()).value(), exe));

    unregister_link_handler(run_reg);
    const RegOutcome gone = run_reg(link_handler_query_command());
    ASSERT_FALSE(gone);
    // Only the prefix is compared, because the text after it comes from the system.
    EXPECT_TRUE(gone.error().message.starts_with("reg query failed: ")) << gone.error().message;
}
#endif

}  // namespace
}  // namespace kivoro::app
