// The start screens in the real window under Xvfb, where the window loop's
// own frames matter: after a click that changes the screen the window draws
// the new screen whole without further input.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

bool inside(const test::E2eWidget& inner, const test::E2eWidget& outer) {
    return inner.rect[0] >= outer.rect[0] && inner.rect[1] >= outer.rect[1] && inner.rect[2] <= outer.rect[2] &&
           inner.rect[3] <= outer.rect[3];
}

TEST(ScreensEndToEnd, SkippingTheSignInShowsTheWholeTopBarWithoutMovingThePointer) {
    const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
    ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
    test::E2eHost host;
    ASSERT_TRUE(host.start({})) << host.log();
    ASSERT_TRUE(host.click("Open a local file without signing in"));
    // No more input from here on: the frames the window draws by itself must settle the top bar.
    const bool whole = host.wait_for(
        [](const test::E2eFrame& f) {
            const auto* top = f.find("top");
            const auto* name = f.find("Calvorin Kivoro");
            const auto* heading = f.find("Available projects");
            return top && name && heading && inside(*name, *top) && heading->rect[1] >= top->rect[3];
        },
        10);
    EXPECT_TRUE(host.screenshot_window(fs::path(bin) / "e2e-projects-after-skip.png"));
    EXPECT_TRUE(whole) << "the top bar is still an empty strip";
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
