// The main layout in the real window under Xvfb with the sample open: the
// desktop layout at 1360 × 860, and the touch layout (KIVORO_TOUCH) on a
// landscape phone of 800 × 360 and a portrait one of 400 × 800, each with its
// picture in the build folder as e2e-layout-*.png.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

struct LayoutCase {
    const char* name;
    int width, height;
    bool touch;
    std::vector<const char*> areas;  // shown once the model is on screen
};

TEST(LayoutEndToEnd, TheSampleInTheDesktopAndTouchLayouts) {
    const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
    ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
    const fs::path sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    const LayoutCase cases[] = {
        {"desktop", 1360, 860, false, {"tool_bar", "right", "viewer"}},
        {"touch-800x360", 800, 360, true, {"m_toolbar", "viewer"}},
        {"touch-400x800", 400, 800, true, {"m_toolbar", "viewer"}},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::E2eHost host;
        test::E2eOptions o;
        o.args = {core::path_text(sample)};
        o.width = c.width;
        o.height = c.height;
        o.touch = c.touch;
        ASSERT_TRUE(host.start(o)) << host.log();
        ASSERT_TRUE(host.wait_for([&](const test::E2eFrame& f) {
            if (!f.model_open || f.loading) return false;
            for (const char* a : c.areas)
                if (!f.find(a)) return false;
            return true;
        })) << host.log();
        const fs::path shot = fs::path(bin) / ("e2e-layout-" + std::string(c.name) + ".png");
        ASSERT_TRUE(host.wait_for([&](const test::E2eFrame&) { return host.screenshot(shot); }));
        EXPECT_GT(fs::file_size(shot), 0u);
        EXPECT_EQ(host.close(), 0) << host.log();
    }
}

}  // namespace
}  // namespace kivoro::app
