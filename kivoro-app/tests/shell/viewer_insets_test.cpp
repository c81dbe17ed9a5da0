// The view insets of the touch layout through the real frame UI: the tool
// bar's column strip on the left and an open drawer on the right (landscape)
// or at the bottom (portrait) reach the viewer, which eases its lens shift to
// them; a collapsed tool bar and a closed drawer cover nothing, and the
// desktop layout passes none.
#include <gtest/gtest.h>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

class ViewerInsetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    std::unique_ptr<UiDriver> open(float w, float h, bool touch) {
        static const auto frame = std::make_shared<const core::ModelTables>(core::make_synthetic_frame());
        AppServices s = folders.services();
        s.touch_mode = touch;
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, std::move(s), false, w, h);  // no renderer needed
        d->app().left_start_screen = true;
        d->app().viewer = std::make_unique<ViewerPanel>(frame);
        d->app().viewer->open_viewer()->touch_mode = touch;
        d->frames(2);
        return d;
    }
    static Viewer& viewer(UiDriver& d) { return dynamic_cast<ViewerPanel&>(*d.app().viewer).viewer(); }
    // Frames until the eased lens shift has reached the wanted one: at 0.1 s a frame it closes
    // 75 % of the gap each time and snaps within 0.002.
    static void settle(UiDriver& d) { d.frames(12, 0.1); }
    TestFolders folders;
};

TEST_F(ViewerInsetsTest, TheToolBarAndAnOpenDrawerSetTheInsetsAndTheLensShift) {
    struct Case {
        const char* name;
        float w, h;
        DrawerTab drawer_tab;
        bool collapsed;
        std::array<float, 4> insets;  // left, right, top, bottom
    };
    // 1000 × 800 is landscape: one 52-point column (80) and a 420-wide drawer 10 in from the right (434).
    // 800 × 1200 is portrait: the drawer is 696 high with its top at 494 (1200 − 494 + 4 = 710).
    const Case cases[] = {
        {"landscape, Tags open", 1000, 800, DrawerTab::Tags, false, {80, 434, 0, 0}},
        {"landscape, drawer closed", 1000, 800, DrawerTab::None, false, {80, 0, 0, 0}},
        {"landscape, tool bar collapsed", 1000, 800, DrawerTab::Erection, true, {0, 434, 0, 0}},
        {"portrait, Outliner open", 800, 1200, DrawerTab::Outliner, false, {80, 0, 0, 710}},
        {"short landscape: three rows need five columns", 1000, 200, DrawerTab::None, false, {5 * 52 + 28, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = open(c.w, c.h, true);
        d->app().settings.mobile_toolbar_collapsed = c.collapsed;
        d->app().drawer_tab = c.drawer_tab;
        settle(*d);
        ASSERT_EQ(d->app().drawer_tab, c.drawer_tab);
        Viewer& v = viewer(*d);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(v.view_insets[k], c.insets[k]) << "inset " << k;
        const auto [l, r, t, b] = c.insets;
        EXPECT_NEAR(v.visible_fraction[0], std::clamp((c.w - l - r) / c.w, 0.25f, 1.0f), 1e-5f);
        EXPECT_NEAR(v.visible_fraction[1], std::clamp((c.h - t - b) / c.h, 0.25f, 1.0f), 1e-5f);
        EXPECT_FLOAT_EQ(v.lens_shift[0], std::clamp((l - r) / c.w, -0.75f, 0.75f));
        EXPECT_FLOAT_EQ(v.lens_shift[1], std::clamp((b - t) / c.h, -0.75f, 0.75f));
        EXPECT_EQ(v.camera.lens_shift, v.lens_shift);
    }
}

TEST_F(ViewerInsetsTest, OpeningTheDrawerEasesTheShiftOverFramesAndClosingItEasesItBack) {
    auto d = open(1000, 800, true);
    settle(*d);
    Viewer& v = viewer(*d);
    const float rest = v.lens_shift[0];
    EXPECT_FLOAT_EQ(rest, 0.08f);
    d->app().drawer_tab = DrawerTab::Tags;
    d->frame(0.02);
    EXPECT_FLOAT_EQ(v.view_insets[1], 434);
    EXPECT_GT(v.lens_shift[0], -0.354f) << "eased, not jumped";
    EXPECT_LT(v.lens_shift[0], rest);
    settle(*d);
    EXPECT_FLOAT_EQ(v.lens_shift[0], -0.354f);
    d->app().drawer_tab = DrawerTab::None;
    settle(*d);
    EXPECT_FLOAT_EQ(v.lens_shift[0], rest);
}

TEST_F(ViewerInsetsTest, TheDesktopLayoutCoversNothing) {
    auto d = open(1360, 860, false);
    d->app().drawer_tab = DrawerTab::Tags;  // a touch field: no meaning on the desktop
    settle(*d);
    const Viewer& v = viewer(*d);
    EXPECT_EQ(v.view_insets, (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(v.lens_shift, (std::array<float, 2>{0, 0}));
}

}  // namespace
}  // namespace kivoro::app
