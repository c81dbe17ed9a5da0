#include "kivoro/app/store/locations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

#ifndef _WIN32
// Sets the environment for one test and puts the old values back.
class Env {
public:
    Env(const char* xdg, const char* home) {
        save("XDG_DATA_HOME");
        save("HOME");
        put("XDG_DATA_HOME", xdg);
        put("HOME", home);
    }
    ~Env() {
        for (auto& [name, value] : saved_) put(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    static void put(const char* name, const char* value) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
};

class DataFolders : public StoreTest {};

TEST_F(DataFolders, PrefersAnAbsoluteXdgDataHomeThenHome) {
    std::string xdg = (roaming / "xdg").string(), home = (roaming / "home").string();
    {
        Env env(xdg.c_str(), home.c_str());
        EXPECT_EQ(roaming_data_folder(), fs::path(xdg));
    }
    for (const char* bad_xdg : {static_cast<const char*>(nullptr), "", "relative/share"}) {
        Env env(bad_xdg, home.c_str());
        EXPECT_EQ(roaming_data_folder(), fs::path(home) / ".local" / "share");
    }
    {
        Env env(nullptr, nullptr);
        EXPECT_EQ(roaming_data_folder(), std::nullopt);
    }
    {
        Env env("relative", "also-relative");
        EXPECT_EQ(roaming_data_folder(), std::nullopt);
    }
}

TEST_F(DataFolders, NeverUsesAFolderOthersCanWrite) {
    fs::path shared = roaming / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    std::string home = (roaming / "home").string();
    {
        Env env(shared.c_str(), home.c_str());
        EXPECT_EQ(roaming_data_folder(), fs::path(home) / ".local" / "share");
    }
    fs::create_directories(roaming / "home" / ".local" / "share");
    fs::permissions(roaming / "home" / ".local" / "share", fs::perms::all);
    {
        Env env(shared.c_str(), home.c_str());
        EXPECT_EQ(roaming_data_folder(), std::nullopt);
    }
}

// The local folder's rules themselves are tested with the platform layer;
// here: what the program names inside it, and that it is never /tmp.
TEST_F(DataFolders, LocalFilesLieInThePrivateLocalFolder) {
    const char* old_local = std::getenv("LOCALAPPDATA");
    const char* old_state = std::getenv("XDG_STATE_HOME");
    std::optional<std::string> saved_local = old_local ? std::optional<std::string>(old_local) : std::nullopt;
    std::optional<std::string> saved_state = old_state ? std::optional<std::string>(old_state) : std::nullopt;
    ::unsetenv("LOCALAPPDATA");
    ::setenv("XDG_STATE_HOME", (roaming / "state").c_str(), 1);
    EXPECT_EQ(models_dir(), roaming / "state" / "CalvorinKivoro" / "models");
    EXPECT_EQ(job_log_path(), roaming / "state" / "CalvorinKivoro" / "logs" / "jobs-drive.log");
    EXPECT_FALSE(fs::exists(models_dir()));  // made by whoever writes there

    fs::permissions(roaming / "state" / "CalvorinKivoro", fs::perms::all);
    EXPECT_FALSE(local_folder().ok());
    EXPECT_EQ(models_dir(), fs::path());
    EXPECT_EQ(job_log_path(), fs::path());

    saved_local ? ::setenv("LOCALAPPDATA", saved_local->c_str(), 1) : ::unsetenv("LOCALAPPDATA");
    saved_state ? ::setenv("XDG_STATE_HOME", saved_state->c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}
#endif

TEST(AppDataFolder, IsTheProgramsSubfolder) {
    EXPECT_EQ(app_data_folder(fs::path("/r")), fs::path("/r") / "CalvorinKivoro");
    EXPECT_EQ(app_data_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivoro::app
