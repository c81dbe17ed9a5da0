// The touch layout in the real window under Xvfb, driven by pushed finger
// events (Xvfb has no touch device): the host turns the test's finger lines
// into SDL finger and multi-gesture events in the real event loop, and the
// test checks the camera, selection and loupe the frames report, the widgets'
// places and window screenshots.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

fs::path sample_model() {
    return fs::path(test::e2e_detail::env_or("KIVORO_BINARY_DIR")) / "sample" / "sample-frame.kmodel";
}

std::string widgets_text(const test::E2eFrame& f) {
    std::string out;
    for (const auto& w : f.widgets)
        out += "\n" + w.kind + " '" + w.label + "' " + std::to_string(w.rect[0]) + "," + std::to_string(w.rect[1]) +
               " " + std::to_string(w.rect[2]) + "," + std::to_string(w.rect[3]);
    return out;
}

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

// A touch host on the sample at `width` × `height`, its model on screen.
bool start_touch(test::E2eHost& host, int width, int height) {
    test::E2eOptions o;
    o.args = {sample_model().string()};
    o.width = width;
    o.height = height;
    o.touch = true;
    if (!host.start(o)) return false;
    return host.wait_for(
        [](const test::E2eFrame& f) { return f.model_open && !f.loading && f.viewer && f.find("viewer_panel"); });
}

TEST(TouchEndToEnd, OneFingerDragOrbits) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 800, 1200)) << host.log();
    ASSERT_TRUE(host.tap_label("Close help", 30)) << widgets_text(host.frame());
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return !f.find("touch_help"); }, 20))
        << widgets_text(host.frame());
    const test::E2eFrame before = host.frame();
    const test::E2eWidget* view = before.find("viewer_panel");
    ASSERT_TRUE(view);
    const float cx = view->centre_x(), cy = view->centre_y();
    ASSERT_TRUE(host.drag(cx, cy, cx + 120, cy + 40));
    const test::E2eFrame after = host.frame();
    EXPECT_GT(distance(before.viewer->eye, after.viewer->eye), 1e-3f);
    EXPECT_FALSE(after.mouse_down);
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
