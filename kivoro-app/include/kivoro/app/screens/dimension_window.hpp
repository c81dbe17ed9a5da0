// The dimension window (the magnifier, the live length, the target's kind,
// the axis lock through the readout gizmo and "Measure along") and the
// viewer host's text overlays (statistics, the axis-lock banner, the newest
// dimension's readout). Hover facts and the held values live in a record
// the application keeps for the run.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/paint_callbacks.hpp"
#include "kivoro/app/screens/loupe.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

// The reference's name: the chosen grid's, or "Model axes" (also for a grid no longer listed).
std::string frame_name(const Viewer& viewer);
// "Global X" (model axes), "{grid} X", or "Free axis".
std::string axis_label(std::optional<core::Axis> lock, std::string_view frame);
// "Locked to {} axis (press its key again to release)" with "Global " taken out.
std::string axis_lock_banner(const std::string& label);

struct StatsCopy {
    uint64_t triangles = 0;
    uint32_t chunks_drawn = 0, chunks_total = 0, width = 0, height = 0, samples = 0;
};
StatsCopy copy_stats(FrameStats& stats);
// "{tier}   {} tris   {}/{} chunks   {}×{} {}x\n{:.0} fps" with the rate 1 / max(dt, 0.001).
std::string frame_stats_text(const StatsCopy& stats, Tier tier, double dt);

// What the pointer shows this frame.
struct HoverFacts {
    std::array<float, 2> pointer{};
    std::optional<LoupeSnap> target;             // the hover candidate on screen
    std::optional<std::array<float, 2>> anchor;  // the pending start point on screen
};
// Kept between frames.
struct DimensionWindowState {
    std::optional<SnapResult> held_candidate;
    std::optional<HoverFacts> preview;
};

// The facts for a pointer in `view` (none outside it or over `window_rect`).
std::optional<HoverFacts> dimension_hover(const Viewer& viewer, const ViewRect& view,
                                          std::optional<std::array<float, 2>> pointer,
                                          std::optional<std::array<float, 4>> window_rect);
// The window's default top-left corner in `view`.
std::array<float, 2> dimension_window_position(const ViewRect& view);
// "Edge", "Surface", "Axis", or the label unchanged.
std::string_view short_kind(std::string_view label);

struct DimensionLines {
    std::string length, kind, axis;
    uint32_t dot = 0;  // ImU32
};
DimensionLines dimension_lines(const Viewer& viewer, const std::optional<SnapResult>& target);

// The window while the dimension tool is on; applies the gizmo and the reference choice.
DimensionLines draw_dimension_window(Viewer& viewer, const ViewRect& view, float& magnifier_zoom,
                                     const std::optional<HoverFacts>& hover, DimensionWindowState& state,
                                     PaintCallbacks* callbacks);

// The newest dimension's readout, centred at the top of the part of `view` the
// viewer's insets leave free: one line, or the length and the axis parts on two
// when one does not fit, each cut with "…" to the free width less 16. None
// without a dimension. Needs the GUI context's fonts.
struct NewestReadout {
    std::vector<std::string> lines;
    float centre_x = 0, top = 0, bottom = 0, line_height = 0;
};
std::optional<NewestReadout> newest_readout(const Viewer& viewer, const ViewRect& view);

// The host's overlays over the view (statistics only when `stats` is given).
void paint_view_overlays(ImDrawList* painter, const Viewer& viewer, const ViewRect& view,
                         const std::optional<std::string>& stats);

}  // namespace kivoro::app
