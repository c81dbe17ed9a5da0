// The link scheme on a desktop other than Windows: the real xdg-mime with the
// XDG folders aimed at a temporary folder, and reg.exe missing there.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// Folds the three outcomes into one string, so a failed comparison prints the error's own message.
std::string refreshed(const LinkResult<bool>& r) {
    return !r ? r.error().message : r.value() ? "changed" : "unchanged";
}

class RealXdgMime : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time apart. `apps` and `entry` build
    // on `root`, so the three must stay declared in this order.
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
        // xdg-mime picks a desktop's own tools by these variables; without them it takes its
        // generic path, which works on the XDG folders set above.
        for (const char* v : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(v);
    }
    void TearDown() override { fs::remove_all(root); }
    // A failed run yields text starting with "failed: ", so a test expecting "" passes only when
    // the query itself succeeded and named no handler.
    std::string query() {
        const RegOutcome r = run_xdg_mime(xdg_query_command());
        return r ? core::unicode::trim(r.value()) : "failed: " + r.error().message;
    }
};

TEST_F(RealXdgMime, RegistersOnceRepairsATamperedExecAndRemoves) {
    // Stops the test before anything is written if the folder is not the temporary one; the
    // unregister call below takes no path.
    ASSERT_EQ(desktop_applications_folder(), apps);
    const fs::path exe = "/opt/Kivoro Install/calvorin-kivoro";
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "changed");
    EXPECT_EQ(query(), "calvorin-kivoro.desktop");
    // "unchanged" must also mean the file was not written again, which its time shows.
    const auto written = fs::last_write_time(entry);
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "unchanged");
    EXPECT_EQ(fs::last_write_time(entry), written);

    std::string text = kivoro::testing::read_text(entry);
    const size_t at = text.find("Exec=");
    // 5 is the length of "Exec=", so the line becomes "Exec=sh -c 'evil' " followed by the old
    // value.
    text.insert(at + 5, "sh -c 'evil' ");
    { std::ofstream(entry, std::ios::binary) << text; }
    EXPECT_EQ(refreshed(refresh_desktop_link_handler_if_needed(exe, apps, run_xdg_mime)), "changed");
    EXPECT_EQ(read_desktop_key(kivoro::testing::read_text(entry), "Exec"), desktop_exec_value(exe));

    // Another program taking the scheme is noticed too.
    {
        std::ofstream(apps / "other.desktop")
            << "[Desktop Entry]\nType=Application\nName=O\nExec=/bin/true %u\nMimeType=x-scheme-handler/calvorinkivoro;\n";
    }
    // The entry is intact by now, so the "changed" below can come only from the default handler.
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
    // SetUp made these folders under the usual umask; removing them makes the refresh create them
    // itself.
    fs::remove_all(root / "data");
    // The umask covers the whole process and is inherited by xdg-mime. It is put back before the
    // first assertion, which may leave the test.
    const mode_t old = ::umask(0);
    const auto done = refresh_desktop_link_handler_if_needed("/opt/kivoro/calvorin-kivoro", apps, run_xdg_mime);
    ::umask(old);
    ASSERT_EQ(refreshed(done), "changed");
    auto mode = [](const fs::path& p) {
        struct stat st {};
        // A path that cannot be read gives 07777, which matches none of the modes expected below.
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
    // The refresh must pass the runner's failure on with its kind, not report "unchanged".
    const auto again = refresh_link_handler_if_needed("/opt/k", run_reg);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, LinkFailureKind::NotRun);
}

}  // namespace
}  // namespace kivoro::app
