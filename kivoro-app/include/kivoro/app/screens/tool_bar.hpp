// The desktop tool bar: one wrapping row of the viewer's tools and view
// toggles, the standard views and windows menus, the project buttons and
// the display controls. Every control acts in the frame it is used in, on
// the Viewer, the Settings and the window toggles handed in; what needs the
// shell (the document view, closing the project, the SketchUp-model request
// dialog, the toast, focusing the outliner search) comes back as requests.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <optional>

#include "kivoro/app/screens/inspector.hpp"
#include "kivoro/app/screens/menus.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/store/settings.hpp"
#include "kivoro/app/viewer/toast.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

struct ToolBarInput {
    bool signed_in = false;        // the "SKP" button exists
    bool skp_dialog_open = false;  // its dialog is open ("SKP" selected)
    bool document_open = false;
    SelectionToolState tools;  // document and grid-dimension state of the focused member
};

struct ToolBarRequests {
    bool toggle_document = false;
    bool close_project = false;
    bool open_skp_request = false;  // reset the request state and open its dialog
    bool focus_outliner_search = false;
    std::optional<Toast> toast;  // replaces the one shown
};

// `viewer` may be null (a view without tools): the controls that need it are drawn disabled.
ToolBarRequests tool_bar(Viewer* viewer, Settings& settings, WindowToggles& windows, AutoQuality& quality,
                         const ToolBarInput& input);

// "Clear measures": every dimension gone for good, no pending point, no selected dimension.
void clear_measures(Viewer& viewer);

}  // namespace kivoro::app
