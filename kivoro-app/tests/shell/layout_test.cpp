// The main layout through the real frame UI (ui driver): the desktop tool
// bar, panels and document window with its pan-and-zoom view, and the touch
// layout's sheets and queued actions.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/png_fixture.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

std::string base64_png(int w, int h) { return testing::base64_text(testing::noisy_png(w, h)); }

// The real viewer panel with `focused` selected (none: nothing selected).
std::unique_ptr<ViewerPanel> focused_view(std::shared_ptr<const core::ModelTables> m, std::optional<uint32_t> focused) {
    auto panel = std::make_unique<ViewerPanel>(std::move(m));
    if (focused) panel->viewer().select_object(*focused);
    return panel;
}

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
    // The tool bar's "Document" (the inspector shows one too).
    static bool click_tool_bar_document(UiDriver& d) {
        const ui::RecordedWidget* bar = d.record().find("tool_bar");
        if (!bar) return false;
        for (const auto& w : d.record().widgets)
            if (w.label == "Document" && w.kind != "area" && w.rect[1] >= bar->rect[1] && w.rect[3] <= bar->rect[3])
                return d.click_widget(&w);
        return false;
    }
    // The member's document search runs on a worker: frames until "Document" can be clicked.
    static bool document_offered(UiDriver& d) {
        return d.run_until([&] {
            const ui::RecordedWidget* w = d.record().find("Document");
            return w && w->enabled;
        });
    }
    void double_click(UiDriver& d, float x, float y) {
        d.move_to(x, y);
        d.frame();
        for (int i = 0; i < 2; ++i) {
            d.button(PointerButton::Primary, true, x, y);
            d.frame();
            d.button(PointerButton::Primary, false, x, y);
            d.frame();
        }
    }
    TestFolders folders;
};

TEST_F(LayoutTest, DesktopDocumentOpensZoomsOnDoubleClickAndCloses) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    d.app().open_model(focused_view(model_with_document(), 1));
    d.frames(2);
    for (const char* id : {"tool_bar", "left", "right", "viewer"}) EXPECT_TRUE(d.record().find(id)) << id;
    ASSERT_TRUE(document_offered(d));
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
    ASSERT_TRUE(click_tool_bar_document(d));
    EXPECT_FALSE(d.app().document);
    ASSERT_TRUE(d.click("Projects"));
    EXPECT_FALSE(d.app().viewer);
}

TEST_F(LayoutTest, DocumentClosesWhenTheMemberHasNone) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    auto view = focused_view(model_with_document(), 1);
    ViewerPanel* v = view.get();
    d.app().open_model(std::move(view));
    d.frames(2);  // the tool bar's rows settle in the second frame
    ASSERT_TRUE(document_offered(d));
    ASSERT_TRUE(d.click("Document"));
    ASSERT_TRUE(d.app().document);
    v->viewer().select_object(0);  // the parent itself carries it: it opens again on the parent's once found
    EXPECT_TRUE(d.run_until([&] { return d.app().document.has_value(); }));
    // "Clear selection", then a selected dimension or comment: the window closes.
    v->viewer().clear_selection();
    d.frames(2);
    EXPECT_FALSE(d.app().document);
    EXPECT_FALSE(d.record().find("calvorin_kivoro_document"));
    v->viewer().select_object(1);
    ASSERT_TRUE(document_offered(d));
    ASSERT_TRUE(d.click("Document"));
    ASSERT_TRUE(d.app().document);
    v->viewer().selected_comment = 0;
    d.frames(2);
    EXPECT_FALSE(d.app().document);
    EXPECT_FALSE(d.record().find("calvorin_kivoro_document"));
}

// The search holds the worker until the test lets it go: the window draws meanwhile.
TEST_F(LayoutTest, TheWindowKeepsDrawingWhileADocumentIsDecoded) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        void release() {
            {
                std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();  // the worker may outlive a failed test
    const DocumentSearch real = d.app().document_search;
    d.app().document_search = [gate, real](const core::ModelTables& m, uint32_t o, const std::atomic<bool>& cancel) {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->released; });
        return real(m, o, cancel);
    };
    d.app().open_model(focused_view(model_with_document(), 1));
    d.frames(5);
    const ui::RecordedWidget* button = d.record().find("Document");
    const bool offered_early = button && button->enabled;
    gate->release();
    EXPECT_TRUE(button);
    EXPECT_FALSE(offered_early);
    EXPECT_TRUE(document_offered(d));
}

// Every way a model goes (another model loaded, "Projects" on the desktop and
// in touch mode, Back) drops its documents with it.
TEST_F(LayoutTest, TheDocumentsGoWithTheirModel) {
    const auto with_document = folders.root / "with-document.kmodel";
    const auto without = folders.root / "without.kmodel";
    ASSERT_TRUE(core::write_baked_model(*model_with_document(), with_document).ok());
    ASSERT_TRUE(core::write_baked_model(core::testing::small_model(), without).ok());
    struct Road {
        const char* name;
        bool touch;
        std::function<void(UiDriver&)> close;
    };
    const std::vector<Road> roads = {
        {"another model", false,
         [&](UiDriver& d) {
             const ShellViewer* before = d.app().viewer.get();
             d.app().start_file_load(d.app().services.repaint, without);
             ASSERT_TRUE(
                 d.run_until([&] { return d.app().viewer && d.app().viewer.get() != before && !d.app().loading; }));
         }},
        {"Projects", false, [](UiDriver& d) { ASSERT_TRUE(d.click("Projects")); }},
        {"touch Projects", true,
         [](UiDriver& d) {
             d.app().document.reset();  // the document sheet covers the tool bar
             d.frames(2);
             ASSERT_TRUE(d.click("Projects"));
         }},
        {"Back", false,
         [](UiDriver& d) {
             for (int i = 0; i < 3 && d.app().viewer; ++i) {  // the selection first, then the model
                 d.key(Key::Back);
                 d.frames(2);
             }
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        auto services = folders.services();
        services.touch_mode = road.touch;
        LaunchArgs launch;
        launch.open_path = with_document;
        UiDriver d(launch, std::move(services));
        ASSERT_TRUE(d.run_until([&] { return d.app().viewer && !d.app().loading; }));
        auto* panel = dynamic_cast<ViewerPanel*>(d.app().viewer.get());
        ASSERT_TRUE(panel);
        d.app().windows.help = false;
        panel->viewer().select_object(1);
        ASSERT_TRUE(d.run_until([&] { return d.app().selection_action_state().has_document; }));
        d.app().document = 0;
        d.frames(2);
        road.close(d);
        EXPECT_FALSE(d.app().document);
        EXPECT_FALSE(d.app().member_documents.list);
        EXPECT_FALSE(d.record().find("calvorin_kivoro_document"));
        EXPECT_FALSE(d.record().find("m_doc"));
        if (auto* next = d.app().viewer ? dynamic_cast<ViewerPanel*>(d.app().viewer.get()) : nullptr) {
            // The same object number in a model without documents offers none.
            next->viewer().select_object(1);
            ASSERT_TRUE(d.run_until([&] { return d.app().member_documents.list.has_value(); }));
            EXPECT_FALSE(d.app().selection_action_state().has_document);
        }
    }
}

TEST_F(LayoutTest, NarrowDesktopClosesTheShortcutsWindowOnce) {
    UiDriver d(LaunchArgs{}, folders.services(), true, 640, 600);
    d.app().left_start_screen = true;
    d.app().viewer = focused_view(model_with_document(), std::nullopt);
    d.frame();
    EXPECT_FALSE(d.app().windows.keyboard);
    d.frame();  // the tool bar's rows settle in the second frame
    ASSERT_TRUE(d.click("Windows"));
    ASSERT_TRUE(d.click("Keyboard shortcuts"));
    d.frame();
    EXPECT_TRUE(d.app().windows.keyboard);
    EXPECT_TRUE(d.record().find("Keyboard shortcuts"));
}

TEST_F(LayoutTest, TouchSheetsQueueTheirActions) {
    auto services = folders.services();
    services.touch_mode = true;
    UiDriver d(LaunchArgs{}, std::move(services), true, 800, 360);
    d.app().left_start_screen = true;
    auto view = focused_view(model_with_document(), std::nullopt);
    ViewerPanel* v = view.get();
    d.app().open_model(std::move(view));
    d.frames(2);
    EXPECT_TRUE(d.app().windows.help);  // the touch help, once
    EXPECT_TRUE(d.app().settings.touch_help_shown);
    EXPECT_TRUE(d.record().find("m_toolbar"));
    EXPECT_FALSE(d.record().find("m_selection"));  // nothing selected: no selection sheet
    d.app().windows.help = false;
    d.frame();
    ASSERT_TRUE(d.click("Help"));
    EXPECT_TRUE(d.app().windows.help);
    ASSERT_TRUE(d.click("Help"));
    EXPECT_FALSE(d.app().windows.help);
    d.app().drawer_tab = DrawerTab::Tags;
    d.frame();
    EXPECT_TRUE(d.record().find("m_drawer"));
    ASSERT_TRUE(d.click("Close"));
    EXPECT_EQ(d.app().drawer_tab, DrawerTab::None);
    // The document fills the screen; Escape closes it.
    v->viewer().select_object(1);
    ASSERT_TRUE(d.run_until([&] { return d.app().selection_action_state().has_document; }));
    d.app().document = 0;
    d.frames(2);
    EXPECT_TRUE(d.record().find("m_doc"));
    EXPECT_FALSE(d.record().find("m_toolbar"));
    d.key(Key::Escape);
    d.frames(2);
    EXPECT_FALSE(d.app().document);
    v->viewer().clear_selection();  // the selection sheet gives the toolbar back
    d.frames(2);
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
