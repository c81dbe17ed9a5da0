// What the viewer's panels keep between frames, held by the application
// record as one field: the Tags pane, the model outliner, the
// automatic-quality controller and the left panel's split.
// UI thread only: the application record owns it.
// Plain state; nothing fails.
#pragma once

#include "kivoro/app/screens/dimension_window.hpp"
#include "kivoro/app/screens/outliner.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/screens/tags_pane.hpp"

namespace kivoro::app {

struct ViewerPanels {
    TagsPaneState tags;
    OutlinerState outliner;
    AutoQuality auto_quality;
    DimensionWindowState dimension_window;
    bool auto_quality_started = false;  // taken from the stored tier on the first frame
    float tags_pane_height = -1.0f;     // negative: the default split
    float tool_bar_height = 0.0f;       // what the tool bar's rows took last frame
};

}  // namespace kivoro::app
