// The link scheme's registration through a fake reg.exe runner: the argument
// lists, the launcher path of an installed copy, the whole-value check and
// the repair of a missing or wrapped command.
#include <gtest/gtest.h>

#include <fstream>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/link_handler.hpp"
#include "kivoro/core/base/job_code.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

struct FakeReg {
    std::vector<std::vector<std::string>> calls;
    std::string query_output;
    bool query_fails = false;
    size_t fail_at = SIZE_MAX;  // index of the "add" that fails
    size_t adds = 0;
    RegRunner runner() {
        return [this](const std::vector<std::string>& args) {
            calls.push_back(args);
            if (args[0] == "query") return query_fails ? reg_failure("reg query failed: missing") : reg_output(query_output);
            if (args[0] == "add" && adds++ == fail_at) return reg_failure("reg add failed: Access is denied.");
            return reg_output("The operation completed successfully.\r\n");
        };
    }
};

TEST(LinkHandlerTest, CommandsQuoteThePathAndNeverPassOptions) {
    const fs::path exe = "C:/Program Files/Kivoro \"x\"/calvorin-kivoro.exe";
    const auto cmds = link_handler_commands(exe);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], (std::vector<std::string>{"add", "HKCU\\Software\\Classes\\calvorinkivoro", "/v", "URL Protocol", "/d", "", "/f"}));
    EXPECT_EQ(cmds[3][1], "HKCU\\Software\\Classes\\calvorinkivoro\\shell\\open\\command");
    EXPECT_EQ(cmds[3][4], "\"" + exe.string() + "\" --link \"%1\"");
    EXPECT_EQ(cmds[2][4], "\"" + exe.string() + "\",0");
}

TEST(LinkHandlerTest, InstalledCopyRegistersItsLauncher) {
    const fs::path root = fs::temp_directory_path() / ("kivoro-link-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "CURRENT");
    fs::create_directories(root / "current1");
    { std::ofstream(root / "calvorin-kivoro") << "launcher"; }
    EXPECT_EQ(stable_exe_path(root / "CURRENT" / "calvorin-kivoro"), root / "calvorin-kivoro");
    EXPECT_EQ(stable_exe_path(root / "current1" / "calvorin-kivoro"), root / "current1" / "calvorin-kivoro");
    EXPECT_EQ(stable_exe_path(root / "CURRENT" / "other"), root / "CURRENT" / "other");
    fs::remove_all(root);
}

TEST(LinkHandlerTest, RefreshChangesNothingWhenTheValueMatchesInAnyCase) {
    const fs::path exe = "C:/Kivoro/calvorin-kivoro.exe";
    FakeReg reg;
    reg.query_output = "\r\nHKEY_CURRENT_USER\\Software\\Classes\\calvorinkivoro\\shell\\open\\command\r\n    (Default)    REG_SZ    "
                       "\"c:/KIVORO/calvorin-kivoro.exe\" --LINK \"%1\"\r\n\r\n";
    EXPECT_EQ(refresh_link_handler_if_needed(exe, reg.runner()), (std::variant<bool, std::string>(false)));
    EXPECT_EQ(reg.calls.size(), 1u);
}

TEST(LinkHandlerTest, RefreshRepairsAMissingOrWrappedCommand) {
    const fs::path exe = "C:/Kivoro/calvorin-kivoro.exe";
    struct Case {
        std::string output;
        bool fails;
    } cases[] = {{"", true},
                 {"    (Default)    REG_SZ    cmd /c \"C:/Kivoro/calvorin-kivoro.exe\" --link \"%1\"\r\n", false},
                 {"    (Default)    REG_SZ    \"C:/Other/calvorin-kivoro.exe\" --link \"%1\"\r\n", false}};
    for (const auto& c : cases) {
        FakeReg reg;
        reg.query_output = c.output;
        reg.query_fails = c.fails;
        EXPECT_EQ(refresh_link_handler_if_needed(exe, reg.runner()), (std::variant<bool, std::string>(true))) << c.output;
        EXPECT_EQ(reg.calls.size(), 5u);
    }
}

TEST(LinkHandlerTest, AFailingStepStopsTheRegistration) {
    FakeReg reg;
    reg.fail_at = 1;
    EXPECT_EQ(register_link_handler("C:/k.exe", reg.runner()), "reg add failed: Access is denied.");
    EXPECT_EQ(reg.calls.size(), 2u);
    unregister_link_handler(reg.runner());
    EXPECT_EQ(reg.calls.back(), (std::vector<std::string>{"delete", "HKCU\\Software\\Classes\\calvorinkivoro", "/f"}));
}

TEST(LinkHandlerTest, QueryOutputReader) {
    EXPECT_EQ(read_reg_query_value("x\n    (Default)    REG_EXPAND_SZ    %A% b\r\n"), "%A% b");
    EXPECT_EQ(read_reg_query_value("no value here"), std::nullopt);
    EXPECT_EQ(read_reg_query_value("    (Default)    REG_SZ    "), "");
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
        EXPECT_EQ(a.link, c.link) << c.args[c.args.size() > 1 ? 1 : 0];
        EXPECT_FALSE(a.open_path || a.bake || a.bake_to || a.demo);
    }
}

#ifndef _WIN32
TEST(LinkHandlerTest, WithoutTheSystemsRegExeEveryRunFailsWithItsSentence) {
    const RegOutcome r = run_reg(link_handler_query_command());
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with("could not run reg.exe: ")) << std::get<1>(r);
    EXPECT_EQ(refresh_link_handler_if_needed("/opt/k", run_reg).index(), 1u);
}
#endif

}  // namespace
}  // namespace kivoro::app
