// The loading card drawn over the scrim while a model opens, and the two
// painting routines it uses (the spinner and the thin progress bar), plus
// the busy and error rows of the top of the window. The host composes every
// text; these only lay out and report clicks.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

namespace kivoro::app {

struct LoadingCardInput {
    std::string status;  // "Loading project" / "Load failed"
    std::string title;
    std::string detail;  // step line
    std::string value;   // "{:.0}%", "Failed" or empty
    float fraction = 0.0f;
    bool loading = true;  // phase is loading (not finished, not failed)
    bool failed = false;
    bool indeterminate = false;
    bool cancellable = true;
    ImU32 accent = 0;
    float fade = 1.0f;
    double time = 0.0;
    float card_width = 560.0f;
    bool touch = false;
};

struct CardSizes {
    float width;
    bool narrow;
    bool room_for_spinner;
    float margin;
    float content_width;
    float status_size;
    float title_size;
    float row_size;
};
// From the window width: L = clamp(width − 32, 160, 560).
CardSizes loading_card_sizes(float window_width);

// Draws the card's content inside the current window; true when "Cancel" was clicked.
bool loading_card(const LoadingCardInput& in, const CardSizes& sizes);

// The spinner inside `min`..`max` at GUI time `time`.
void paint_spinner(ImDrawList* draw, ImVec2 min, ImVec2 max, double time, ImU32 color, float opacity);
// The 10-point progress bar `width` wide at the cursor.
void status_chip(float width, float fraction, bool indeterminate, double time, ImU32 color, float opacity);
// Filled width of the determinate bar: none at or below 0.001, else
// min(width, max(8, min(fraction, 1) × width)).
std::optional<float> status_chip_fill(float width, float fraction);

// The busy row: bar of clamp(available − 140, 80, 240) points, the text, "Cancel". True on "Cancel".
bool busy_row(float fraction, const std::string& text);
// The error row: the text in rgb(200, 60, 60), then "Dismiss". True on "Dismiss".
bool error_row(const std::string& text);

}  // namespace kivoro::app
