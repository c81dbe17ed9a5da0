// The viewer host: the body of the main layout's central area while a model
// is open, run once per frame inside the area's window. It hands the open
// viewer this frame's facts (insets, shadows, gamma), keeps the renderer's
// draw lists in step with it, runs the viewer panel, copies the done field
// welds into the settings, saves changed dimensions and comments, and asks
// for the next frame while the camera moves. It keeps no state of its own.
// UI thread, inside the central area's window; saving (and its failure) is the caller's save_annotations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/screens/dimension_window.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/viewer_panel/shell_frame.hpp"
#include "kivoro/app/viewer_panel/shell_viewer.hpp"
#include "kivoro/app/store/settings.hpp"

namespace kivoro::app {

// What the main layout hands the host each frame. `viewer` and `settings`
// are borrowed for the call; `save_annotations` stores the viewer's
// dimensions and comments when they changed.
struct ViewerHostEnv {
    ShellViewer* viewer = nullptr;  // none: the host does nothing
    Settings* settings = nullptr;
    ShellFrame* frame = nullptr;
    bool touch_mode = false;
    bool hide = false;                  // the touch layout's document view covers the view
    std::array<float, 4> insets{};      // left, right, top, bottom (points); zero on the desktop
    std::array<float, 2> min{}, max{};  // the central area, points
    TierSettings tier;
    Tier tier_index = Tier::High;
    std::function<void()> save_annotations;
    // Steps 10 to 13: the statistics text (F9), the dimension window's held
    // values, the magnifier zoom (in `settings`) and the automatic quality.
    bool show_frame_stats = false;
    DimensionWindowState* dimension_window = nullptr;  // none: no dimension window
    AutoQuality* auto_quality = nullptr;               // none: no controller step
};

// One frame of the host. True when the camera moved in this frame.
bool viewer_host(const ViewerHostEnv& env);

}  // namespace kivoro::app
