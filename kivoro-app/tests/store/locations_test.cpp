#include "kivoro/app/store/locations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "store_test_support.hpp"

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
#endif

TEST(AppDataFolder, IsTheProgramsSubfolder) {
    EXPECT_EQ(app_data_folder(fs::path("/r")), fs::path("/r") / "CalvorinKivoro");
    EXPECT_EQ(app_data_folder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kivoro::app
