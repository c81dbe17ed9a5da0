// The desktop layout's viewer panels as the shell composes them: the tool
// bar row, the left panel's Tags pane and model outliner, the selection
// inspector of the right panel and the erection window, each fed from the
// application record and applying what the panel asked for (the toast, the
// document view, closing the project, the request dialog).
// UI thread, inside the frame UI; failures reach the user as the toast or the error line.
#pragma once

#include <imgui.h>

namespace kivoro::app {

class App;
struct AutoQuality;
struct SelectionActions;
struct SelectionToolState;
struct Viewer;
class ViewerPanel;
struct ShellFrame;

// The focused member's action states as the tool bars and the inspector take them.
SelectionToolState tool_state(const SelectionActions& actions);

// The full viewer of the open model; null for a view without tools.
Viewer* open_viewer(App& app);
// The open model's viewer panel; null for a view without tools.
ViewerPanel* viewer_panel(App& app);
// The tool bar row at `top` across `width`; returns its height (drawn last frame's when it wraps).
float desktop_tool_bar(App& app, float top, float width);
// The left panel's body: the panes that are shown, split when both are.
void desktop_left_panes(App& app, ShellFrame& frame);
// The right panel's body.
void desktop_inspector(App& app);
// The erection window while it is switched on; closing it shows the whole model again.
// It first opens in the top-right corner of the view (`view_min`..`view_max`), clear of the tool bar.
void desktop_erection_window(App& app, ShellFrame& frame, ImVec2 view_min, ImVec2 view_max);
// The "Keyboard shortcuts" and "Viewer help" windows while switched on.
void desktop_help_windows(App& app, ShellFrame& frame);
// The "Add comment" window while a comment is being written (both layouts).
void comment_window_for(App& app, ShellFrame& frame);
// The automatic-quality controller, started from the stored tier on first use.
AutoQuality& auto_quality_of(App& app);
// Every frame: the erection playback's tick.
void tick_viewer_panels(App& app, ShellFrame& frame);

}  // namespace kivoro::app
