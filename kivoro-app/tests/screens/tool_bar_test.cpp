// The tool bar, its menus, the display settings and the automatic-quality
// controller over a real Viewer in a real ImGui context.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivoro/app/screens/display_settings.hpp"
#include "kivoro/app/screens/menus.hpp"
#include "kivoro/app/screens/tool_bar.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {
using testing::PanelDriver;

// Exercises the tool bar, its menus, the quality controller and the touch menus by drawing them in
// a test panel and reading the recorded widgets back. The desktop bar tests build a Bar, change
// its viewer, settings, windows, quality or input, run a frame or click by label, then check the
// record and the changed state. The requests that tool_bar returns are gathered in one place, so a
// test can look at them after the click. The controller tests skip the drawing and feed frame
// times straight to auto_quality_step. The touch menu tests read the queue of UiAction values that
// a click leaves behind.
struct Bar {
    std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>(Viewer::create(core::make_synthetic_frame()));
    Settings settings;
    WindowToggles windows;
    AutoQuality quality;
    ToolBarInput input;
    ToolBarRequests requests;
    PanelDriver d{1400, 400};
    Bar() {
        settings.tier = Tier::High;
        // The lambda holds a pointer to this Bar, so a Bar must stay where it was built; a copy or
        // a moved one would go on drawing the first object's state.
        d.body = [this] {
            const ToolBarRequests r = tool_bar(viewer.get(), settings, windows, quality, input);
            // The flags are OR-ed and the toast is only replaced by another toast, so a request
            // raised in one frame survives later frames that raise none. Nothing resets them
            // during a test.
            requests.toggle_document |= r.toggle_document;
            requests.close_project |= r.close_project;
            requests.open_skp_request |= r.open_skp_request;
            requests.focus_outliner_search |= r.focus_outliner_search;
            if (r.toast) requests.toast = r.toast;
        };
        d.frames(2);
    }
    // A button that was not drawn counts as not selected, and in the same way as not enabled
    // below, so a false answer alone does not show that the button exists.
    bool selected(const char* name) const { return d.find(name) && d.find(name)->kind == "selected"; }
    bool enabled(const char* name) const { return d.find(name) && d.find(name)->enabled; }
};

TEST(ToolBarTest, StatesEnabledAndHoverTexts) {
    Bar b;
    struct Row {
        const char* name;
        bool selected, enabled;
        const char* tip;
    } rows[] = {
        {"Select / Orbit", true, true,
         "Select objects and navigate the model with orbit, pan, look, and walk controls. Shortcut: Space"},
        {"Dimension", false, true,
         "Snap to model geometry and place a persistent point-to-point measurement. Shortcut: L"},
        {"Dimension to Grid", false, false,
         "Select a beam or a column first, then dimension it to the grid (the compass)."},
        {"Document", false, false, "Select a member that has a document first."},
        {"Isolate", false, false, "Select a part first, then hide everything else. Shortcut: I"},
        {"Search model", false, true, "Search parts and plates by name."},
        {"Projects", false, true, "Close the current project and return to the project list."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(b.selected(r.name), r.selected);
        EXPECT_EQ(b.enabled(r.name), r.enabled);
        EXPECT_EQ(b.d.tip(r.name), r.tip);
    }
    EXPECT_FALSE(b.d.find("Request Access to SKP"));  // signed out
    EXPECT_FALSE(b.d.find("Clear measures"));         // no dimensions
    EXPECT_EQ(b.d.tip("Shadows"), "Sun shadows with cascaded shadow maps.");
    EXPECT_TRUE(b.d.record().has_text("Quality: High"));

    // A selection enables Isolate; a grid state enables Dimension to Grid.
    const auto& objects = b.viewer->model().objects;
    // Picks the first object that belongs to a member and stops there. With no such object the
    // selection would stay empty and Isolate would remain disabled.
    for (uint32_t i = 0; i < objects.size(); ++i)
        if (objects[i].member) {
            b.viewer->select_object(i);
            break;
        }
    b.input.tools = {false, ActionState::Off, ActionState::NotApplicable, ActionState::Off};
    // The bar reads its input, settings and selection only while it is drawn, so a frame must run
    // between changing them and reading the record.
    b.d.frame();
    EXPECT_TRUE(b.enabled("Isolate") && b.enabled("Dimension to Grid"));
    EXPECT_EQ(b.d.tip("Isolate"),
              "Hide everything but the selected part. Click again to bring everything back. Shortcut: I");
    // Low: Shadows disabled with its own text, its value kept.
    b.settings.tier = Tier::Low;
    b.d.frame();
    EXPECT_FALSE(b.enabled("Shadows"));
    EXPECT_EQ(b.d.tip("Shadows"), "Shadows start at the Medium quality tier.");
    // Disabling the control must not write to the setting: the user's choice has to be there still
    // when the tier goes up again.
    EXPECT_TRUE(b.settings.show_shadows);
    b.input.signed_in = true;
    b.d.frame();
    EXPECT_TRUE(b.d.find("Request Access to SKP"));
    EXPECT_TRUE(b.d.record().has_text("SKP"));
}

TEST(ToolBarTest, ToolsAddCommentAndClearMeasures) {
    Bar b;
    Viewer& v = *b.viewer;
    // Sets up a half-finished dimension: the tool is on, a first point is pending and an axis is
    // locked. Going back to Select has to drop all three, or the leftovers would leak into the
    // next dimension.
    v.dimension_tool = true;
    v.pending_point = SnapResult{};
    v.axis_lock = core::Axis::Y;
    b.d.frame();
    ASSERT_TRUE(b.d.click("Select / Orbit"));
    EXPECT_FALSE(v.dimension_tool);
    EXPECT_FALSE(v.pending_point || v.axis_lock);
    EXPECT_FALSE(b.selected("Dimension"));
    // Add comment starts one; a waiting comment is left alone and keeps it selected.
    ASSERT_TRUE(b.d.click("Add comment"));
    // An empty string and no value differ here: the empty string means a comment has been started
    // but has no text yet, while nullopt means none is being written.
    EXPECT_EQ(v.composing_comment, std::string());
    // Moves on by hand to the next stage, where no text is being composed but a finished comment
    // waits for its place in the model.
    v.composing_comment.reset();
    v.comment_to_place = "waits";
    ASSERT_TRUE(b.d.click("Add comment"));
    EXPECT_FALSE(v.composing_comment);
    EXPECT_EQ(v.comment_to_place, "waits");
    EXPECT_TRUE(b.selected("Add comment"));
    // Markout's toast; then "Clear measures" removes every dimension for good.
    ASSERT_TRUE(b.d.click("Markout"));
    ASSERT_TRUE(b.requests.toast);
    // This has to stop the test on failure, since "Clear measures" is drawn only while there are
    // dimensions.
    ASSERT_FALSE(v.dimensions.empty());
    ASSERT_TRUE(b.d.find("Clear measures"));
    ASSERT_TRUE(b.d.click("Clear measures"));
    // The cleared_dimensions list must be empty as well; otherwise the removed dimensions could
    // still be brought back.
    EXPECT_TRUE(v.dimensions.empty() && v.cleared_dimensions.empty());
    EXPECT_TRUE(v.annotations_dirty);
    EXPECT_FALSE(b.d.find("Clear measures"));
    ASSERT_TRUE(b.d.click("Projects"));
    EXPECT_TRUE(b.requests.close_project);
    ASSERT_TRUE(b.d.click("Search model"));
    EXPECT_TRUE(b.requests.focus_outliner_search && b.windows.outliner);
}

TEST(ToolBarTest, MenusTopViewAndResetLayout) {
    Bar b;
    ASSERT_TRUE(b.d.click("Standard views"));
    ASSERT_TRUE(b.d.find("standard_views_menu"));
    EXPECT_TRUE(b.selected("Standard views"));
    EXPECT_TRUE(b.d.record().has_text("Shift+T"));
    // Each shortcut stands clear of its view's label, wherever the button puts the label.
    for (const auto& [view, key] :
         {std::pair{"North", "Shift+N"}, std::pair{"Bottom", "Shift+B"}, std::pair{"Iso", "Shift+I"}}) {
        const ui::RecordedWidget* button = b.d.record().find(view);
        const ui::RecordedWidget* shortcut = nullptr;
        // The shortcut is recorded as an overlay with its own rectangle, apart from the button it
        // lies on, so it is looked up by kind and text.
        for (const auto& w : b.d.record().widgets)
            if (w.kind == "overlay" && w.label == key) shortcut = &w;
        ASSERT_TRUE(button && shortcut) << view;
        const float label = ImGui::CalcTextSize(view).x, pad = ImGui::GetStyle().FramePadding.x;
        // First bound: a label aligned left ends at the button's left edge plus padding plus text
        // width. With a button from 0 to 200, padding 8 and a label 60 wide that is 68, so the
        // shortcut may start at 72 or later.
        EXPECT_GE(shortcut->rect[0], button->rect[0] + pad + label + 4) << view;
        // Second bound: a centred label ends at the button's middle plus half its width. For the
        // same button that is (0 + 200 + 60) / 2 = 130, so the shortcut must start at 134 or
        // later.
        EXPECT_GE(shortcut->rect[0], (button->rect[0] + button->rect[2] + label) / 2 + 4) << view;
        EXPECT_LE(shortcut->rect[2], button->rect[2]) << view;
    }
    ASSERT_TRUE(b.d.click("Top"));
    EXPECT_FALSE(b.d.find("standard_views_menu"));
    EXPECT_FALSE(b.selected("Standard views"));
    const Vec3 dir = {b.viewer->camera.eye[0] - b.viewer->camera.target[0],
                      b.viewer->camera.eye[1] - b.viewer->camera.target[1],
                      b.viewer->camera.eye[2] - b.viewer->camera.target[2]};
    // The direction runs from the target to the eye, so a positive z means looking down. Above
    // 0.99 of the length allows a tilt of about 8 degrees. Multiplying instead of dividing also
    // makes a zero direction fail cleanly.
    EXPECT_GT(dir[2], 0.99f * std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]));

    b.windows.erection = true;
    b.windows.tags = b.windows.keyboard = false;
    ASSERT_TRUE(b.d.click("Windows"));
    ASSERT_TRUE(b.d.click("Reset window layout"));
    // The whole struct is compared, so the reset must also give the right value to toggles that
    // this test never touched.
    EXPECT_EQ(b.windows, (WindowToggles{true, true, false, true, false, false}));
    EXPECT_FALSE(b.d.find("windows_menu"));
    // The reset closed the menu, so it has to be opened again before its next entry can be
    // clicked.
    ASSERT_TRUE(b.d.click("Windows"));
    ASSERT_TRUE(b.d.click("Screenshot (Ctrl+PrtScn)"));
    EXPECT_TRUE(b.windows.screenshot);
}

TEST(DisplaySettingsTest, GammaSnapsAndRightClickResets) {
    // Values inside the range go to a nearby step, 1.63 to 1.65, and values outside it are clamped
    // to the ends, 0.2 to 1.0 and 9.0 to 2.2.
    EXPECT_FLOAT_EQ(snap_gamma(1.63f), 1.65f);
    EXPECT_FLOAT_EQ(snap_gamma(0.2f), 1.0f);
    EXPECT_FLOAT_EQ(snap_gamma(9.0f), 2.2f);
    // A stored number beyond the last tier reads as the highest one instead of failing.
    EXPECT_EQ(tier_name(tier_from_stored(7)), "Ultra");
    Bar b;
    b.settings.gamma = 2.2f;
    b.d.frame();
    // The second argument is the mouse button, and 1 is ImGui's right button.
    ASSERT_TRUE(b.d.click("Gamma", 1));
    EXPECT_FLOAT_EQ(b.settings.gamma, 1.4f);
    EXPECT_TRUE(b.d.tip("Gamma").find("It starts at 1.40. Right-click to reset.") != std::string::npos);
}

TEST(DisplaySettingsTest, HandPickedTierRestartsTheControllerTheCurrentOneToo) {
    Bar b;
    b.quality.cooldown_seconds = 0;
    // Leaves the controller just short of a drop: no cooldown, and 0.7 s of the 0.8 s of slow
    // frames that lower the tier. Without a restart, a tier picked by hand could be taken away
    // almost at once.
    b.quality.slow_seconds = 0.7f;
    b.quality.smoothed_ms = 40;
    ASSERT_TRUE(b.d.click("Quality: High"));
    ASSERT_TRUE(b.d.click("High"));
    EXPECT_EQ(b.settings.tier, Tier::High);
    EXPECT_EQ(b.quality.cooldown_seconds, 3.0f);
    EXPECT_EQ(b.quality.slow_seconds, 0.0f);
    // With the smoothed time back on the target, old slow frames no longer weigh on the new tier.
    EXPECT_EQ(b.quality.smoothed_ms, b.quality.target_ms);
    b.quality.cooldown_seconds = 0;
    ASSERT_TRUE(b.d.click("Quality: High"));
    ASSERT_TRUE(b.d.click("Low"));
    EXPECT_EQ(b.settings.tier, Tier::Low);
    // The controller keeps a tier of its own, which must follow the setting.
    EXPECT_EQ(b.quality.tier_index, Tier::Low);
    EXPECT_EQ(b.quality.cooldown_seconds, 3.0f);
    EXPECT_EQ(b.quality.slow_seconds, 0.0f);
}

TEST(AutoQualityTest, FrameTimeRuns) {
    struct Run {
        const char* what;
        // Tiers are written as their stored numbers: 0 is Low, 1 Medium, 2 High and 3 Ultra.
        uint64_t tier;
        double dt;
        int frames;
        bool enabled;
        uint64_t expected;
    } runs[] = {
        {"one 250 ms frame", 2, 0.25, 1, true, 2},
        {"a lone 0.5 s frame changes nothing", 2, 0.5, 1, true, 2},
        {"a run of 1 s frames drops one tier after the cooldown", 2, 1.0, 5, true, 1},
        {"and keeps dropping while it lasts", 2, 1.0, 9, true, 0},
        {"slow frames past cooldown and 0.8 s drop one tier", 2, 0.05, 80, true, 1},
        {"slow at Low stays", 0, 0.05, 200, true, 0},
        {"fast frames raise after 5 s", 1, 0.005, 1500, true, 2},
        {"fast at Ultra stays", 3, 0.005, 3000, true, 3},
        {"switched off", 2, 0.05, 200, false, 2},
        {"zero dt", 2, 0.0, 10, true, 2},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        // A fresh controller starts with a 3 s cooldown, during which the slow and fast timers
        // already run. So 1500 frames of 5 ms, 7.5 s in all, are enough to raise the tier,
        // although 3 s and 5 s one after the other would take 8 s.
        AutoQuality q = auto_quality_start(tier_from_stored(r.tier));
        std::optional<Tier> tier = tier_from_stored(r.tier);
        for (int i = 0; i < r.frames; ++i) auto_quality_step(q, tier, r.enabled, r.dt);
        EXPECT_EQ(tier, tier_from_stored(r.expected));
    }
    // A lone 0.5 s frame freezes the cooldown too; a short frame ends the run.
    AutoQuality q = auto_quality_start(Tier::High);
    std::optional<Tier> tier = Tier::High;
    for (double dt : {0.5, 0.01, 0.5}) auto_quality_step(q, tier, true, dt);
    // Only the 0.01 s frame counts: 3 - 0.01 = 2.99. The second 0.5 s frame is again a lone one,
    // because the short frame before it ended the run.
    EXPECT_NEAR(q.cooldown_seconds, 2.99f, 1e-5f);
    // A load restarts the timers and holds the tier for 2 s at least.
    q.slow_seconds = 0.7f;
    q.smoothed_ms = 90;
    // Below the 2 s floor on purpose, so the reset has to raise it.
    q.cooldown_seconds = 0.5f;
    reset_auto_quality_after_load(q);
    EXPECT_EQ(q.cooldown_seconds, 2.0f);
    EXPECT_EQ(q.slow_seconds, 0.0f);
    EXPECT_EQ(q.smoothed_ms, q.target_ms);
    // After a drop the next follows as soon as the cooldown is over.
    q = auto_quality_start(Tier::Ultra);
    tier = Tier::Ultra;
    int frames = 0;
    while (tier == Tier::Ultra && frames < 1000) auto_quality_step(q, tier, true, 0.05), ++frames;
    // The frame count at the drop from Ultra to High; taking it off the total leaves only the wait
    // for the second drop. The loop limits keep a controller that never drops from hanging the
    // test.
    const int first = frames;
    while (tier == Tier::High && frames < 2000) auto_quality_step(q, tier, true, 0.05), ++frames;
    EXPECT_EQ(tier, Tier::Medium);
    EXPECT_LE(frames - first, 61);  // 3 s of 50 ms frames, and the step that ends it
    EXPECT_EQ(auto_quality_start(std::nullopt).tier_index, Tier::High);
}

// The thresholds alone: the cooldown is over and the smoothed time already
// sits at the frames' own, so every frame counts. Slow frames lower the tier
// once they have lasted more than 0.8 s, fast ones raise it after more than
// 5 s, and each change holds the tier for 3 s again.
TEST(AutoQualityTest, SlowAndFastThresholdsPastTheCooldown) {
    struct Run {
        const char* what;
        double dt;
        double seconds;
        uint64_t expected;
        int changes;
    } runs[] = {
        {"0.75 s of slow frames keep the tier", 0.05, 0.75, 2, 0},
        {"0.85 s of slow frames lower it", 0.05, 0.85, 1, 1},
        {"the cooldown after a lowering holds it for 2.9 s more", 0.05, 0.85 + 2.9, 1, 1},
        {"then it comes down again", 0.05, 0.85 + 3.1, 0, 2},
        {"4.9 s of fast frames keep the tier", 0.005, 4.9, 2, 0},
        {"5.1 s of fast frames raise it", 0.005, 5.1, 3, 1},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.what);
        AutoQuality q = auto_quality_start(Tier::High);
        q.cooldown_seconds = 0;
        q.smoothed_ms = static_cast<float>(r.dt * 1000);
        std::optional<Tier> tier = Tier::High;
        int changes = 0;
        // Rounded because the quotient of two doubles can fall just under a whole number, and
        // cutting it off would lose a frame. 0.75 s gives 15 frames and 0.85 s gives 17, on either
        // side of the 0.8 s threshold at 16.
        const long frames = std::lround(r.seconds / r.dt);
        // The step returns whether it changed the tier. Counting the changes catches a tier that
        // moved away and came back, which the final value would hide.
        for (long i = 0; i < frames; ++i) changes += auto_quality_step(q, tier, true, r.dt);
        EXPECT_EQ(tier, tier_from_stored(r.expected));
        EXPECT_EQ(changes, r.changes);
        EXPECT_EQ(q.tier_index, tier_from_stored(r.expected));
    }
}

TEST(TouchMenusTest, MainMenuActionsAndEntries) {
    PanelDriver d(400, 1200);
    TouchMenuValues values;
    std::vector<UiAction> actions;
    // Starts as an estimate and is passed by reference, so the popup can replace it with the
    // height it needs. With two entries hidden that comes out smaller.
    float height = kMainMenuFirstHeight;
    d.body = [&] { touch_main_menu_popup(1200, values, actions, height); };
    d.frames(2);
    EXPECT_FALSE(d.find("Clear all dimensions"));
    EXPECT_FALSE(d.find("Sign out"));
    EXPECT_LT(height, kMainMenuFirstHeight);
    struct Case {
        const char* label;
        UiAction action;
    } cases[] = {{"Tags", {UiOp::ToggleDrawerTab, 0}},
                 {"Outliner", {UiOp::ToggleDrawerTab, 1}},
                 {"Erection sequence", {UiOp::ToggleDrawerTab, 2}},
                 {"Home view", {UiOp::GoHome}},
                 {"Edges", {UiOp::SetEdges, 0}},
                 {"Dimensions", {UiOp::SetDimensionsShown, 0}},
                 {"Low", {UiOp::SetTier, 0, 0}},
                 {"Lower quality automatically", {UiOp::SetAutoQuality, 0}}};
    // The menu only queues actions and leaves the values alone, so every case starts from the same
    // state. Turning off what is on therefore sends 0, as for Edges.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The queue would otherwise grow from case to case; emptied first, a size of 1 shows that
        // one click queues exactly one action.
        actions.clear();
        ASSERT_TRUE(d.click(c.label));
        ASSERT_EQ(actions.size(), 1u);
        EXPECT_EQ(actions[0].op, c.action.op);
        EXPECT_EQ(actions[0].arg, c.action.arg);
        EXPECT_EQ(actions[0].value, c.action.value);
    }
    values.has_dimensions = values.signed_in = true;
    values.tier_above_low = false;
    d.frame();
    EXPECT_TRUE(d.find("Clear all dimensions"));
    EXPECT_TRUE(d.find("Sign out"));
    EXPECT_FALSE(d.find("Shadows")->enabled);
    actions.clear();
    ASSERT_TRUE(d.click("Sign out"));
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].op, UiOp::SignOut);
}

TEST(TouchMenusTest, StandardViewsQueueTheirCodes) {
    PanelDriver d(400, 800);
    std::vector<UiAction> actions;
    d.body = [&] { touch_views_popup(800, actions); };
    d.frames(2);
    ASSERT_TRUE(d.click("Iso"));
    ASSERT_TRUE(d.click("Frame entire model"));
    // The popup is drawn every frame whatever was clicked, so both clicks land without reopening
    // it, and the queue keeps them in click order.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].op, UiOp::StandardView);
    EXPECT_EQ(actions[0].arg, 6);
    EXPECT_EQ(actions[1].op, UiOp::FrameAll);
}

}  // namespace
}  // namespace kivoro::app
