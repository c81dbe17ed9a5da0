// What the viewer tells the renderer about visibility and highlights, and the
// four highlight classes built from it. The upload is Renderer::upload_draw_lists
// (gpu.hpp).
// Plain records built on the UI thread; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kivoro/core/queries/erection.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

// Where the erection playback stands.
enum class ErectionPhase : uint8_t { Complete, Stepping, Off };

// The read-only view of the 3D viewer's state that the draw-list upload
// reads, plus its two dirty flags, which the upload clears after their work.
// The viewer fills one each frame from its own members; everything it points
// at must outlive the call.
struct DrawListSource {
    const core::ModelTables* model = nullptr;
    std::span<const uint8_t> visibility;  // one byte per object, 1 = shown
    uint8_t* draw_lists_dirty = nullptr;
    uint8_t* highlights_dirty = nullptr;
    uint8_t field_welds_shown = 0;
    std::span<const uint32_t> field_welds;
    std::function<bool(uint32_t)> is_weld_done;  // Viewer::is_weld_done
    std::span<const uint32_t> selection_chain;
    size_t focused = SIZE_MAX;  // past the end: nothing selected
    std::span<const uint32_t> selected_welds;
    std::span<const core::ErectionSequence> erection_plans;
    size_t erection_plan = 0;  // clamped to the last plan
    uint64_t erection_step = 0;
    uint8_t piece_by_piece = 0;
    ErectionPhase playback = ErectionPhase::Off;  // Stepping while a step is shown, Off before any step
};

// Vertex colours of the classes, in fill order.
inline constexpr std::array<std::array<uint8_t, 4>, 4> kHighlightColors{{
    {255, 166, 26, 150},   // just put up in the erection sequence
    {255, 0, 0, 200},      // pending field weld
    {26, 204, 64, 100},    // completed field weld
    {255, 255, 255, 255},  // selection
}};

// Object lists of the four classes, in the order above.
std::array<std::vector<uint32_t>, 4> highlight_lists(const DrawListSource& source);

}  // namespace kivoro::app
