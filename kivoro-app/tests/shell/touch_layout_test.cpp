// The touch layout through the real frame UI with finger taps on the real
// Viewer: the tool bar's items, their hover texts and actions, collapsing it
// across a restart, the help shown once, the drawer's tabs, the erection
// chip, the selection and dimension sheets' texts and places, the two menus
// right of their buttons, the document sheet and Escape, Projects and Sign out.
#include <gtest/gtest.h>

#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/queries/markout.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/png_fixture.hpp"
#include "touch_fingers.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::Fingers;
using testing::TestFolders;
using testing::UiDriver;

class TouchLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    AppServices services(KvStorage* storage) {
        AppServices s = folders.services();
        s.touch_mode = true;
        s.storage = storage;
        return s;
    }
    // `model` open in touch mode at w × h, as a loaded model is shown.
    std::unique_ptr<UiDriver> with_model(std::shared_ptr<const core::ModelTables> model, float w, float h,
                                         KvStorage* storage = nullptr) {
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, services(storage), true, w, h);
        d->app().left_start_screen = true;
        d->app().viewer = std::make_unique<ViewerPanel>(std::move(model));
        d->app().viewer->open_viewer()->touch_mode = true;
        d->frames(2);
        return d;
    }
    // The sample frame.
    std::unique_ptr<UiDriver> open(float w, float h, KvStorage* storage = nullptr) {
        static const auto frame = std::make_shared<const core::ModelTables>(core::make_synthetic_frame());
        return with_model(frame, w, h, storage);
    }
    static Viewer& viewer(UiDriver& d) {
        auto* p = dynamic_cast<ViewerPanel*>(d.app().viewer.get());
        EXPECT_NE(p, nullptr);
        return p->viewer();
    }
    static std::optional<uint32_t> find_object(const Viewer& v, const std::function<bool(uint32_t)>& fits) {
        for (uint32_t i = 0; i < v.model().objects.size(); ++i)
            if (fits(i)) return i;
        return std::nullopt;
    }
    static const ui::RecordedWidget* area(UiDriver& d, std::string_view id) {
        for (const auto& w : d.record().widgets)
            if (w.kind == "area" && w.label == id) return &w;
        return nullptr;
    }
    void close_first_help(UiDriver& d, Fingers& f) {
        ASSERT_TRUE(d.app().windows.help);
        ASSERT_TRUE(f.tap("Close help"));
        EXPECT_FALSE(d.app().windows.help);
    }
    TestFolders folders;
};

TEST_F(TouchLayoutTest, ToolBarItemsQueueTheirActionsAndShowTheirHoverTexts) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    // The help opened by itself the first time, beside the tool bar.
    EXPECT_TRUE(d->record().has_text("Touch quick start"));
    const ui::RecordedWidget* privacy = d->record().find("Privacy policy");
    ASSERT_TRUE(privacy);
    EXPECT_LE(privacy->rect[2] - privacy->rect[0], 260.0f);
    EXPECT_TRUE(d->app().settings.touch_help_shown);
    close_first_help(*d, f);
    Viewer& v = viewer(*d);
    const auto member = find_object(
        v, [&](uint32_t i) { return v.model().objects[i].member && core::member_kind(v.model(), i).has_value(); });
    ASSERT_TRUE(member);
    ASSERT_TRUE(v.dimensions.empty());

    struct Row {
        const char* label;
        const char* hover;
        std::function<void()> before;
        std::function<bool()> done;
    };
    const Row rows[] = {
        {"Search model", "Search model", nullptr,
         [&] {
             return d->app().drawer_tab == DrawerTab::Outliner && ImGui::GetIO().WantTextInput;
         }},  // the search field has the keys
        {"Dimension", "Dimension", [&] { d->app().drawer_tab = DrawerTab::None; }, [&] { return v.dimension_tool; }},
        {"Select / orbit", "Select / orbit", nullptr, [&] { return !v.dimension_tool; }},
        {"Clear all dimensions (there are none)", "Clear all dimensions (there are none)",
         [&] { d->app().toast = ToastSlot{}; }, [&] { return d->app().toast.toast.has_value(); }},
        {"Clear selection", "Clear selection", [&] { v.select_object(*member); }, [&] { return v.selection.empty(); }},
        {"Isolate the selected part", "Isolate the selected part", [&] { v.select_object(*member); },
         [&] { return v.isolated.has_value(); }},
        {"Show everything again", "Show everything again", nullptr, [&] { return !v.isolated; }},
        {"Highlight field welds", "Highlight field welds", nullptr, [&] { return v.field_welds_shown; }},
        {"Highlights on top", "Highlights on top", nullptr, [&] { return v.highlights_on_top; }},
        {"Help", "Help", nullptr, [&] { return d->app().windows.help; }},
        {"Hide toolbar", "Hide toolbar", [&] { d->app().windows.help = false; },
         [&] { return d->app().settings.mobile_toolbar_collapsed; }},
    };
    for (const Row& r : rows) {
        if (r.before) r.before();
        d->frames(2);
        ASSERT_TRUE(f.press(r.label)) << r.label;
        EXPECT_TRUE(d->record().has_text(r.hover)) << r.label;
        f.lift();
        d->frames(2);  // a field takes the keyboard focus in the frame after it asked for it
        EXPECT_TRUE(r.done()) << r.label;
    }
    // Collapsed: only "Show toolbar"; it brings the bar back.
    EXPECT_FALSE(area(*d, "m_toolbar"));
    d->frames(2);
    ASSERT_TRUE(f.press("Show toolbar"));
    EXPECT_TRUE(d->record().has_text("Show toolbar"));
    f.lift();
    EXPECT_FALSE(d->app().settings.mobile_toolbar_collapsed);
    // With dimensions the item clears them; cleared ones can be brought back.
    v.dimensions.push_back(Dimension{"1", {0, 0, 0}, {0.3048f, 0, 0}});
    d->frames(2);
    ASSERT_TRUE(f.tap("Clear all dimensions"));
    EXPECT_TRUE(v.dimensions.empty());
    EXPECT_TRUE(d->record().find("Bring back the dimensions you cleared"));
    ASSERT_TRUE(f.tap("Projects"));
    EXPECT_FALSE(d->app().viewer);
    EXPECT_FALSE(area(*d, "m_toolbar"));
}

TEST_F(TouchLayoutTest, CollapsedToolBarAndTheHelpStayAfterARestart) {
    auto storage = KvStorage::open(folders.root / "roaming");
    ASSERT_TRUE(storage);
    {
        auto d = open(800, 1200, &*storage);
        Fingers f(*d, 800, 1200);
        close_first_help(*d, f);
        ASSERT_TRUE(f.tap("Hide toolbar"));
        EXPECT_TRUE(d->record().find("Show toolbar"));
        d->app().save(&*storage);
    }
    auto d = open(800, 1200, &*storage);
    EXPECT_TRUE(d->app().settings.mobile_toolbar_collapsed);
    EXPECT_TRUE(d->record().find("Show toolbar"));
    EXPECT_FALSE(d->app().windows.help);
    EXPECT_FALSE(area(*d, "touch_help"));
}

TEST_F(TouchLayoutTest, DrawerTabsSelectionAndDimensionSheets) {
    auto d = open(800, 1200);
    Fingers f(*d, 800, 1200);
    close_first_help(*d, f);
    ASSERT_TRUE(f.tap("Search model"));
    EXPECT_EQ(d->app().drawer_tab, DrawerTab::Outliner);
    ASSERT_TRUE(f.tap("Tags"));
    EXPECT_EQ(d->app().drawer_tab, DrawerTab::Tags);
    // The portrait Tags sheet: 696 high with its top at 494; the tool bar in two columns.
    const ui::RecordedWidget* drawer = area(*d, "m_drawer");
    ASSERT_TRUE(drawer);
    EXPECT_FLOAT_EQ(drawer->rect[1], 494);
    EXPECT_FLOAT_EQ(drawer->rect[3] - drawer->rect[1], 696);
    const ui::RecordedWidget* help = d->record().find("Help");
    const ui::RecordedWidget* search = d->record().find("Search model");
    ASSERT_TRUE(help && search);
    EXPECT_GT(help->rect[0], search->rect[0]);  // item 11 stands in the second column
    ASSERT_TRUE(f.tap("Erection"));
    EXPECT_EQ(d->app().drawer_tab, DrawerTab::Erection);
    // Each tab's label is drawn centred in its cell: the text's glyphs (what
    // is drawn from the atlas inside the cell, clear of its rounded edges) centred on it.
    for (const char* tab : {"Tags", "Outliner", "Erection"}) {
        const ui::RecordedWidget* cell = d->record().find(tab);
        ASSERT_TRUE(cell) << tab;
        const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
        float lo_x = 1e9f, hi_x = -1e9f, lo_y = 1e9f, hi_y = -1e9f;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; data && l < data->CmdListsCount; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
                if (v.pos.x >= cell->rect[0] + 4 && v.pos.x <= cell->rect[2] - 4 && v.pos.y >= cell->rect[1] + 4 &&
                    v.pos.y <= cell->rect[3] - 4 && (v.uv.x != white.x || v.uv.y != white.y)) {
                    lo_x = std::min(lo_x, v.pos.x), hi_x = std::max(hi_x, v.pos.x);
                    lo_y = std::min(lo_y, v.pos.y), hi_y = std::max(hi_y, v.pos.y);
                }
        ASSERT_LT(lo_x, hi_x) << tab << ": no text drawn in its cell";
        EXPECT_NEAR((lo_x + hi_x) / 2, (cell->rect[0] + cell->rect[2]) / 2, 3.0f) << tab;
        EXPECT_NEAR((lo_y + hi_y) / 2, (cell->rect[1] + cell->rect[3]) / 2, 4.0f) << tab;
    }
    // With the drawer open a selection shows no sheet; the dimension tool's sheet still shows.
    Viewer& v = viewer(*d);
    v.select_object(1);
    d->frames(2);
    EXPECT_FALSE(area(*d, "m_selection"));
    v.dimension_tool = true;
    d->frames(2);
    EXPECT_TRUE(area(*d, "m_dimension"));
    EXPECT_TRUE(d->record().has_text("Tap a point, or hold and drag"));
    // It stays in front of the drawer after a tap in the drawer: its "Done" is reachable there.
    ASSERT_TRUE(f.tap("Tags"));
    d->frames(2);
    ASSERT_TRUE(f.tap("Done"));
    EXPECT_FALSE(v.dimension_tool);
    ASSERT_TRUE(f.tap("Close"));
    EXPECT_EQ(d->app().drawer_tab, DrawerTab::None);
}

TEST_F(TouchLayoutTest, ErectionChip) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    close_first_help(*d, f);
    Viewer& v = viewer(*d);
    const auto& plans = v.init_erection_plans();
    ASSERT_FALSE(plans.empty());
    const auto& plan = plans[std::min(v.erection_plan, plans.size() - 1)];
    ASSERT_FALSE(plan.pieces.empty());
    v.reset_erection_complete();                      // the erection view set up (its panel opening)
    v.erection_command(erection::Start{}, d->now());  // Start: stepping, nothing up
    d->frames(2);
    EXPECT_TRUE(d->record().find("Erection: nothing up"));
    v.erection_command(erection::GoToStep{1}, d->now());
    d->frames(2);
    const std::string text = "Erection 1 of " + std::to_string(plan.stages.size());
    ASSERT_TRUE(f.press(text));
    EXPECT_TRUE(d->record().has_text("Open the erection sequence"));
    f.lift();
    EXPECT_EQ(d->app().drawer_tab, DrawerTab::Erection);
    EXPECT_FALSE(area(*d, "m_erection_chip"));  // hidden while the drawer is open
    d->app().drawer_tab = DrawerTab::None;
    d->frames(2);
    ASSERT_TRUE(f.tap("Show the whole model"));
    EXPECT_NE(v.erection.phase, ErectionPhase::Stepping);
    EXPECT_EQ(v.erection.step, plan.pieces.size());
    EXPECT_FALSE(area(*d, "m_erection_chip"));
}

TEST_F(TouchLayoutTest, ErectionDrawerShowsEveryStageAndPlayStepsOn) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    close_first_help(*d, f);
    ASSERT_TRUE(f.tap("Search model"));
    ASSERT_TRUE(f.tap("Erection"));
    Viewer& v = viewer(*d);
    // The stages' area is as high as its rows: none is scrolled out of it.
    d->frames(2);
    const ui::RecordedWidget* stages = area(*d, "erection_stages");
    ASSERT_TRUE(stages);
    size_t rows = 0;
    for (const auto& w : d->record().widgets) {
        if (w.id.find("##stage") == std::string::npos) continue;
        ++rows;
        // A selectable's strip reaches half the item spacing past its row: its middle half is the row.
        const float quarter = (w.rect[3] - w.rect[1]) / 4;
        EXPECT_GE(w.rect[1] + quarter, stages->rect[1]) << w.label;
        EXPECT_LE(w.rect[3] - quarter, stages->rect[3]) << w.label;
    }
    EXPECT_EQ(rows,
              v.init_erection_plans()[std::min(v.erection_plan, v.init_erection_plans().size() - 1)].stages.size());
    EXPECT_GT(rows, 1u);
    v.erection.speed = 4.0;
    ASSERT_TRUE(f.tap("Play"));
    ASSERT_TRUE(v.erection.playing);
    const uint64_t first = v.erection.step;
    d->frames(40, 0.25);  // ten seconds of playback
    EXPECT_GT(v.erection.step, first);
}

TEST_F(TouchLayoutTest, SelectionSheetTitlesNamesAndControls) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    close_first_help(*d, f);
    Viewer& v = viewer(*d);
    const auto& objects = v.model().objects;
    const auto weld = find_object(v, [&](uint32_t i) { return objects[i].info && v.is_field_weld(i); });
    const auto plate = find_object(
        v, [&](uint32_t i) { return objects[i].info && objects[i].plate && !v.is_field_weld(i); });
    const auto member = find_object(v, [&](uint32_t i) {
        return objects[i].info && objects[i].member && !objects[i].plate && !v.is_field_weld(i);
    });
    const auto entity = find_object(v, [&](uint32_t i) {
        return i > 0 && objects[i].info && !objects[i].member && !objects[i].plate && !v.is_field_weld(i);
    });
    ASSERT_TRUE(weld && plate && member && entity);
    for (auto [object, title] :
         {std::pair{*weld, "Field weld"}, {*plate, "Plate"}, {*member, "Member"}, {*entity, "Model entity"}}) {
        v.select_object(object);
        d->frames(2);
        EXPECT_TRUE(area(*d, "m_selection")) << title;
        EXPECT_TRUE(d->record().has_text(title)) << title;
        EXPECT_TRUE(d->record().has_text(core::object_label(v.model(), object))) << title;
        EXPECT_TRUE(d->record().find("Frame")) << title;
        EXPECT_FALSE(d->record().find("Delete")) << title;
    }
    ASSERT_TRUE(f.tap("Details"));
    EXPECT_TRUE(d->app().selection_details);
    d->frames(2);  // the details grow the sheet upwards
    ASSERT_TRUE(f.tap("Hide details"));
    EXPECT_FALSE(d->app().selection_details);
    // A dimension: its length; "Delete" removes it.
    v.dimensions.push_back(Dimension{"1", {0, 0, 0}, {0.3048f, 0, 0}});
    v.selected_dimension = 0;
    d->frames(2);
    EXPECT_TRUE(d->record().has_text("Dimension"));
    EXPECT_TRUE(d->record().has_text("1'-0\""));
    ASSERT_TRUE(f.tap("Delete"));
    EXPECT_TRUE(v.dimensions.empty());
    // Comments: 36 characters whole, 37 cut to 33 and "...", line breaks as spaces; "%" as text.
    const std::string c36 = "100% " + std::string(31, 'x'), c37 = "line\r\nbreak " + std::string(25, 'y');
    v.comments = {Comment{"1", c36, {}}, Comment{"2", c37, {}}};
    v.selected_comment = 0;
    d->frames(2);
    EXPECT_TRUE(d->record().has_text("Comment"));
    ASSERT_TRUE(selection_sheet_text(v));
    EXPECT_EQ(selection_sheet_text(v)->name, c36);
    EXPECT_TRUE(d->record().has_text_containing("100% xx"));  // drawn as text, cut to the header's width
    v.selected_comment = 1;
    d->frames(2);
    EXPECT_EQ(selection_sheet_text(v)->name, "line  break " + std::string(21, 'y') + "...");
    EXPECT_TRUE(d->record().has_text_containing("line  break y"));
    // 20,000 "%" are drawn as text, on one line.
    v.comments.push_back(Comment{"3", std::string(20000, '%'), {}});
    v.selected_comment = 2;
    d->frames(2);
    EXPECT_TRUE(d->record().has_text_containing("%%%%"));
    for (const auto& t : d->record().texts) EXPECT_LT(t.size(), 100u);
    v.selected_comment.reset();
    v.clear_selection();
    d->frames(2);
    EXPECT_FALSE(area(*d, "m_selection"));
}

TEST_F(TouchLayoutTest, SelectionSheetBesideTheToolBarOnALandscapePhone) {
    auto d = open(900, 400);
    Fingers f(*d, 900, 400);
    close_first_help(*d, f);
    Viewer& v = viewer(*d);
    const auto entity = find_object(v, [&](uint32_t i) {
        const auto& o = v.model().objects[i];
        return i > 0 && o.info && !o.member && !o.plate && !v.is_field_weld(i) && !v.reference_hole(i);
    });
    ASSERT_TRUE(entity);
    v.select_object(*entity);
    d->frames(3);
    const ui::RecordedWidget* sheet = area(*d, "m_selection");
    ASSERT_TRUE(sheet);
    EXPECT_FLOAT_EQ((sheet->rect[0] + sheet->rect[2]) / 2, 450);  // centred
    ASSERT_TRUE(f.tap("Details"));
    d->frames(2);
    sheet = area(*d, "m_selection");
    ASSERT_TRUE(sheet);
    EXPECT_FLOAT_EQ(sheet->rect[2], 890);
    EXPECT_FLOAT_EQ(sheet->rect[3], 390);
    EXPECT_FLOAT_EQ(sheet->rect[2] - sheet->rect[0], 520);
}

// The newest dimension's readout stays inside the part of the view the tool
// bar leaves free, its length first, on a portrait and a landscape screen.
TEST_F(TouchLayoutTest, TheNewestDimensionsReadoutStaysBesideTheToolBar) {
    for (const auto& [w, h] : {std::pair{390.0f, 844.0f}, std::pair{1360.0f, 860.0f}}) {
        SCOPED_TRACE(w);
        auto d = open(w, h);
        d->app().windows.help = false;
        Viewer& v = viewer(*d);
        const Vec3 t = v.camera.target;
        v.dimensions.push_back(Dimension{"1", t, {t[0] + 12.3456f, t[1] - 3.21f, t[2] + 4.5f}});
        d->frames(3);
        const ui::RecordedWidget* bar = area(*d, "m_toolbar");
        ASSERT_TRUE(bar);
        const ui::RecordedWidget* readout = nullptr;
        for (const auto& r : d->record().widgets)
            if (r.kind == "overlay" && r.label == "dimension_readout") readout = &r;
        ASSERT_TRUE(readout);
        EXPECT_GE(readout->rect[0], bar->rect[2]) << "under the tool bar";
        EXPECT_LE(readout->rect[2], w);
        EXPECT_TRUE(d->record().has_text_containing(" in)")) << "the length is shown whole";
    }
}

TEST_F(TouchLayoutTest, DimensionSheet) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    close_first_help(*d, f);
    ASSERT_TRUE(f.tap("Dimension"));
    Viewer& v = viewer(*d);
    ASSERT_FALSE(v.grids.empty());
    EXPECT_TRUE(d->record().has_text("Tap a point, or hold and drag"));
    EXPECT_TRUE(d->record().find("Measure along: Model axes"));
    ASSERT_TRUE(d->record().find("Axis: free"));
    EXPECT_FALSE(d->record().find("Axis: free")->enabled);
    ASSERT_TRUE(d->record().find("Undo"));
    EXPECT_FALSE(d->record().find("Undo")->enabled);
    ASSERT_TRUE(f.tap("Measure along: Model axes"));
    ASSERT_TRUE(v.pinned_grid_entry());
    EXPECT_TRUE(d->record().find("Measure along: " + v.pinned_grid_entry()->name));
    // A first point: the second-point hint, the axis cycles, "Cancel" drops the point.
    v.pending_point = SnapResult{};
    d->frames(2);
    EXPECT_TRUE(d->record().has_text("Tap the second point, or hold and drag"));
    ASSERT_TRUE(f.tap("Axis: free"));
    EXPECT_EQ(v.axis_lock, std::optional<core::Axis>(core::Axis::X));
    EXPECT_TRUE(d->record().find("Axis: X"));
    ASSERT_TRUE(f.tap("Cancel"));
    EXPECT_FALSE(v.pending_point);
    // A finger held still on the model (the loupe) hides the sheet while it lasts.
    f.send(SDL_FINGERDOWN, 1, 500, 400);
    d->frames(60);
    EXPECT_TRUE(v.hold_drag_active);
    EXPECT_FALSE(area(*d, "m_dimension"));
    f.send(SDL_FINGERUP, 1, 500, 400);
    d->frames(3);
    EXPECT_TRUE(area(*d, "m_dimension"));
    v.pending_point.reset();
    v.axis_lock.reset();
    d->frames(2);
    ASSERT_TRUE(f.tap("Done"));
    EXPECT_FALSE(v.dimension_tool);
    EXPECT_FALSE(area(*d, "m_dimension"));
}

TEST_F(TouchLayoutTest, NoMeasureAlongWithoutGrids) {
    auto d = with_model(std::make_shared<core::ModelTables>(core::testing::small_model()), 800, 600);
    d->app().windows.help = false;
    viewer(*d).dimension_tool = true;
    d->frames(2);
    EXPECT_TRUE(area(*d, "m_dimension"));
    EXPECT_FALSE(d->record().has_text_containing("Measure along"));
}

TEST_F(TouchLayoutTest, MenusOpenRightOfTheirButtons) {
    auto d = open(1000, 800);
    Fingers f(*d, 1000, 800);
    close_first_help(*d, f);
    d->app().session = core::Session{"https://example.invalid", "token", "pat", "Pat", 0, {}};
    d->app().left_start_screen = false;  // signed in, not past the start screen without it
    d->frames(2);
    const ui::RecordedWidget* views = d->record().find("Standard views");
    ASSERT_TRUE(views);
    const float views_right = views->rect[2], views_top = views->rect[1];
    ASSERT_TRUE(f.press("Standard views"));
    f.release();  // the frame the menu first shows in
    const ui::RecordedWidget* popup = area(*d, "m_std_views_popup");
    ASSERT_TRUE(popup);
    EXPECT_FLOAT_EQ(popup->rect[0], views_right);
    EXPECT_FLOAT_EQ(popup->rect[1], std::max(std::min(views_top, 800 - 10 - 300.0f), 10.0f));
    d->frames(2);
    ASSERT_TRUE(f.tap("Frame entire model"));
    EXPECT_FALSE(area(*d, "m_std_views_popup"));
    // The main menu before it was measured is placed as 480 high.
    const ui::RecordedWidget* windows = d->record().find("Windows");
    ASSERT_TRUE(windows);
    const float windows_right = windows->rect[2], windows_top = windows->rect[1];
    ASSERT_TRUE(f.press("Windows"));
    f.release();
    popup = area(*d, "m_windows_menu_popup");
    ASSERT_TRUE(popup);
    EXPECT_FLOAT_EQ(popup->rect[0], windows_right);
    EXPECT_FLOAT_EQ(popup->rect[1], std::max(std::min(windows_top, 800 - 10 - 480.0f), 10.0f));
    d->frames(2);
    ASSERT_TRUE(f.tap("Sign out"));
    EXPECT_FALSE(d->app().session);
    d->frames(2);
    EXPECT_FALSE(area(*d, "m_toolbar"));
    EXPECT_TRUE(d->record().find("Sign in"));
}

TEST_F(TouchLayoutTest, DocumentSheetClosesOnEscapeOrBackKeepingTheMember) {
    auto m = core::testing::small_model();
    m.objects[0].info = core::NodeInfo{};
    m.objects[0].info->dictionaries.push_back(
        {"Drawings", {{"gravlokdocument", "String", testing::base64_text(testing::noisy_png(60, 40))}}});
    auto d = with_model(std::make_shared<core::ModelTables>(std::move(m)), 800, 600);
    d->app().windows.help = false;
    Fingers f(*d, 800, 600);
    Viewer& v = viewer(*d);
    v.select_object(1);
    ASSERT_TRUE(d->run_until([&] { return d->app().selection_action_state().has_document; }));  // found on a worker
    d->frames(2);
    for (Key k : {Key::Escape, Key::Back}) {
        ASSERT_TRUE(f.tap("Document")) << static_cast<int>(k);
        EXPECT_TRUE(area(*d, "m_doc"));
        // The name centred between the close button (10..58) and "Fit" (702..790), level with them.
        const ui::RecordedWidget* name = nullptr;
        for (const auto& w : d->record().widgets)
            if (w.kind == "label" && w.rect[3] <= 58) name = &w;
        ASSERT_TRUE(name);
        EXPECT_NEAR((name->rect[0] + name->rect[2]) / 2, (68.0f + 692.0f) / 2, 1.0f) << name->label;
        EXPECT_NEAR((name->rect[1] + name->rect[3]) / 2, 34.0f, 1.0f) << name->label;
        EXPECT_FALSE(area(*d, "m_toolbar"));
        d->key(k);
        d->frames(2);
        EXPECT_FALSE(d->app().document);
        EXPECT_EQ(v.focused_object(), std::optional<uint32_t>(1));
        EXPECT_TRUE(area(*d, "m_selection"));
    }
}

}  // namespace
}  // namespace kivoro::app
