/*
 * Draws the pieces the touch layout's panels are built from: framed sheets, icon buttons, tooltips
 * and one-line labels. Drawing goes straight to ImGui, and the helpers also report rectangles and
 * texts to the frame recorder, so that what was shown can be looked up later. The record helpers
 * read ImGui's state of the last item, so they have to run right after the item they describe.
 */
#include "touch_widgets.hpp"

#include <imgui_internal.h>

#include <string>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app::touch_detail {

// The two colours and four style variables pushed here stay on ImGui's stacks until end_sheet,
// even when the result is false.
bool begin_sheet(const char* id, bool flush, ImGuiWindowFlags extra) {
    const FrameLook f = sheet_frame(flush);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill);
    ImGui::PushStyleColor(ImGuiCol_Border, f.stroke);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, f.radius);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, f.stroke_width);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, f.margin_min);
    // ImGui's usual minimum window size is larger, so without this a thin sheet could not shrink
    // to its content.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));
    const bool shown = ImGui::Begin(id, nullptr, kSheetFlags | extra);
    if (shown) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area(id, p, ImVec2(p.x + s.x, p.y + s.y));
    }
    return shown;
}

void end_sheet() {
    // The pop counts must match the pushes in begin_sheet; one push more or less there would
    // unbalance the style of whatever is drawn next.
    ImGui::End();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

std::optional<TouchRect> last_rect(const char* id) {
    // A window's first frame is laid out hidden, before it has its place: no rectangle yet.
    const ImGuiWindow* w = ImGui::FindWindowByName(id);
    if (!w || w->Hidden) return std::nullopt;
    if (auto r = visible_area_rect(id)) return TouchRect{r->min, r->max};
    return std::nullopt;
}

void record_hover(std::string_view text) {
    if (ImGui::IsItemHovered()) ui::record_text(text);
}

void record_item(std::string_view kind, std::string_view label, bool enabled) {
    if (auto* r = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r->widgets.push_back(
            {std::string(kind), std::string(label), std::string(label), {a.x, a.y, b.x, b.y}, enabled});
    }
}

void hover_text(std::string_view text) {
    // AllowWhenDisabled lets a greyed-out button still show its tooltip.
    if (text.empty() || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 260.0f);
    // The end pointer is passed because a string_view need not end in a null character.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
    ui::record_text(text);
}

bool icon_tool(IconId icon, bool selected, bool enabled, std::string_view label, std::string_view hover) {
    const IconResponse r = icon_image(Icon(icon), selected, enabled, 48, 48, label);
    hover_text(hover);
    return r.clicked && enabled;
}

void one_line_label(std::string_view text, float max_width, ImU32 color, float size, bool strong) {
    std::string flat(text);
    for (char& ch : flat)
        if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
    // The font is set before measuring, since CalcTextSize uses the current font. A size of 0 or
    // less means 14.
    FontScope font(size > 0.0f ? size : 14.0f, strong);
    const std::string shown = truncate_to_width(
        flat, max_width, [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; });
    if (color != 0) ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (color != 0) ImGui::PopStyleColor();
    // The text is recorded as cut, so a shortened label is found under its shortened form.
    record_item("label", shown);
    ui::record_text(shown);
}

}  // namespace kivoro::app::touch_detail
