/*
 * Supplies the look of the app: touch-sized spacing, frame and icon colours, hand-painted buttons
 * and shadows, and labels cut to fit. One process-wide style is kept here without a lock; a caller
 * adjusts a style, makes it live, and later text size lookups read that copy. The colour and frame
 * functions just compute values for others to paint with, while the widgets draw into the current
 * ImGui window and report to the UI recorder when there is one. A few text, number and window
 * helpers complete it.
 */
#include "kivoro/files/files.hpp"
#include "kivoro/app/uikit/style.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/date_time.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::app {
namespace {
constexpr ImU32 kStrokeGrey = IM_COL32(196, 199, 207, 255);

// Replaces the colour's alpha rather than multiplying it: opacity 0.08 becomes 20 and 0.14 becomes
// 36.
ImU32 with_alpha(ImU32 c, float opacity) {
    const int a = static_cast<int>(std::lround(std::clamp(opacity, 0.0f, 1.0f) * 255.0f));
    return (c & ~IM_COL32_A_MASK) | (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
}

// The 48 × 48 square of a round button, snapped to 1/32 point; records it under its hover text.
struct RoundButton {
    bool clicked = false;
    bool hovered = false;
    // True while the button is held down, whereas clicked is true only in the frame of the
    // release.
    bool pressed = false;
    ImVec2 centre{};
};
// Handles input and the background; the caller paints its symbol on top around the returned
// centre. The ImGui id comes from the hover text, so two such buttons in one id scope need
// different texts.
RoundButton round_button(std::string_view hover_text) {
    const std::string id = "##round_" + std::string(hover_text);
    ImVec2 p = ImGui::GetCursorScreenPos();
    p.x = std::round(p.x * 32.0f) / 32.0f;
    p.y = std::round(p.y * 32.0f) / 32.0f;
    ImGui::SetCursorScreenPos(p);
    RoundButton b;
    b.clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(48, 48));
    b.hovered = ImGui::IsItemHovered();
    b.pressed = ImGui::IsItemActive();
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    if (auto* r = ui::recorder())
        r->widgets.push_back({"button", std::string(hover_text), id, {min.x, min.y, max.x, max.y}, true});
    if (auto fill = round_button_fill(b.hovered, b.pressed))
        ImGui::GetWindowDrawList()->AddRectFilled(min, max, *fill, 8.0f);
    // Passed through "%s" so that a percent sign in the text is not read as a format.
    if (b.hovered && !hover_text.empty()) ImGui::SetTooltip("%s", std::string(hover_text).c_str());
    b.centre = ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    return b;
}
}  // namespace

// Writes fixed values, so applying it twice changes nothing more. Text sizes are updated only for
// names already in the table; none are added.
void apply_touch_style(AppStyle& s) {
    s.gui.ItemSpacing = ImVec2(10, 8);
    s.gui.FramePadding = ImVec2(14, 10);
    s.interact_size = ImVec2(44, 44);
    s.icon_width = 26;
    s.icon_inner_width = 14;
    s.icon_spacing = 10;
    s.combo_height = 320;
    s.gui.ScrollbarSize = 10;
    s.floating_scroll_width = 6;
    s.tooltip_delay = 0.6f;
    s.selectable_labels = false;
    const std::pair<const char*, float> sizes[] = {
        {"Small", 13}, {"Body", 16}, {"Button", 16}, {"Heading", 21}, {"Monospace", 14}};
    for (const auto& [name, size] : sizes) {
        auto it = s.text_sizes.find(name);
        if (it != s.text_sizes.end()) it->second = size;
    }
}

namespace {
AppStyle& live_style() {
    static AppStyle s;
    return s;
}
}  // namespace

const AppStyle& app_style() { return live_style(); }

// Stores the style first, so text_size() answers even before an ImGui context exists and the font
// lookup below uses the new sizes. With a context, the whole ImGui style is replaced, which
// discards changes made to it directly.
void use_app_style(const AppStyle& style) {
    live_style() = style;
    if (!ImGui::GetCurrentContext()) return;
    ImGuiStyle gui = style.gui;
    gui.ItemInnerSpacing.x = style.icon_spacing;
    ImGui::GetStyle() = gui;
    // The font becomes the default only if the current context's atlas holds it; ImGui cannot draw
    // with a font from elsewhere.
    if (ImFont* body = font_for(text_size("Body", 14.0f)); body && ImGui::GetIO().Fonts->Fonts.contains(body))
        ImGui::GetIO().FontDefault = body;
}

// Reads the live style, so the answer changes after use_app_style(). Names not in the table give
// the fallback.
float text_size(const std::string& name, float fallback) {
    const auto& sizes = live_style().text_sizes;
    const auto it = sizes.find(name);
    return it == sizes.end() ? fallback : it->second;
}

void apply_app_style(AppStyle& dark, AppStyle& light) {
    apply_touch_style(dark);
    apply_touch_style(light);
}

void touch_menu_style(ImGuiStyle& style) {
    style.Colors[ImGuiCol_Button] = ImGui::ColorConvertU32ToFloat4(IM_COL32(58, 58, 58, 255));
    style.Colors[ImGuiCol_ButtonHovered] = ImGui::ColorConvertU32ToFloat4(IM_COL32(76, 76, 76, 255));
    style.Colors[ImGuiCol_ButtonActive] = ImGui::ColorConvertU32ToFloat4(IM_COL32(92, 92, 92, 255));
    style.FrameBorderSize = 0.0f;
    style.FrameRounding = 8.0f;
    style.FramePadding = ImVec2(10, 6);
}

FrameLook sheet_frame(bool compact) {
    FrameLook f;
    f.fill = IM_COL32(30, 32, 38, 255);
    f.stroke_width = 1.0f;
    f.stroke = IM_COL32(58, 62, 72, 255);
    const float m = compact ? 0.0f : 6.0f;
    f.margin_min = f.margin_max = ImVec2(m, m);
    f.radius = 14;
    f.shadow_offset = ImVec2(0, 3);
    f.shadow_blur = 12;
    f.shadow = IM_COL32(0, 0, 0, 90);
    return f;
}

// Padding is cut to a whole number and held to -128 to 127, and NaN counts as 0 because clamp
// would let it through. Padding 24.7 gives 24 on three sides and 28 at the top.
FrameLook loading_card_frame(float padding) {
    FrameLook f = sheet_frame(false);
    const float p = std::isnan(padding) ? 0.0f : std::clamp(std::trunc(padding), -128.0f, 127.0f);
    f.margin_min = ImVec2(p, p + 4);
    f.margin_max = ImVec2(p, p);
    f.radius = 16;
    f.shadow_offset = ImVec2(0, 6);
    f.shadow_blur = 24;
    f.shadow = IM_COL32(0, 0, 0, 110);
    return f;
}

// A fade of 1 gives alpha 158. NaN is caught first, since converting it to int is undefined.
FrameLook scrim_frame(float fade) {
    FrameLook f;
    const float a = std::isnan(fade) ? 0.0f : std::clamp(0.62f * fade * 255.0f, 0.0f, 255.0f);
    f.fill = IM_COL32(0, 0, 0, static_cast<int>(a));
    return f;
}

FrameLook document_sheet_frame() {
    FrameLook f;
    f.fill = IM_COL32(0, 0, 0, 255);
    return f;
}

// Disabled overrides the other states, and pressed overrides hovered. An active icon's fill moves
// from its base colour towards the foreground colour by e: red goes from 35 to 49 when hovered and
// to 60 when pressed. An inactive icon has no fill until it is hovered or pressed.
IconColors icon_colors(bool active, bool hovered, bool pressed, bool enabled) {
    if (!enabled) return {std::nullopt, IM_COL32(75, 76, 79, 97)};
    const float e = pressed ? 0.14f : hovered ? 0.08f : 0.0f;
    if (active) {
        auto ch = [&](int base, int span) {
            return static_cast<int>(std::lround(static_cast<float>(base) + static_cast<float>(span) * e));
        };
        return {IM_COL32(ch(35, 176), ch(74, 153), ch(122, 131), 255), IM_COL32(211, 227, 253, 255)};
    }
    IconColors c;
    if (e > 0.0f) c.fill = with_alpha(kStrokeGrey, e);
    c.foreground = kStrokeGrey;
    return c;
}

std::optional<ImU32> round_button_fill(bool hovered, bool pressed) {
    if (pressed) return with_alpha(kStrokeGrey, 0.14f);
    if (hovered) return with_alpha(kStrokeGrey, 0.08f);
    return std::nullopt;
}

// Rounds to whole pixels between 12 and 256: 24 points at 1.5 pixels per point gives 36. Positive
// infinity gives 256; NaN and negative infinity give 12.
int icon_pixel_size(float min_side_points, float pixels_per_point) {
    const float px = min_side_points * pixels_per_point;
    if (!std::isfinite(px)) return px > 0 ? 256 : 12;
    return static_cast<int>(std::clamp(std::lround(px), 12L, 256L));
}

bool close_button(std::string_view hover_text) {
    const RoundButton b = round_button(hover_text);
    ImDrawList* d = ImGui::GetWindowDrawList();
    const ImVec2 c = b.centre;
    d->AddLine(ImVec2(c.x - 7, c.y - 7), ImVec2(c.x + 7, c.y + 7), kStrokeGrey, 2.2f);
    d->AddLine(ImVec2(c.x - 7, c.y + 7), ImVec2(c.x + 7, c.y - 7), kStrokeGrey, 2.2f);
    return b.clicked;
}

bool chevron_button(std::string_view hover_text, bool expanded) {
    const RoundButton b = round_button(hover_text);
    ImDrawList* d = ImGui::GetWindowDrawList();
    const ImVec2 c = b.centre;
    // Screen y grows downwards, so the tip points down when expanded and up otherwise.
    const float s = expanded ? 1.0f : -1.0f;
    const ImVec2 tip(c.x, c.y + 5 * s);
    d->AddLine(ImVec2(c.x - 8, c.y - 3 * s), tip, kStrokeGrey, 2.2f);
    d->AddLine(ImVec2(c.x + 8, c.y - 3 * s), tip, kStrokeGrey, 2.2f);
    return b.clicked;
}

// Blur 12 makes six rectangles, grown by 5, 3, 1, -1, -3 and -5; with alpha 90 each gets 15. They
// overlap fully in the middle and thin out towards the edge. Paint it before the frame itself, or
// it will cover the frame.
void paint_frame_shadow(ImDrawList* d, ImVec2 min, ImVec2 max, float radius, ImVec2 offset, float blur, ImU32 color) {
    // Layers from the outer edge of the blur inwards, each adding its share of the alpha.
    const int layers = std::max(1, static_cast<int>(std::lround(blur / 2.0f)));
    const float alpha = static_cast<float>((color >> IM_COL32_A_SHIFT) & 0xFF) / 255.0f;
    const ImVec2 a(min.x + offset.x, min.y + offset.y), b(max.x + offset.x, max.y + offset.y);
    for (int i = 0; i < layers; ++i) {
        const float e = blur * 0.5f - blur * (static_cast<float>(i) + 0.5f) / static_cast<float>(layers);
        d->AddRectFilled(ImVec2(a.x - e, a.y - e), ImVec2(b.x + e, b.y + e),
                         with_alpha(color, alpha / static_cast<float>(layers)), std::max(radius + e, 0.0f));
    }
}

// Directions 0 to 3 are left, up, down and right; values outside are clamped to the nearest. At
// size 20 the shaft is 20 long and 2.4 thick, with a head 8.4 long and 10.4 wide.
void paint_arrow_icon(ImDrawList* painter, ImVec2 centre, int direction, float size, ImU32 color) {
    static const ImVec2 kDirs[4] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    const ImVec2 d = kDirs[std::clamp(direction, 0, 3)];
    const ImVec2 from(centre.x - d.x * size * 0.5f, centre.y - d.y * size * 0.5f);
    const ImVec2 to(centre.x + d.x * size * 0.5f, centre.y + d.y * size * 0.5f);
    painter->AddLine(from, to, color, std::max(0.12f * size, 1.0f));
    const float len = 0.42f * size, half = 0.26f * size;
    const ImVec2 base(to.x - d.x * len, to.y - d.y * len);
    // The direction turned by a quarter, giving the two base corners of the head.
    const ImVec2 across(-d.y * half, d.x * half);
    painter->AddTriangleFilled(to, ImVec2(base.x + across.x, base.y + across.y),
                               ImVec2(base.x - across.x, base.y - across.y), color);
}

// Drawn as two touching items, with the count in the disabled colour, but recorded as one text.
// The unformatted call also handles views that do not end in a null.
void count_prefixed_label(uint64_t count, std::string_view text) {
    const std::string prefix = "      " + std::to_string(count) + "\xC3\x97  ";
    ImGui::TextColored(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled), "%s", prefix.c_str());
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ui::record_text(prefix + std::string(text));
}

bool tags_summary_row(std::string_view title) {
    const float start_x = ImGui::GetCursorPosX();
    // Read before the title is drawn, because drawing moves the cursor and would change both
    // measurements.
    const float avail = ImGui::GetContentRegionAvail().x;
    {
        FontScope heading(text_size("Heading", 20.0f), true);
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(title.data(), title.data() + title.size());
    }
    ui::record_text(title);
    // The small "×" at the right end; the Windows menu brings the pane back.
    const float side = ImGui::GetFrameHeight();
    ImGui::SameLine(start_x + std::max(avail - side, 0.0f));
    const bool closed = ui::button("\xC3\x97##hide_" + std::string(title), ImVec2(side, side));
    ui::hover_text("Hide (reopen from Windows)");
    ImGui::Separator();
    return closed;
}

// Keeps the first line only and shortens it at a character boundary, adding an ellipsis if
// anything was left out. Widths below 16 and NaN count as 16. With every character and the
// ellipsis 10 wide, "Hello world" in 60 becomes "Hello…". If not even one character fits, the
// ellipsis is returned alone, however wide it is. The search relies on longer prefixes never
// measuring narrower.
std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& measure) {
    const float width = std::isnan(max_width) ? 16.0f : std::max(max_width, 16.0f);
    const size_t line_end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, line_end);
    const bool more = line_end != std::string_view::npos;
    if (!more && measure(line) <= width) return std::string(line);
    constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    // Character boundaries of the line, then the longest prefix that fits with the ellipsis.
    std::vector<size_t> cuts{0};
    for (size_t pos = 0; pos < line.size();) {
        const size_t n = core::utf8_sequence_length(line, pos);
        // A reported length of 0 still advances by one byte, so the loop ends.
        pos += n ? n : 1;
        cuts.push_back(pos);
    }
    size_t lo = 0, hi = cuts.size() - 1;
    if (more) {
        // A line that fits whole still shows that more follows.
        if (measure(std::string(line) + std::string(kEllipsis)) <= width)
            return std::string(line) + std::string(kEllipsis);
    }
    while (lo < hi) {
        // Rounds up, because with lo and hi one apart a mid equal to lo would repeat forever.
        const size_t mid = (lo + hi + 1) / 2;
        if (measure(std::string(line.substr(0, cuts[mid])) + std::string(kEllipsis)) <= width) lo = mid;
        else hi = mid - 1;
    }
    return std::string(line.substr(0, cuts[lo])) + std::string(kEllipsis);
}

// Measures with ImGui's current font, so the font used for drawing must already be set.
std::string truncate_to_width(std::string_view text, float max_width) {
    return truncate_to_width(text, max_width,
                             [](std::string_view t) { return ImGui::CalcTextSize(t.data(), t.data() + t.size()).x; });
}

// Sizes below 16, and NaN, are drawn at 16. The font is set before the text is cut so that
// measuring and drawing agree. Colour 0 keeps the current text colour. Returns the text as shown,
// which may be shorter than the input.
std::string truncated_label(std::string_view text, float size, ImU32 color, float max_width) {
    const FontScope font(std::isnan(size) ? 16.0f : std::max(size, 16.0f));
    const std::string shown = truncate_to_width(text, max_width);
    if (color != 0) ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
    if (color != 0) ImGui::PopStyleColor();
    if (auto* r = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r->widgets.push_back({"label", shown, shown, {a.x, a.y, b.x, b.y}, true});
    }
    ui::record_text(shown);
    return shown;
}

// Gives an empty string when the time cannot be converted.
std::string format_local_time(int64_t unix_seconds) { return core::numeric_date_time_text(unix_seconds).value_or(""); }

// Returns the entry itself when the key matches and the value holds something besides whitespace,
// otherwise null. An empty value counts as blank. The pointer refers to the caller's entry and
// must not outlive it.
const core::AttributeEntry* name_matches_ignore_case(std::string_view name, const core::AttributeEntry& entry) {
    if (!core::equals_ignore_ascii_case(entry.key, name)) return nullptr;
    const bool blank = std::all_of(entry.value.begin(), entry.value.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
    return blank ? nullptr : &entry;
}

// Removes the prefix as often as it repeats, and only in lower case. The result is a view into the
// caller's text.
std::string_view strip_secure_scheme(std::string_view address) {
    constexpr std::string_view kPrefix = "https://";
    while (address.starts_with(kPrefix)) address.remove_prefix(kPrefix.size());
    return address;
}

// NaN, zero and negatives give 0, and 2^64 or more, infinity included, gives the maximum. Both
// tests come before the cast, which is undefined outside the range; 3.9 becomes 3.
uint64_t saturating_u64(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

std::optional<AreaRect> visible_area_rect(std::string_view name) {
    ImGuiWindow* w = ImGui::FindWindowByName(std::string(name).c_str());
    // ImGui keeps windows it no longer draws, so the last active frame decides. In frame 100,
    // windows active in 99 or 100 count, which lets this be asked before the window is drawn
    // again.
    if (!w || w->LastFrameActive < ImGui::GetFrameCount() - 1) return std::nullopt;
    return AreaRect{w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
}

// Has no such frame test: it gives the last known position and size for as long as ImGui keeps the
// window.
std::optional<AreaRect> dimension_window_rect() {
    ImGuiWindow* w = ImGui::FindWindowByName("dimension_window");
    if (!w) return std::nullopt;
    return AreaRect{w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
}

}  // namespace kivoro::app
