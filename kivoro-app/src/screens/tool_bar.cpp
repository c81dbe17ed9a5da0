/*
 * Draws the tool bar in four groups with separators between them and wraps it to the window's
 * width. Actions on the model go straight to the viewer, while those that belong to the
 * surrounding app are gathered in a ToolBarRequests and returned. The viewer may be null; most
 * buttons are then drawn disabled, so the bar keeps its shape. The groups build on flow for the
 * wrapping, and the icon buttons on tool_button for drawing, recording and tips.
 */
#include "kivoro/app/screens/tool_bar.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/screens/display_settings.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// Drops the finished measurements, those kept as cleared, and a measurement still under way with
// its axis lock. The selected dimension goes too, since it would refer to an entry that is gone.
void clear_measures(Viewer& viewer) {
    viewer.dimensions.clear();
    viewer.cleared_dimensions.clear();
    viewer.pending_point.reset();
    viewer.axis_lock.reset();
    viewer.selected_dimension.reset();
    viewer.annotations_dirty = true;
    viewer.redraw = 1;
}

namespace {

// Continues the row, or starts the next one when `width` no longer fits.
void flow(float width) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    // SameLine comes first to learn where the item would start. With the right edge at 800 and the
    // cursor at 780, a width of 32 reaches 812, so NewLine moves it to the next row.
    ImGui::SameLine();
    if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
    (void)spacing;
}

// A tool button: the icon drawn selected or disabled, recorded under its
// name (kind "selected" while selected), with the name-and-description tip.
bool tool_button(const Icon& icon, std::string_view name, bool selected, bool enabled, std::string_view description,
                 bool first = false) {
    // The first button of the bar has no item before it in the row to continue from.
    if (!first) flow(32.0f);
    const IconResponse r = icon_image(icon, selected, enabled, 32.0f, 30.0f, name);
    // Changes the entry at the back of the record, so it must directly follow icon_image, before
    // anything else is recorded.
    if (ui::FrameRecord* rec = ui::recorder(); rec && selected && !rec->widgets.empty())
        rec->widgets.back().kind = "selected";
    ui::record_text(name);
    if (!description.empty()) ui::hover_tip(name, description);
    // A click counts only while the button is enabled, so callers needn't test that again.
    return r.clicked && enabled;
}

void separator() {
    // Asks for 9 units though the line takes 1, so that a separator isn't squeezed in at the very
    // end of a row.
    flow(9.0f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(1.0f, 30.0f));
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y + 4), ImVec2(p.x, p.y + 26),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
}

// A menu button: toggles its popup (opened below it); selected while the popup is open.
template <class Body>
void menu_button(IconId icon, const char* name, const char* popup, std::string_view description, Body&& body) {
    // Read before the button is drawn, since pressing the button can itself close the popup.
    const bool open = ImGui::IsPopupOpen(popup);
    // The tip is left out while the menu is open, as it would lie over it.
    const bool clicked = tool_button(icon, name, open, true, open ? std::string_view() : description);
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID was_open = ImGui::GetID((std::string(popup) + "_was_open").c_str());
    // Remembers at the press whether the popup was open. By the time the click arrives on release
    // it may already be closed, and without this note the click would open it again instead of
    // closing it.
    if (ImGui::IsItemActivated()) memory->SetBool(was_open, open);
    // Read here while the button is still the last item; later items would replace the rectangle.
    const ImVec2 below(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
    if (clicked && !memory->GetBool(was_open, false)) ImGui::OpenPopup(popup);
    // Set on each frame, so the open menu follows its button when the bar wraps. When the popup is
    // closed, BeginPopup discards the position.
    ImGui::SetNextWindowPos(below);
    if (ImGui::BeginPopup(popup)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area(popup, p, ImVec2(p.x + s.x, p.y + s.y));
        body();
        ImGui::EndPopup();
    }
}

// The tools: select, dimension, markout, dimension to grid, document, isolate and zoom to selection.
void draw_tool_buttons(Viewer* viewer, const ToolBarInput& in, ToolBarRequests& out) {
    // Null means there is no viewer. In the conditions below, has stands before each use of the
    // pointer, and after tool_button where the button must be drawn in either case.
    const bool has = viewer != nullptr;
    auto toast = [&](Toast t) { out.toast = std::move(t); };
    // 1, 2: the tools.
    bool select_clicked = false;
    if (tool_button(IconId::SelectOrbit, "Select / Orbit", has && !viewer->dimension_tool, has,
                    "Select objects and navigate the model with orbit, pan, look, and walk controls. Shortcut: Space",
                    true) &&
        has) {
        // Leaving the tool also drops a half-made measurement, whose start point and axis lock
        // would otherwise wait for the next use.
        viewer->dimension_tool = false;
        viewer->pending_point.reset();
        viewer->axis_lock.reset();
        select_clicked = true;
    }
    if (tool_button(IconId::Dimension, "Dimension", has && viewer->dimension_tool && !select_clicked, has,
                    "Snap to model geometry and place a persistent point-to-point measurement. Shortcut: L") &&
        has) {
        // A second click turns the tool off. The pending start, the lock and the snap mark are
        // cleared both ways, so each use begins afresh.
        viewer->dimension_tool = !viewer->dimension_tool;
        viewer->pending_point.reset();
        viewer->axis_lock.reset();
        viewer->hover_snap.reset();
    }
    if (tool_button(IconId::Markout, "Markout", has && viewer->markout_applied(), has,
                    "Dimension every beam and column from the compass for a markout plan: beams at the top centre of "
                    "their lower end, columns at the bottom centre of the base plate. Click again to remove it.") &&
        has)
        toast(viewer->apply_markout());
    // The grid state has to tell three cases apart: not applicable disables the button and changes
    // its tip, on draws it selected, and the rest leaves it ready to click.
    const bool grid_ok = in.tools.grid != ActionState::NotApplicable;
    if (tool_button(IconId::DimensionToGrid, "Dimension to Grid", in.tools.grid == ActionState::On, has && grid_ok,
                    grid_ok ? "Dimension the selected beam or column from the compass, the same way Markout does: "
                              "beams at the top centre of their lower end, columns at the bottom centre of the base "
                              "plate. Click again to remove it."
                            : "Select a beam or a column first, then dimension it to the grid (the compass).") &&
        has)
        toast(viewer->toggle_grid_dimension());
    // Depends on the input alone and not on the viewer, because a click just sets a request for
    // the caller.
    const bool doc_ok = in.tools.document;
    if (tool_button(IconId::Document, "Document", in.document_open, doc_ok,
                    doc_ok ? "Open the document that comes with the selected member (a drawing or a picture). Drag to "
                             "pan, wheel to zoom. Click again to close it."
                           : "Select a member that has a document first."))
        out.toggle_document = true;
    const bool isolated = has && viewer->isolated.has_value();
    const bool selected_any = has && !viewer->selection.empty();
    // Stays enabled while something is isolated even if the selection is empty; otherwise the
    // hidden parts couldn't be brought back from here.
    if (tool_button(IconId::Isolate, "Isolate", isolated, isolated || selected_any,
                    isolated ? "Everything but the isolated part is hidden. Click to bring everything back. Shortcut: I"
                    : selected_any ? "Hide everything but the selected part. Click again to bring everything back. "
                                     "Shortcut: I"
                                   : "Select a part first, then hide everything else. Shortcut: I") &&
        has)
        toast(viewer->toggle_isolate());
    if (tool_button(IconId::ZoomToSelection, "Zoom to Selection", false, has,
                    "Frame the selected entity. If nothing is selected, frame the entire visible model. Shortcut: Z") &&
        has)
        viewer->zoom_to_selection();
}

// The view's buttons: selection, framing, search, comments, highlights, shading, projection and standard views.
void draw_view_buttons(Viewer* viewer, WindowToggles& windows, ToolBarRequests& out) {
    const bool has = viewer != nullptr;
    if (tool_button(IconId::ClearSelection, "Clear selection", false, has,
                    "Clear the current selection. Shortcut: Esc") &&
        has) {
        viewer->clear_selection();
        viewer->hover_snap.reset();
    }
    if (tool_button(IconId::FrameModel, "Frame entire model", false, has, "Frame the whole visible model.") && has)
        viewer->frame_all();
    // Works without a viewer: it opens the outliner window and asks the caller to put the focus in
    // its search field.
    if (tool_button(IconId::SearchModel, "Search model", false, true, "Search parts and plates by name.")) {
        windows.outliner = true;
        out.focus_outliner_search = true;
    }
    // Covers both stages, the writing of the comment and the wait for its place in the model.
    const bool commenting = has && (viewer->composing_comment || viewer->comment_to_place);
    if (tool_button(IconId::AddComment, "Add comment", commenting, has,
                    "Write a comment, then place it in the model. Shortcut: C") &&
        has)
        start_comment(*viewer);
    if (tool_button(IconId::FieldWelds, "Highlight field weld locations", has && viewer->field_welds_shown, has,
                    "Pulse field-weld locations in red so they are easy to find.") &&
        has)
        viewer->toggle_field_welds_shown();
    if (tool_button(IconId::XRay, "X-ray", has && viewer->xray, has,
                    "Show model surfaces transparently. Shortcut: X") &&
        has) {
        // A plain flag on the viewer, so the redraw has to be requested by hand, as with the other
        // flags flipped here.
        viewer->xray = !viewer->xray;
        viewer->redraw = 1;
    }
    if (tool_button(IconId::HighlightsOnTop, "Highlights on top", has && viewer->highlights_on_top, has,
                    "Draw selection and field-weld highlights through model surfaces. Disable for ordinary depth "
                    "occlusion.") &&
        has) {
        viewer->highlights_on_top = !viewer->highlights_on_top;
        viewer->highlights_on_top_saved.reset();
        viewer->redraw = 1;
    }
    if (tool_button(IconId::ShadedUnlit, "Shaded / unlit", has && viewer->unlit, has,
                    "Switch model surfaces between shaded and unlit views.") &&
        has) {
        viewer->unlit = !viewer->unlit;
        viewer->redraw = 1;
    }
    // Drawn selected for the orthographic view, so the unselected state stands for perspective.
    if (tool_button(IconId::Projection, "Perspective / orthographic", has && !viewer->camera.perspective, has,
                    "Switch the viewer projection. Shortcut: P") &&
        has)
        viewer->toggle_projection();
    // Left out without a viewer instead of disabled, because its body dereferences the pointer and
    // menu_button draws its button enabled.
    if (has)
        menu_button(IconId::StandardViews, "Standard views", "standard_views_menu",
                    "Open standard North, East, West, South, Top, Bottom, and isometric views. Shortcuts: Shift + N, "
                    "R, L, S, T, B, I",
                    [&] { standard_views_popup(*viewer); });
}

// The windows menu, the SketchUp request, "Projects" and the help.
void draw_app_buttons(Viewer* viewer, WindowToggles& windows, const ToolBarInput& in, ToolBarRequests& out) {
    // The body gets the pointer as it is, so windows_menu has to accept null.
    menu_button(IconId::Windows, "Windows", "windows_menu", "Show or hide viewer windows. Your choices are remembered.",
                [&] { windows_menu(windows, viewer); });
    // Drawn only for a signed-in user; the test comes first, so otherwise no room is taken in the
    // row.
    if (in.signed_in &&
        tool_button("SKP", "Request Access to SKP", in.skp_dialog_open, true,
                    "Request a SketchUp model from Calvorin Structures. The recipient is copied on the request email."))
        out.open_skp_request = true;
    // Just noted as a request. The viewer is still needed by the display controls drawn after this
    // group.
    if (tool_button(IconId::Projects, "Projects", false, true,
                    "Close the current project and return to the project list."))
        out.close_project = true;
    if (tool_button(IconId::ViewerHelp, "Viewer help", windows.help, true,
                    "Open viewer tool instructions and keyboard shortcuts."))
        windows.help = !windows.help;
}

void draw_display_controls(Viewer* viewer, Settings& settings, AutoQuality& quality) {
    const bool has = viewer != nullptr;
    // The display controls.
    flow(ImGui::CalcTextSize("Home").x + 2 * ImGui::GetStyle().FramePadding.x);
    if (ui::button("Home", ImVec2(0, 0), has) && has) viewer->go_home();
    ui::hover_text("Return to the Kivoro view");
    flow(ImGui::CalcTextSize("Edges").x + ImGui::GetFrameHeight() + 8);
    ui::checkbox("Edges", settings.show_edges);
    flow(ImGui::CalcTextSize("Shadows").x + ImGui::GetFrameHeight() + 8);
    // At the Low tier the box stays in place but disabled, and its tip gives the reason.
    const bool shadows_ok = settings.tier != Tier::Low;
    ui::checkbox("Shadows", settings.show_shadows, shadows_ok);
    ui::hover_text(shadows_ok ? "Sun shadows with cascaded shadow maps." : "Shadows start at the Medium quality tier.");
    if (has) {
        flow(ImGui::CalcTextSize("Dimensions").x + ImGui::GetFrameHeight() + 8);
        if (ui::checkbox("Dimensions", viewer->dimensions_shown)) viewer->redraw = 1;
    }
    flow(70.0f + ImGui::CalcTextSize("Gamma").x + 16);
    // The slider is called first so that it is drawn without a viewer too; has only guards the
    // redraw.
    if (brightness_slider(settings.gamma) && has) viewer->redraw = 1;
    // Offered only while there are measurements, so it disappears in the frame after they are
    // cleared.
    if (has && !viewer->dimensions.empty()) {
        flow(ImGui::CalcTextSize("Clear measures").x + 2 * ImGui::GetStyle().FramePadding.x);
        if (ui::button("Clear measures")) clear_measures(*viewer);
    }
    // Measured with one fixed label, so that the wrapping doesn't shift when another tier is
    // chosen.
    flow(ImGui::CalcTextSize("Quality: Medium").x + ImGui::GetFrameHeight() + 16);
    quality_control(settings.tier, quality);
    flow(ImGui::CalcTextSize("Auto").x + ImGui::GetFrameHeight() + 8);
    ui::checkbox("Auto", settings.auto_quality);
    ui::hover_text("Lower the quality automatically when the frame rate drops");
}

}  // namespace

// Draws the groups in their order on screen, which matters because each one continues the row the
// last one left. The requests start empty on every call, so the caller must act on them in the
// same frame.
ToolBarRequests tool_bar(Viewer* viewer, Settings& settings, WindowToggles& windows, AutoQuality& quality,
                         const ToolBarInput& in) {
    ToolBarRequests out;
    draw_tool_buttons(viewer, in, out);
    separator();
    draw_view_buttons(viewer, windows, out);
    separator();
    draw_app_buttons(viewer, windows, in, out);
    separator();
    draw_display_controls(viewer, settings, quality);
    return out;
}

}  // namespace kivoro::app
