/*
 * Draws two help windows: a picture of the keyboard and mouse whose keys brighten while held, and
 * a text window with the version status, the tools and the shortcuts. The picture starts as plain
 * data: the layout functions return rows of keys with relative widths, shortcut_key_widths turns
 * those into pixels, and draw_row paints them, asking shortcut_held which ones to brighten. The
 * caller owns each window's open flag and passes in the held input. The layout, width, colour and
 * version functions need no ImGui window, so they can be called on their own.
 */
#include "kivoro/app/screens/help.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

namespace {
using K = ShortcutKeyName;
// The first four colours are also the legend's groups in keyboard_shortcuts_window, so a key
// painted in one of them is explained there. kNone has no legend entry.
const uint32_t kCamera = IM_COL32(35, 74, 122, 255), kTool = IM_COL32(111, 65, 11, 255),
               kMode = IM_COL32(91, 54, 105, 255), kUtility = IM_COL32(34, 91, 59, 255),
               kNone = IM_COL32(40, 42, 47, 255);
const ImU32 kKeyText = IM_COL32(227, 226, 232, 255), kCaption = IM_COL32(196, 199, 207, 255);

// Kind Nothing makes shortcut_held return false, so a key built here keeps its resting colour even
// while it is pressed.
ShortcutKey plain(std::string label, float w = 1.0f) {
    return {std::move(label), "", kNone, w, ShortcutKeyKind::Nothing, K::None};
}
// The name is what shortcut_held passes to key_down, so it must be the key that the label shows,
// or the wrong one brightens.
ShortcutKey key(std::string label, std::string caption, uint32_t color, float w, K name) {
    return {std::move(label), std::move(caption), color, w, ShortcutKeyKind::Key, name};
}
// Uncoloured and uncaptioned like plain(), but with a real key name, so it still brightens. The
// down arrow uses it to react like the other three arrows.
ShortcutKey lit(std::string label, float w, K name) {
    return {std::move(label), "", kNone, w, ShortcutKeyKind::Key, name};
}
}  // namespace

// Key widths are relative units and count only within their own row, because shortcut_key_widths
// scales each row to the full width. Heights are pixels and add up to 24 + 4 * 31 + 32 = 180,
// which keyboard_shortcuts_window sums to size itself.
std::vector<ShortcutRow> shortcut_keyboard_layout() {
    std::vector<ShortcutRow> rows(6);
    rows[0].height = 24;
    rows[0].keys.push_back(key("ESC", "Cancel", kUtility, 1.25f, K::Escape));
    for (int i = 1; i <= 12; ++i) rows[0].keys.push_back(plain("F" + std::to_string(i)));
    // Captioned and coloured but of kind Nothing, so this key does not brighten.
    rows[0].keys.push_back({"PRT", "Ctrl: capture", kUtility, 1.25f, ShortcutKeyKind::Nothing, K::None});
    rows[0].keys.push_back(key("DEL", "Remove", kUtility, 1.2f, K::Delete));
    rows[1].height = 31;
    for (const char* l : {"~", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "-", "="})
        rows[1].keys.push_back(plain(l));
    rows[1].keys.push_back(key("BACK", "Remove", kUtility, 1.7f, K::Backspace));
    rows[2].height = 31;
    rows[2].keys = {plain("TAB", 1.45f),
                    plain("Q"),
                    key("W", "Forward", kCamera, 1, K::W),
                    plain("E"),
                    plain("R"),
                    plain("T"),
                    plain("Y"),
                    plain("U"),
                    key("I", "Isolate", kTool, 1, K::I),
                    plain("O"),
                    key("P", "Perspective", kMode, 1, K::P),
                    plain("["),
                    plain("]"),
                    plain("\\", 1.3f)};
    rows[3].height = 31;
    rows[3].keys = {plain("CAPS", 1.7f),
                    key("A", "Left", kCamera, 1, K::A),
                    key("S", "Back", kCamera, 1, K::S),
                    key("D", "Right", kCamera, 1, K::D),
                    plain("F"),
                    plain("G"),
                    plain("H"),
                    plain("J"),
                    plain("K"),
                    key("L", "Dimension", kTool, 1, K::L),
                    plain(";"),
                    plain("'"),
                    key("ENTER", "Confirm", kUtility, 1.9f, K::Enter)};
    rows[4].height = 31;
    // Both SHIFT keys are of kind Shift and read the same flag, so they brighten together
    // whichever one is held. CTRL below works the same way through its own flag.
    rows[4].keys = {{"SHIFT", "Descend while looking", kCamera, 2.1f, ShortcutKeyKind::Shift, K::None},
                    key("Z", "Zoom", kTool, 1, K::Z),
                    key("X", "X-ray", kMode, 1, K::X),
                    key("C", "Comment", kTool, 1, K::C)};
    for (const char* l : {"V", "B", "N", "M", ",", ".", "/"}) rows[4].keys.push_back(plain(l));
    rows[4].keys.push_back({"SHIFT", "Descend while looking", kCamera, 2.5f, ShortcutKeyKind::Shift, K::None});
    rows[5].height = 32;
    rows[5].keys = {{"CTRL", "With PRT: capture", kUtility, 1.3f, ShortcutKeyKind::Ctrl, K::None},
                    plain("WIN", 1.2f),
                    plain("ALT", 1.2f),
                    key("SPACE", "Orbit + clear \xC2\xB7 rise while looking", kCamera, 5.8f, K::Space),
                    plain("ALT", 1.2f),
                    key("\xE2\x86\x90", "Z lock", IM_COL32(20, 90, 38, 255), 1.25f, K::Left),
                    key("\xE2\x86\x91", "Y lock", IM_COL32(25, 70, 150, 255), 1.25f, K::Up),
                    lit("\xE2\x86\x93", 1.25f, K::Down),
                    key("\xE2\x86\x92", "X lock", IM_COL32(150, 35, 35, 255), 1.25f, K::Right)};
    return rows;
}

// Uses the same row type as the keyboard, so draw_row paints it with no special case. The wheel
// entry leaves out the button because shortcut_held reads that field only for the MouseButton
// kind.
ShortcutRow shortcut_mouse_row() {
    return {38,
            {{"LMB", "Select \xC2\xB7 place \xC2\xB7 pan", kCamera, 1.15f, ShortcutKeyKind::MouseButton, K::None,
              ShortcutButton::Primary},
             {"MMB", "Orbit \xC2\xB7 Shift pan \xC2\xB7 click zoom", kCamera, 1.15f, ShortcutKeyKind::MouseButton,
              K::None, ShortcutButton::Middle},
             {"RMB", "Look \xC2\xB7 fly with keys", kCamera, 1.05f, ShortcutKeyKind::MouseButton, K::None,
              ShortcutButton::Secondary},
             {"WHEEL", "Zoom to cursor", kCamera, 1.05f, ShortcutKeyKind::Wheel, K::None}}};
}

// Shares out the width left after the 3 pixel gaps in proportion to each key's units. For the
// mouse row at 525 pixels, the units sum to 4.4 and the room is 525 - 9 = 516, so LMB gets 1.15 *
// 516 / 4.4, about 134.9. The widths plus the gaps fill the available width exactly. An empty row
// gives an empty list.
std::vector<float> shortcut_key_widths(const ShortcutRow& row, float available) {
    float units = 0;
    for (const auto& k : row.keys) units += k.width;
    // Keeps the division below from dividing by zero. Written as a negated comparison, it catches
    // a NaN sum as well.
    if (!(units > 0.001f)) units = 0.001f;
    const float n = static_cast<float>(row.keys.size());
    // When the gaps alone exceed the available width, the room stops at zero and the keys get zero
    // width instead of a negative one.
    const float room = std::max(available - 3.0f * (n - 1), 0.0f);
    std::vector<float> out;
    for (const auto& k : row.keys) out.push_back(k.width * room / units);
    return out;
}

// Moves each colour channel 18% of the way towards (227, 226, 232), the key text colour, and
// leaves alpha as it was. The camera blue (35, 74, 122) becomes (70, 101, 142): 35 + 192 * 0.18 =
// 69.56, which rounds to 70. The result lies between the channel and its target, so it stays
// within 0 to 255 and cannot spill into a neighbouring channel when shifted back.
uint32_t brightened(uint32_t c) {
    auto ch = [&](int shift, int target) {
        const int v = static_cast<int>((c >> shift) & 0xFF);
        return static_cast<uint32_t>(std::lround(v + (target - v) * 0.18)) << shift;
    };
    return ch(IM_COL32_R_SHIFT, 227) | ch(IM_COL32_G_SHIFT, 226) | ch(IM_COL32_B_SHIFT, 232) |
           (c & (0xFFu << IM_COL32_A_SHIFT));
}

// Steps down from 8 by half a point until the caption fits or the size reaches 5. If width grows
// in line with size, a caption 60 wide at 8 in a room of 50 measures 56.25, 52.5, then 48.75, and
// gets 6.5. At 5 the caption may still be too wide, which is why draw_row clips it. Measuring is
// left to the callback, so no font is needed here.
float caption_size(const std::string& caption, float room,
                   const std::function<float(const std::string&, float)>& width_at) {
    float size = 8.0f;
    while (width_at(caption, size) > room && size > 5.0f) size -= 0.5f;
    return size;
}

// Decides by the key's kind which part of the held input to read; the other fields of the key are
// ignored.
bool shortcut_held(const ShortcutKey& k, const HeldInput& h) {
    switch (k.kind) {
    // An unset key_down callback counts as not held.
    case ShortcutKeyKind::Key: return h.key_down && h.key_down(k.key);
    case ShortcutKeyKind::Shift: return h.shift;
    case ShortcutKeyKind::Ctrl: return h.ctrl;
    case ShortcutKeyKind::MouseButton: {
        // The unsigned cast lets one bounds check cover any button value outside the array, which
        // then counts as not held.
        const auto b = static_cast<size_t>(k.button);
        return b < h.buttons.size() && h.buttons[b];
    }
    // The absolute value makes both scroll directions count, and the threshold ignores tiny
    // movements.
    case ShortcutKeyKind::Wheel: return std::fabs(h.scroll) > 0.01f;
    default: return false;
    }
}

namespace {
// Paints straight into the window's draw list, which does not move ImGui's cursor, so positions
// are worked out here from the cursor's screen position.
void draw_row(const ShortcutRow& row, const HeldInput& held) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float available = ImGui::GetContentRegionAvail().x;
    const std::vector<float> widths = shortcut_key_widths(row, available);
    ImDrawList* d = ImGui::GetWindowDrawList();
    float x = origin.x;
    ImFont* label_font = font_for(10.0f);
    for (size_t i = 0; i < row.keys.size(); ++i) {
        const ShortcutKey& k = row.keys[i];
        const ImVec2 a(x, origin.y), b(x + widths[i], origin.y + row.height);
        d->AddRectFilled(a, b, shortcut_held(k, held) ? brightened(k.color) : k.color, 6.0f);
        // The index found in this array is handed to paint_arrow_icon, so the order left, up,
        // down, right must stay as that function expects. Labels that match no arrow are drawn as
        // text.
        static const std::string kArrows[4] = {"\xE2\x86\x90", "\xE2\x86\x91", "\xE2\x86\x93", "\xE2\x86\x92"};
        const auto arrow = std::find(std::begin(kArrows), std::end(kArrows), k.label);
        if (arrow != std::end(kArrows))
            paint_arrow_icon(d, ImVec2(a.x + 10, a.y + 8), static_cast<int>(arrow - std::begin(kArrows)), 8.0f,
                             kKeyText);
        else d->AddText(label_font, 10.0f, ImVec2(a.x + 4, a.y + 2), kKeyText, k.label.c_str());
        if (!k.caption.empty()) {
            // Leaves 3 pixels on either side of the caption, and keeps at least 1 pixel of room
            // for very narrow keys.
            const float room = std::max(widths[i] - 6.0f, 1.0f);
            ImFont* f = font_for(8.0f);
            const float size = caption_size(k.caption, room, [f](const std::string& t, float s) {
                return f->CalcTextSizeA(s, FLT_MAX, 0, t.c_str()).x;
            });
            const ImVec2 ts = f->CalcTextSizeA(size, FLT_MAX, 0, k.caption.c_str());
            // Captions that do not fit even at the smallest size are cut at the key's edge instead
            // of running over the neighbour. Passing true intersects this with the clip already in
            // force, so the window's own bounds still hold.
            d->PushClipRect(a, b, true);
            // Anchored to the bottom right corner, 3 pixels in and 1 up, while the label sits at
            // the top left.
            d->AddText(f, size, ImVec2(b.x - 3 - ts.x, b.y - 1 - ts.y), kCaption, k.caption.c_str());
            d->PopClipRect();
        }
        // With a recorder present, each key is reported with its rectangle, and its held state is
        // told by the widget kind, key_held or key.
        if (ui::FrameRecord* r = ui::recorder()) {
            r->widgets.push_back(
                {shortcut_held(k, held) ? "key_held" : "key", k.label, k.label, {a.x, a.y, b.x, b.y}, true});
            if (!k.caption.empty()) r->texts.push_back(k.caption);
        }
        // This gap must equal the 3 pixels per gap that shortcut_key_widths subtracts, or the row
        // ends short of or beyond the window's width.
        x = b.x + 3.0f;
    }
    // Reserves the painted area in ImGui's layout; without it the next row would be drawn on top
    // of this one.
    ImGui::Dummy(ImVec2(available, row.height));
}
}  // namespace

void keyboard_shortcuts_window(bool& open, const HeldInput& held) {
    if (!open) return;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // The pivot (0, 1) places the window's bottom left corner at this point, so it stays 16 pixels
    // from the left and bottom edges and grows upwards when it is resized.
    ImGui::SetNextWindowPos(ImVec2(16, display.y - 16), ImGuiCond_Always, ImVec2(0, 1));
    // 525 × 260 is the room inside the frame, grown to what the rows take so
    // that every key shows without scrolling.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Adds up the content height: the legend line, 38 for the mouse and 180 for the keyboard.
    float rows = ImGui::GetTextLineHeight() + shortcut_mouse_row().height;  // the legend, the mouse
    const std::vector<ShortcutRow> keyboard = shortcut_keyboard_layout();
    for (const ShortcutRow& row : keyboard) rows += row.height;
    // Eight stacked lines, legend, mouse and six keyboard rows, have seven gaps, hence size() + 1.
    // The 3 matches the vertical item spacing pushed below. With a text line of 24 the total is 24
    // + 38 + 180 + 21 = 263, which replaces the minimum of 260.
    rows += 3.0f * static_cast<float>(keyboard.size() + 1);
    const ImVec2 inner(525.0f, std::max(260.0f, std::ceil(rows)));
    // Padding and the title bar come on top of the inner size. The size applies only on first use,
    // so a later resize by the user holds.
    ImGui::SetNextWindowSize(
        ImVec2(inner.x + 2 * style.WindowPadding.x, inner.y + 2 * style.WindowPadding.y + ImGui::GetFrameHeight()),
        ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(300, 0), ImVec2(FLT_MAX, FLT_MAX));
    // Pushed before Begin because Begin itself draws the background and border. Both are popped
    // after End, whether or not the body ran.
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(26, 28, 33, 255));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    if (ImGui::Begin("Keyboard shortcuts", &open, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("Keyboard shortcuts", p, ImVec2(p.x + s.x, p.y + s.y));
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 3));
        // Legend.
        ImDrawList* d = ImGui::GetWindowDrawList();
        // Taken before the legend moves the cursor, since the hint further down is aligned to this
        // edge.
        const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        const std::pair<const char*, uint32_t> legend[] = {
            {"Camera", kCamera}, {"Tool", kTool}, {"Mode", kMode}, {"Utility", kUtility}};
        for (size_t i = 0; i < 4; ++i) {
            if (i) ImGui::SameLine(0, 4);
            const ImVec2 c = ImGui::GetCursorScreenPos();
            const float line = ImGui::GetTextLineHeight();
            // An 8 by 8 square with a corner radius of 4 comes out as a round dot, centred on the
            // text line.
            d->AddRectFilled(ImVec2(c.x, c.y + line / 2 - 4), ImVec2(c.x + 8, c.y + line / 2 + 4), legend[i].second,
                             4.0f);
            // Takes up the dot's 8 pixels plus a gap of 4 before the name.
            ImGui::Dummy(ImVec2(12, line));
            ImGui::SameLine(0, 0);
            ui::label(legend[i].first, kCaption, 11.0f);
        }
        {
            // The hint must be measured at the size it is drawn in, or its right edge would miss
            // the window's.
            FontScope f(11.0f);
            const float w = ImGui::CalcTextSize("Keys brighten while pressed").x;
            // SameLine counts from the window's left edge, so the window position is taken off the
            // screen coordinate. The maximum keeps the hint from starting left of the content.
            ImGui::SameLine(std::max(right - ImGui::GetWindowPos().x - w, ImGui::GetCursorPosX()));
        }
        ui::label("Keys brighten while pressed", kCaption, 11.0f);
        draw_row(shortcut_mouse_row(), held);
        for (const ShortcutRow& row : keyboard) draw_row(row, held);
        ImGui::PopStyleVar();
    }
    ImGui::End();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
}

// Without an installed version the status is not looked at, and the dereference further down is
// reached only when there is one. The default case reports any state not listed as a check in
// progress.
std::string help_version_line(const HelpVersion& v) {
    if (!v.installed) return "Calvorin Kivoro 0.1.0 (not installed, so it does not update itself)";
    std::string status;
    switch (v.status) {
    case UpdateKind::UpToDate: status = "up to date"; break;
    case UpdateKind::Downloading: status = "downloading an update (" + std::to_string(v.percent) + "%)"; break;
    case UpdateKind::Ready: status = "version " + v.ready_version + " is ready: restart to install it"; break;
    case UpdateKind::Failed: status = "could not check for updates just now"; break;
    default: status = "checking for updates"; break;
    }
    return "Calvorin Kivoro " + *v.installed + " \xE2\x80\x94 " + status;
}

// Fills whatever window is current, so Begin and End are left to the caller. The wrap position of
// 0 wraps text at the window's right edge and is popped at the end.
void viewer_help(const HelpVersion& version, const std::function<void()>& privacy_link) {
    ImGui::PushTextWrapPos(0.0f);
    auto line = [](const std::string& t) { ui::label(t, 0, 0, true); };
    ui::text(help_version_line(version), true);
    ui::text("Hover a toolbar action for focused help and its current shortcut.", true);
    // The callback draws its own content at this point, between the introduction and the tools; an
    // empty one is skipped.
    if (privacy_link) privacy_link();
    auto heading = [](const char* t) {
        ImGui::Dummy(ImVec2(0, 6));
        ui::label(t, 0, 0, false, true);
    };
    heading("Tools");
    // The columns are name, shortcut and description, joined below into lines such as "Isolate
    // [I]: Hide everything but the selected part." Tools without a key have "button" in the second
    // column.
    const char* tools[][3] = {
        {"Select / Orbit", "Space", "Select objects and navigate the model with orbit, pan, look, and walk controls."},
        {"Dimension", "L",
         "Snap to model geometry and place a persistent point-to-point measurement. Arrow keys lock the second point "
         "to an axis: Right = X, Up = Y, Left = Z."},
        {"Markout", "button",
         "Dimension every beam and column from the compass: beams at the top centre of their lower end, columns at "
         "the bottom centre of the base plate. Press it again to remove it. Dimensions you placed yourself stay."},
        {"Dimension to Grid", "button",
         "With a beam or a column selected, dimension just that member from the compass, the same way Markout does. "
         "Press it again to remove it. The button is also in the selection panel."},
        {"Document", "button",
         "Open the document that comes with the selected member. The button is also in the selection panel."},
        {"Isolate", "I",
         "Hide everything but the selected part. Press it again to bring everything back. The button is also in the "
         "selection panel."},
        {"Zoom to Selection", "Z",
         "Frame the selected entity. If nothing is selected, frame the entire visible model."},
    };
    for (const auto& t : tools) line(std::string("\xE2\x80\xA2 ") + t[0] + " [" + t[1] + "]: " + t[2]);
    heading("Navigation");
    for (
        const char* t :
        {"Left drag \xE2\x80\x94 Pan", "Right drag \xE2\x80\x94 Look around",
         "Middle drag \xE2\x80\x94 Orbit about the point under the cursor, else the surface near the centre (Shift + "
         "middle drag \xE2\x80\x94 Pan)",
         "Middle click \xE2\x80\x94 Zoom toward the point under the cursor", "Mouse wheel \xE2\x80\x94 Zoom to cursor",
         "W A S D \xE2\x80\x94 Move through the model", "Right drag + Space / Shift \xE2\x80\x94 Rise / descend",
         "Shift + T / B / L / R / N / S / I \xE2\x80\x94 Top, Bottom, Left (west), Right (east), North, South, Iso view",
         "Shift + 3 \xE2\x80\x94 First-person walk: W A S D move, Shift sprints, Space jumps, mouse looks, Esc returns "
         "to the viewer"})
        line(t);
    heading("Viewer");
    for (const char* t :
         {"C \xE2\x80\x94 Add comment (click the model to place it)",
          "Delete \xE2\x80\x94 Remove the selected dimension or comment", "P \xE2\x80\x94 Perspective / orthographic",
          "X \xE2\x80\x94 X-ray mode", "Esc \xE2\x80\x94 Clear the selection / cancel",
          "F9 \xE2\x80\x94 Compact performance counter", "Projects \xE2\x80\x94 Return to the project list"})
        line(t);
    ImGui::PopTextWrapPos();
}

// A height of 0 lets ImGui fit the window to its content on first use.
void viewer_help_window(bool& open, const HelpVersion& version, const std::function<void()>& privacy_link) {
    if (!open) return;
    ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Viewer help", &open, ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("Viewer help", p, ImVec2(p.x + s.x, p.y + s.y));
        viewer_help(version, privacy_link);
    }
    // End must be called even when Begin returns false, so it stands outside the condition.
    ImGui::End();
}

}  // namespace kivoro::app
