// The start screens in the real window under Xvfb, where the window loop's
// own frames matter: after a click that changes the screen the window draws
// the new screen whole without further input, and the window keeps drawing
// while the "Open file…" dialog (a stand-in zenity on PATH that waits for the
// test; under Wine the system's own dialog, answered by keys) is open.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST(ScreensEndToEnd, TheWindowKeepsDrawingWhileTheFileDialogIsOpen) {
    const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
    ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
    const fs::path sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    test::E2eHost host;
    test::E2eOptions o;
    o.answered_file_dialog = true;
    ASSERT_TRUE(host.start(o)) << host.log();
    ASSERT_TRUE(host.click("Open a local file without signing in"));
    ASSERT_TRUE(host.click("Open file\xE2\x80\xA6"));
    // While the dialog waits the button is disabled and frames still follow the pointer.
    EXPECT_TRUE(host.wait_for(
        [](const test::E2eFrame& f) {
            const auto* open = f.find("Open file\xE2\x80\xA6");
            return open && !open->enabled;
        },
        10))
        << "no frame drawn since the dialog opened";
    const test::E2eFrame shown = host.frame();  // the widget below points into it
    const auto* heading = shown.find("Available projects");
    ASSERT_TRUE(heading);
    const int x = static_cast<int>(heading->centre_x()), y = static_cast<int>(heading->centre_y());
    ASSERT_TRUE(host.move_pointer(x, y));
    EXPECT_TRUE(host.wait_for(
        [&](const test::E2eFrame& f) {
            return std::fabs(f.mouse[0] - static_cast<float>(x)) < 0.5f &&
                   std::fabs(f.mouse[1] - static_cast<float>(y)) < 0.5f;
        },
        10))
        << "the window stopped drawing while the dialog is open";
    ASSERT_TRUE(host.answer_file_dialog(core::path_text(fs::absolute(sample))));
    EXPECT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.model_open && !f.loading; }, 60)) << host.log();
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
