/*
 * Marks which UI operations count as app actions and works out the touch layout's geometry: the
 * drawer's place, the toolbar's grid and the room both take from the view. The functions keep no
 * state and work from their arguments alone, so callers can ask again with each new screen size.
 */
#include "kivoro/app/screens/ui_action.hpp"

#include <algorithm>
#include <cmath>

namespace kivoro::app {

bool is_app_action(UiOp op) {
    switch (op) {
    case UiOp::SearchModel:
    case UiOp::ToggleDrawerTab:
    case UiOp::CloseDrawer:
    case UiOp::EndErection:
    case UiOp::ToggleHelp:
    case UiOp::CloseProject:
    case UiOp::HideToolbar:
    case UiOp::ShowToolbar:
    case UiOp::SetEdges:
    case UiOp::SetShadows:
    case UiOp::SetTier:
    case UiOp::SetAutoQuality:
    case UiOp::SignOut:
    case UiOp::ToggleSelectionDetails:
    case UiOp::OpenDocument: return true;
    default: return false;
    }
}

// The bottom edge is kept at least 120 below the top, however small the area gets.
float usable_bottom(const TouchRect& s) { return std::max(s.min.y + 120.0f, s.max.y); }

bool is_landscape(float width, float height) { return width >= 1.1f * height; }

bool is_landscape_phone(float width, float height) { return height < 420.0f && height < width && width >= 500.0f; }

TouchRect drawer_rect(const TouchRect& s, float bottom) {
    const float w = s.max.x - s.min.x, h = bottom - s.min.y;
    if (is_landscape(w, h)) {
        // A width of 800 gives a drawer of 336, and 2000 is held to 440. The outer min keeps the
        // margin of 10 on both sides when the area is narrower than 320.
        const float dw = std::min(std::clamp(0.42f * w, 300.0f, 440.0f), w - 20.0f);
        return {{s.max.x - 10 - dw, s.min.y + 10}, {s.max.x - 10, bottom - 10}};
    }
    const float dh = std::min(std::max(0.58f * h, 280.0f), h - 20.0f);
    return {{s.min.x + 10, bottom - 10 - dh}, {s.max.x - 10, bottom - 10}};
}

ToolbarGrid toolbar_grid(const TouchRect& s, float shrink) {
    const float ht = s.max.y - s.min.y - 20 - 12;
    ToolbarGrid g;
    // A column of n rows takes 52n - 4 in height. An area 600 high leaves 568, so 11 rows fit; the
    // division on the next line rounds up and gives 2 columns, 138 wide.
    g.rows = std::max(static_cast<int>(std::floor((ht - shrink + 4) / 52.0f)), 3);
    g.columns = g.rows > 13 ? 1 : (13 + g.rows - 1) / g.rows;
    g.width = static_cast<float>(g.columns) * 52.0f + 34.0f;
    return g;
}

int toolbar_columns(const TouchRect& s, const std::vector<TouchRect>& obstacles) {
    auto shrink = [&](float width) {
        float e = 0.0f;
        for (const auto& r : obstacles)
            if (r.min.x < width) e = std::max(e, s.max.y - r.min.y + 10.0f);
        return e;
    };
    // Width and height depend on each other: obstacles cut the height, fewer rows need more
    // columns, and the wider toolbar may reach further obstacles. Each round repeats this with the
    // last cut and stops once it grows by no more than 0.5.
    const float e1 = shrink(toolbar_grid(s, 0).width);
    if (e1 <= 0.5f) return toolbar_grid(s, 0).columns;
    const float e2 = shrink(toolbar_grid(s, e1).width);
    if (e2 <= e1 + 0.5f) return toolbar_grid(s, e1).columns;
    const float e3 = shrink(toolbar_grid(s, e2).width);
    if (e3 <= e2 + 0.5f) return toolbar_grid(s, e2).columns;
    return toolbar_grid(s, e3).columns;
}

// Uses the grid without obstacles, so the inset does not change when a sheet appears.
float toolbar_view_inset(const TouchRect& s) { return static_cast<float>(toolbar_grid(s, 0).columns) * 52.0f + 28.0f; }

std::array<float, 2> drawer_view_inset(const TouchRect& s) {
    const float b = usable_bottom(s);
    const TouchRect d = drawer_rect(s, b);
    // The first value is the inset at the right, the second at the bottom. A drawer 336 wide with
    // its margin of 10 gives 350.
    if (is_landscape(s.max.x - s.min.x, b - s.min.y)) return {std::max(s.max.x - d.min.x + 4, 0.0f), 0.0f};
    return {0.0f, std::max(s.max.y - d.min.y + 4, 0.0f)};
}

}  // namespace kivoro::app
