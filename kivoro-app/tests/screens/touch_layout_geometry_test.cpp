// The touch layout's geometry: tool-bar columns by the bounded fixed point,
// the drawer as an obstacle, the selection sheet's two places and its cap,
// the menus right of their buttons, the help window, odd window sizes.
#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/app/screens/touch_layout.hpp"

namespace kivoro::app {
namespace {

TouchRect screen(float w, float h) { return {{0, 0}, {w, h}}; }

std::vector<int> column_sizes(int columns) {
    std::vector<int> sizes;
    for (int i = 0; i < 13; ++i) {
        const auto cell = toolbar_cell(i, columns);
        if (cell[0] >= static_cast<int>(sizes.size())) sizes.push_back(0);
        EXPECT_EQ(cell[1], sizes[cell[0]]) << "item " << i << " is the next row of its column";
        ++sizes[cell[0]];
    }
    return sizes;
}

TEST(TouchLayoutGeometry, ColumnsByScreenHeight) {
    const struct {
        float height;
        int columns;
        std::vector<int> sizes;
    } cases[] = {{760, 1, {13}}, {500, 2, {7, 6}}, {300, 3, {5, 5, 3}}, {150, 5, {3, 3, 3, 3, 1}}};
    for (const auto& c : cases) {
        const int columns = toolbar_columns(screen(1000, c.height), {});
        EXPECT_EQ(columns, c.columns) << c.height;
        EXPECT_EQ(column_sizes(columns), c.sizes) << c.height;
    }
    EXPECT_EQ(toolbar_grid(screen(900, 400), 0).width, 138);
}

TEST(TouchLayoutGeometry, PortraitTagsSheetPushesTheToolBarIntoTwoColumns) {
    const TouchRect s = screen(800, 1200);
    const TouchRect d = drawer_rect(s, usable_bottom(s));
    EXPECT_FLOAT_EQ(d.max.y - d.min.y, 696);
    EXPECT_FLOAT_EQ(d.min.y, 494);
    const auto obstacles = toolbar_obstacles(s, true, std::nullopt, std::nullopt, false);
    ASSERT_EQ(obstacles.size(), 1u);
    EXPECT_FLOAT_EQ(s.max.y - obstacles[0].min.y + 10, 716);  // the reserve
    const int columns = toolbar_columns(s, obstacles);
    EXPECT_EQ(columns, 2);
    EXPECT_EQ(column_sizes(columns), (std::vector<int>{7, 6}));
}

TEST(TouchLayoutGeometry, FixedPointStopsAfterFourColumnCounts) {
    // Each pass widens the bar onto a higher obstacle; a fifth pass would reach
    // the highest one (five columns) but the search stops at the fourth count.
    const TouchRect s = screen(2000, 1000);
    auto at = [](float left, float shrink) { return TouchRect{{left, 1010 - shrink}, {left + 10, 1000}}; };
    const std::vector<TouchRect> obstacles{at(50, 300), at(100, 650), at(150, 750), at(200, 900)};
    EXPECT_EQ(toolbar_columns(s, obstacles), 4);
    EXPECT_EQ(toolbar_grid(s, 900).columns, 5);
}

TEST(TouchLayoutGeometry, SelectionSheetBesideTheToolBarOrCentred) {
    const TouchRect s = screen(900, 400);
    const TouchRect bar{{10, 10}, {122, 386}};
    const float b = usable_bottom(s);
    const SheetPlacement beside = selection_sheet_placement(s, b, 0, true, bar);
    EXPECT_TRUE(beside.beside);
    EXPECT_EQ(beside.width, 520);
    EXPECT_EQ(beside.position.x, 890);
    EXPECT_EQ(beside.position.y, 390);
    EXPECT_EQ(beside.pivot.x, 1);
    EXPECT_EQ(beside.pivot.y, 1);
    EXPECT_FALSE(beside.max_height);
    // Not tall: centred at the bottom, and the tall bar is not short enough to cap it.
    const SheetPlacement centred = selection_sheet_placement(s, b, 0, false, bar);
    EXPECT_FALSE(centred.beside);
    EXPECT_EQ(centred.position.x, 450);
    EXPECT_EQ(centred.pivot.x, 0.5f);
    EXPECT_FALSE(centred.max_height);
    // The tool bar leaves a sheet beside it out of its obstacles.
    const TouchRect sheet{{370, 200}, {890, 390}};
    EXPECT_TRUE(toolbar_obstacles(s, false, sheet, std::nullopt, selection_sheet_beside(s, s.max.y, true)).empty());
    EXPECT_EQ(toolbar_obstacles(s, false, sheet, std::nullopt, selection_sheet_beside(s, s.max.y, false)).size(), 1u);
    // Too little room beside a wide bar: centred, and capped under none of the rules.
    const TouchRect wide_bar{{10, 10}, {660, 386}};
    EXPECT_FALSE(selection_sheet_placement(s, b, 0, true, wide_bar).beside);
}

TEST(TouchLayoutGeometry, ShortToolBarOverTheSheetCapsItsDetails) {
    // A wide screen with a short five-column bar over the centred sheet's left edge.
    const TouchRect s = screen(700, 150);
    const TouchRect bar{{10, 10}, {278, 170}};
    const SheetPlacement p = selection_sheet_placement(s, usable_bottom(s), 0, false, bar);
    ASSERT_TRUE(p.max_height);
    EXPECT_FLOAT_EQ(*p.max_height, 150 - 10 - (170 + 20));
    const TouchRect tall_bar{{10, 10}, {278, 190}};
    EXPECT_FALSE(selection_sheet_placement(s, usable_bottom(s), 0, false, tall_bar).max_height);
}

TEST(TouchLayoutGeometry, MenusOpenRightOfTheirButtons) {
    const TouchRect s = screen(800, 500);
    const TouchRect button{{62, 426}, {110, 474}};
    const ImVec2 p = touch_menu_position(s, button, 300);
    EXPECT_EQ(p.x, 110);
    EXPECT_EQ(p.y, 500 - 10 - 300);  // moved up so the menu fits
    EXPECT_EQ(touch_menu_position(s, {{62, 62}, {110, 110}}, 300).y, 62);
    EXPECT_EQ(touch_menu_position(s, {{62, 62}, {110, 110}}, 900).y, 10);  // never above the top margin
    // The Windows menu before it was measured counts as 480 high, at most H − 20.
    EXPECT_EQ(windows_menu_placement_height(screen(800, 1200), std::nullopt), 480);
    EXPECT_EQ(windows_menu_placement_height(s, std::nullopt), 480);
    EXPECT_EQ(windows_menu_placement_height(screen(800, 300), std::nullopt), 280);
    EXPECT_EQ(windows_menu_placement_height(s, 212.0f), 212);
}

TEST(TouchLayoutGeometry, HelpWindowRightOfTheToolBar) {
    const TouchRect s = screen(800, 1200);
    const TouchRect r = touch_help_rect(s, usable_bottom(s), 0, TouchRect{{10, 10}, {96, 700}});
    EXPECT_EQ(r.max.x - r.min.x, 460);
    EXPECT_EQ(r.max.y - r.min.y, 420);
    EXPECT_FLOAT_EQ((r.min.x + r.max.x) / 2, (106 + 800) / 2.0f);
    EXPECT_FLOAT_EQ((r.min.y + r.max.y) / 2, 600);
    const TouchRect none = touch_help_rect(screen(300, 200), 200, 0, std::nullopt);
    EXPECT_EQ(none.max.x - none.min.x, 280);
    EXPECT_EQ(none.max.y - none.min.y, 140);
    EXPECT_EQ(drawer_tab_width(400, 10), std::max((400 - 48 - 40) / 3.0f, 40.0f));
    EXPECT_EQ(drawer_tab_width(100, 10), 40);
}

TEST(TouchLayoutGeometry, TabAndCloseInOneFrameClose) {
    EXPECT_EQ(drawer_tab_after_header(DrawerTab::Tags, DrawerTab::Erection, {}), DrawerTab::Erection);
    EXPECT_EQ(drawer_tab_after_header(DrawerTab::Tags, std::nullopt, {}), DrawerTab::Tags);
    EXPECT_EQ(drawer_tab_after_header(DrawerTab::Tags, DrawerTab::Erection, {{UiOp::CloseDrawer}}),
              DrawerTab::Tags);  // the queue then closes it
}

TEST(TouchLayoutGeometry, EveryWindowSizeGivesLayableRectangles) {
    for (auto [w, h] : {std::pair{1.0f, 1.0f}, {19.0f, 19.0f}, {120.0f, 80.0f}, {3840.0f, 2160.0f}}) {
        const TouchRect s = screen(w, h);
        const float b = usable_bottom(s);
        auto ok = [&](float v) { return std::isfinite(v) && v >= 1.0f; };
        const TouchRect bar{{10, 10}, {10 + toolbar_grid(s, 0).width, 10 + 52.0f * 3}};
        for (bool tall : {false, true}) EXPECT_TRUE(ok(selection_sheet_placement(s, b, 0, tall, bar).width)) << w;
        EXPECT_TRUE(ok(dimension_sheet_placement(s, 0).width)) << w;
        const TouchRect help = touch_help_rect(s, b, 0, bar);
        EXPECT_TRUE(ok(help.max.x - help.min.x) && ok(help.max.y - help.min.y)) << w;
        EXPECT_TRUE(ok(windows_menu_placement_height(s, std::nullopt))) << w;
        const int c = toolbar_columns(s, {drawer_rect(s, s.max.y)});
        EXPECT_TRUE(c >= 1 && c <= 5) << w;
    }
}

TEST(TouchLayoutTexts, ClearDimensionsHover) {
    EXPECT_EQ(clear_dimensions_hover(2, false), "Clear all dimensions");
    EXPECT_EQ(clear_dimensions_hover(0, true), "Bring back the dimensions you cleared");
    EXPECT_EQ(clear_dimensions_hover(0, false), "Clear all dimensions (there are none)");
}

}  // namespace
}  // namespace kivoro::app
