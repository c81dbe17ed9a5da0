// The touch layout's geometry, texts and the states its panels read.
#include <algorithm>
#include <cmath>

#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {
namespace {
// Cells in the toolbar. The drawing loop and the switch over cell indexes 0 to 12 in the touch
// panels must agree with it.
constexpr int kToolbarItems = 13;

// A size the toolkit can lay out: finite and at least one point.
float at_least_one(float v) { return std::isfinite(v) ? std::max(v, 1.0f) : 1.0f; }
float screen_width(const TouchRect& s) { return s.max.x - s.min.x; }
// Leaves 20 points of the screen free and stops at 520: a 390-point screen gives 370, an 800-point
// one 520.
float sheet_width(const TouchRect& s) { return at_least_one(std::min(screen_width(s) - 20.0f, 520.0f)); }
}  // namespace

// Lines the menu up with its button, then lifts it so that it ends 10 points above the screen's
// bottom. On a screen from 0 to 800, a 300-point menu for a button at 600 starts at 490. The outer
// max is applied last, so a menu taller than the screen keeps its top visible and runs over at the
// bottom.
ImVec2 touch_menu_position(const TouchRect& s, const TouchRect& button, float h) {
    const float top = std::max(std::min(button.min.y, s.max.y - 10.0f - h), s.min.y + 10.0f);
    return {button.max.x, top};
}

// Without a finite stored height, 480 serves as the guess. The cap matches the 10-point margins
// that touch_menu_position keeps above and below.
float windows_menu_placement_height(const TouchRect& s, std::optional<float> stored) {
    const float h = stored && std::isfinite(*stored) ? *stored : 480.0f;
    return at_least_one(std::min(h, s.max.y - s.min.y - 20.0f));
}

// Returns {column, row}, filling each column downwards before starting the next. The division
// rounds up: 2 columns give 7 cells per column, so index 8 lands in column 1, row 1. The clamp
// also keeps the divisor above zero.
std::array<int, 2> toolbar_cell(int index, int columns) {
    const int c = std::clamp(columns, 1, kToolbarItems);
    const int per_column = (kToolbarItems + c - 1) / c;
    return {index / per_column, index % per_column};
}

// True for a tall sheet on a low, wide area: 800 by 380 qualifies, 390 by 800 does not.
bool selection_sheet_beside(const TouchRect& s, float bottom, bool tall) {
    const float w = screen_width(s), h = bottom - s.min.y;
    return tall && w >= 500.0f && h < w && h < 420.0f;
}

std::vector<TouchRect> toolbar_obstacles(const TouchRect& s, bool drawer_open,
                                         const std::optional<TouchRect>& selection,
                                         const std::optional<TouchRect>& dimension, bool selection_beside) {
    std::vector<TouchRect> out;
    if (drawer_open) out.push_back(drawer_rect(s, s.max.y));
    // A sheet standing beside the toolbar takes no height from it, so it is not an obstacle.
    if (selection && !selection_beside) out.push_back(*selection);
    if (dimension) out.push_back(*dimension);
    return out;
}

SheetPlacement selection_sheet_placement(const TouchRect& s, float bottom, float keyboard, bool tall,
                                         const std::optional<TouchRect>& toolbar) {
    SheetPlacement p;
    const float ws = sheet_width(s);
    const bool beside_screen = selection_sheet_beside(s, bottom, tall);
    p.width = ws;
    // The pivot makes position the sheet's bottom centre, so a growing sheet extends upwards.
    p.pivot = {0.5f, 1.0f};
    p.position = {(s.min.x + s.max.x) * 0.5f, s.max.y - 10.0f - keyboard};
    if (beside_screen && toolbar) {
        const float free = (s.max.x - 10.0f) - (toolbar->max.x + 10.0f);
        // Beside the toolbar needs 240 points of room. On a screen from 0 to 800, a toolbar ending
        // at 120 leaves 790 - 130 = 660, enough for the full 520; one ending at 600 leaves 180,
        // and the sheet stays centred at the bottom.
        if (free >= 240.0f) {
            p.beside = true;
            p.width = at_least_one(std::min(ws, free));
            p.pivot = {1.0f, 1.0f};
            p.position = {s.max.x - 10.0f, s.max.y - 10.0f - keyboard};
            return p;
        }
    }
    // A low toolbar that reaches over the centred sheet's left edge limits the sheet's height, so
    // that the sheet ends below it. With bottom at 800 and the toolbar ending at 160, the limit is
    // 790 - 180 = 610. Otherwise max_height is left as SheetPlacement starts it.
    if (!beside_screen && toolbar && toolbar->max.y - toolbar->min.y <= 167.0f &&
        toolbar->max.x + 10.0f > (s.min.x + s.max.x) * 0.5f - ws * 0.5f)
        p.max_height = bottom - 10.0f - (toolbar->max.y + 20.0f);
    return p;
}

SheetPlacement dimension_sheet_placement(const TouchRect& s, float keyboard) {
    SheetPlacement p;
    p.width = sheet_width(s);
    p.pivot = {0.5f, 1.0f};
    p.position = {(s.min.x + s.max.x) * 0.5f, s.max.y - 10.0f - keyboard};
    return p;
}

TouchRect touch_help_rect(const TouchRect& s, float bottom, float keyboard, const std::optional<TouchRect>& toolbar) {
    // Starts right of the toolbar, but leaves at least 200 points to the screen's right edge even
    // when the toolbar is wide.
    const float left = toolbar ? std::min(toolbar->max.x + 10.0f, s.max.x - 200.0f) : s.min.x;
    const ImVec2 size(at_least_one(std::min(s.max.x - left - 20.0f, 460.0f)),
                      at_least_one(std::min(bottom - s.min.y - 60.0f, 420.0f)));
    // Moving up by half the keyboard's height centres the window in the part of the screen that
    // the keyboard leaves free.
    const ImVec2 centre((left + s.max.x) * 0.5f, (s.min.y + s.max.y) * 0.5f - keyboard * 0.5f);
    const ImVec2 min(centre.x - size.x * 0.5f, centre.y - size.y * 0.5f);
    return {min, ImVec2(min.x + size.x, min.y + size.y)};
}

// A queued CloseDrawer wins over a tab tapped in the same frame. The tab then stays as it was, and
// the closing itself is left to whoever handles the queue.
DrawerTab drawer_tab_after_header(DrawerTab tab, std::optional<DrawerTab> chosen, const std::vector<UiAction>& queue) {
    const bool closing = std::any_of(queue.begin(), queue.end(),
                                     [](const UiAction& a) { return a.op == UiOp::CloseDrawer; });
    return chosen && !closing ? *chosen : tab;
}

float drawer_tab_width(float inner_width, float item_spacing) {
    // Shares out what remains after the 48-point close button and four gaps: an inner width of 380
    // with a spacing of 8 gives (380 - 48 - 32) / 3 = 100.
    return std::max((inner_width - 48.0f - 4.0f * item_spacing) / 3.0f, 40.0f);
}

// Looks for a dimension, then a comment, then the focused object. An index past the end of its
// list counts as no selection and falls through to the next kind. The last field marks
// annotations, for which the sheet offers Delete instead of Frame.
std::optional<SelectionSheetText> selection_sheet_text(const Viewer& v) {
    if (v.selected_dimension && *v.selected_dimension < v.dimensions.size()) {
        const Dimension& d = v.dimensions[*v.selected_dimension];
        double sum = 0;
        for (int i = 0; i < 3; ++i) {
            const double c = static_cast<double>(d.end[i]) - static_cast<double>(d.start[i]);
            sum += c * c;
        }
        const double metres = std::sqrt(sum);
        // feet_inches is given inches: 0.3048 metres become 12.
        return SelectionSheetText{"Dimension", core::feet_inches(metres / 0.0254), true};
    }
    if (v.selected_comment && *v.selected_comment < v.comments.size())
        return SelectionSheetText{"Comment", comment_summary(v.comments[*v.selected_comment].text), true};
    const auto f = v.focused_object();
    if (!f || *f >= v.model().objects.size()) return std::nullopt;
    return SelectionSheetText{std::string(object_caption(v, *f)), core::object_label(v.model(), *f), false};
}

bool selection_sheet_tall(const Viewer& v, bool details_open) {
    if (details_open) return true;
    // The same range checks as in selection_sheet_text, so a stale index does not pass for an
    // annotation here either.
    const bool annotation = (v.selected_dimension && *v.selected_dimension < v.dimensions.size()) ||
                            (v.selected_comment && *v.selected_comment < v.comments.size());
    return !annotation && v.focused_object() && (v.selection_has_top_hole() || v.selection_is_member());
}

std::optional<std::string> erection_chip_text(const Viewer& v) {
    if (v.erection.phase != ErectionPhase::Stepping) return std::nullopt;
    const auto& plans = v.init_erection_plans();
    if (plans.empty()) return std::string("Erection: nothing up");
    // A plan index past the end picks the last plan; the list is known not to be empty here.
    const core::ErectionSequence& plan = plans[std::min(v.erection_plan, plans.size() - 1)];
    const uint64_t n = v.erection.step;
    if (n == 0 || plan.pieces.empty()) return std::string("Erection: nothing up");
    // Zero-based index of the last piece that is up, with a step beyond the plan held at its final
    // piece.
    const uint64_t p = std::min<uint64_t>(n, plan.pieces.size()) - 1;
    // Each stage end is the index just after that stage's last piece. With ends {3, 5}, step 3
    // gives p = 2 and stage 1, while step 4 gives p = 3, passes one end and gives stage 2.
    const auto stage = 1 + std::count_if(plan.stage_ends.begin(), plan.stage_ends.end(),
                                         [&](uint64_t e) { return e <= p; });
    return "Erection " + std::to_string(stage) + " of " + std::to_string(plan.stages.size());
}

std::string_view clear_dimensions_hover(size_t dimensions, bool cleared_waiting) {
    if (dimensions > 0) return "Clear all dimensions";
    if (cleared_waiting) return "Bring back the dimensions you cleared";
    return "Clear all dimensions (there are none)";
}

TouchToolbarState touch_toolbar_state(const Viewer& v, bool help_open) {
    TouchToolbarState t;
    t.dimension_tool = v.dimension_tool;
    t.dimensions = v.dimensions.size();
    t.cleared_waiting = !v.cleared_dimensions.empty();
    t.isolated = v.isolated.has_value();
    t.field_welds = v.field_welds_shown;
    t.highlights_on_top = v.highlights_on_top;
    t.help_open = help_open;
    return t;
}

DimensionSheetState dimension_sheet_state(const Viewer& v) {
    DimensionSheetState d;
    d.first_point = v.pending_point.has_value();
    d.axis_lock = v.axis_lock;
    // Without grids, reference stays unset and the sheet leaves out its "Measure along" button.
    // With grids but none pinned, it reads "Model axes".
    if (!v.grids.empty()) {
        const core::GridEntry* g = v.pinned_grid_entry();
        d.reference = g ? g->name : std::string("Model axes");
    }
    d.dimensions = v.dimensions.size();
    d.dimension_selected = v.selected_dimension && *v.selected_dimension < v.dimensions.size();
    return d;
}

}  // namespace kivoro::app
