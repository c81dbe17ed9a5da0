// The touch layout's geometry table: tool bar grid, insets, drawer rectangle.
#include <gtest/gtest.h>

#include "kivoro/app/screens/ui_action.hpp"

namespace kivoro::app {
namespace {

TEST(TouchGeometryTest, ToolBarGridAndInsets) {
    const TouchRect tall{{0, 0}, {800, 400}};
    const ToolbarGrid g = toolbar_grid(tall, 0);
    EXPECT_EQ(g.rows, 7);
    EXPECT_EQ(g.columns, 2);
    EXPECT_EQ(g.width, 138);
    EXPECT_EQ(toolbar_view_inset(tall), 132);
    const TouchRect tiny{{0, 0}, {800, 100}};
    EXPECT_EQ(toolbar_grid(tiny, 0).rows, 3);
    EXPECT_EQ(toolbar_grid(tiny, 0).columns, 5);
    EXPECT_EQ(toolbar_columns(tall, {}), 2);
    // A drawer across the bottom (portrait) shrinks the tool bar to more columns.
    const TouchRect phone{{0, 0}, {400, 800}};
    const TouchRect d = drawer_rect(phone, phone.max.y);
    EXPECT_EQ(d.min.x, 10);
    EXPECT_NEAR(d.min.y, 800 - 10 - 464, 1e-3);
    EXPECT_EQ(toolbar_columns(phone, {}), 1);
    EXPECT_EQ(toolbar_columns(phone, {d}), 3);  // shrink 484: 5 rows
}

TEST(TouchGeometryTest, DrawerRectangleAndInsets) {
    const TouchRect wide{{0, 0}, {800, 360}};
    const TouchRect d = drawer_rect(wide, usable_bottom(wide));
    EXPECT_NEAR(d.min.x, 800 - 10 - 336, 1e-3);
    EXPECT_EQ(d.max.y, 350);
    EXPECT_NEAR(drawer_view_inset(wide)[0], 800 - d.min.x + 4, 1e-3);
    EXPECT_EQ(drawer_view_inset(wide)[1], 0);
    EXPECT_TRUE(is_landscape_phone(800, 360));
    EXPECT_FALSE(is_landscape_phone(480, 360));
    EXPECT_FALSE(is_landscape_phone(400, 800));
}

}  // namespace
}  // namespace kivoro::app
