// The touch layout's action queue against the real App and viewer panel.
#include <gtest/gtest.h>

#include "kivoro/app/shell/ui_actions.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;

// Feeds lists of queued actions to apply_ui_actions and checks what they leave behind in a real
// App whose viewer panel holds the small model. Each test first puts app or viewer fields into a
// state the actions must change, then reads them straight after the call. No frame is run in
// between, so what is checked comes from the queue alone.
class UiActionsTest : public ::testing::Test {
protected:
    UiActionsTest() : app(LaunchArgs{}, folders.services()) {
        app.viewer = std::make_unique<ViewerPanel>(std::make_shared<core::ModelTables>(core::testing::small_model()));
    }
    Viewer& viewer() { return *app.viewer->open_viewer(); }
    // Must stay declared before app: app is built from folders.services(), and members are
    // constructed in this order and destroyed in reverse.
    TestFolders folders;
    App app;
};

TEST_F(UiActionsTest, CloseProjectSkipsTheViewerActionsAfterItButNotTheAppOnes) {
    const Vec3 before = viewer().camera.forward();
    apply_ui_actions(app, {{UiOp::StandardView, 4}});  // top: the view turns
    EXPECT_NE(viewer().camera.forward(), before);
    app.drawer_tab = DrawerTab::Tags;
    // FrameAll still has a viewer to act on; StandardView comes after CloseProject has dropped it
    // and must be passed over, while the last two touch only app state. From here on viewer() must
    // not be called, as it dereferences app.viewer.
    apply_ui_actions(
        app,
        {{UiOp::FrameAll}, {UiOp::CloseProject}, {UiOp::StandardView, 4}, {UiOp::ToggleHelp}, {UiOp::HideToolbar}});
    EXPECT_FALSE(app.viewer);
    EXPECT_EQ(app.drawer_tab, DrawerTab::None);
    EXPECT_TRUE(app.windows.help);
    EXPECT_TRUE(app.settings.mobile_toolbar_collapsed);
}

TEST_F(UiActionsTest, DrawerTabTogglesAndEachActionSeesTheOnesBefore) {
    struct Case {
        DrawerTab before;
        uint8_t tab;
        DrawerTab after;
    } cases[] = {{DrawerTab::Outliner, 1, DrawerTab::None},
                 {DrawerTab::Tags, 1, DrawerTab::Outliner},
                 {DrawerTab::None, 1, DrawerTab::Outliner}};
    // Tab 1 is the Outliner: toggling it closes the drawer only if the Outliner is showing, and
    // otherwise switches to it.
    for (const auto& c : cases) {
        app.drawer_tab = c.before;
        apply_ui_actions(app, {{UiOp::ToggleDrawerTab, c.tab}});
        EXPECT_EQ(app.drawer_tab, c.after) << int(c.before);
    }
    app.drawer_tab = DrawerTab::None;
    apply_ui_actions(app, {{UiOp::ToggleDrawerTab, 2}, {UiOp::ToggleDrawerTab, 2}, {UiOp::SearchModel}});
    EXPECT_EQ(app.drawer_tab, DrawerTab::Outliner);
    EXPECT_TRUE(app.outliner_search_focus);
}

TEST_F(UiActionsTest, SettingsDocumentAndToasts) {
    viewer().select_object(1);  // the beam
    // Mid-playback, so that EndErection has both a phase and a playing flag to change.
    viewer().erection.phase = ErectionPhase::Stepping;
    viewer().erection.playing = true;
    viewer().pending_point = SnapResult{};
    const Vec3 facing = viewer().camera.forward();
    // Values off their defaults, so the comparison with a fresh DocumentView shows that
    // OpenDocument resets the view.
    app.document_view.zoom = 2.5f;
    app.document_view.pinching = true;
    // SetTier takes its value from the third field, here 3 for Ultra; the others use the second.
    apply_ui_actions(app, {{UiOp::SetEdges, 0},
                           {UiOp::SetShadows, 1},
                           {UiOp::SetTier, 0, 3},
                           {UiOp::SetAutoQuality, 0},
                           {UiOp::OpenDocument},
                           {UiOp::ToggleIsolate},
                           {UiOp::EndErection},
                           {UiOp::CycleAxisLock},
                           {UiOp::StandardView, 7}});
    EXPECT_FALSE(app.settings.show_edges);
    EXPECT_TRUE(app.settings.show_shadows);
    EXPECT_EQ(app.settings.tier, Tier::Ultra);
    EXPECT_EQ(app.tier, Tier::Ultra);
    EXPECT_FALSE(app.settings.auto_quality);
    EXPECT_EQ(app.document, 0u);
    EXPECT_EQ(app.document_view, DocumentView{});
    ASSERT_TRUE(app.toast.toast);
    EXPECT_TRUE(app.toast.toast->text.starts_with("Isolated ")) << app.toast.toast->text;
    EXPECT_EQ(viewer().isolated, 1u);
    EXPECT_FALSE(viewer().erection.playing);  // everything up
    EXPECT_EQ(viewer().erection.phase, ErectionPhase::Complete);
    EXPECT_EQ(viewer().axis_lock, core::Axis::X);
    EXPECT_EQ(viewer().camera.forward(), facing);  // view 7 is no view
}

}  // namespace
}  // namespace kivoro::app
