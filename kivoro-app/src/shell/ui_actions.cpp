/*
 * Carries out a list of UI actions in order, each one changing the app's state, its settings or
 * the open viewer. apply_ui_actions handles the app-wide operations itself and passes the
 * remaining ones to apply_viewer_action when a viewer panel exists. A viewer action may answer
 * with a toast, which the loop then shows through the app.
 */
#include "kivoro/app/shell/ui_actions.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

namespace {
// The view state is replaced by a default one, so nothing of an earlier document's view carries
// over.
void open_document(App& app) {
    app.document = 0;
    app.document_view = DocumentView{};
}

// Only the four toggles that return directly can produce a toast; the other operations give none,
// and an operation unknown here is ignored.
std::optional<Toast> apply_viewer_action(ViewerPanel& v, const UiAction& a) {
    switch (a.op) {
    case UiOp::SelectTool: v.select_tool(); break;
    case UiOp::ToggleDimensionTool: v.toggle_dimension_tool(); break;
    case UiOp::CycleMeasureAlong: v.cycle_grid_reference(); break;
    case UiOp::ClearSelection: v.clear_selection(); break;
    case UiOp::ToggleFieldWelds: v.toggle_field_welds(); break;
    case UiOp::ToggleHighlightsOnTop: v.toggle_highlights_on_top(); break;
    case UiOp::FrameAll: v.frame_all(); break;
    case UiOp::ZoomToSelection: v.zoom_to_selection(); break;
    case UiOp::StandardView:
        // The bound is checked before the cast, so 6 still selects a view and 7 leaves the camera
        // as it is.
        if (a.arg <= 6) v.set_standard_view(static_cast<StandardView>(a.arg));
        break;
    case UiOp::GoHome: v.go_home(); break;
    case UiOp::ToggleGridDimension: return v.toggle_grid_dimension();
    case UiOp::ToggleTopHoleDimension: return v.toggle_top_hole_dimension();
    case UiOp::ToggleClearDimensions: return v.toggle_clear_dimensions();
    case UiOp::ToggleIsolate: return v.toggle_isolate();
    case UiOp::SetDimensionsShown: v.set_dimensions_shown(a.arg != 0); break;
    case UiOp::DeleteSelected: v.delete_selected(); break;
    case UiOp::CancelOrUndo: v.cancel_or_undo(); break;
    case UiOp::CycleAxisLock: v.cycle_axis_lock(); break;
    default: break;
    }
    return std::nullopt;
}
}  // namespace

// The viewer and its panel are looked up for each action rather than once before the loop, because
// an earlier action in the same list, such as CloseProject, may change what is open.
void apply_ui_actions(App& app, const std::vector<UiAction>& actions) {
    for (const UiAction& a : actions) {
        std::optional<Toast> toast;
        switch (a.op) {
        case UiOp::SearchModel:
            app.drawer_tab = DrawerTab::Outliner;
            app.outliner_search_focus = true;
            break;
        case UiOp::ToggleDrawerTab: {
            const auto tab = static_cast<DrawerTab>(a.arg);
            // Asking for the tab already shown closes the drawer, and asking for another switches
            // straight to it.
            app.drawer_tab = app.drawer_tab == tab ? DrawerTab::None : tab;
            break;
        }
        case UiOp::CloseDrawer: app.drawer_tab = DrawerTab::None; break;
        case UiOp::EndErection:
            // Without an open viewer the command is dropped.
            if (Viewer* v = open_viewer(app)) v->erection_command(erection::End{}, 0.0);
            break;
        case UiOp::ToggleHelp: app.windows.help = !app.windows.help; break;
        case UiOp::CloseProject: app.close_model(); break;
        case UiOp::HideToolbar: app.settings.mobile_toolbar_collapsed = true; break;
        case UiOp::ShowToolbar: app.settings.mobile_toolbar_collapsed = false; break;
        case UiOp::SetEdges: app.settings.show_edges = a.arg != 0; break;
        case UiOp::SetShadows: app.settings.show_shadows = a.arg != 0; break;
        case UiOp::SetTier:
            // A tier picked by hand, the current one included, restarts the automatic-quality controller.
            restart_auto_quality(auto_quality_of(app), app.settings.tier, tier_from_stored(a.value));
            app.tier = tier_from_stored(a.value);
            break;
        case UiOp::SetAutoQuality: app.settings.auto_quality = a.arg != 0; break;
        case UiOp::SignOut: app.sign_out(); break;
        case UiOp::ToggleSelectionDetails: app.selection_details = !app.selection_details; break;
        case UiOp::OpenDocument: open_document(app); break;
        default:
            // With no panel the action is dropped and toast stays empty.
            if (ViewerPanel* panel = viewer_panel(app)) toast = apply_viewer_action(*panel, a);
            break;
        }
        // An action without a toast leaves the one set by an earlier action in place.
        if (toast) app.toast.set(std::move(*toast));
    }
}

}  // namespace kivoro::app
