// The real program in a real window under Xvfb (main paths only): it opens
// the sample at 1360 × 860 titled after it and shows the shaded model,
// Ctrl+Print writes a screenshot, a second start hands --show and --bake to
// it, and WM_DELETE_WINDOW closes it, saving the settings and removing the
// running marker.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace {
namespace fs = std::filesystem;

using kivoro::test::e2e_detail::env_or;
using kivoro::test::e2e_detail::run;
using kivoro::test::wait_until;
using kivoro::testing::read_text;

// The test program's own Xvfb display (tests running at once never share one).
kivoro::test::XvfbEnvironment* const g_display = kivoro::test::xvfb_environment;

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        bin = env_or("KIVORO_BINARY_DIR");
        if (bin.empty()) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
        if (g_display->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
        for (const char* tool : {"xdotool", "import"})
            if (!run(std::string("command -v ") + tool + " >/dev/null")) FAIL() << tool << " is not installed";
        root = fs::temp_directory_path() / ("kivoro-window-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "home");
        env = "env DISPLAY=" + g_display->display() + " LOCALAPPDATA='" + (root / "local").string() +
              "' XDG_DATA_HOME='" + (root / "data").string() + "' HOME='" + (root / "home").string() +
              "' XDG_CONFIG_HOME='" + (root / "config").string() + "' KIVORO_LOG=info KIVORO_LOG_STYLE=never ";
    }
    void TearDown() override {
        if (first_pid > 0) {
            ::kill(first_pid, SIGKILL);
            ::waitpid(first_pid, nullptr, 0);
        }
        if (!root.empty()) fs::remove_all(root);
    }
    // Starts the program in the background; its standard error goes to `log`.
    pid_t start(const std::string& args, const fs::path& log) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string cmd = "exec " + env + "'" + bin + "/bin/calvorin-kivoro' " + args + " 2>'" +
                                    log.string() + "'";
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    }
    int exit_code_of(const std::string& args) {
        FILE* p = ::popen((env + "'" + bin + "/bin/calvorin-kivoro' " + args + " 2>/dev/null").c_str(), "r");
        const int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string xdo(const std::string& args) {
        return run("DISPLAY=" + g_display->display() + " xdotool " + args + " 2>/dev/null").value_or("");
    }
    std::string bin, env;
    fs::path root;
    pid_t first_pid = -1;
};

TEST_F(RealWindow, ShowsTheSampleTakesScreenshotsHandsOffAndClosesCleanly) {
    const fs::path sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    const fs::path log = root / "first.log";
    first_pid = start("'" + sample.string() + "'", log);

    std::string id;
    ASSERT_TRUE(wait_until([&] {
        id = xdo("search --name '^sample-frame - Calvorin Kivoro$'");
        return !id.empty();
    })) << read_text(log);
    id = id.substr(0, id.find('\n'));
    const std::string geometry = xdo("getwindowgeometry " + id);
    EXPECT_NE(geometry.find("Geometry: 1360x860"), std::string::npos) << geometry;

    // The shaded model: the program says so once it has drawn it (the loading
    // card alone can fill the picture's middle with colours), and a picture
    // of the window has many colours in its middle.
    ASSERT_TRUE(wait_until([&] { return read_text(log).find("model on screen") != std::string::npos; }))
        << read_text(log);
    const fs::path shot = fs::path(bin) / "window-sample-frame.png";
    ASSERT_TRUE(wait_until([&] {
        fs::remove(shot);
        if (!run("DISPLAY=" + g_display->display() + " import -window " + id + " '" + shot.string() + "'"))
            return false;
        int w = 0, h = 0, n = 0;
        unsigned char* px = stbi_load(shot.string().c_str(), &w, &h, &n, 3);
        if (!px) return false;
        std::set<uint32_t> colours;
        for (int y = h / 3; y < 2 * h / 3; y += 4)
            for (int x = w / 3; x < 2 * w / 3; x += 4) {
                const unsigned char* p = px + (static_cast<size_t>(y) * w + x) * 3;
                colours.insert((uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]);
            }
        stbi_image_free(px);
        return w == 1360 && h == 860 && colours.size() > 40;
    }));

    // Ctrl+Print held down: one "Calvorin-Kivoro-….png".
    xdo("windowfocus --sync " + id);
    xdo("keydown ctrl+Print");
    const fs::path pictures = root / "home" / "Pictures" / "Calvorin Kivoro";
    auto count_pictures = [&] {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(pictures, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("Calvorin-Kivoro-", 0) == 0 && it->path().extension() == ".png")
                ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return count_pictures() == 1; })) << read_text(log);
    xdo("keyup ctrl+Print");

    // A second start hands its requests over and ends with 0.
    EXPECT_EQ(exit_code_of("--show"), 0);
    EXPECT_TRUE(wait_until([&] { return read_text(log).find("brought the window forward") != std::string::npos; }))
        << read_text(log);
    const fs::path model = root / "Main.kskp";
    std::ofstream(model) << "{}";
    EXPECT_EQ(exit_code_of("--bake '" + model.string() + "'"), 0);
    EXPECT_TRUE(wait_until([&] {
        return read_text(log).find(model.string() + " was handed over for baking by") != std::string::npos;
    })) << read_text(log);
    const fs::path commands = root / "local" / "CalvorinKivoro" / "Handoff" / "Commands";
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(commands); }));
    // The jobs log gets its line on the first copy's own time, after the
    // command file is gone: it is waited for like the rest.
    const fs::path jobs = root / "local" / "CalvorinKivoro" / "logs" / "jobs-drive.log";
    EXPECT_TRUE(wait_until([&] {
        return read_text(jobs).find(model.string() + " was handed over for baking by another copy (process ") !=
               std::string::npos;
    })) << read_text(jobs);
    EXPECT_EQ(count_pictures(), 1u);

    // Closing: settings saved, marker gone, exit code 0.
    const fs::path marker = root / "local" / "CalvorinKivoro" / "Handoff" / "running";
    EXPECT_TRUE(fs::exists(marker));
    ASSERT_TRUE(run("DISPLAY=" + g_display->display() + " '" + bin + "/bin/kivoro-close-window' " + id));
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(first_pid, &status, WNOHANG) == first_pid; }));
    first_pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(read_text(root / "data" / "CalvorinKivoro" / "storage.json").find("settings"), std::string::npos);
}

}  // namespace
