// Drawing helpers shared by the touch layout's panels (private to the screens library).
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/screens/ui_action.hpp"

namespace kivoro::app::touch_detail {

inline constexpr ImGuiWindowFlags kSheetFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;

// An area in the touch sheet frame (margin 6) or the flush one (margin 0);
// records its rectangle under its id. End it whatever begin returned.
bool begin_sheet(const char* id, bool flush, ImGuiWindowFlags extra = 0);
void end_sheet();

// The last rectangle of a named area drawn in the previous frame.
std::optional<TouchRect> last_rect(const char* id);

// Records the last item as a widget under `label`.
void record_item(std::string_view kind, std::string_view label, bool enabled = true);
// Records the hover text the last item shows itself while it is hovered.
void record_hover(std::string_view text);
// A tooltip of `text` while the last item is hovered; the text is recorded.
void hover_text(std::string_view text);

// A 48 × 48 tool button showing icon `icon`, recorded under `label`.
bool icon_tool(IconId icon, bool selected, bool enabled, std::string_view label, std::string_view hover);
// One line of `text` (CR, LF and tabs as spaces) cut with "…" to `max_width`.
void one_line_label(std::string_view text, float max_width, ImU32 color, float size, bool strong);

// The two bottom sheets (their passes of the touch frame).
void selection_sheet(const TouchFrameInputs& in, const TouchHosted& hosted, float bottom,
                     const std::optional<TouchRect>& toolbar, std::vector<UiAction>& queue);
void dimension_sheet(const TouchFrameInputs& in, std::vector<UiAction>& queue);

}  // namespace kivoro::app::touch_detail
