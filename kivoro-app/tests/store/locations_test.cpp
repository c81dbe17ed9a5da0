#include "kivoro/app/store/locations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivoro/testing/app/store_support.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

#ifndef _WIN32
// Sets the environment for one test and puts the old values back.
class Env : kivoro::testing::ScopedEnv {
public:
    Env(const char* xdg, const char* home) {
        set("XDG_DATA_HOME", xdg);
        set("HOME", home);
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
    kivoro::testing::ScopedEnv env;
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_STATE_HOME", roaming / "state");
    // The models folder is a path alone: nothing is made for it.
    EXPECT_EQ(models_dir(), roaming / "state" / "CalvorinKivoro" / "models");
    EXPECT_FALSE(fs::exists(roaming / "state"));
    EXPECT_EQ(job_log_path(), roaming / "state" / "CalvorinKivoro" / "logs" / "jobs-drive.log");
    EXPECT_FALSE(fs::exists(models_dir()));  // made by whoever writes there

    fs::permissions(roaming / "state" / "CalvorinKivoro", fs::perms::all);
    EXPECT_FALSE(local_folder().ok());
    EXPECT_EQ(models_dir(), roaming / "state" / "CalvorinKivoro" / "models");  // it cannot fail
    EXPECT_EQ(job_log_path(), fs::path());
}
#endif

TEST(AppDataFolder, IsTheProgramsSubfolder) {
    EXPECT_EQ(app_data_folder(fs::path("/r")), fs::path("/r") / "CalvorinKivoro");
    EXPECT_EQ(app_data_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivoro::app
