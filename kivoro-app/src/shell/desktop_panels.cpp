/*
 * Draws the desktop shell's panels around the model viewer with Dear ImGui and feeds user input
 * from the frame to them. The widgets called here mostly return request structs, which these
 * functions apply to App once the widget has returned. What must outlast a frame, such as pane
 * heights and outliner state, lives in app.panels, while app.windows holds the flags for which
 * windows are shown. Code that needs the model asks open_viewer on each call and skips its work
 * when that gives null.
 */
#include "kivoro/app/shell/desktop_panels.hpp"

#include <imgui.h>

#include <algorithm>

#include "kivoro/app/screens/comment_composer.hpp"
#include "kivoro/app/screens/erection.hpp"
#include "kivoro/app/screens/help.hpp"
#include "kivoro/app/screens/inspector.hpp"
#include "kivoro/app/screens/outliner.hpp"
#include "kivoro/app/screens/privacy_link.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/screens/tags_pane.hpp"
#include "kivoro/app/screens/tool_bar.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"

namespace kivoro::app {

// The braces fill SelectionToolState by position, so the order here must match the order of its
// fields.
SelectionToolState tool_state(const SelectionActions& a) {
    return {a.has_document, a.grid_dimension, a.top_hole_dimension, a.isolate};
}

namespace {
// Selects index 0 and replaces the view, so no view state of a previously opened document carries
// over.
void open_first_document(App& app) {
    app.document = 0;
    app.document_view = DocumentView{};
}
}  // namespace

// Null both when app.viewer is empty and when it holds some other kind of panel.
ViewerPanel* viewer_panel(App& app) { return dynamic_cast<ViewerPanel*>(app.viewer.get()); }

Viewer* open_viewer(App& app) {
    ViewerPanel* panel = viewer_panel(app);
    return panel ? &panel->viewer() : nullptr;
}

// Starts the state on first use, with the tier set at that moment. Later changes of
// app.settings.tier do not restart it here.
AutoQuality& auto_quality_of(App& app) {
    ViewerPanels& panels = app.panels;
    if (!panels.auto_quality_started) {
        panels.auto_quality = auto_quality_start(app.settings.tier);
        panels.auto_quality_started = true;
    }
    return panels.auto_quality;
}

float desktop_tool_bar(App& app, float top, float width) {
    ViewerPanels& panels = app.panels;
    // Called for its side effect: panels.auto_quality must be started before it is handed to
    // tool_bar below.
    auto_quality_of(app);
    const SelectionActions actions = app.selection_action_state();
    ToolBarInput in;
    in.signed_in = app.session.has_value();
    in.skp_dialog_open = app.skp_request.open;
    in.document_open = app.document.has_value();
    in.tools = tool_state(actions);
    ToolBarRequests r;
    // The row wraps when the window is narrow: its height is the one the controls took last frame.
    const float min_h = ImGui::GetFrameHeight() + 12.0f;
    const float height = std::max(panels.tool_bar_height, min_h);
    ImGui::SetNextWindowPos(ImVec2(0, top));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    if (ImGui::Begin("tool_bar", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoBringToFrontOnFocus)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("tool_bar", p, ImVec2(p.x + s.x, p.y + s.y));
        r = tool_bar(open_viewer(app), app.settings, app.windows, panels.auto_quality, in);
        // After the last item the cursor sits one item spacing too low, so that is taken off and
        // the bottom padding added: cursor 40, spacing 4 and padding 8 give 44. The result sizes
        // the next frame; the caller still gets the height used in this one.
        panels.tool_bar_height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y +
                                 ImGui::GetStyle().WindowPadding.y;
    }
    // ImGui needs End after every Begin, even when Begin returned false, so it stays outside the
    // if.
    ImGui::End();
    if (app.viewer && app.tier != chosen_tier(app.settings)) app.tier = chosen_tier(app.settings);
    if (r.toast) app.toast.set(std::move(*r.toast));
    if (r.focus_outliner_search) panels.outliner.focus_search = true;
    if (r.open_skp_request) {
        // Resets the whole state first, so nothing from an earlier request shows in the newly
        // opened dialog.
        app.skp_request = SkpRequestState{};
        app.skp_request.open = true;
    }
    if (r.toggle_document) {
        // An open document is closed; otherwise the first is opened, provided the snapshot taken
        // before drawing had one.
        if (app.document) app.document.reset();
        else if (actions.has_document) open_first_document(app);
    }
    if (r.close_project) app.close_model();
    return height;
}

void desktop_left_panes(App& app, ShellFrame& frame) {
    Viewer* v = open_viewer(app);
    ViewerPanels& panels = app.panels;
    // Hands a one-shot request to the outliner's own state and clears it, so that focus is not
    // asked for again on each frame.
    if (app.outliner_search_focus) {
        panels.outliner.focus_search = true;
        app.outliner_search_focus = false;
    }
    auto outliner = [&] {
        // A click on the summary row clears the flag, and the test below reads it again, so the
        // list is already gone in that same frame.
        if (app.windows.outliner && tags_summary_row("Model outliner")) app.windows.outliner = false;
        if (v && app.windows.outliner) {
            const OutlinerRequests r = model_outliner(*v, panels.outliner, frame.input.time, false);
            if (r.repaint_after) frame.repaint.request_after(*r.repaint_after);
        }
    };
    if (app.windows.tags && app.windows.outliner) {
        const float h = ImGui::GetContentRegionAvail().y;
        // Leaves 120 for the outliner where possible. The floor of 80 also keeps the upper bound
        // of the clamps from dropping below their lower one, which std::clamp requires.
        const float max_h = std::max(h - 120.0f, 80.0f);
        // The height asked for stays while a short window shows less of it.
        const float shown = panels.tags_pane_height < 0 ? std::min(max_h, std::max(0.38f * h, 120.0f))
                                                        : std::clamp(panels.tags_pane_height, 80.0f, max_h);
        if (ImGui::BeginChild("tags_pane", ImVec2(0, shown), false)) {
            if (tags_summary_row("Tags")) app.windows.tags = false;
            if (v) tags_filter(*v, panels.tags, false);
        }
        ImGui::EndChild();
        // The split between the two panes.
        ImGui::InvisibleButton("##tags_split", ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), 6.0f));
        // Testing for active as well keeps the resize cursor when the pointer leaves the thin
        // strip during a drag.
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
        // The drag starts from the height on screen, not the stored one. With 300 stored but 200
        // shown, moving up by 5 stores 195, so the split follows the pointer without a jump.
        if (ImGui::IsItemActive())
            panels.tags_pane_height = std::clamp(shown + ImGui::GetIO().MouseDelta.y, 80.0f, max_h);
        outliner();
    } else if (app.windows.tags) {
        if (tags_summary_row("Tags")) app.windows.tags = false;
        if (v) tags_filter(*v, panels.tags, false);
    } else {
        outliner();
    }
}

void desktop_inspector(App& app) {
    Viewer* v = open_viewer(app);
    if (!v) return;
    const InspectorRequests r = selection_inspector(*v, tool_state(app.selection_action_state()), false);
    if (r.open_document) open_first_document(app);
    if (r.toast) app.toast.set(std::move(*r.toast));
}

void desktop_erection_window(App& app, ShellFrame& frame, ImVec2 view_min, ImVec2 view_max) {
    Viewer* v = open_viewer(app);
    if (!v) return;
    // Runs on each call while the flag is off, so the erection view is closed however the window
    // was dismissed. The close button clears the flag inside Begin, and this branch picks it up on
    // the next call.
    if (!app.windows.erection) {
        v->close_erection_view();
        return;
    }
    constexpr float kWidth = 330.0f, kGap = 16.0f;
    ImGui::SetNextWindowSize(ImVec2(kWidth, 0), ImGuiCond_FirstUseEver);
    // Places the window at the top right of the view: a right edge of 1200 gives x = 854. In a
    // narrow view the max keeps its left edge inside. Being first-use only, this does not undo a
    // later move by the user.
    ImGui::SetNextWindowPos(ImVec2(std::max(view_max.x - kGap - kWidth, view_min.x), view_min.y + kGap),
                            ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Erection sequence", &app.windows.erection, ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("Erection sequence", p, ImVec2(p.x + s.x, p.y + s.y));
        erection_panel(*v, frame.input.time, false);
    }
    ImGui::End();
}

namespace {
// Translates the help screen's key names to the shell's keys. A name without a case ends as
// Key::None, which the caller treats as not held.
Key shell_key(ShortcutKeyName k) {
    switch (k) {
    case ShortcutKeyName::W: return Key::W;
    case ShortcutKeyName::A: return Key::A;
    case ShortcutKeyName::S: return Key::S;
    case ShortcutKeyName::D: return Key::D;
    case ShortcutKeyName::I: return Key::I;
    case ShortcutKeyName::P: return Key::P;
    case ShortcutKeyName::L: return Key::L;
    case ShortcutKeyName::Z: return Key::Z;
    case ShortcutKeyName::X: return Key::X;
    case ShortcutKeyName::C: return Key::C;
    case ShortcutKeyName::Escape: return Key::Escape;
    case ShortcutKeyName::Delete: return Key::Delete;
    case ShortcutKeyName::Backspace: return Key::Backspace;
    case ShortcutKeyName::Enter: return Key::Enter;
    case ShortcutKeyName::Space: return Key::Space;
    case ShortcutKeyName::Left: return Key::Left;
    case ShortcutKeyName::Up: return Key::Up;
    case ShortcutKeyName::Down: return Key::Down;
    case ShortcutKeyName::Right: return Key::Right;
    case ShortcutKeyName::None: break;
    }
    return Key::None;
}

HelpVersion help_version(const App& app) {
    HelpVersion v;
    if (!app.updater) return v;
    v.installed = app.updater->version;
    // One snapshot supplies kind, percent and text, so the three are not read at different
    // moments.
    const UpdateStatus s = update_status_snapshot(*app.updater->state);
    v.status = s.kind;
    v.percent = s.percent;
    if (s.kind == UpdateStatus::Kind::Ready) v.ready_version = s.text;
    return v;
}
}  // namespace

void desktop_help_windows(App& app, ShellFrame& frame) {
    const ImGuiIO& io = ImGui::GetIO();
    HeldInput held;
    // KeysDown is indexed by the shell's Key values, so this relies on the array being filled with
    // the same numbering. None is ruled out before indexing.
    held.key_down = [&io](ShortcutKeyName k) {
        const Key key = shell_key(k);
        return key != Key::None && io.KeysDown[static_cast<size_t>(key)];
    };
    held.shift = frame.input.modifiers.shift;
    held.ctrl = frame.input.modifiers.ctrl;
    held.buttons = frame.input.buttons;
    // Adds both wheel axes of all wheel events in the frame, so opposite movements cancel out.
    for (const InputEvent& e : frame.input.events)
        if (e.type == InputEvent::Type::Wheel) held.scroll += e.wheel[0] + e.wheel[1];
    keyboard_shortcuts_window(app.windows.keyboard, held);
    viewer_help_window(app.windows.help, help_version(app), [] { privacy_policy_link(false, false); });
}

void comment_window_for(App& app, ShellFrame& frame) {
    Viewer* v = open_viewer(app);
    if (!v) return;
    bool enter = false, shift = false;
    // Shift is taken from the key event as well as from the frame's modifiers, so Shift+Enter
    // still counts if Shift is released before the frame ends.
    for (const InputEvent& e : frame.input.events)
        if (e.type == InputEvent::Type::KeyDown && (e.key == Key::Enter || e.key == Key::KeypadEnter)) {
            enter = true;
            shift = shift || e.modifiers.shift;
        }
    comment_window(*v, enter, shift || frame.input.modifiers.shift, frame.input.presses(Key::Escape) > 0);
}

void tick_viewer_panels(App& app, ShellFrame& frame) {
    Viewer* v = open_viewer(app);
    if (!v) return;
    // Playback advances here without looking at the window flag, and a repaint is requested only
    // when a wait time comes back.
    if (auto wait = tick_erection_playback(*v, frame.input.time)) frame.repaint.request_after(*wait);
}

}  // namespace kivoro::app
