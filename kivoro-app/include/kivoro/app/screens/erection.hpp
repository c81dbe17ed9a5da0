// The erection panel: where the playback of the erection sequence stands,
// the playback buttons, the stages, stage or piece stepping, the two
// filters, the pieces-up and speed sliders and "Zoom to what is up". Its
// controls queue commands that run in order after the panel is drawn.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// The number of the stage being put up (from 0), none while nothing is up.
std::optional<size_t> current_stage(const core::ErectionSequence& plan, uint64_t step);
// The strong and the weak status line.
std::pair<std::string, std::string> erection_status(const core::ErectionSequence& plan, const ErectionPlayback& e);

// Draws the panel at toolkit time `now` and applies its commands.
void erection_panel(Viewer& viewer, double now, bool touch_mode);
// Moves a running playback to `now`; while it runs, the seconds after which
// the next frame is wanted (clamped to 0.01..1).
std::optional<double> tick_erection_playback(Viewer& viewer, double now);

}  // namespace kivoro::app
