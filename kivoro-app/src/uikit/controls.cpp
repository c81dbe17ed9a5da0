/*
 * Wraps ImGui widgets and text helpers: tooltips, check boxes, selectable rows, text fields with a
 * length limit and a text label. The tooltips, check box, row and field also add an entry to the
 * frame recorder when there is one, taking the rectangle of the last ImGui item, so no other item
 * may come in between. Text limits count code points, not bytes. Both tooltip functions share one
 * hover timer, kept in static variables.
 */
#include "kivoro/app/uikit/controls.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <vector>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

// Stepping by whole code points keeps the cut from splitting a UTF-8 sequence. The ellipsis comes
// on top of the limit: "abcdef" with limit 3 becomes "abc" plus the ellipsis, four characters in
// all.
std::string clip_text(std::string_view text, size_t limit) {
    size_t pos = 0, count = 0;
    while (pos < text.size() && count < limit) {
        core::unicode::next_code_point(text, pos);
        ++count;
    }
    if (pos >= text.size()) return std::string(text);
    return std::string(text.substr(0, pos)) + "\xE2\x80\xA6";
}

std::string format_count(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits still to come are a multiple of three: 1234567 gets one
        // with 6 left and one with 3 left, giving 1,234,567. The test on i stops 123456 from
        // starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace ui {
namespace {
void record_kind(std::string_view kind, std::string_view label, bool enabled) {
    FrameRecord* r = recorder();
    if (!r) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const std::string id(label);
    // For "Save##top" the visible part is "Save" and the id stays whole; without "##" the find
    // gives npos and the whole label is kept.
    const size_t hashes = id.find("##");
    r->widgets.push_back({std::string(kind), id.substr(0, hashes), id, {a.x, a.y, b.x, b.y}, enabled});
}

// Travels through ImGui's user data to field_callback; it points at the caller's string, and a
// limit of 0 means no limit.
struct FieldData {
    std::string* value;
    size_t limit;
};

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* f = static_cast<FieldData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && f->limit > 0) {
        // Typed or pasted text past the limit is taken off again in the field itself.
        const std::string_view now(data->Buf, static_cast<size_t>(data->BufTextLen));
        size_t pos = 0, count = 0;
        while (pos < now.size() && count < f->limit) {
            core::unicode::next_code_point(now, pos);
            ++count;
        }
        // Positions and lengths here are bytes. With limit 3, "aéz!" is five bytes, the third code
        // point ends at byte 4, and one byte is deleted.
        if (pos < now.size()) data->DeleteChars(static_cast<int>(pos), data->BufTextLen - static_cast<int>(pos));
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // Resizing can move the string's storage, so ImGui must be given the new address before it
        // writes again.
        f->value->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = f->value->data();
    }
    return 0;
}

// Cuts `value` to `limit` code points (0: none).
bool cut_to(std::string& value, size_t limit) {
    if (limit == 0) return false;
    size_t pos = 0, count = 0;
    while (pos < value.size() && count < limit) {
        core::unicode::next_code_point(value, pos);
        ++count;
    }
    if (pos >= value.size()) return false;
    value.resize(pos);
    return true;
}
}  // namespace

ImU32 weak_color() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }

namespace {
// True once the last item has been hovered for the style's tooltip delay; until
// then it asks for the frame in which the delay runs out.
bool hovered_long_enough(std::string_view text) {
    static ImGuiID last = 0;
    static int last_frame = -2;
    static double since = 0.0;
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return false;
    ImGuiID key = ImGui::GetItemID();
    // Items such as plain text have no id, so a hash of the tooltip text stands in to tell them
    // apart.
    if (key == 0) key = ImGui::GetID(text.data(), text.data() + text.size());
    const double now = ImGui::GetTime();
    const int frame = ImGui::GetFrameCount();
    // The wait starts again when another item is hovered or a frame passed without a hover: calls
    // in frames 10 and 11 continue it, calls in 10 and 12 restart it.
    if (key != last || last_frame < frame - 1) {
        last = key;
        since = now;
    }
    last_frame = frame;
    const double wait = static_cast<double>(app_style().tooltip_delay) - (now - since);
    if (wait <= 0.0) return true;
    // The extra 0.01 s puts the requested frame just past the deadline; with 0.3 s left it is
    // asked for after 0.31 s.
    request_frame_after(wait + 0.01);
    return false;
}
}  // namespace

void hover_text(std::string_view text) {
    // Recorded before the hover test, so the tip is on record even while it is not shown, and with
    // the rectangle of the item it belongs to.
    record_kind("tip", text, true);
    if (hovered_long_enough(text)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 20.0f);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

void hover_tip(std::string_view name, std::string_view description) {
    record_kind("tip", description, true);
    if (hovered_long_enough(description)) {
        ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(260, FLT_MAX));
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 244.0f);
        {
            // The inner block ends the bold font before the description is drawn.
            FontScope strong(14.0f, true);
            ImGui::TextUnformatted(name.data(), name.data() + name.size());
        }
        ImGui::TextUnformatted(description.data(), description.data() + description.size());
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool checkbox(std::string_view label, bool& value, bool enabled) {
    const std::string id(label);
    if (!enabled) ImGui::BeginDisabled();
    // ImGui works on a copy, and the caller's value is written only after a change while enabled.
    bool v = value;
    // A style with its own check-box size (touch: 26) sets the box through the frame padding.
    const AppStyle& style = app_style();
    const bool sized = style.icon_width != AppStyle{}.icon_width;
    // ImGui's box is as high as the font plus twice the vertical padding: for a width of 26 and a
    // font of 16 the padding is 5, and 16 + 10 gives 26. A font larger than the box gets padding
    // 0, not a negative one.
    if (sized)
        ImGui::PushStyleVar(
            ImGuiStyleVar_FramePadding,
            ImVec2(ImGui::GetStyle().FramePadding.x, std::max((style.icon_width - ImGui::GetFontSize()) * 0.5f, 0.0f)));
    const bool changed = ImGui::Checkbox(id.c_str(), &v) && enabled;
    if (sized) ImGui::PopStyleVar();
    if (!enabled) ImGui::EndDisabled();
    if (changed) value = v;
    record_kind("check", id, enabled);
    record_text(id.substr(0, id.find("##")));
    return changed;
}

bool selectable(std::string_view label, bool selected, ImVec2 size, bool enabled) {
    const std::string id(label);
    const bool clicked = ImGui::Selectable(id.c_str(), selected, enabled ? 0 : ImGuiSelectableFlags_Disabled, size) &&
                         enabled;
    // The kind reflects the selection passed in, so a click made in this frame does not alter it.
    record_kind(selected ? "selected" : "button", id, enabled);
    record_text(id.substr(0, id.find("##")));
    return clicked;
}

bool limited_field(std::string_view id, std::string& value, std::string_view hint, float width, size_t max_code_points,
                   bool focus) {
    const std::string name(id), hint_text(hint);
    FieldData data{&value, max_code_points};
    if (width > 0.0f) ImGui::SetNextItemWidth(width);
    // This acts on the next widget, so it has to come before the input field.
    if (focus) ImGui::SetKeyboardFocusHere();
    const std::string before = value;
    // The size counts the terminator, which a string keeps room for beyond its capacity; longer
    // text goes through the resize callback.
    ImGui::InputTextWithHint(name.c_str(), hint_text.c_str(), value.data(), value.capacity() + 1,
                             ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit, field_callback,
                             &data);
    // A value set from outside the field obeys the limit too.
    cut_to(value, max_code_points);
    record_kind("field", name, true);
    record_text(value.empty() ? hint : std::string_view(value));
    // Also true when the limit shortened a value set by the caller, even if nothing was typed.
    return value != before;
}

void text(std::string_view t, bool weak, float size, bool strong, ImU32 color) {
    // An explicit colour wins over weak, and 0 is passed on when neither is given.
    label(clip_text(t), color != 0 ? color : weak ? weak_color() : 0, size, false, strong);
}

}  // namespace ui
}  // namespace kivoro::app
