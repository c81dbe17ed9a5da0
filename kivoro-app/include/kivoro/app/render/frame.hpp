// One frame of the 3D view as the viewer hands it to the renderer
// (SceneFrame with its ShadowCascades and the shared FrameStats) and the
// pure steps of frame rendering: target size, sample count, Globals, chunk
// selection and budget. No GL here: the offscreen targets it is drawn into
// are frame_targets.hpp, the rendering itself Renderer::render_frame (gpu.hpp).
// Plain values and pure functions, any thread. Nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kivoro/app/render/shaders.hpp"
#include "kivoro/app/render/tiers.hpp"
#include "kivoro/core/queries/render_plan.hpp"

namespace kivoro::app {

inline constexpr float kFloatMax = std::numeric_limits<float>::max();
// Direction towards the sun, unit length.
inline constexpr Vec4 kSunDirection{0.32099265f, -0.5569872f, 0.76598245f, 0.0f};

// How the scene pass reads the shadow map: one comparison, a 3 x 3 PCF, or no shadows at all.
enum class ShadowFilter : uint8_t { Single, Pcf, Off };

struct ShadowCascades {
    std::array<Mat4, 4> light_view{};  // model metres to light space, cascade centre at x = y = 0
    std::array<Mat4, 4> light_vp{};    // to the cascade's shadow clip space (ordinary depth)
    std::array<float, 4> half_size{};
    std::array<float, 4> far{kFloatMax, kFloatMax, kFloatMax, kFloatMax};
    std::array<float, 4> texel{};
    std::array<float, 4> inv_range{};
    uint64_t count = 0;
    uint32_t map_size = 0;
    ShadowFilter filter = ShadowFilter::Off;
};

// Filled by the renderer at the end of every render, under `mutex`.
struct FrameStats {
    std::mutex mutex;
    uint64_t triangles = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t chunks_drawn = 0;
    uint32_t chunks_total = 0;
    uint32_t draw_calls = 0;
    uint32_t samples = 0;
};

struct SceneFrame {
    Mat4 view_proj{};  // reverse depth: near plane at 1, far (infinity) at 0
    Vec4 sky_top{0.5f, 0.68f, 0.9f, 1.0f};
    Vec4 sky_bottom{0.9f, 0.94f, 0.98f, 1.0f};
    Vec4 edge_color{0.07f, 0.08f, 0.1f, 1.0f};
    Vec4 highlight_color{0.1f, 0.55f, 1.0f, 0.55f};
    ShadowCascades shadows;
    std::array<float, 2> viewport_points{};
    TierSettings tier;
    Vec3 eye{};
    float xray_alpha = 1.0f;
    float weld_pulse = 1.0f;
    float gamma = 1.4f;
    uint8_t unlit = 0;
    uint8_t highlight_on_top = 0;
    // The view is moving: a software rasteriser may draw with the shadow
    // cascades it last recorded while they still cover the view.
    uint8_t moving = 0;
    std::shared_ptr<FrameStats> stats;
};

struct ChunkDraw {
    uint64_t chunk = 0;
    float radius_px = 0.0f;
    uint32_t triangles = 0;
};

// 4 when the tier asks for at least 4 and the adapter allows 4, else 1.
uint32_t frame_sample_count(const SceneFrame& frame, uint32_t max_samples);
// Points x pixels per point x render scale (clamped 0.25..2), rounded, each side 1..8192.
std::array<uint32_t, 2> frame_target_size(const SceneFrame& frame, float pixels_per_point);
// Every member but the shadow ones (zeroed here; the shadow step fills them).
Globals frame_globals(const SceneFrame& frame);
float effective_gamma(float gamma);

// Projected radius in pixels of a box for a target of `height` pixels.
float projected_radius_px(const Mat4& view_proj, const Vec3& eye, const core::Aabb& bounds, uint32_t height);
// The budget rule: when the sum exceeds the budget, the largest radii win
// (stable), walking on past entries that do not fit; the view then sorts the
// survivors back into chunk order, the shadow pass keeps them by size.
void apply_triangle_budget(std::vector<ChunkDraw>& draws, uint64_t budget, bool back_to_chunk_order);

}  // namespace kivoro::app
