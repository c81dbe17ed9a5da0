// The touch layout's queued commands and its geometry. Every control of the
// touch sheets appends a UiAction to the frame's list; the shell applies the
// list in order after the last sheet. The geometry functions are pure: they
// take the screen rectangle in points and give the panels' places.
// UI thread (the list is the frame's); the geometry functions are pure, any
// thread. Nothing fails.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kivoro::app {

enum class UiOp : uint8_t {
    SelectTool,
    ToggleDimensionTool,
    CycleMeasureAlong,
    ClearSelection,
    SearchModel,
    ToggleFieldWelds,
    ToggleHighlightsOnTop,
    FrameAll,
    ZoomToSelection,
    StandardView,
    ToggleDrawerTab,
    CloseDrawer,
    EndErection,
    ToggleHelp,
    CloseProject,
    HideToolbar,
    ShowToolbar,
    GoHome,
    ToggleGridDimension,
    ToggleTopHoleDimension,
    ToggleClearDimensions,
    ToggleIsolate,
    SetEdges,
    SetShadows,
    SetDimensionsShown,
    SetTier,
    SetAutoQuality,
    SignOut,
    ToggleSelectionDetails,
    DeleteSelected,
    CancelOrUndo,
    CycleAxisLock,
    OpenDocument,
};

struct UiAction {
    UiOp op{};
    uint8_t arg = 0;
    uint64_t value = 0;  // SetTier only
};

// True for the actions that act on the application record (they run without a viewer).
bool is_app_action(UiOp op);

// ---- Touch geometry (points; S is the screen rectangle) ----
struct TouchRect {
    ImVec2 min, max;
};
// The usable bottom: max(S.min.y + 120, S.max.y).
float usable_bottom(const TouchRect& screen);
bool is_landscape(float width, float height);  // W ≥ 1.1 H
// The drawer's rectangle for bottom edge `bottom`.
TouchRect drawer_rect(const TouchRect& screen, float bottom);
// Rows, columns and width of the 13-button tool bar for a shrink `e`.
struct ToolbarGrid {
    int rows = 3;
    int columns = 5;
    float width = 0;
};
ToolbarGrid toolbar_grid(const TouchRect& screen, float shrink);
// The tool bar's column count with obstacles at the bottom of the screen (at most four passes).
int toolbar_columns(const TouchRect& screen, const std::vector<TouchRect>& obstacles);
// The left view inset while the tool bar is shown: C × 52 + 28 with C from the screen height alone.
float toolbar_view_inset(const TouchRect& screen);
// Right (landscape) or bottom (portrait) inset of an open drawer: {right, bottom}.
std::array<float, 2> drawer_view_inset(const TouchRect& screen);
// The landscape-phone test: height < 420, height < width and width ≥ 500.
bool is_landscape_phone(float width, float height);

}  // namespace kivoro::app
