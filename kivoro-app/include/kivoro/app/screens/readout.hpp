// The measurement readout (the dimension window's axis gizmo: X, Y and Z
// handles around a "Free axis" centre) and the automatic-quality controller
// that moves the quality tier with the frame time while the camera moves.
// UI thread only (Dear ImGui); the controller is a plain record. Nothing fails.
#pragma once

#include <cstdint>
#include <optional>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {

// What the gizmo shows: a lock is possible only with a start point pending.
struct ReadoutState {
    std::optional<core::Axis> lock;
    bool start_pending = false;
};
// The gizmo's answer: a handle (lock to its axis) or the centre (free).
struct GizmoPick {
    std::optional<core::Axis> axis;  // none: "Free axis"
};

// An axis colour × weight + 0.5, truncated (premultiplied RGBA, 0xAABBGGRR as ImU32).
uint32_t gizmo_color(core::Axis axis, float weight);
// The handle weight: 1 locked, 0.48 otherwise, 0.22 without a possible lock.
float gizmo_weight(const ReadoutState& state, core::Axis axis);
// Draws the gizmo into a 76 × 76 point space of the current layout; none when nothing was pressed.
std::optional<GizmoPick> readout_panel(const ReadoutState& state);

struct AutoQuality {
    float target_ms = 1000.0f / 60.0f;
    float smoothed_ms = 1000.0f / 60.0f;
    float slow_seconds = 0;
    float fast_seconds = 0;
    float cooldown_seconds = 3.0f;
    Tier tier_index = Tier::High;
    Tier max_tier_index = Tier::Ultra;
    // Navigation frames of 0.5 s or more in a row: the first stands alone
    // (the window was hidden, say), the rest count as slow frames.
    uint32_t long_frames = 0;
    bool operator==(const AutoQuality&) const = default;
};

// The controller at start-up for the settings' tier (none chosen counts as High).
AutoQuality auto_quality_start(std::optional<Tier> tier);
// One step over a frame of `dt` seconds while the camera moved: nothing with
// `enabled` off or for a lone frame of dt ≥ 0.5, but from the second such frame
// in a row each counts as a slow one (a view drawing at 1 fps must come down);
// may lower or raise `tier`. True when it changed.
bool auto_quality_step(AutoQuality& q, std::optional<Tier>& tier, bool enabled, double dt);
// A tier picked by hand (the current one included): `tier` = t and the
// controller starts again from it.
void restart_auto_quality(AutoQuality& q, std::optional<Tier>& tier, Tier t);
// A model has loaded: the tier holds for at least 2 s, both timers and the
// smoothed time start afresh, so the first slow frames of a big model change nothing.
void reset_auto_quality_after_load(AutoQuality& q);

}  // namespace kivoro::app
