/*
 * Shows one short message at the bottom centre of the screen, fading in and out. The slot holds
 * the message and the time it was first drawn; show_toast is called per frame, starts that clock,
 * and empties the slot when the time is over.
 */
#include "kivoro/app/screens/toast.hpp"

#include <imgui.h>

#include <algorithm>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// Two ramps of a quarter second, the lower one winning. For a duration of 4, opacity is 0.5 at age
// 0.125, 1 from 0.25 to 4, and 0.5 again at 4.125.
float toast_opacity(double age, double duration) {
    const double in = std::clamp(age * 4.0, 0.0, 1.0);
    const double out = std::clamp((duration + 0.25 - age) * 4.0, 0.0, 1.0);
    return static_cast<float>(std::min(in, out));
}

bool show_toast(ToastSlot& slot, double now, float bottom_inset) {
    if (!slot.toast) return false;
    // The clock starts at the first draw, so a wait before that doesn't shorten the message.
    if (!slot.started) slot.started = now;
    const double age = now - *slot.started;
    const double duration = slot.toast->seconds;
    if (age >= duration + 0.25) {
        slot.toast.reset();
        slot.started.reset();
        return false;
    }
    const float opacity = toast_opacity(age, duration);
    const bool error = slot.toast->error;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot pins the bottom edge, so a taller message grows upwards.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y - 24.0f - bottom_inset), ImGuiCond_Always,
                            ImVec2(0.5f, 1.0f));
    ImGui::SetNextWindowBgAlpha(1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, opacity);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 12));
    // A tooltip-layer window takes the popup slots of the style.
    ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 1.0f);
    const ImU32 fill = ui::rgba(49, 51, 58);
    const ImU32 stroke = error ? ui::rgba(255, 180, 171) : ui::rgba(70, 74, 84);
    ImGui::PushStyleColor(ImGuiCol_PopupBg, fill);
    ImGui::PushStyleColor(ImGuiCol_Border, stroke);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoInputs |
                                   ImGuiWindowFlags_Tooltip;
    if (ImGui::Begin("snackbar", nullptr, flags)) {
        // The shadow below the frame, then the frame again over it.
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        {
            ImDrawList* w = ImGui::GetWindowDrawList();
            const ImVec2 e(p.x + s.x, p.y + s.y);
            // The shadow reaches beyond the window, whose own clip rectangle would cut it off.
            w->PushClipRectFullScreen();
            paint_frame_shadow(w, p, e, 8.0f, ImVec2(0, 3), 12.0f, ui::scaled(ui::rgba(0, 0, 0, 100), opacity));
            // GetColorU32 applies the style's alpha, so this second frame fades with the rest.
            w->AddRectFilled(p, e, ImGui::GetColorU32(fill), 8.0f);
            w->AddRect(p, e, ImGui::GetColorU32(stroke), 8.0f, 0, 1.0f);
            w->PopClipRect();
        }
        // Short text keeps its own width and longer text wraps at 520.
        const float width = std::min(ImGui::CalcTextSize(slot.toast->text.c_str()).x, 520.0f);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width, 1.0f));
        ui::label(slot.toast->text, error ? ui::rgba(255, 180, 171) : ui::rgba(227, 227, 233), 14.0f);
        ImGui::PopTextWrapPos();
        ui::record_area("snackbar", p, ImVec2(p.x + s.x, p.y + s.y));
    }
    ImGui::End();
    // The counts must match the two colours and four variables pushed above.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(4);
    return true;
}

}  // namespace kivoro::app
