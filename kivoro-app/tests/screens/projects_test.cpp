// The projects screen's texts and rules, the toast's fade and the loading
// card's sizes, as plain functions.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdlib>

#include "kivoro/app/uikit/loading_card.hpp"
#include "kivoro/app/screens/projects.hpp"
#include "kivoro/app/screens/toast.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/testing/app/panel_driver.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {

TEST(ProjectTexts, SizesTimesAndVersions) {
    EXPECT_EQ(project_size_text(0), "0.0 MB");
    EXPECT_EQ(project_size_text(1), "0.0 MB");
    EXPECT_EQ(project_size_text(1073741823), "1024.0 MB");
    EXPECT_EQ(project_size_text(1073741824), "1.0 GB");
    kivoro::testing::use_utc_as_local_time();
    EXPECT_EQ(project_time_text(1700000000), "Nov 14, 2023 10:13 PM");
    EXPECT_EQ(project_time_text(1704067200), "Jan 1, 2024 12:00 AM");
    EXPECT_EQ(project_time_text(0), "Time unavailable");
    EXPECT_EQ(project_time_text(-1), "Time unavailable");
    core::ManifestEntry e;
    e.publishedAtUnix = 17;
    e.bytes = 42;
    EXPECT_EQ(version_text(e), "17:42");
}

TEST(ProjectTexts, ServerTextsAreMadeSafeToDraw) {
    EXPECT_EQ(display_text("a\nb\tc %n"), "a b c %n");
    EXPECT_EQ(display_text(std::string(1000, 'x')), std::string(1000, 'x'));
    EXPECT_EQ(display_text(std::string(1001, 'x')), std::string(1000, 'x') + "\xE2\x80\xA6");
    // Code points, not bytes: 1,000 emoji stay whole.
    std::string emoji;
    for (int i = 0; i < 1000; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(display_text(emoji), emoji);
    EXPECT_EQ(ui::first_code_points("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
}

TEST(ProjectRows, NamesMarksAndOfflineRows) {
    core::Manifest m;
    m.models["12345AB/Main"].displayName = "  ";
    m.models["12345AB/Main"].publishedAtUnix = 5;
    m.models["7654321/Main"].displayName = std::string(500, 'n');
    SeenVersions seen;
    ASSERT_EQ(core::failure_text(record_opened_version(seen, "12345AB/Main", "5:0")), std::nullopt);
    const auto rows = project_rows(m, {core::SortKey::Name, false}, {"12345AB/Main"}, true, seen);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "12345AB/Main");  // blank name: the key
    EXPECT_FALSE(rows[0].newer);              // opened at this version
    EXPECT_FALSE(rows[0].unavailable);        // saved here
    EXPECT_EQ(rows[1].name, std::string(500, 'n'));
    EXPECT_TRUE(rows[1].unavailable);
    EXPECT_FALSE(rows[1].newer);  // dimmed rows carry no mark
    const auto online = project_rows(m, {core::SortKey::Name, false}, {}, false, seen);
    EXPECT_TRUE(online[1].newer);  // never opened here
}

TEST(ProjectRows, ColumnClicks) {
    using core::SortKey;
    EXPECT_EQ(sorting_after_click({SortKey::Name, false}, SortKey::Updated), (core::Sorting{SortKey::Updated, true}));
    EXPECT_EQ(sorting_after_click({SortKey::Updated, true}, SortKey::Updated),
              (core::Sorting{SortKey::Updated, false}));
    EXPECT_EQ(sorting_after_click({SortKey::Updated, false}, SortKey::Name), (core::Sorting{SortKey::Name, false}));
    EXPECT_EQ(sorting_after_click({SortKey::Name, false}, SortKey::Name), (core::Sorting{SortKey::Name, true}));
}

// A name too long for its row is laid out on one line and cut with "…" inside
// the row's text room (16 from the left edge, 44 before the right one, less
// the time column on wide rows); the row itself keeps the whole name.
TEST(ProjectRowsOnScreen, LongNamesAreCutInsideTheRow) {
    const std::string long_name(500, 'n');
    core::Manifest m;
    m.models["12345AB/Main"].displayName = long_name;
    m.models["12345AB/Main"].publishedAtUnix = 1700000000;
    m.models["7654321/Main"].displayName = "Alpha %n";
    const std::optional<core::Manifest> list = m;
    const std::optional<std::string> busy;
    SeenVersions seen;
    for (const float width : {900.0f, 420.0f}) {  // a wide row, a narrow one
        testing::PanelDriver ui(width, 900);
        struct {
            SignInForm form;
            Settings settings = Settings::defaults();
            PasswordChangeState password;
            ProjectRowsCache cache;
        } edited;
        const ProjectsView view{.manifest = &list, .busy_line = &busy, .progress = {}, .seen = &seen};
        ui.body = [&] { (void)projects_screen(edited.form, edited.settings, edited.password, edited.cache, view); };
        ui.frames(2);
        const ui::RecordedWidget* row = ui.find_id("project_row##12345AB/Main");
        ASSERT_TRUE(row) << width;
        EXPECT_EQ(row->label, long_name);
        const ui::RecordedWidget* name = nullptr;
        for (const auto& w : ui.record().widgets)
            if (w.kind == "label" && w.label.starts_with("nnnn")) name = &w;
        ASSERT_TRUE(name) << width;
        EXPECT_TRUE(name->label.ends_with("\xE2\x80\xA6"));
        EXPECT_LT(name->label.size(), long_name.size());
        EXPECT_TRUE(ui.record().has_text(name->label));
        EXPECT_NEAR(name->rect[0], row->rect[0] + 16.0f, 0.5f);
        const float right_limit = row->rect[2] - 44.0f;
        if (width < 480.0f) EXPECT_LE(name->rect[2], right_limit + 0.5f);
        else EXPECT_LT(name->rect[2], right_limit - 20.0f);
        EXPECT_TRUE(ui.record().has_text("Alpha %n"));  // short names stay whole
        EXPECT_TRUE(ui.record().has_text("Project code 12345AB \xC2\xB7 0.0 MB"));
        // The rows keep their places: the second row starts below the first.
        const ui::RecordedWidget* second = ui.find_id("project_row##7654321/Main");
        ASSERT_TRUE(second);
        EXPECT_GE(std::abs(second->rect[1] - row->rect[1]), row->rect[3] - row->rect[1] + 6.0f);
    }
}

TEST(Toast, OpacityOverItsLife) {
    struct Case {
        double age;
        float opacity;
    };
    for (const Case c :
         {Case{0.0, 0.0f}, Case{0.125, 0.5f}, Case{0.25, 1.0f}, Case{3.0, 1.0f}, Case{3.125, 0.5f}, Case{3.25, 0.0f}})
        EXPECT_FLOAT_EQ(toast_opacity(c.age, 3.0), c.opacity) << c.age;
}

// The drawn toast: its bottom centre 24 points (plus the inset) above the
// window's bottom centre, its fill, and the stroke and text colours of a
// plain and an error toast; gone 3.25 s after a 3-second toast began.
TEST(Toast, PlacementColoursAndEnd) {
    auto has_colour = [](ImU32 c) {
        const ImGuiWindow* w = ImGui::FindWindowByName("snackbar");
        if (!w || !w->DrawList) return false;
        for (const ImDrawVert& v : w->DrawList->VtxBuffer)
            if (v.col == c) return true;
        return false;
    };
    struct Case {
        bool error;
        float inset;
        ImU32 stroke, text;
    } cases[] = {{false, 0.0f, IM_COL32(70, 74, 84, 255), IM_COL32(227, 227, 233, 255)},
                 {true, 96.0f, IM_COL32(255, 180, 171, 255), IM_COL32(255, 180, 171, 255)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? "error" : "plain");
        testing::PanelDriver d(800, 600);
        ToastSlot slot;
        slot.set(Toast{"Screenshot saved", 3.0f, c.error});
        bool shown = false;
        d.body = [&] { shown = show_toast(slot, d.now, c.inset); };
        d.frames(40);  // past the fade-in
        ASSERT_TRUE(shown);
        const ui::RecordedWidget* area = d.find("snackbar");
        ASSERT_TRUE(area);
        EXPECT_NEAR((area->rect[0] + area->rect[2]) / 2, 400.0f, 0.5f);
        EXPECT_NEAR(area->rect[3], 600.0f - 24.0f - c.inset, 0.5f);
        EXPECT_TRUE(has_colour(IM_COL32(49, 51, 58, 255))) << "fill";
        EXPECT_TRUE(has_colour(c.stroke)) << "stroke";
        EXPECT_TRUE(has_colour(c.text)) << "text";
        while (d.now < 3.3) d.frame();
        EXPECT_FALSE(shown);
        EXPECT_FALSE(slot.toast);
    }
}

TEST(LoadingCard, SizesByWindowWidth) {
    const CardSizes at450 = loading_card_sizes(450.0f);
    EXPECT_FLOAT_EQ(at450.width, 418.0f);
    EXPECT_TRUE(at450.narrow);
    EXPECT_TRUE(loading_card_sizes(1360.0f).room_for_spinner);
    EXPECT_FALSE(loading_card_sizes(300.0f).room_for_spinner);  // below 312: no spinner
    EXPECT_FLOAT_EQ(loading_card_sizes(100.0f).width, 160.0f);
}

}  // namespace
}  // namespace kivoro::app
