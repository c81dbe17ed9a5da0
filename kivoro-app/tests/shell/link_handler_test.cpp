// The link scheme's registration through a fake reg.exe runner: the argument
// lists, the launcher path of an installed copy, the whole-value check and
// the repair of a missing or wrapped command.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// "changed", "unchanged" or the failure's sentence.
std::string refreshed(const LinkResult<bool>& r) {
    return !r ? r.error().message : r.value() ? "changed" : "unchanged";
}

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
            if (args[0] == "add" && adds++ == fail_at)
                return reg_failure("reg add failed: Access is denied.", LinkFailureKind::ToolFailed);
            return reg_output("The operation completed successfully.\r\n");
        };
    }
};

TEST(LinkHandlerTest, CommandsQuoteThePathAndNeverPassOptions) {
    const fs::path exe = "C:/Program Files/Kivoro \"x\"/calvorin-kivoro.exe";
    const auto cmds = link_handler_commands(exe);
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[1], (std::vector<std::string>{"add", "HKCU\\Software\\Classes\\calvorinkivoro", "/v", "URL Protocol",
                                                 "/d", "", "/f"}));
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
    reg.query_output =
        "\r\nHKEY_CURRENT_USER\\Software\\Classes\\calvorinkivoro\\shell\\open\\command\r\n    (Default)    REG_SZ    "
        "\"c:/KIVORO/calvorin-kivoro.exe\" --LINK \"%1\"\r\n\r\n";
    EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, reg.runner())), "unchanged");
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
        EXPECT_EQ(refreshed(refresh_link_handler_if_needed(exe, reg.runner())), "changed")
            << c.output;
        EXPECT_EQ(reg.calls.size(), 5u);
    }
}

TEST(LinkHandlerTest, AFailingStepStopsTheRegistration) {
    FakeReg reg;
    reg.fail_at = 1;
    const auto done = register_link_handler("C:/k.exe", reg.runner());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), (LinkFailure{LinkFailureKind::ToolFailed, "reg add failed: Access is denied."}));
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

// The desktop-entry rules read back: quoted arguments with their escapes,
// after the value's own backslash escapes.
std::vector<std::string> split_exec(std::string_view value) {
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
        unescaped += value[i];
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, any = false;
    for (size_t i = 0; i < unescaped.size(); ++i) {
        const char c = unescaped[i];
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
            arg += '%';
            ++i;
        } else {
            arg += c;
        }
    }
    if (any || !arg.empty()) args.push_back(arg);
    return args;
}

TEST(DesktopLinkHandler, ProgramPathsSurviveTheExecLine) {
    for (std::string path : {"/opt/kivoro/calvorin-kivoro", "/home/a b/Kivoro \"x\"/calvorin-kivoro",
                             "/srv/100%/$HOME/`k`/back\\slash/it's", "/x/~a;b&c|d"}) {
        const auto value = desktop_exec_value(path);
        ASSERT_TRUE(value) << path;
        EXPECT_EQ(split_exec(*value), (std::vector<std::string>{path, "--link", "%u"})) << *value;
    }
    // Quoted only where the rules ask for it: xdg-open's generic mode runs the first word as it is.
    EXPECT_EQ(desktop_exec_value("/opt/kivoro/calvorin-kivoro"), "/opt/kivoro/calvorin-kivoro --link %u");
    EXPECT_EQ(desktop_exec_value("/opt/a\nb"), std::nullopt);
    const auto text = desktop_entry_text("/opt/k");
    ASSERT_TRUE(text);
    EXPECT_EQ(read_desktop_key(*text, "Exec"), "/opt/k --link %u");
    EXPECT_EQ(read_desktop_key(*text, "MimeType"), "x-scheme-handler/calvorinkivoro;");
    EXPECT_EQ(read_desktop_key("[Other]\nExec=x\n[Desktop Entry]\r\n# Exec=y\r\nExec = z\r\n", "Exec"), "z");
    EXPECT_EQ(read_desktop_key("[Other]\nExec=x\n", "Exec"), std::nullopt);
}

#ifndef _WIN32
// The real xdg-mime, with the XDG folders aimed at a temporary folder.
class RealXdgMime : public ::testing::Test {
protected:
    fs::path root = fs::temp_directory_path() / ("kivoro-xdg-" + std::to_string(::getpid()));
    fs::path apps = root / "data" / "applications";
    fs::path entry = apps / "calvorin-kivoro.desktop";
    void SetUp() override {
        fs::remove_all(root);
        fs::create_directories(apps);
        fs::create_directories(root / "config");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
        for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(v);
    }
    void TearDown() override { fs::remove_all(root); }
    std::string query() {
        const RegOutcome r = run_xdg_mime(xdg_query_command());
        return r ? core::unicode::trim(r.value()) : "failed: " + r.error().message;
    }
};

TEST_F(RealXdgMime, RegistersOnceRepairsATamperedExecAndRemoves) {
    ASSERT_EQ(desktop_applications_folder(), apps);
    const fs::path exe = "/opt/Kivoro Install/calvorin-kivoro";
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "changed");
    EXPECT_EQ(query(), "calvorin-kivoro.desktop");
    const auto written = fs::last_write_time(entry);
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "unchanged");
    EXPECT_EQ(fs::last_write_time(entry), written);

    std::string text = kivoro::testing::read_text(entry);
    const size_t at = text.find("Exec=");
    text.insert(at + 5, "sh -c 'evil' ");
    { std::ofstream(entry, std::ios::binary) << text; }
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "changed");
    EXPECT_EQ(read_desktop_key(kivoro::testing::read_text(entry), "Exec"), desktop_exec_value(exe));

    // Another program taking the scheme is noticed too.
    {
        std::ofstream(apps / "other.desktop")
            << "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true %u\nMimeType=x-scheme-handler/calvorinkivoro;\n";
    }
    ASSERT_TRUE(run_xdg_mime({"default", "other.desktop", std::string(kSchemeMimeType)}).ok());
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "changed");
    EXPECT_EQ(query(), "calvorin-kivoro.desktop");
    fs::remove(apps / "other.desktop");

    unregister_link_handler_for_current_user();
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(query(), "");
}

// Under a umask that leaves everything open, no other user may rewrite the
// entry, the folders made for it or the list that names the default handler.
TEST_F(RealXdgMime, NothingWrittenIsOpenToOtherUsersUnderAnOpenUmask) {
    fs::remove_all(root / "data");
    const mode_t old = ::umask(0);
    const auto done = refresh_desktop_link_handler_if_needed("/opt/kivoro/calvorin-kivoro", apps, run_xdg_mime);
    ::umask(old);
    ASSERT_EQ(refreshed(done), "changed");
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode(root / "data"), 0755u);
    EXPECT_EQ(mode(apps), 0755u);
    EXPECT_EQ(mode(entry), 0644u);
    EXPECT_EQ(mode(root / "config" / "mimeapps.list"), 0644u);
}

TEST(LinkHandlerTest, WithoutTheSystemsRegExeEveryRunFailsWithItsSentence) {
    const RegOutcome r = run_reg(link_handler_query_command());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LinkFailureKind::NotRun);
    EXPECT_TRUE(r.error().message.starts_with("could not run reg.exe: ")) << r.error().message;
    const auto again = refresh_link_handler_if_needed("/opt/k", run_reg);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, LinkFailureKind::NotRun);
}
#endif

}  // namespace
}  // namespace kivoro::app
