// Small controls the viewer's panels share, all drawn through the recorder
// layer (kivoro/app/uikit/ui.hpp) so tests find them by label: check boxes,
// selectable rows, hover texts (recorded as kind "tip" over the item they
// describe), text fields with a code-point limit and a hint, and the text
// helpers for model texts (always drawn as text, never as a format).
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivoro::app {

// The longest model text a label shows: 2,000 code points, then "…".
inline constexpr size_t kLabelLimit = 2000;
// The text cut to `limit` code points with "…" appended when it was longer.
std::string clip_text(std::string_view text, size_t limit = kLabelLimit);
// "1,234,567": commas between groups of three digits.
std::string format_count(uint64_t n);

namespace ui {

// The hover text of the last item: shown while it is hovered, recorded always.
void hover_text(std::string_view text);
// A tip at most 260 points wide: the name in strong text, the description below.
void hover_tip(std::string_view name, std::string_view description);
// A check box bound to `value`; true when the user changed it (never while disabled).
bool checkbox(std::string_view label, bool& value, bool enabled = true);
// A selectable row; true when clicked.
bool selectable(std::string_view label, bool selected, ImVec2 size = ImVec2(0, 0), bool enabled = true);
// A single-line text field with a hint shown while empty and at most
// `max_code_points` code points (0: no limit); true when the text changed.
// `focus` gives it keyboard focus in this frame.
bool limited_field(std::string_view id, std::string& value, std::string_view hint, float width, size_t max_code_points,
                   bool focus = false);
// A model or stored text as a label (clipped to kLabelLimit), optionally weak.
void text(std::string_view text, bool weak = false, float size = 0.0f, bool strong = false, ImU32 color = 0);
// The theme's weak text colour.
ImU32 weak_color();

}  // namespace ui
}  // namespace kivoro::app
