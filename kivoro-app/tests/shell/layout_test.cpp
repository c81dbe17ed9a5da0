// The main layout through the real frame UI (ui driver): the desktop tool
// bar, panels and document window with its pan-and-zoom view, and the touch
// layout's sheets and queued actions.
#include <gtest/gtest.h>

#include "kivoro/testing/baked_fixture.hpp"
#include "png_fixture.hpp"
#include "ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

std::string base64_png(int w, int h) { return testing::base64_text(testing::noisy_png(w, h)); }

// The still view with a focused object, as the full viewer reports it.
class FocusedView : public StillView {
public:
    FocusedView(std::shared_ptr<const core::ModelTables> m, std::optional<uint32_t> focused)
        : StillView(std::move(m)), focused_(focused) {}
    std::optional<uint32_t> focused_object() const override { return focused_; }
    std::optional<uint32_t> focused_;
};

class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    // The sample member inside a parent that carries a small PNG document.
    std::shared_ptr<const core::ModelTables> model_with_document() {
        auto m = core::testing::small_model();
        m.objects[0].info = core::NodeInfo{};
        m.objects[0].info->dictionaries.push_back({"Drawings", {{"gravlokdocument", "String", base64_png(60, 40)}}});
        return std::make_shared<core::ModelTables>(std::move(m));
    }
    void double_click(UiDriver& d, float x, float y) {
        d.move_to(x, y);
        d.frame();
        for (int i = 0; i < 2; ++i) {
            d.button(0, true, x, y);
            d.frame();
            d.button(0, false, x, y);
            d.frame();
        }
    }
    TestFolders folders;
};

TEST_F(LayoutTest, DesktopDocumentOpensZoomsOnDoubleClickAndCloses) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    d.app().viewer = std::make_unique<FocusedView>(model_with_document(), 1);
    d.frames(2);
    for (const char* id : {"tool_bar", "left", "right", "viewer"}) EXPECT_TRUE(d.record().find(id)) << id;
    ASSERT_TRUE(d.record().find("Document") && d.record().find("Document")->enabled);
    ASSERT_TRUE(d.click("Document"));
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("Träger \xC2\xB7 Document"));
    const ui::RecordedWidget* view = d.record().find("document_view");
    ASSERT_TRUE(view);
    const float cx = (view->rect[0] + view->rect[2]) / 2, cy = (view->rect[1] + view->rect[3]) / 2;
    double_click(d, cx, cy);
    EXPECT_FLOAT_EQ(d.app().document_view.zoom, 2.5f);
    d.frames(30);  // past the double-click time
    double_click(d, cx, cy);
    EXPECT_EQ(d.app().document_view, DocumentView{});
    // "Document" again closes it; "Projects" drops the model.
    ASSERT_TRUE(d.click("Document"));
    EXPECT_FALSE(d.app().document);
    ASSERT_TRUE(d.click("Projects"));
    EXPECT_FALSE(d.app().viewer);
}

TEST_F(LayoutTest, DocumentClosesWhenTheMemberHasNone) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    auto view = std::make_unique<FocusedView>(model_with_document(), 1);
    FocusedView* v = view.get();
    d.app().viewer = std::move(view);
    d.frames(2);  // the tool bar's rows settle in the second frame
    ASSERT_TRUE(d.click("Document"));
    ASSERT_TRUE(d.app().document);
    v->focused_ = 0;  // the parent itself carries it: still open
    d.frames(2);
    EXPECT_TRUE(d.app().document);
    v->focused_.reset();
    d.app().member_documents = {};
    d.frames(2);
    EXPECT_FALSE(d.app().document);
    EXPECT_FALSE(d.record().find("calvorin_kivoro_document"));
}

TEST_F(LayoutTest, NarrowDesktopClosesTheShortcutsWindowOnce) {
    UiDriver d(LaunchArgs{}, folders.services(), true, 640, 600);
    d.app().left_start_screen = true;
    d.app().viewer = std::make_unique<FocusedView>(model_with_document(), std::nullopt);
    d.frame();
    EXPECT_FALSE(d.app().shortcuts_open);
    d.frame();  // the tool bar's rows settle in the second frame
    ASSERT_TRUE(d.click("Windows"));
    ASSERT_TRUE(d.click("Keyboard shortcuts"));
    d.frame();
    EXPECT_TRUE(d.app().shortcuts_open);
    EXPECT_TRUE(d.record().find("Keyboard shortcuts"));
}

TEST_F(LayoutTest, TouchSheetsQueueTheirActions) {
    auto services = folders.services();
    services.touch_mode = true;
    UiDriver d(LaunchArgs{}, std::move(services), true, 800, 360);
    d.app().left_start_screen = true;
    d.app().viewer = std::make_unique<FocusedView>(model_with_document(), 1);
    d.frames(2);
    EXPECT_TRUE(d.app().help_open);  // the touch help, once
    EXPECT_TRUE(d.app().settings.touch_help_shown);
    EXPECT_TRUE(d.record().find("m_toolbar"));
    EXPECT_FALSE(d.record().find("m_selection"));  // A plain view has no selection sheet (no viewer record)
    d.app().help_open = false;
    d.frame();
    ASSERT_TRUE(d.click("Help"));
    EXPECT_TRUE(d.app().help_open);
    ASSERT_TRUE(d.click("Help"));
    EXPECT_FALSE(d.app().help_open);
    d.app().drawer_tab = 0;
    d.frame();
    EXPECT_TRUE(d.record().find("m_drawer"));
    ASSERT_TRUE(d.click("Close"));
    EXPECT_EQ(d.app().drawer_tab, 255);
    // The document fills the screen; Escape closes it.
    d.app().document = 0;
    d.frames(2);
    EXPECT_TRUE(d.record().find("m_doc"));
    EXPECT_FALSE(d.record().find("m_toolbar"));
    d.key(Key::Escape);
    d.frames(2);
    EXPECT_FALSE(d.app().document);
    ASSERT_TRUE(d.click("Hide toolbar"));
    EXPECT_TRUE(d.app().settings.mobile_toolbar_collapsed);
    d.frame();
    ASSERT_TRUE(d.click("Show toolbar"));
    EXPECT_FALSE(d.app().settings.mobile_toolbar_collapsed);
    d.frames(2);
    ASSERT_TRUE(d.click("Projects"));
    EXPECT_FALSE(d.app().viewer);
}

}  // namespace
}  // namespace kivoro::app
