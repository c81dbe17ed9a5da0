// The real program in a real window under Xvfb (main paths only): it opens
// the sample at 1360 × 860 titled after it and shows the shaded model,
// Ctrl+Print writes a screenshot, a second start hands --show and --bake to
// it, and closing the window as the user does (WM_DELETE_WINDOW, WM_CLOSE)
// ends it, saving the settings and removing the running marker.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace {
namespace fs = std::filesystem;

using kivoro::core::path_text;
using kivoro::test::wait_until;
using kivoro::testing::read_text;

TEST(RealWindow, ShowsTheSampleTakesScreenshotsHandsOffAndClosesCleanly) {
    const fs::path sample = fs::path(kivoro::test::e2e_detail::env_or("KIVORO_BINARY_DIR", ".")) / "sample" /
                            "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    kivoro::test::E2eHost program;
    kivoro::test::E2eOptions o;
    o.program = "calvorin-kivoro";
    o.args = {path_text(sample)};
    ASSERT_TRUE(program.start(o));
    const fs::path& root = program.root();
    auto log = [&] { return program.log(); };

    ASSERT_TRUE(wait_until([&] { return program.window_title() == "sample-frame - Calvorin Kivoro"; }))
        << program.window_title() << "\n"
        << log();
    const auto size = program.window_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (std::array<int, 2>{1360, 860}));

    // The shaded model: the program says so once it has drawn it (the loading
    // card alone can fill the picture's middle with colours), and a picture
    // of the window has many colours in its middle.
    ASSERT_TRUE(wait_until([&] { return log().find("model on screen") != std::string::npos; })) << log();
    // The magnifier, drawn once unseen behind the frames that follow.
    EXPECT_TRUE(wait_until([&] { return log().find("the loupe is drawn ahead") != std::string::npos; })) << log();
    const fs::path shot = fs::path(kivoro::test::e2e_detail::env_or("KIVORO_BINARY_DIR", ".")) /
                          "window-sample-frame.png";
    ASSERT_TRUE(wait_until([&] {
        fs::remove(shot);
        if (!program.screenshot_window(shot)) return false;
        int w = 0, h = 0, n = 0;
        unsigned char* px = stbi_load(path_text(shot).c_str(), &w, &h, &n, 3);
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
    ASSERT_TRUE(program.key_down("ctrl+Print"));
    const fs::path pictures = root / "home" / "Pictures" / "Calvorin Kivoro";
    auto count_pictures = [&] {
        size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(pictures, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind("Calvorin-Kivoro-", 0) == 0 && it->path().extension() == ".png")
                ++n;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return count_pictures() == 1; })) << log();
    ASSERT_TRUE(program.key_up("ctrl+Print"));

    // A second start hands its requests over and ends with 0.
    EXPECT_EQ(program.run_again({"--show"}), 0);
    EXPECT_TRUE(wait_until([&] { return log().find("brought the window forward") != std::string::npos; })) << log();
    const fs::path model = root / "Main.kskp";
    std::ofstream(model) << "{}";
    EXPECT_EQ(program.run_again({"--bake", path_text(model)}), 0);
    EXPECT_TRUE(wait_until([&] {
        return log().find(path_text(model) + " was handed over for baking by") != std::string::npos;
    })) << log();
    const fs::path commands = root / "local" / "CalvorinKivoro" / "Handoff" / "Commands";
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(commands); }));
    // The jobs log gets its line on the first copy's own time, after the
    // command file is gone: it is waited for like the rest.
    const fs::path jobs = root / "local" / "CalvorinKivoro" / "logs" / "jobs-drive.log";
    EXPECT_TRUE(wait_until([&] {
        return read_text(jobs).find(path_text(model) + " was handed over for baking by another copy (process ") !=
               std::string::npos;
    })) << read_text(jobs);
    EXPECT_EQ(count_pictures(), 1u);

    // Closing: settings saved, marker gone, exit code 0.
    const fs::path marker = root / "local" / "CalvorinKivoro" / "Handoff" / "running";
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(program.close(60.0), 0) << log();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_NE(read_text(program.roaming() / "CalvorinKivoro" / "storage.json").find("settings"), std::string::npos);
}

}  // namespace
