/*
 * Checks known_folder against the system's own answers on Windows, and elsewhere against an
 * environment the fixture controls. There, HOME points at a fresh temporary folder and the XDG
 * variables start unset, so a test sets only what it needs. The environment belongs to the whole
 * process, so it is put back after each test.
 */
#include "kivoro/folders/known_folders.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace sfs = std::filesystem;
using kivoro::folders::known_folder;
using kivoro::folders::KnownFolder;

#ifdef _WIN32

// The system's own answers: absolute folders that exist, in their usual places.
TEST(KnownFolders, TheSystemNamesEachFolder) {
    auto roaming = known_folder(KnownFolder::RoamingAppData);
    auto local = known_folder(KnownFolder::LocalAppData);
    auto pictures = known_folder(KnownFolder::Pictures);
    ASSERT_TRUE(roaming && local && pictures);
    for (const sfs::path& p : {*roaming, *local, *pictures}) {
        EXPECT_TRUE(p.is_absolute()) << p.string();
        EXPECT_TRUE(sfs::is_directory(p)) << p.string();
    }
    EXPECT_EQ(roaming->filename(), sfs::path(L"Roaming"));
    EXPECT_EQ(local->filename(), sfs::path(L"Local"));
    EXPECT_NE(*roaming, *local);
}

#else

namespace {

class KnownFolders : public ::testing::Test {
protected:
    sfs::path home;
    // None marks a variable that was not set at all, which is not the same as an empty one;
    // TearDown unsets it again.
    std::vector<std::pair<std::string, std::optional<std::string> > > saved;
    void SetUp() override {
        home = sfs::temp_directory_path() / ("kivoro-folders-" + std::to_string(std::random_device{}()));
        sfs::create_directories(home);
        for (const char* n : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
            const char* v = std::getenv(n);
            // Copied into a string, as the pointer from getenv may not outlive the changes to the
            // environment that follow.
            saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& [n, v] : saved) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
        sfs::remove_all(home);
    }
};

}  // namespace

TEST_F(KnownFolders, XdgVariablesFirstThenHome) {
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), home / ".local/share");
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home / ".local/state");
    // No user-dirs.dirs exists in the new home, so there is no answer and no guessed default.
    EXPECT_EQ(known_folder(KnownFolder::Pictures), std::nullopt);

    ::setenv("XDG_DATA_HOME", (home / "data/").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    // The variable ended in a slash, but the answer comes without it. Neither folder exists yet,
    // which does not rule it out.
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), home / "data");
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home / "state");

    ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: HOME's instead
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), home / ".local/share");
}

TEST_F(KnownFolders, FolderOthersMayWriteIsNotUsed) {
    sfs::create_directories(home / "open");
    // Set explicitly, since the umask would normally strip the write bit for others that makes
    // this folder unfit.
    sfs::permissions(home / "open", sfs::perms::all);
    ::setenv("XDG_DATA_HOME", (home / "open").c_str(), 1);
    EXPECT_EQ(known_folder(KnownFolder::RoamingAppData), home / ".local/share");
}

TEST_F(KnownFolders, PicturesFromUserDirs) {
    sfs::create_directories(home / ".config");
    const std::vector<std::pair<std::string, std::optional<sfs::path> > > cases = {
        {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", home / "Bilder"},
        {"# comment\nXDG_PICTURES_DIR=\"/srv/pics\"\n", sfs::path("/srv/pics")},
        {"XDG_PICTURES_DIR=\"$HOME\"\n", home},
        {"XDG_PICTURES_DIR=\"relative\"\n", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        // The stream empties the file and closes at the end of the statement, so known_folder sees
        // just this case's text. XDG_CONFIG_HOME is unset, which is why the file is looked for
        // below HOME.
        std::ofstream(home / ".config/user-dirs.dirs") << text;
        EXPECT_EQ(known_folder(KnownFolder::Pictures), want) << text;
    }
}

#endif
