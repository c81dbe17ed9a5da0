// Self-update across two real processes: an install root made by
// scripts/install-copy around the update probe (a stand-in for the program)
// and the real launcher, over file:// and the loopback HTTPS server, and the
// link scheme the installer hooks register through xdg-open. POSIX: the
// install script is a POSIX shell script and the children are forked here.
#include "kivoro/app/install/updates.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/app/update_fixture.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using selfupdate::Release;
using test::read_file;
using test::write_file;

// ---------------------------------------------------------------------------
// Two real processes: an install root made by scripts/install-copy around the
// update probe (a stand-in for the program) and the real launcher.

#ifndef _WIN32
class TwoProcessUpdate : public ::testing::TestWithParam<bool> {  // true: the loopback HTTPS server
protected:
    test::TempFolder temp{"update2"};
    test::SigningKey key;
    fs::path root = temp.path / "Install Root";
    fs::path out = temp.path / "probe.log";
    std::string stub = "#!/bin/sh\necho \"stub 0.2.0 $*\" >> \"$KIVORO_PROBE_OUT\"\n";
    std::optional<test::Scenario> scenario;
    std::string bin, source;

    void SetUp() override {
        const char* b = std::getenv("KIVORO_BINARY_DIR");
        const char* s = std::getenv("KIVORO_SOURCE_DIR");
        if (!b || !s) GTEST_SKIP() << "KIVORO_BINARY_DIR and KIVORO_SOURCE_DIR are not set";
        bin = b;
        source = s;
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(v, (temp.path / v).c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp.path / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp.path / "none").c_str(), 1);
        ::setenv("KIVORO_PROBE_OUT", out.c_str(), 1);
    }

    // Publishes `releases` with the stub as their package; the feed address.
    std::string publish(const std::vector<Release>& releases, const std::string& served) {
        if (!GetParam()) {
            test::publish(temp.path / "releases", releases, {{"kivoro-update-probe-0.2.0", served}});
            return "file://" + (temp.path / "releases").string();
        }
        ::setenv("KIVORO_PROBE_CA", test::server().ca.c_str(), 1);
        scenario.emplace("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(test::feed_json(releases)) +
                         "}], \"GET /kivoro-update-probe-0.2.0\": [{\"body_b64\": \"" + test::base64(served) + "\"}]}");
        return scenario->https();
    }

    void install(const std::string& feed) {
        write_file(temp.path / "update-key.pem", key.public_pem());
        const std::string cmd = "'" + source + "/scripts/install-copy' --program '" + bin +
                                "/bin/kivoro-update-probe' --launcher '" + bin + "/bin/kivoro-launcher' '" +
                                root.string() + "' '" + feed + "' '" + (temp.path / "update-key.pem").string() +
                                "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Runs the installed copy through its launcher and waits for it.
    int run_installed(std::vector<std::string> args) {
        const std::string launcher = (root / "kivoro-update-probe").string();
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(launcher.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(launcher.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool wait_for_line(const std::string& line) {
        for (int i = 0; i < 3000; ++i) {
            if (read_file(out).find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_P(TwoProcessUpdate, TheLauncherStartsTheNewVersionWithTheSavedArguments) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    install(publish({release}, stub));
    // The after-install hook registered the launcher as the link handler.
    const auto exec = read_desktop_key(
        read_file(temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop"), "Exec");
    EXPECT_EQ(exec, desktop_exec_value(root / "kivoro-update-probe"));

    EXPECT_EQ(run_installed({"a b", "--demo"}), 0) << read_file(out);
    ASSERT_TRUE(wait_for_line("stub 0.2.0 a b --demo")) << read_file(out);
    const std::string log = read_file(out);
    const size_t downloading = log.find("status Downloading 100 \n"), ready = log.find("status Ready 0 0.2.0\n");
    EXPECT_NE(downloading, std::string::npos) << log;
    EXPECT_NE(ready, std::string::npos) << log;
    EXPECT_LT(downloading, ready) << log;
    EXPECT_NE(log.find("install started\nstub 0.2.0 --after-update\nstub 0.2.0 a b --demo\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("status Ready", ready + 1), std::string::npos) << log;
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), stub);
    EXPECT_EQ(read_file(root / "last-update.txt"), "Updated.\n");
    EXPECT_TRUE(fs::exists(root / "current" / "update-settings.json"));
}

TEST_P(TwoProcessUpdate, ATamperedPackageOrSignatureEndsInFailedWithCurrentUnchanged) {
    Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    Release forged = release;
    forged.signature[0] = forged.signature[0] == 'a' ? 'b' : 'a';
    for (const auto& [releases, served] :
         {std::pair{std::vector<Release>{release}, stub + "extra"}, std::pair{std::vector<Release>{forged}, stub}}) {
        install(publish(releases, served));
        const std::string before = read_file(root / "current" / "kivoro-update-probe");
        fs::remove(out);
        EXPECT_EQ(run_installed({"x"}), 3) << read_file(out);
        EXPECT_NE(read_file(out).find("status Failed"), std::string::npos) << read_file(out);
        EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), before);
        EXPECT_FALSE(fs::exists(root / "packages" / "kivoro-update-probe-0.2.0"));
    }
}

// A download still kept when the program closed installs at the next start.
TEST_P(TwoProcessUpdate, AKeptDownloadInstallsAtTheNextStart) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    const std::string feed = publish({release}, stub);
    install(feed);
    auto u = start_updater(UpdateSettings{feed, 5}, root / "current" / "kivoro-update-probe", test::trusted());
    ASSERT_TRUE(u.ok()) << u.error().message;
    auto& updater = u.value();
    ASSERT_EQ(test::answer_text(updater->check_for_update()), "found 0.2.0");
    ASSERT_EQ(core::failure_text(updater->download_update({})), std::nullopt);
    fs::remove(out);
    EXPECT_EQ(run_installed({"y"}), 0);
    EXPECT_EQ(read_file(out), "stub 0.2.0 --after-update\nstub 0.2.0 y\n");
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
}

// A kill between the swap's two renames leaves "current.old" and a finished
// "current.new" but no "current": the next start puts the old copy back and
// applies the kept package again.
TEST_P(TwoProcessUpdate, ASwapCutBetweenItsRenamesIsUndoneAtTheNextStart) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    const std::string feed = publish({release}, stub);
    install(feed);
    auto u = start_updater(UpdateSettings{feed, 5}, root / "current" / "kivoro-update-probe", test::trusted());
    ASSERT_TRUE(u.ok()) << u.error().message;
    ASSERT_EQ(test::answer_text(u.value()->check_for_update()), "found 0.2.0");
    ASSERT_EQ(core::failure_text(u.value()->download_update({})), std::nullopt);
    fs::copy(root / "current", root / "current.new", fs::copy_options::recursive);
    write_file(root / "current.new" / "kivoro-update-probe", stub);
    fs::rename(root / "current", root / "current.old");

    fs::remove(out);
    EXPECT_EQ(run_installed({"y"}), 0);
    EXPECT_EQ(read_file(out), "stub 0.2.0 --after-update\nstub 0.2.0 y\n");
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), stub);
    EXPECT_FALSE(fs::exists(root / "current.old"));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
}

// A signed package older than the installed copy, kept in packages/, is
// never applied: the installed copy starts.
TEST_P(TwoProcessUpdate, AnOlderKeptPackageIsNotApplied) {
    install(publish({}, stub));
    const Release older = test::signed_release(key, "0.0.5", "kivoro-update-probe-0.0.5", stub);
    write_file(root / "packages" / older.package, stub);
    write_file(root / "packages" / (older.package + ".release"), selfupdate::release_record_text(older));
    const std::string before = read_file(root / "current" / "kivoro-update-probe");
    fs::remove(out);
    run_installed({"z"});
    EXPECT_TRUE(read_file(out).starts_with("probe 0.1.0 [1] z\n")) << read_file(out);
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), before);
    EXPECT_FALSE(fs::exists(root / "packages" / older.package));
}

// xdg-open of a link that tries to add options starts one copy with one
// link, which reads only the project code; --before-uninstall removes the entry.
TEST_P(TwoProcessUpdate, XdgOpenStartsOneCopyWithOneLink) {
    // xdg-open's generic mode runs the Exec line's first word as it is, so no blank in this path.
    root = temp.path / "install-root";
    install(publish({}, stub));
    std::string display;
    const fs::path xvfb = temp.path / "xvfb";
    const std::string script = source + "/scripts/services.d/xvfb.bash";
    {
        const std::string started = "bash '" + script + "' start '" + xvfb.string() + "' > '" +
                                    (temp.path / "xvfb.env").string() + "'";
        ASSERT_EQ(std::system(started.c_str()), 0) << "no X display (scripts/services.d/xvfb.bash)";
        const std::string env = read_file(temp.path / "xvfb.env");
        const size_t at = env.find("KIVORO_TEST_DISPLAY=");
        ASSERT_NE(at, std::string::npos);
        display = env.substr(at + 20, env.find_first_of("\r\n", at) - at - 20);
    }
    fs::remove(out);
    const std::string cmd =
        "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID DISPLAY=" +
        display + " xdg-open 'calvorinkivoro:12345AB\" --bake-to a b' > '" + (temp.path / "xdg-open.log").string() +
        "' 2>&1";
    std::system(cmd.c_str());
    if (fs::exists(xvfb)) std::system(("bash '" + script + "' stop '" + xvfb.string() + "'").c_str());
    const std::string log = read_file(out);
    // The link keeps its quote and spaces as one argument; no project code
    // can be read from it, and nothing is baked or opened.
    EXPECT_EQ(log.substr(0, log.find("status")),
              "probe 0.1.0 [2] --link calvorinkivoro:12345AB\" --bake-to a b\nlaunch link=- bake=no open=no\n")
        << cmd << "\n"
        << read_file(temp.path / "xdg-open.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '['), 1) << log;

    const fs::path entry = temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(run_installed({"--before-uninstall"}), 0);
    EXPECT_FALSE(fs::exists(entry));
}

// The program itself answers the installer's markers before anything else
// (no window, no running marker) and ends with 0.
TEST_P(TwoProcessUpdate, TheProgramRunsTheInstallerHooks) {
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
    ASSERT_TRUE(fs::exists(program));
    const fs::path entry = temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop";
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY LOCALAPPDATA='" + (temp.path / "local").string() +
                            "' '" + program.string() + "' ";
    EXPECT_EQ(std::system((env + (GetParam() ? "--after-update" : "--after-install")).c_str()), 0);
    EXPECT_EQ(read_desktop_key(read_file(entry), "Exec"), desktop_exec_value(program));
    EXPECT_EQ(std::system((env + "--before-uninstall").c_str()), 0);
    EXPECT_FALSE(fs::exists(entry));
}

INSTANTIATE_TEST_SUITE_P(Feeds, TwoProcessUpdate, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Https" : "File"; });
#endif

}  // namespace
}  // namespace kivoro::app
