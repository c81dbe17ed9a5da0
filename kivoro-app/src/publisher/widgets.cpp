/*
 * Small ImGui building blocks for the publisher screens: colours, tooltip, header, checkbox, text
 * field and spinner. Beside drawing, the widgets report the texts they show, and some also their
 * areas, through the ui::record functions.
 */
#include "kivoro/app/publisher/widgets.hpp"

#include <cmath>

#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app::publisher_widgets {

ImU32 red() { return ui::rgba(220, 70, 70); }
ImU32 green() { return ui::rgba(70, 180, 95); }
ImU32 amber() { return ui::rgba(230, 160, 40); }
ImU32 muted() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }

// Refers to the item submitted last, so it has to follow that item directly. Disabled items count
// too, so a greyed button can still explain itself.
void hover_text(const std::string& text) {
    if (!text.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32.0f);
        ImGui::TextUnformatted(text.c_str());
        ui::record_text(text);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool section(const std::string& shown, const std::string& id, ImGuiTreeNodeFlags flags) {
    // ImGui takes the id only from "###" onwards, so a header whose count changes from "Models
    // (3)" to "Models (4)" stays open or closed as it was.
    const bool open = ImGui::CollapsingHeader((shown + "###" + id).c_str(), flags);
    ui::record_area(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::record_text(shown);
    return open;
}

bool checkbox(const std::string& shown, const std::string& id, bool& value, const std::string& record_as) {
    const bool clicked = ImGui::Checkbox((shown + "##" + id).c_str(), &value);
    ui::record_area(record_as, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    if (!shown.empty()) ui::record_text(shown);
    return clicked;
}

bool hinted_text_field(const std::string& id, std::string& value, const std::string& hint, bool masked, float width) {
    ui::text_field(id, value, masked, width);
    // True only in the frame where the field loses focus while Enter is pressed; leaving it by a
    // click gives false.
    const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
    // The hint is painted over the empty field and clipped to its box; it never becomes part of
    // value.
    if (value.empty() && !hint.empty()) {
        const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        const ImVec2 pad = ImGui::GetStyle().FramePadding;
        ImDrawList* draw = ImGui::GetWindowDrawList();
        draw->PushClipRect(min, max, true);
        draw->AddText(ImVec2(min.x + pad.x, min.y + pad.y), muted(), hint.c_str());
        draw->PopClipRect();
        ui::record_text(hint);
    }
    return entered;
}

void spinner_row(const std::string& text) {
    const float r = ImGui::GetFontSize() * 0.4f;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(r * 2 + 2, ImGui::GetFontSize()));
    const ImVec2 centre(at.x + r + 1, at.y + ImGui::GetFontSize() * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime() * 6.0);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // An arc of 4.2 of the 6.28 radians, about two thirds of a circle. Its start moves 6 radians
    // per second, so one turn takes a little over a second.
    draw->PathArcTo(centre, r, start, start + 4.2f, 16);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    ImGui::SameLine();
    ui::label(text);
    ui::request_frame_after(1.0 / 30.0);  // the spinner turns while it shows
}

}  // namespace kivoro::app::publisher_widgets
