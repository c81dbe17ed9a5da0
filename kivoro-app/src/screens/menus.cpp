/*
 * Draws the menu contents for desktop and touch. The desktop menus change the Viewer or the
 * WindowToggles directly, while the touch menus append UiAction entries to a list that the caller
 * passes in. Buttons that carry out a command also close the popup they sit in, and checkboxes
 * leave it open. These functions do not open a popup themselves, so the caller must already be
 * inside one.
 */
#include "kivoro/app/screens/menus.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// Sets the panel switches only; a pending screenshot request in the same struct is left as it is.
void reset_window_layout(WindowToggles& w) {
    w.tags = true;
    w.outliner = true;
    w.erection = false;
    w.keyboard = true;
    w.help = false;
}

void start_comment(Viewer& viewer) {
    // A comment being written or waiting for its place is not overwritten by a second start.
    if (viewer.composing_comment || viewer.comment_to_place) return;
    // An empty string, as opposed to no value, marks that writing has begun.
    viewer.composing_comment = std::string();
    viewer.redraw = 1;
}

void standard_views_menu(Viewer& viewer) {
    if (!ImGui::BeginTable("std_views", 2)) return;
    // Wide enough that the widest label, centred, keeps 8 points from the
    // widest shortcut at the button's right end.
    const float pad = ImGui::GetStyle().FramePadding.x;
    float labels = 0, shortcuts = 0;
    for (uint8_t i = 0; i < 7; ++i) {
        labels = std::max(labels, ImGui::CalcTextSize(kStandardViews[i]).x);
        shortcuts = std::max(shortcuts, ImGui::CalcTextSize((std::string("Shift+") + kStandardViewKeys[i]).c_str()).x);
    }
    // The shortcut's room is counted on both sides because the label is centred. With labels of
    // 60, shortcuts of 50 and padding 4 this is 60 + 2 * 62 = 184.
    const float w = std::max(labels + 2.0f * (shortcuts + pad + 8.0f), 140.0f);
    for (uint8_t i = 0; i < 7; ++i) {
        ImGui::TableNextColumn();
        const std::string shortcut = std::string("Shift+") + kStandardViewKeys[i];
        // Read before the button moves the cursor; it is the button's top edge, used below to
        // centre the shortcut vertically.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        if (ui::button(std::string(kStandardViews[i]) + "##view", ImVec2(w, 0))) {
            // The loop index doubles as the enum value, so the names, the keys and StandardView
            // must keep the same order.
            viewer.set_standard_view(static_cast<StandardView>(i));
            ImGui::CloseCurrentPopup();
        }
        const ImVec2 ts = ImGui::CalcTextSize(shortcut.c_str());
        // Refers to the last item submitted, so no other widget may come between the button and
        // this call.
        const ImVec2 b = ImGui::GetItemRectMax();
        const ImVec2 at(b.x - ts.x - pad, p.y + (b.y - p.y - ts.y) * 0.5f);
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_TextDisabled), shortcut.c_str());
        ui::record_text(shortcut);
        ui::record_overlay(shortcut, at, ImVec2(at.x + ts.x, at.y + ts.y));
    }
    ImGui::EndTable();
}

void standard_views_popup(Viewer& viewer) {
    ui::label("Standard views", 0, 0, false, true);
    standard_views_menu(viewer);
}

// The viewer may be null; "Add comment" then just closes the menu.
void windows_menu(WindowToggles& w, Viewer* viewer) {
    ui::checkbox("Tags", w.tags);
    ui::checkbox("Outliner", w.outliner);
    ui::checkbox("Erection sequence", w.erection);
    ui::hover_text(
        "Play how the steel goes up: the first columns, then the first beams, then the second columns, "
        "and so on.");
    ui::checkbox("Keyboard shortcuts", w.keyboard);
    const float width = std::max(ImGui::CalcTextSize("Screenshot (Ctrl+PrtScn)").x + 24.0f, 200.0f);
    if (ui::button("Add comment", ImVec2(width, 0))) {
        if (viewer) start_comment(*viewer);
        ImGui::CloseCurrentPopup();
    }
    if (ui::button("Help", ImVec2(width, 0))) {
        w.help = true;
        ImGui::CloseCurrentPopup();
    }
    if (ui::button("Screenshot (Ctrl+PrtScn)", ImVec2(width, 0))) {
        // Only raises a flag, so the image is not taken while this menu is being drawn.
        w.screenshot = true;
        ImGui::CloseCurrentPopup();
    }
    ui::hover_text("Save a presentation image of the 3D view without any interface");
    ImGui::Separator();
    if (ui::button("Reset window layout", ImVec2(width, 0))) {
        reset_window_layout(w);
        ImGui::CloseCurrentPopup();
    }
}

void touch_standard_views(std::vector<UiAction>& actions) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    for (uint8_t i = 0; i < 7; ++i) {
        // Odd entries join the one before them, which makes pairs: seven views fill four rows, the
        // last with a single button.
        if (i % 2 == 1) ImGui::SameLine();
        if (ui::button(std::string(kStandardViews[i]) + "##m_view", ImVec2(96, 48))) {
            actions.push_back({UiOp::StandardView, i});
            ImGui::CloseCurrentPopup();
        }
    }
    ImGui::PopStyleVar();
}

void touch_views_popup(float screen_height, std::vector<UiAction>& actions) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 200.0f);
    if (ui::button("Frame entire model", ImVec2(width, 48))) {
        actions.push_back({UiOp::FrameAll});
        ImGui::CloseCurrentPopup();
    }
    // Four rows of 48 with three gaps of 8, 216 in all. It must follow the button size and spacing
    // in touch_standard_views.
    const float rows_h = 4 * 48.0f + 3 * 8.0f;
    // Leaves room for the "Frame entire model" button, the gap under it and a margin of 20. On a
    // screen 240 high with spacing 4 that is 168, so the 216 of buttons scroll.
    const float limit = std::max(screen_height - 20.0f - 48.0f - ImGui::GetStyle().ItemSpacing.y, 48.0f);
    if (ImGui::BeginChild("m_std_views", ImVec2(96 * 2 + 8 + ImGui::GetStyle().ScrollbarSize, std::min(rows_h, limit)),
                          false))
        touch_standard_views(actions);
    // ImGui needs EndChild even when BeginChild returned false.
    ImGui::EndChild();
}

void touch_quality_row(Tier tier, std::vector<UiAction>& actions) {
    ui::text("Quality", true);
    // The right edge in screen coordinates, taken at the start of a line while the full width is
    // still free.
    const float right = ImGui::GetContentRegionAvail().x + ImGui::GetCursorScreenPos().x;
    for (uint64_t t = 0; t < kTierNames.size(); ++t) {
        const std::string name(kTierNames[t]);
        const float w = ImGui::CalcTextSize(name.c_str()).x;
        if (t > 0) {
            ImGui::SameLine();
            // The cursor already stands where this name would go, so a name that would cross the
            // edge is moved to a new line.
            if (ImGui::GetCursorScreenPos().x + w > right) ImGui::NewLine();
        }
        if (ui::selectable(name + "##m_tier", tier == tier_from_stored(t), ImVec2(w, 0)))
            actions.push_back({UiOp::SetTier, 0, t});
    }
}

void main_menu(const TouchMenuValues& v, std::vector<UiAction>& actions) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 240.0f - 2 * ImGui::GetStyle().WindowPadding.x);
    auto entry = [&](const char* label, UiAction action) {
        if (ui::button(label, ImVec2(width, 48))) {
            actions.push_back(action);
            ImGui::CloseCurrentPopup();
        }
    };
    entry("Tags", {UiOp::ToggleDrawerTab, 0});
    entry("Outliner", {UiOp::ToggleDrawerTab, 1});
    entry("Erection sequence", {UiOp::ToggleDrawerTab, 2});
    entry("Home view", {UiOp::GoHome});
    if (v.has_dimensions) entry("Clear all dimensions", {UiOp::ToggleClearDimensions});
    ImGui::Separator();
    // The checkboxes flip these copies. The values passed in stay untouched, and a change leaves
    // only as an action carrying the new state.
    bool edges = v.show_edges, shadows = v.show_shadows, dims = v.show_dimensions, automatic = v.auto_quality;
    if (ui::checkbox("Edges##m", edges)) actions.push_back({UiOp::SetEdges, static_cast<uint8_t>(edges)});
    if (ui::checkbox("Shadows##m", shadows, v.tier_above_low))
        actions.push_back({UiOp::SetShadows, static_cast<uint8_t>(shadows)});
    if (ui::checkbox("Dimensions##m", dims)) actions.push_back({UiOp::SetDimensionsShown, static_cast<uint8_t>(dims)});
    ImGui::Separator();
    touch_quality_row(v.tier, actions);
    if (ui::checkbox("Lower quality automatically", automatic))
        actions.push_back({UiOp::SetAutoQuality, static_cast<uint8_t>(automatic)});
    if (v.signed_in) {
        ImGui::Separator();
        entry("Sign out", {UiOp::SignOut});
    }
}

// The child needs a height before its contents are laid out, so it uses the one measured on an
// earlier call, or a preset the first time. content_height must therefore outlive the call.
void touch_main_menu_popup(float available_height, const TouchMenuValues& values, std::vector<UiAction>& actions,
                           float& content_height) {
    // A menu of 500 in an available height of 420 gets 400 and scrolls.
    const float max_h = std::max(available_height - 20.0f, 48.0f);
    const float stored = content_height > 0 ? content_height : kMainMenuFirstHeight;
    const float inner_w = std::max(240.0f - 2 * ImGui::GetStyle().WindowPadding.x, ImGui::GetContentRegionAvail().x);
    if (ImGui::BeginChild("m_windows_menu", ImVec2(inner_w, std::min(stored, max_h)), false)) {
        const float top = ImGui::GetCursorPosY();
        main_menu(values, actions);
        // Measured only when the child is really drawn, so a skipped frame keeps the last good
        // height.
        content_height = ImGui::GetCursorPosY() - top;
        ImGui::EndChild();
        return;
    }
    ImGui::EndChild();
}

}  // namespace kivoro::app
