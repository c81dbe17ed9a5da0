/*
 * Wraps ImGui's button, text and input field so that each drawn item is also noted in a frame
 * record when one is set. The record is a single global pointer: set_recorder switches it, and
 * with null the widgets draw the same but note nothing. FrameRecord's own methods then answer
 * questions about what was drawn.
 */
#include "kivoro/app/screens/ui.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kivoro/app/screens/fonts.hpp"

namespace kivoro::app::ui {
namespace {
// Not owned here: the record must stay alive until another one or null is set.
FrameRecord* g_record = nullptr;

std::string visible_label(std::string_view id) {
    // An id of "Open##2" is shown as "Open". Without "##" the search gives npos and substr keeps
    // the whole text.
    const auto hashes = id.find("##");
    return std::string(id.substr(0, hashes));
}

void record_last(std::string_view kind, std::string_view id, bool enabled) {
    if (!g_record) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_record->widgets.push_back({std::string(kind), visible_label(id), std::string(id), {a.x, a.y, b.x, b.y}, enabled});
}
}  // namespace

const RecordedWidget* FrameRecord::find(std::string_view label) const {
    // Buttons are searched first, so a button wins over a text with the same label drawn before
    // it. The pointer returned goes stale once widgets grows.
    for (const auto& w : widgets)
        if (w.label == label && w.kind == "button") return &w;
    for (const auto& w : widgets)
        if (w.label == label) return &w;
    return nullptr;
}
bool FrameRecord::has_text(std::string_view text) const {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}
bool FrameRecord::has_text_containing(std::string_view part) const {
    for (const auto& t : texts)
        if (t.find(part) != std::string::npos) return true;
    return false;
}

void set_recorder(FrameRecord* record) { g_record = record; }
FrameRecord* recorder() { return g_record; }
void record_text(std::string_view text) {
    if (g_record) g_record->texts.emplace_back(text);
}
void record_area(std::string_view id, ImVec2 min, ImVec2 max) {
    if (g_record) g_record->widgets.push_back({"area", std::string(id), std::string(id), {min.x, min.y, max.x, max.y}, true});
}

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

ImU32 scaled(ImU32 c, float f) {
    // The factor is held to 0..1, so a colour is never brightened. Alpha is scaled too: a channel
    // of 200 at 0.5 becomes 100.
    f = std::clamp(f, 0.0f, 1.0f);
    auto ch = [&](int shift) {
        return static_cast<ImU32>(std::clamp(std::lround(((c >> shift) & 0xFF) * f), 0L, 255L)) << shift;
    };
    return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

bool button(std::string_view label, ImVec2 size, bool enabled) {
    const std::string id(label);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(id.c_str(), size);
    if (!enabled) ImGui::EndDisabled();
    record_last("button", id, enabled);
    record_text(visible_label(id));
    return clicked && enabled;
}

void label(std::string_view text, ImU32 color, float size, bool wrap, bool strong) {
    std::optional<FontScope> font;
    // With no size and no bold, the font already in force is kept.
    if (size > 0.0f || strong) font.emplace(size > 0.0f ? size : 14.0f, strong);
    if (color != 0) ImGui::PushStyleColor(ImGuiCol_Text, color);
    // A wrap position of 0 means the right edge of the window's content.
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    if (color != 0) ImGui::PopStyleColor();
    record_last("label", text, true);
    record_text(text);
}

bool text_field(std::string_view label, std::string& value, bool password, float width) {
    const std::string id(label);
    char buf[1024];
    // One byte is kept for the terminator, so at most 1023 bytes are offered for editing.
    const size_t n = std::min(value.size(), sizeof buf - 1);
    std::copy_n(value.data(), n, buf);
    buf[n] = '\0';
    if (width > 0.0f) ImGui::SetNextItemWidth(width);
    const bool changed = ImGui::InputText(id.c_str(), buf, sizeof buf, password ? ImGuiInputTextFlags_Password : 0);
    if (changed) value = buf;
    record_last("field", id, true);
    // A password's text stays out of the record; its field is still recorded by label and
    // rectangle.
    if (!password) record_text(value);
    return changed;
}

}  // namespace kivoro::app::ui
