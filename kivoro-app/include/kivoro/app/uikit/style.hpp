// The application's look over Dear ImGui and the small widgets several
// screens share: the touch style and the touch menus' style, the sheet,
// loading-card and scrim frames, icon-button colours, the 48-point close and
// chevron buttons, arrow icons, labels (the spinner and the thin progress bar
// are the loading card's, loading_card.hpp),
// the local-time format and a few text helpers. Colour and geometry rules are
// plain functions (tested directly); the widgets draw through them.
// UI thread only (Dear ImGui), except the plain colour, geometry and text
// functions, which are pure. Nothing fails.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

// What the application adds to an ImGuiStyle: the sizes ImGui has no slot for.
struct AppStyle {
    ImGuiStyle gui;
    ImVec2 interact_size{40, 18};
    float icon_width = 14, icon_inner_width = 8, icon_spacing = 4;
    float combo_height = 200;
    float floating_scroll_width = 2;
    float tooltip_delay = 0.5f;
    bool selectable_labels = true;
    // Text styles by name ("Small", "Body", "Button", "Heading", "Monospace").
    std::map<std::string, float> text_sizes{
        {"Small", 10}, {"Body", 14}, {"Button", 14}, {"Heading", 20}, {"Monospace", 12}};
};

// The touch sizes; a text style the record does not define stays undefined.
void apply_touch_style(AppStyle& style);

// The style the screens draw with (the desktop's until use_app_style). UI thread.
const AppStyle& app_style();
// Makes `style` the one in use: its ImGuiStyle becomes the current context's
// (with the spacing after check boxes as the item inner spacing), its "Body"
// size the default font (from the next build_fonts on, and at once when the
// fonts are built), and the widgets take its interactive size, check-box size,
// combo height and tooltip delay. Dear ImGui 1.86 has no floating scroll bars
// and never lets the pointer select label text, so those two need nothing.
void use_app_style(const AppStyle& style);
// The size of a text style of the style in use; `fallback` when it is undefined.
float text_size(const std::string& name, float fallback);
// Runs apply_touch_style on both styles (dark and light).
void apply_app_style(AppStyle& dark, AppStyle& light);
// The touch tool bar's menus: flat rounded buttons, padding 10 × 6; nothing else changes.
void touch_menu_style(ImGuiStyle& style);

struct FrameLook {
    ImU32 fill = 0;
    float stroke_width = 0;
    ImU32 stroke = 0;
    ImVec2 margin_min{0, 0}, margin_max{0, 0};  // inner margin: left/top, right/bottom
    float radius = 0;
    ImVec2 shadow_offset{0, 0};
    float shadow_blur = 0;
    ImU32 shadow = 0;
};
FrameLook sheet_frame(bool compact);          // touch sheets (margin 6) and compact sheets (margin 0)
FrameLook loading_card_frame(float padding);  // padding clamped to −128..127, 4 more on top
FrameLook scrim_frame(float fade);            // rgba(0,0,0, 0.62 × fade × 255)
FrameLook document_sheet_frame();

struct IconColors {
    std::optional<ImU32> fill;
    ImU32 foreground = 0;
};
IconColors icon_colors(bool active, bool hovered, bool pressed, bool enabled);
// The fill of a close or chevron button: 14 % pressed, 8 % hovered, else none.
std::optional<ImU32> round_button_fill(bool hovered, bool pressed);
// Pixel size of a cached icon: round(min side × pixels per point), 12..256.
int icon_pixel_size(float min_side_points, float pixels_per_point);

// Widgets (they record themselves through the ui layer under their hover text).
bool close_button(std::string_view hover_text);
bool chevron_button(std::string_view hover_text, bool expanded);
// A soft shadow under the rounded rectangle min..max: moved by `offset`, its
// edge spread over `blur` points, in `color` (its alpha is the shadow's core).
void paint_frame_shadow(ImDrawList* painter, ImVec2 min, ImVec2 max, float radius, ImVec2 offset, float blur,
                        ImU32 color);
void paint_arrow_icon(ImDrawList* painter, ImVec2 centre, int direction, float size, ImU32 color);
// "      {}×  " then the text, on one line.
void count_prefixed_label(uint64_t count, std::string_view text);
// The text's first line cut to fit `max_width` (at least 16) points, ending
// in "…" when anything was cut; `measure` gives a text's width. Cuts fall
// between UTF-8 characters.
std::string truncate_to_width(std::string_view text, float max_width,
                              const std::function<float(std::string_view)>& measure);
// As above, measured in the current font.
std::string truncate_to_width(std::string_view text, float max_width);
// One line of `text` at text size max(size, 16) in `color` (0: the style's
// text colour), cut with "…" at `max_width`; gives the laid-out text.
std::string truncated_label(std::string_view text, float size, ImU32 color, float max_width);
// A section header with a close control at its right end; true when it was clicked.
bool tags_summary_row(std::string_view title);

// "%-m/%-d/%Y %-I:%M %p" in local time ("3/7/2025 4:05 PM"); "" outside the time library's range.
std::string format_local_time(int64_t unix_seconds);
// The attribute whose key matches `name` under ASCII case folding and whose value is not blank.
const core::AttributeEntry* name_matches_ignore_case(std::string_view name, const core::AttributeEntry& entry);
// The address without its leading "https://" (repeated prefixes too).
std::string_view strip_secure_scheme(std::string_view address);
// A slider's f64 stored as u64: negative and NaN give 0, too large the maximum.
uint64_t saturating_u64(double value);

struct AreaRect {
    ImVec2 min, max;
};
// The last rectangle of the named window when it was drawn in the previous
// frame (or already in this one); none otherwise.
std::optional<AreaRect> visible_area_rect(std::string_view name);
// The last rectangle of "dimension_window", drawn or not.
std::optional<AreaRect> dimension_window_rect();

}  // namespace kivoro::app
