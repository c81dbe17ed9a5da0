// The thin widget layer every screen draws through. Each wrapper calls Dear
// ImGui and, while a FrameRecord is attached, records what it showed that
// frame (kind, label, id, rectangle, enabled state, and every text drawn), so
// tests can find a button by its label and read the texts on screen.
// UI thread only (Dear ImGui; the attached record is unguarded). Nothing fails.
#pragma once

#include <imgui.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivoro::app::ui {

struct RecordedWidget {
    std::string kind;             // "button", "label", "field", "area", "overlay"
    std::string label;            // without the "##id" part
    std::string id;               // the whole ImGui label
    std::array<float, 4> rect{};  // min x, min y, max x, max y (points)
    bool enabled = true;
};

struct FrameRecord {
    std::vector<RecordedWidget> widgets;
    std::vector<std::string> texts;
    // When the frame ran its UI twice (new windows measured first), the
    // widgets of the first pass: that one took the frame's input, so a
    // press or release went to what lay under the pointer there.
    std::vector<RecordedWidget> input_pass;
    void clear() {
        widgets.clear();
        texts.clear();
        input_pass.clear();
    }
    // A button with that label first, else any widget.
    const RecordedWidget* find(std::string_view label) const;
    bool has_text(std::string_view text) const;  // exactly
    bool has_text_containing(std::string_view part) const;
};

void set_recorder(FrameRecord* record);  // nullptr detaches
FrameRecord* recorder();
void record_text(std::string_view text);
void record_area(std::string_view id, ImVec2 min, ImVec2 max);
// A text painted over the 3D view (it covers no part of the view for input).
void record_overlay(std::string_view label, ImVec2 min, ImVec2 max);

ImU32 rgba(int r, int g, int b, int a = 255);
ImU32 scaled(ImU32 color, float factor);  // all four channels × factor

// Asks for a frame within `seconds` (the earliest wins); the window shell takes it after each frame.
void request_frame_after(double seconds);
std::optional<double> take_frame_request();

// A button; false while disabled. An automatic height is at least the style's interactive height.
bool button(std::string_view label, ImVec2 size = ImVec2(0, 0), bool enabled = true);
// A label in `color` (0: the style's text colour) at `size` points (0: the
// current font), optionally wrapping within the available width, optionally bold.
void label(std::string_view text, ImU32 color = 0, float size = 0.0f, bool wrap = false, bool strong = false);
// A label in `color` wrapping within `width` points from the cursor: a line
// of a form narrower than its window.
void label_within(std::string_view text, ImU32 color, float width);
// A single-line text field; true when its text changed.
bool text_field(std::string_view label, std::string& value, bool password = false, float width = 0.0f);

struct FieldOptions {
    bool password = false;  // drawn and recorded as dots only
    std::string_view hint;  // shown while empty
    size_t max_chars = 0;   // code points kept while typing or pasting (0: no limit)
    bool enabled = true;    // takes no input when false
    float width = 0.0f;     // 0: the toolkit's default
    float height = 0.0f;    // 0: the toolkit's default
};
struct FieldResult {
    bool changed = false;
    bool enter = false;  // the field lost the focus in a frame whose input holds a press of Enter
};
// A single-line text field of any length with the options above.
FieldResult field(std::string_view label, std::string& value, const FieldOptions& options);
// `text` cut to `max_chars` code points.
std::string_view first_code_points(std::string_view text, size_t max_chars);

}  // namespace kivoro::app::ui
