// The viewer's panels in the real App through the ui driver, on the sample
// frame in a full ViewerPanel: the tool bar drives the viewer, the left
// panel holds the Tags pane and the outliner, the inspector follows the
// selection, the erection window plays, the host paints its texts and shows
// the dimension window, with and without a renderer.
#include <gtest/gtest.h>

#include <algorithm>

#include "kivoro/app/screens/ui_action.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/shell/ui_actions.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

class ViewerPanelsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    std::unique_ptr<UiDriver> open(bool gpu) {
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, folders.services(), gpu);
        d->app().left_start_screen = true;
        d->app().viewer = std::make_unique<ViewerPanel>(
            std::make_shared<core::ModelTables>(core::make_synthetic_frame()));
        d->frames(3);
        return d;
    }
    Viewer& viewer(UiDriver& d) { return *open_viewer(d.app()); }
    TestFolders folders;
};

TEST_P(ViewerPanelsTest, HostTextsDimensionWindowAndTheToolBar) {
    auto d = open(GetParam());
    for (const char* id : {"tool_bar", "left", "right", "viewer"}) EXPECT_TRUE(d->record().find(id)) << id;
    EXPECT_TRUE(d->record().has_text_containing(" tris   "));  // the statistics (F9 on)
    EXPECT_TRUE(d->record().has_text_containing(" tags \xE2\x80\xA2 Select to show or hide"));
    EXPECT_TRUE(d->record().has_text("Model outliner"));
    ASSERT_TRUE(d->click("Dimension"));
    EXPECT_TRUE(viewer(*d).dimension_tool);
    d->frame();
    EXPECT_TRUE(d->record().find("dimension_window"));
    EXPECT_TRUE(d->record().has_text("Move over the model"));
    Viewer& v = viewer(*d);
    v.pending_point = SnapResult{};
    v.axis_lock = core::Axis::X;
    d->frame();
    EXPECT_TRUE(d->record().has_text("Locked to X axis (press its key again to release)"));
    EXPECT_TRUE(d->record().has_text("Global X"));
    ASSERT_TRUE(d->click("Lock to X axis"));  // the locked axis: released
    EXPECT_FALSE(v.axis_lock);
    d->frame();
    EXPECT_FALSE(d->record().has_text_containing("Locked to"));
    ASSERT_TRUE(d->click("Select / Orbit"));
    EXPECT_FALSE(v.dimension_tool || v.pending_point);
    d->frame();
    EXPECT_FALSE(d->record().find("dimension_window"));
}

TEST_P(ViewerPanelsTest, OutlinerSearchInspectorAndErection) {
    auto d = open(GetParam());
    Viewer& v = viewer(*d);
    ASSERT_TRUE(d->click("Search model"));
    d->frame();
    d->type("B1");
    d->frame();
    ASSERT_EQ(d->app().panels.outliner.search, "B1");
    d->frame(0.2);
    d->frame();
    EXPECT_TRUE(d->record().has_text_containing("matching entr"));
    // Choose the first listed member: the inspector names it.
    const ui::RecordedWidget* row = nullptr;
    for (const auto& w : d->record().widgets)
        if (w.id.find("##o") != std::string::npos && w.id.find("##outliner") == std::string::npos) {
            row = &w;
            break;
        }
    ASSERT_TRUE(row);
    const std::string label = row->label.substr(3);
    ASSERT_TRUE(d->click(row->label));
    ASSERT_TRUE(v.focused_object());
    EXPECT_TRUE(v.highlights_on_top);
    d->frame();
    EXPECT_TRUE(d->record().has_text("Member"));
    EXPECT_TRUE(d->record().has_text(label));
    EXPECT_TRUE(d->record().has_text("Inside"));
    // The erection window from the Windows menu: everything up, closing shows the model again.
    ASSERT_TRUE(d->click("Windows"));
    ASSERT_TRUE(d->click("Erection sequence"));
    d->frame();
    EXPECT_TRUE(d->record().has_text("Everything is up."));
    ASSERT_TRUE(d->click("Start"));
    d->frame();
    EXPECT_EQ(v.erection.step, 0u);
    EXPECT_TRUE(d->record().has_text("Nothing is up yet."));
    d->app().windows.erection = false;
    d->frame();
    EXPECT_EQ(v.erection.phase, ErectionPhase::Off);
}

TEST_P(ViewerPanelsTest, HandPickedTierRestartsTheController) {
    auto d = open(GetParam());
    AutoQuality& q = d->app().panels.auto_quality;
    const uint64_t current = tier_number(chosen_tier(d->app().settings));
    // The current tier picked again (the touch action) restarts it too.
    q.cooldown_seconds = 0;
    q.slow_seconds = 0.5f;
    q.smoothed_ms = 40;
    apply_ui_actions(d->app(), {{UiOp::SetTier, 0, current}});
    EXPECT_EQ(q.cooldown_seconds, 3.0f);
    EXPECT_EQ(q.slow_seconds, 0.0f);
    EXPECT_EQ(q.smoothed_ms, q.target_ms);
    EXPECT_EQ(q.tier_index, tier_from_stored(current));
    apply_ui_actions(d->app(), {{UiOp::SetTier, 0, 0}});
    EXPECT_EQ(d->app().settings.tier, Tier::Low);
    EXPECT_EQ(q.tier_index, Tier::Low);
    EXPECT_EQ(q.cooldown_seconds, 3.0f);
    d->frame();
    EXPECT_TRUE(d->record().has_text("Quality: Low"));
    EXPECT_FALSE(d->record().find("Shadows")->enabled);
}

// An orbit whose every frame takes a second brings the tier down; one long
// frame alone (the window was hidden, say) changes nothing.
TEST_P(ViewerPanelsTest, OrbitAtOneFrameASecondLowersTheTier) {
    auto d = open(GetParam());
    apply_ui_actions(d->app(), {{UiOp::SetTier, 0, 2}});
    AutoQuality& q = d->app().panels.auto_quality;
    const Camera start = viewer(*d).camera;
    float x = 600;
    d->move_to(x, 430);
    d->frame();
    d->button(PointerButton::Primary, true, x, 430);
    d->frame();
    auto orbit_frame = [&](double dt) {
        x += 12;
        d->move_to(x, 430);
        d->frame(dt);
    };
    orbit_frame(1.0 / 60);
    const AutoQuality before = q;
    orbit_frame(1.0);  // a lone long frame
    EXPECT_FALSE(viewer(*d).camera == start);
    EXPECT_EQ(q.cooldown_seconds, before.cooldown_seconds);
    EXPECT_EQ(q.smoothed_ms, before.smoothed_ms);
    int frames = 1;
    while (d->app().settings.tier == Tier::High && frames < 10) {
        orbit_frame(1.0);
        ++frames;
    }
    EXPECT_EQ(d->app().settings.tier, Tier::Medium);
    EXPECT_LE(frames, 5);  // the 3 s cooldown of the hand-set tier, then the slow run
    d->button(PointerButton::Primary, false, x, 430);
    d->frame();
}

// Every line of the help window's tools, navigation and viewer keys, word for
// word, as the window opened from the tool bar draws them.
TEST_F(ViewerPanelsTest, TheHelpWindowListsEveryToolAndKey) {
    auto d = open(false);
    ASSERT_TRUE(d->click("Viewer help"));
    d->frame();
    const std::vector<std::string> lines = {
        "Tools",
        "\xE2\x80\xA2 Select / Orbit [Space]: Select objects and navigate the model with orbit, pan, look, and walk "
        "controls.",
        "\xE2\x80\xA2 Dimension [L]: Snap to model geometry and place a persistent point-to-point measurement. Arrow "
        "keys lock the second point to an axis: Right = X, Up = Y, Left = Z.",
        "\xE2\x80\xA2 Markout [button]: Dimension every beam and column from the compass: beams at the top centre of "
        "their lower end, columns at the bottom centre of the base plate. Press it again to remove it. Dimensions "
        "you placed yourself stay.",
        "\xE2\x80\xA2 Dimension to Grid [button]: With a beam or a column selected, dimension just that member from "
        "the compass, the same way Markout does. Press it again to remove it. The button is also in the selection "
        "panel.",
        "\xE2\x80\xA2 Document [button]: Open the document that comes with the selected member. The button is also "
        "in the selection panel.",
        "\xE2\x80\xA2 Isolate [I]: Hide everything but the selected part. Press it again to bring everything back. "
        "The button is also in the selection panel.",
        "\xE2\x80\xA2 Zoom to Selection [Z]: Frame the selected entity. If nothing is selected, frame the entire "
        "visible model.",
        "Navigation",
        "Left drag \xE2\x80\x94 Pan",
        "Right drag \xE2\x80\x94 Look around",
        "Middle drag \xE2\x80\x94 Orbit about the point under the cursor, else the surface near the centre (Shift + "
        "middle drag \xE2\x80\x94 Pan)",
        "Middle click \xE2\x80\x94 Zoom toward the point under the cursor",
        "Mouse wheel \xE2\x80\x94 Zoom to cursor",
        "W A S D \xE2\x80\x94 Move through the model",
        "Right drag + Space / Shift \xE2\x80\x94 Rise / descend",
        "Shift + T / B / L / R / N / S / I \xE2\x80\x94 Top, Bottom, Left (west), Right (east), North, South, Iso "
        "view",
        "Shift + 3 \xE2\x80\x94 First-person walk: W A S D move, Shift sprints, Space jumps, mouse looks, Esc "
        "returns to the viewer",
        "Viewer",
        "C \xE2\x80\x94 Add comment (click the model to place it)",
        "Delete \xE2\x80\x94 Remove the selected dimension or comment",
        "P \xE2\x80\x94 Perspective / orthographic",
        "X \xE2\x80\x94 X-ray mode",
        "Esc \xE2\x80\x94 Clear the selection / cancel",
        "F9 \xE2\x80\x94 Compact performance counter",
        "Projects \xE2\x80\x94 Return to the project list",
    };
    // The window's texts run from its hint line on; the lines follow its "Tools" heading.
    const auto& texts = d->record().texts;
    const auto hint = std::find(texts.begin(), texts.end(),
                                "Hover a toolbar action for focused help and its current shortcut.");
    ASSERT_NE(hint, texts.end()) << "the help window is not open";
    const auto tools = std::find(hint, texts.end(), "Tools");
    ASSERT_NE(tools, texts.end());
    const std::vector<std::string> drawn(tools, tools + std::min<ptrdiff_t>(texts.end() - tools, lines.size()));
    EXPECT_EQ(drawn, lines);
}

INSTANTIATE_TEST_SUITE_P(RendererOrNot, ViewerPanelsTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "WithRenderer" : "WithoutRenderer"; });

}  // namespace
}  // namespace kivoro::app
