// The touch layout's action queue against a recording viewer.
#include <gtest/gtest.h>

#include "kivoro/app/shell/ui_actions.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;

// Records the viewer operations it is asked for.
class RecordingViewer : public ShellViewer {
public:
    RecordingViewer(std::vector<std::string>* log)
        : model_(std::make_shared<core::ModelTables>(core::testing::small_model())), log_(log) {}
    const core::ModelTables& model() const override { return *model_; }
    std::shared_ptr<const core::ModelTables> shared_model() const override { return model_; }
    bool draw(const ViewerDrawArgs&) override { return false; }
    void frame_all() override { log_->push_back("frame_all"); }
    void set_standard_view(int v) override { log_->push_back("view " + std::to_string(v)); }
    void end_erection() override { log_->push_back("end_erection"); }
    void cycle_axis_lock() override { log_->push_back("axis"); }
    std::optional<Toast> toggle_isolate() override { return Toast{"Isolated 1 part."}; }

private:
    std::shared_ptr<const core::ModelTables> model_;
    std::vector<std::string>* log_;
};

class UiActionsTest : public ::testing::Test {
protected:
    UiActionsTest() : app(LaunchArgs{}, folders.services()) { app.viewer = std::make_unique<RecordingViewer>(&log); }
    TestFolders folders;
    App app;
    std::vector<std::string> log;
};

TEST_F(UiActionsTest, CloseProjectSkipsTheViewerActionsAfterItButNotTheAppOnes) {
    app.drawer_tab = 0;
    apply_ui_actions(
        app,
        {{UiOp::FrameAll}, {UiOp::CloseProject}, {UiOp::StandardView, 4}, {UiOp::ToggleHelp}, {UiOp::HideToolbar}});
    EXPECT_EQ(log, (std::vector<std::string>{"frame_all"}));
    EXPECT_FALSE(app.viewer);
    EXPECT_EQ(app.drawer_tab, 255);
    EXPECT_TRUE(app.windows.help);
    EXPECT_TRUE(app.settings.mobile_toolbar_collapsed);
}

TEST_F(UiActionsTest, DrawerTabTogglesAndEachActionSeesTheOnesBefore) {
    struct Case {
        uint8_t before, tab, after;
    } cases[] = {{1, 1, 255}, {0, 1, 1}, {255, 1, 1}};
    for (const auto& c : cases) {
        app.drawer_tab = c.before;
        apply_ui_actions(app, {{UiOp::ToggleDrawerTab, c.tab}});
        EXPECT_EQ(app.drawer_tab, c.after) << int(c.before);
    }
    app.drawer_tab = 255;
    apply_ui_actions(app, {{UiOp::ToggleDrawerTab, 2}, {UiOp::ToggleDrawerTab, 2}, {UiOp::SearchModel}});
    EXPECT_EQ(app.drawer_tab, 1);
    EXPECT_TRUE(app.outliner_search_focus);
}

TEST_F(UiActionsTest, SettingsDocumentAndToasts) {
    app.document_view.zoom = 2.5f;
    app.document_view.pinching = true;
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
    EXPECT_EQ(app.settings.tier, 3u);
    EXPECT_EQ(app.tier, 3);
    EXPECT_FALSE(app.settings.auto_quality);
    EXPECT_EQ(app.document, 0u);
    EXPECT_EQ(app.document_view, DocumentView{});
    ASSERT_TRUE(app.toast.toast);
    EXPECT_EQ(app.toast.toast->text, "Isolated 1 part.");
    EXPECT_EQ(log, (std::vector<std::string>{"end_erection", "axis"}));  // view 7 is no view
}

}  // namespace
}  // namespace kivoro::app
