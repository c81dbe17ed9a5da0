// The small widgets the publisher's tabs share, all recorded through the ui
// layer: hover texts, collapsing sections and check boxes found by their
// shown text, the 440-point text field with its grey hint, and the spinner
// row of a read in progress. Thread rule: the UI thread, inside a frame.
// Failure form: none fails.
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

namespace kivoro::app::publisher_widgets {

ImU32 red();    // 220, 70, 70
ImU32 green();  // 70, 180, 95
ImU32 amber();  // 230, 160, 40
ImU32 muted();  // the style's disabled text

// Shows `text` while the last item is hovered (also when it is disabled).
void hover_text(const std::string& text);
// A collapsing header shown as `shown`, kept open or closed under `id`.
bool section(const std::string& shown, const std::string& id, ImGuiTreeNodeFlags flags);
// A check box with `shown` beside it (nothing when empty), recorded under
// `record_as`; true when clicked.
bool checkbox(const std::string& shown, const std::string& id, bool& value, const std::string& record_as);
// A single-line field `width` points wide showing `hint` in grey while empty;
// true when Enter ended an edit in it.
bool hinted_text_field(const std::string& id, std::string& value, const std::string& hint, bool masked = false,
                       float width = 440.0f);
// A turning arc and the text beside it.
void spinner_row(const std::string& text);

}  // namespace kivoro::app::publisher_widgets
