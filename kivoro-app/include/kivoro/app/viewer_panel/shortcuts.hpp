// The viewer's single-key shortcuts, read from the frame's key presses and
// applied to the viewer before any panel draws (only while no text field
// has the keyboard). While walking only Escape counts: it ends the walk and
// releases the pointer.
// UI thread; nothing fails (a key that does not apply does nothing).
#pragma once

#include <optional>

#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/shell_frame.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"

namespace kivoro::app {

// Returns the toast of an action that gives one (isolate).
std::optional<Toast> apply_viewer_shortcuts(ViewerPanel& viewer, const FrameInput& input, bool& perf_counter,
                                            WindowControl* window);

}  // namespace kivoro::app
