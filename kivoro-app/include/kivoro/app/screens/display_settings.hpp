// The display settings the tool bar edits in place: the "Gamma" brightness
// slider (1.00..2.20 in steps of 0.05, right-click back to 1.40) and the
// "Quality: {}" tier drop-down; a tier chosen by hand restarts the
// automatic-quality controller, choosing the current one does nothing.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kivoro/app/screens/readout.hpp"

namespace kivoro::app {

inline constexpr float kDefaultGamma = 1.4f;

// The tier's name.
std::string_view tier_name(Tier tier);
// `gamma` limited to 1.00..2.20 and rounded to a multiple of 0.05.
float snap_gamma(float gamma);
// The slider; true when it changed `gamma`.
bool brightness_slider(float& gamma);
// The drop-down "tier" over a working copy; true when an entry was picked (the current one too).
bool quality_tier_choice(Tier& working);
// The drop-down, then the hand-set rule on `tier`; true when a tier was picked.
bool quality_control(std::optional<Tier>& tier, AutoQuality& auto_quality);

}  // namespace kivoro::app
