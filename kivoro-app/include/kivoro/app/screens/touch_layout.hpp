// The touch layout's panels: the floating tool bar (13 buttons in columns,
// collapsible to "Show toolbar"), its two menus placed right of their
// buttons, the drawer with its Tags / Outliner / Erection tabs, the erection
// chip, the selection and dimension sheets and the "Touch help" window with
// the touch quick start. Every control appends a UiAction to the frame's list
// and changes nothing while it draws; the shell applies the list after the
// pass. The only direct writes are the drawer tab chosen by a tab (after the
// pass), and the help flags (its first opening and its close button).
// The geometry and the texts are plain functions, tested directly.
// UI thread only (Dear ImGui), except the pure geometry and texts. Nothing
// fails.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/screens/inspector.hpp"
#include "kivoro/app/screens/menus.hpp"
#include "kivoro/app/screens/ui_action.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

struct Viewer;

// The touch drawer's open tab (the tab codes of UiOp::ToggleDrawerTab), or None when it is closed.
enum class DrawerTab : uint8_t { Tags, Outliner, Erection, None = 255 };

// ---- Geometry (points; S is the screen rectangle) ----

// Where a tool-bar popup of height `popup_height` opens: its top-left corner
// at the button's top-right, the button's top first moved to
// max(min(top, S.max.y − 10 − h), S.min.y + 10).
ImVec2 touch_menu_position(const TouchRect& screen, const TouchRect& button, float popup_height);
// The Windows menu's placement height: min(stored height, or 480 before it
// was measured, H − 20), never below 1.
float windows_menu_placement_height(const TouchRect& screen, std::optional<float> stored);
// Item `index` (0..12) of the tool bar with `columns` columns: {column, row}.
std::array<int, 2> toolbar_cell(int index, int columns);

// The obstacles the tool bar avoids: the drawer (placed as if it reached the
// screen's bottom) when open, then the previous frame's selection sheet
// (unless it stands beside the tool bar) and dimension sheet.
std::vector<TouchRect> toolbar_obstacles(const TouchRect& screen, bool drawer_open,
                                         const std::optional<TouchRect>& selection_sheet,
                                         const std::optional<TouchRect>& dimension_sheet, bool selection_beside);
// The beside case of the selection sheet's screen: W ≥ 500, H < W, H < 420
// (H = `bottom` − S.min.y) and a tall sheet.
bool selection_sheet_beside(const TouchRect& screen, float bottom, bool tall);

// Where a bottom sheet goes: the point of the window at `pivot` (0..1 of its
// size) is at `position`; `width` fixed; `max_height` when capped.
struct SheetPlacement {
    ImVec2 position{};
    ImVec2 pivot{};
    float width = 1;
    std::optional<float> max_height;
    bool beside = false;
};
// The selection sheet: bottom centre, or bottom right beside the tool bar
// (`toolbar`, last frame's rectangle) when there is room for 240 points;
// `bottom` is the usable bottom, `keyboard` the keyboard inset. `max_height`
// is the cap of the details (the room above the sheet up to 20 below a short
// tool bar that reaches over the centred sheet).
SheetPlacement selection_sheet_placement(const TouchRect& screen, float bottom, float keyboard, bool tall,
                                         const std::optional<TouchRect>& toolbar);
// The dimension sheet: bottom centre, min(W − 20, 520) wide.
SheetPlacement dimension_sheet_placement(const TouchRect& screen, float keyboard);
// The "Touch help" window: its top-left and its fixed size.
TouchRect touch_help_rect(const TouchRect& screen, float bottom, float keyboard,
                          const std::optional<TouchRect>& toolbar);
// The open sheet after the drawer's header: a tab chosen in this frame
// (`chosen`) opens unless "Close" is queued (the queue then closes the drawer).
DrawerTab drawer_tab_after_header(DrawerTab tab, std::optional<DrawerTab> chosen, const std::vector<UiAction>& queue);
// The width of each of the drawer's three tabs for the drawer's inner width.
float drawer_tab_width(float inner_width, float item_spacing);

// ---- Texts ----

// The selection sheet's title and name line.
struct SelectionSheetText {
    std::string title;  // "Dimension", "Comment", "Field weld", "Plate", "Member", "Model entity"
    std::string name;
    bool annotation = false;  // a dimension or a comment
};
// What the sheet names for the viewer's selection (a comment by its
// comment_summary, an object by its object_caption and object_label); none
// with nothing selected.
std::optional<SelectionSheetText> selection_sheet_text(const Viewer& viewer);
// Whether the viewer's selection sheet is tall: details open, or an object
// (not a dimension or a comment) that has a top-hole marker or is a beam or column.
bool selection_sheet_tall(const Viewer& viewer, bool details_open);
// "Erection {} of {}" / "Erection: nothing up" while the erection view
// steps; none otherwise.
std::optional<std::string> erection_chip_text(const Viewer& viewer);
// Hover text of item 3.
std::string_view clear_dimensions_hover(size_t dimensions, bool cleared_waiting);

// ---- Panel inputs ----

// The tool bar's states.
struct TouchToolbarState {
    bool dimension_tool = false;
    size_t dimensions = 0;
    bool cleared_waiting = false;
    bool isolated = false;
    bool field_welds = false;
    bool highlights_on_top = false;
    bool help_open = false;
};
TouchToolbarState touch_toolbar_state(const Viewer& viewer, bool help_open);

// The dimension sheet's states.
struct DimensionSheetState {
    bool first_point = false;
    std::optional<core::Axis> axis_lock;
    std::optional<std::string> reference;  // with grids: the chosen grid's name or "Model axes"
    size_t dimensions = 0;
    bool dimension_selected = false;
};
DimensionSheetState dimension_sheet_state(const Viewer& viewer);

// Panels that work on the application's records, drawn inside the touch
// panels by the shell; an empty one draws nothing.
struct TouchHosted {
    std::function<void(DrawerTab tab)> drawer_sheet;        // Tags, Outliner or Erection, below the drawer's header
    std::function<void(std::vector<UiAction>&)> inspector;  // the selection sheet's details
};

// Everything one touch frame's panels read.
struct TouchFrameInputs {
    TouchRect screen{};
    float keyboard = 0;  // the keyboard inset (no on-screen keyboard of ours: 0)
    bool model_open = false;
    TouchToolbarState toolbar;
    bool toolbar_collapsed = false;
    std::optional<SelectionSheetText> selection;  // none: nothing selected
    bool selection_tall = false;
    SelectionToolState tools;  // the focused object's (Document, grid, top hole, isolate)
    bool selection_details = false;
    TouchMenuValues menu;                          // what the Windows menu shows
    std::optional<DimensionSheetState> dimension;  // none: no dimension sheet this frame
    std::optional<std::string> chip;               // none: no erection chip
};

// One touch frame's panels (steps 2 to 6 of the touch layout): appends the
// used controls' actions to `queue`; `drawer_tab` takes a tab chosen in this
// frame unless "Close" was queued; `help_open` / `help_shown` follow the
// help's first opening and its close button.
void touch_panels(const TouchFrameInputs& in, const TouchHosted& hosted, DrawerTab& drawer_tab, bool& help_open,
                  bool& help_shown, std::vector<UiAction>& queue);

// The content of the "Touch help" window (static text).
void touch_quick_start();

}  // namespace kivoro::app
