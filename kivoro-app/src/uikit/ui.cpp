/*
 * Draws buttons, labels and input fields through Dear ImGui and, while a FrameRecord is set, logs
 * what was drawn so that a frame can be searched by label or text. Each widget function submits
 * its item first and records it straight after, because the recorded rectangle is read from the
 * last ImGui item. The recorder pointer and the pending frame request are state shared by the
 * whole process, with no locking around them. Input fields edit a temporary buffer and write back
 * to the caller's string when ImGui reports a change.
 */
#include "kivoro/app/uikit/ui.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <optional>
#include <vector>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::app::ui {
namespace {
// Borrowed, not owned: the record must stay alive until set_recorder replaces it. Null turns all
// recording off.
FrameRecord* g_record = nullptr;

// "Save##file" gives "Save", and "##file" gives an empty label. Without "##", find returns npos
// and substr keeps the whole id.
std::string visible_label(std::string_view id) {
    const auto hashes = id.find("##");
    return std::string(id.substr(0, hashes));
}

// Must run before another item is submitted, since the rectangle comes from whichever item ImGui
// handled last.
void record_last(std::string_view kind, std::string_view id, bool enabled) {
    if (!g_record) return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    g_record->widgets.push_back({std::string(kind), visible_label(id), std::string(id), {a.x, a.y, b.x, b.y}, enabled});
}
}  // namespace

// Searches twice so that a button wins over other widgets with the same label, even if they were
// drawn earlier. The pointer refers into widgets, so recording another widget can invalidate it.
const RecordedWidget* FrameRecord::find(std::string_view label) const {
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
// Takes the rectangle from the caller instead of the last ImGui item, and keeps any "##" part in
// the label.
void record_area(std::string_view id, ImVec2 min, ImVec2 max) {
    if (g_record)
        g_record->widgets.push_back({"area", std::string(id), std::string(id), {min.x, min.y, max.x, max.y}, true});
}

void record_overlay(std::string_view label, ImVec2 min, ImVec2 max) {
    if (g_record)
        g_record->widgets.push_back(
            {"overlay", std::string(label), std::string(label), {min.x, min.y, max.x, max.y}, true});
}

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

// Alpha is scaled with the colour channels, so the result fades as well as darkens. Clamping f
// means this can't brighten: at 0.5 a channel of 255 becomes 128, and at 3.0 it stays 255.
ImU32 scaled(ImU32 c, float f) {
    f = std::clamp(f, 0.0f, 1.0f);
    auto ch = [&](int shift) {
        return static_cast<ImU32>(std::clamp(std::lround(static_cast<float>((c >> shift) & 0xFF) * f), 0L, 255L))
               << shift;
    };
    return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

namespace {
std::optional<double> g_frame_after;
}  // namespace

// The soonest request wins: after 2.0 and then 0.5, a later 1.0 leaves 0.5 in place. Negative
// delays become zero.
void request_frame_after(double seconds) {
    if (!g_frame_after || seconds < *g_frame_after) g_frame_after = std::max(seconds, 0.0);
}
// Taking the request clears it, so a widget that needs further frames has to ask again.
std::optional<double> take_frame_request() {
    const auto r = g_frame_after;
    g_frame_after.reset();
    return r;
}

bool button(std::string_view label, ImVec2 size, bool enabled) {
    const std::string id(label);
    // A height of zero means the default, which is the taller of the style's interact size and
    // ImGui's frame height.
    if (size.y == 0.0f) size.y = std::max(app_style().interact_size.y, ImGui::GetFrameHeight());
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(id.c_str(), size);
    if (!enabled) ImGui::EndDisabled();
    record_last("button", id, enabled);
    record_text(visible_label(id));
    return clicked && enabled;
}

void label(std::string_view text, ImU32 color, float size, bool wrap, bool strong) {
    std::optional<FontScope> font;
    // The optional keeps the font scope alive until the function returns, so it covers the text
    // drawn below. A strong label without a size of its own gets 14.
    if (size > 0.0f || strong) font.emplace(size > 0.0f ? size : 14.0f, strong);
    if (color != 0) ImGui::PushStyleColor(ImGuiCol_Text, color);
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    // Passing the end pointer means the view needs no terminating null, and a '%' in the text is
    // drawn as it is.
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (wrap) ImGui::PopTextWrapPos();
    if (color != 0) ImGui::PopStyleColor();
    record_last("label", text, true);
    record_text(text);
}

void label_within(std::string_view text, ImU32 color, float width) {
    // ImGui measures the wrap position from the window's left edge, not from the cursor, so the
    // cursor's x is added. The minimum of 1 keeps the wrap edge to the right of the cursor when
    // width is zero or negative.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width, 1.0f));
    label(text, color);
    ImGui::PopTextWrapPos();
}

namespace {
// Dear ImGui draws every character of a password field with the current
// font's '*' glyph. While the field is drawn, '*' finds the bullet's glyph
// instead, so the field shows dots; the font is put back at the end of scope.
class PasswordDots {
public:
    explicit PasswordDots(bool password) {
        font_ = password ? ImGui::GetFont() : nullptr;
        constexpr int kBullet = 0x2022;
        // A font whose lookup table is too short, or has no bullet entry, is left alone. Clearing
        // font_ also tells the destructor that there is nothing to restore, and the field then
        // shows asterisks.
        if (!font_ || font_->IndexLookup.Size <= kBullet || font_->IndexLookup[kBullet] == static_cast<ImWchar>(-1)) {
            font_ = nullptr;
            return;
        }
        // The old entry has to be saved before it is overwritten. The font is shared, so any other
        // '*' drawn with it inside this scope would turn into a bullet too.
        saved_ = font_->IndexLookup['*'];
        font_->IndexLookup['*'] = font_->IndexLookup[kBullet];
    }
    ~PasswordDots() {
        if (font_) font_->IndexLookup['*'] = saved_;
    }
    // A copy would bring a second destructor that writes to the same font.
    PasswordDots(const PasswordDots&) = delete;
    PasswordDots& operator=(const PasswordDots&) = delete;

private:
    ImFont* font_ = nullptr;
    ImWchar saved_ = 0;
};
}  // namespace

bool text_field(std::string_view label, std::string& value, bool password, float width) {
    const std::string id(label);
    char buf[1024];
    // One byte is kept for the terminator, so at most 1023 bytes can be edited here. The caller's
    // string is replaced only on a change, so a longer value that nobody edits stays whole.
    const size_t n = std::min(value.size(), sizeof buf - 1);
    std::copy_n(value.data(), n, buf);
    buf[n] = '\0';
    if (width > 0.0f) ImGui::SetNextItemWidth(width);
    bool changed = false;
    {
        const PasswordDots dots(password);
        changed = ImGui::InputText(id.c_str(), buf, sizeof buf, password ? ImGuiInputTextFlags_Password : 0);
    }
    if (changed) value = buf;
    record_last("field", id, true);
    // A password's text stays out of the record; its field is still listed as a widget.
    if (!password) record_text(value);
    return changed;
}

// Advances by whole code points, so the cut can't split a valid character: "aéb" with a limit of 2
// gives the three bytes of "aé". The result points into text and must not outlive it.
std::string_view first_code_points(std::string_view text, size_t max_chars) {
    size_t end = 0;
    for (size_t count = 0; end < text.size() && count < max_chars; ++count) end += core::decode_utf8(text, end).length;
    return text.substr(0, end);
}

namespace {
// Handed to ImGui as user data, so it and the buffer it points to must live through the input
// call.
struct FieldEdit {
    std::vector<char>* buffer;
    size_t max_chars;
};

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* edit = static_cast<FieldEdit*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        // Resizing can move the vector's storage, so ImGui must be given the new address or it
        // would go on writing to the old one.
        edit->buffer->resize(static_cast<size_t>(data->BufSize));
        data->Buf = edit->buffer->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && edit->max_chars > 0) {
        const std::string_view text(data->Buf, static_cast<size_t>(data->BufTextLen));
        // Trims after the edit has happened: with a limit of 3, pasting "abcde" keeps 3 bytes and
        // deletes the other 2. A limit of zero means no limit.
        const size_t keep = first_code_points(text, edit->max_chars).size();
        if (keep < text.size()) data->DeleteChars(static_cast<int>(keep), static_cast<int>(text.size() - keep));
    }
    return 0;
}
}  // namespace

FieldResult field(std::string_view label, std::string& value, const FieldOptions& o) {
    const std::string id(label);
    const std::string hint(o.hint);
    FieldResult r;
    if (o.width > 0.0f) ImGui::SetNextItemWidth(o.width);
    const bool padded = o.height > 0.0f;
    // The requested height is reached through padding: 30 with a 14 high font puts 8 above and 8
    // below the text.
    if (padded)
        ImGui::PushStyleVar(
            ImGuiStyleVar_FramePadding,
            ImVec2(ImGui::GetStyle().FramePadding.x, std::max(0.0f, (o.height - ImGui::GetFontSize()) * 0.5f)));
    if (!o.enabled) ImGui::BeginDisabled();
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit;
    if (o.password) flags |= ImGuiInputTextFlags_Password;
    // Size plus one leaves room for the terminator, and the zero fill supplies it. The 64 byte
    // minimum leaves short values room to grow before the resize callback is needed.
    std::vector<char> buffer(std::max<size_t>(value.size() + 1, 64), '\0');
    std::copy(value.begin(), value.end(), buffer.begin());
    FieldEdit edit{&buffer, o.max_chars};
    {
        const PasswordDots dots(o.password);
        r.changed = ImGui::InputTextWithHint(id.c_str(), hint.c_str(), buffer.data(), buffer.size(), flags,
                                             field_callback, &edit);
    }
    // The buffer is usually longer than its text, so the length is taken up to the first null and
    // not from buffer.size().
    if (r.changed) value.assign(buffer.data(), std::strlen(buffer.data()));
    // Read while the input is still the last item, because the query refers to that item.
    const bool deactivated = ImGui::IsItemDeactivated();
    if (!o.enabled) ImGui::EndDisabled();
    if (padded) ImGui::PopStyleVar();
    // Enter counts only in the frame where the field loses activity. Clicking elsewhere to leave
    // the field, or pressing Enter while another item is active, gives false.
    r.enter = deactivated && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
    record_last("field", id, o.enabled);
    if (!o.password) {
        record_text(value);
    } else {
        std::string dots;
        // Adds one bullet per code point, not per byte, so the record matches what is shown: a
        // two-byte "é" adds one.
        for (size_t i = 0; i < value.size(); i += core::decode_utf8(value, i).length) dots += "\xE2\x80\xA2";
        record_text(dots);
    }
    return r;
}

}  // namespace kivoro::app::ui
