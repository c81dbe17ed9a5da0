// The viewer panel test fixture: a real App in the ui driver with the
// synthetic frame model opened from a file (or shown at once), and the view
// points, drags and clicks the panel tests give through the real frame UI.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::app::testing {

class ViewerPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
        model_path = folders.root / "Frame.kmodel";
        static const core::ModelTables frame = core::make_synthetic_frame();
        ASSERT_TRUE(core::write_baked_model(frame, model_path).ok());
    }
    std::unique_ptr<UiDriver> open(bool gpu = true, bool touch = false) {
        LaunchArgs launch;
        launch.open_path = model_path;
        auto services = folders.services();
        services.touch_mode = touch;
        auto d = std::make_unique<UiDriver>(launch, std::move(services), gpu);
        EXPECT_TRUE(d->run_until([&] { return d->app().viewer != nullptr; }));
        d->frames(15, 0.02);  // the scrim fades out
        // (once the first picture is drawn: a software rasteriser pieces it over frames)
        EXPECT_TRUE(d->run_until([&] { return !d->app().loading; }));
        return d;
    }
    // A driver showing `model` in the view at once (no load).
    std::unique_ptr<UiDriver> open_model(std::shared_ptr<const core::ModelTables> model) {
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, folders.services());
        d->app().left_start_screen = true;
        d->app().viewer = std::make_unique<ViewerPanel>(std::move(model));
        d->frames(3);
        return d;
    }
    static ViewerPanel& panel(UiDriver& d) {
        auto* p = dynamic_cast<ViewerPanel*>(d.app().viewer.get());
        EXPECT_NE(p, nullptr);
        return *p;
    }
    static ViewRect rect(UiDriver& d) {
        const ui::RecordedWidget* w = d.record().find("viewer_panel");
        EXPECT_NE(w, nullptr);
        return w ? ViewRect{w->rect[0], w->rect[1], w->rect[2], w->rect[3]} : ViewRect{};
    }
    // Whether no window over the view (the dimension window, panels) covers the point.
    static bool uncovered(UiDriver& d, float x, float y) {
        for (const auto& w : d.record().widgets)
            if (w.kind == "area" && w.label != "viewer" && w.label != "viewer_panel" && w.label != "central" &&
                w.label.rfind("dimension ", 0) != 0 && x >= w.rect[0] && x <= w.rect[2] && y >= w.rect[1] &&
                y <= w.rect[3])
                return false;
        return true;
    }
    // A point of the view (points) whose ray hits the model, and one that hits nothing.
    static std::array<float, 2> on_model(UiDriver& d, float fx = 0.5f, float fy = 0.5f) {
        const Viewer& v = panel(d).viewer();
        const ViewRect r = rect(d);
        for (int ring = 0; ring < 40; ++ring)
            for (int k = 0; k < 16; ++k) {
                const float a = static_cast<float>(k) * 0.3927f;
                const float x = r.left + fx * r.width() + static_cast<float>(ring) * 8.0f * std::cos(a);
                const float y = r.top + fy * r.height() + static_cast<float>(ring) * 8.0f * std::sin(a);
                const float nx = 2 * (x - r.left) / r.width() - 1, ny = 1 - 2 * (y - r.top) / r.height();
                if (std::fabs(nx) < 0.95f && std::fabs(ny) < 0.95f && uncovered(d, x, y) &&
                    v.pick_at(nx, ny, v.view_aspect))
                    return {x, y};
            }
        ADD_FAILURE() << "no point of the view shows the model";
        return {0, 0};
    }
    // A whole view point well inside the box of `object` (pointer positions are whole points), found
    // through the viewer's own pick.
    static std::array<float, 2> point_over(UiDriver& d, uint32_t object) {
        const Viewer& v = panel(d).viewer();
        const ViewRect r = rect(d);
        auto shows = [&](float x, float y) {
            const auto hit = v.pick_at(2 * (x - r.left) / r.width() - 1, 1 - 2 * (y - r.top) / r.height(),
                                       v.view_aspect);
            return hit && v.model().parts[hit->part].object == object;
        };
        for (float y = std::round(r.top + 0.2f * r.height()); y < r.top + 0.8f * r.height(); y += 8)
            for (float x = std::round(r.left + 0.05f * r.width()); x < r.left + 0.95f * r.width(); x += 8)
                if (shows(x, y) && shows(x - 6, y - 6) && shows(x + 6, y + 6) && shows(x - 6, y + 6) &&
                    shows(x + 6, y - 6) && uncovered(d, x, y))
                    return std::array<float, 2>{x, y};
        ADD_FAILURE() << "no view point shows the box";
        return std::array<float, 2>{0, 0};
    }
    static std::array<float, 2> off_model(UiDriver& d) {
        const Viewer& v = panel(d).viewer();
        const ViewRect r = rect(d);
        for (float fy = 0.3f; fy < 0.9f; fy += 0.05f)
            for (float fx = 0.1f; fx < 0.9f; fx += 0.05f)
                if (!v.pick_at(2 * fx - 1, 1 - 2 * fy, v.view_aspect))
                    return {r.left + fx * r.width(), r.top + fy * r.height()};
        ADD_FAILURE() << "the model fills the whole view";
        return {0, 0};
    }
    static void drag(UiDriver& d, PointerButton button, std::array<float, 2> from, float dx, float dy,
                     Modifiers m = {}) {
        if (m.shift) d.hold(Key::LeftShift, true);
        d.move_to(from[0], from[1]);
        d.frame();
        d.button(button, true, from[0], from[1]);
        d.frame();
        for (int i = 1; i <= 5; ++i) {
            d.move_to(from[0] + dx * static_cast<float>(i) / 5, from[1] + dy * static_cast<float>(i) / 5);
            d.frame();
        }
        d.button(button, false, from[0] + dx, from[1] + dy);
        d.frame();
        if (m.shift) d.hold(Key::LeftShift, false);
        d.frame();
    }
    static void click(UiDriver& d, PointerButton button, std::array<float, 2> at) {
        d.move_to(at[0], at[1]);
        d.frame();
        d.button(button, true, at[0], at[1]);
        d.frame();
        d.button(button, false, at[0], at[1]);
        d.frame();
    }
    TestFolders folders;
    std::filesystem::path model_path;
};

}  // namespace kivoro::app::testing
