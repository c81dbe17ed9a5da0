#include "kivoro/app/shell/focus_settle.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace kivoro::app {

std::optional<uint32_t> settle_focus(FocusSettle& s, std::optional<uint32_t> current) {
    if (current && current == s.last) {
        if (s.frames_left == 0) return std::nullopt;
        --s.frames_left;
        return s.last;
    }
    if (current) {
        const bool moved = s.last.has_value();
        s.last = current;
        s.frames_left = moved ? 2 : 0;
        if (!moved) return std::nullopt;
        return s.last;
    }
    if (s.last) s = FocusSettle{};
    else if (s.frames_left > 0) --s.frames_left;
    return std::nullopt;
}

void viewport_settle_tick(FocusSettle& state) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // The keyboard goes to the active text field.
    std::optional<uint32_t> current;
    if (g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId) current = g.ActiveId;
    const std::optional<uint32_t> again = settle_focus(state, current);
    if (!again || *again != g.ActiveId) return;
    // Made active anew: the keys it claimed are released until it claims them again.
    const ImGuiInputSource source = g.ActiveIdSource;
    ImGui::SetActiveID(*again, g.ActiveIdWindow);
    g.ActiveIdSource = source;
}

}  // namespace kivoro::app
