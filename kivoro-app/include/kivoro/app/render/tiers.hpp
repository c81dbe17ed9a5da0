// Quality tiers: every picture-against-speed decision of the renderer comes
// from one TierSettings record looked up by the tier index (0 "Low" .. 3 "Ultra").
// Constants; any thread. A tier past 3 reads as 3; nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "kivoro/app/store/tier.hpp"

namespace kivoro::app {

inline constexpr uint64_t kNoTriangleBudget = std::numeric_limits<uint64_t>::max();

struct TierSettings {
    uint64_t triangle_budget = kNoTriangleBudget;  // triangles per frame; the maximum = no budget
    uint32_t msaa = 1;                             // requested sample count
    float render_scale = 1.0f;                     // offscreen size relative to the viewer's pixels
    float min_line_px = 0.0f;                      // line chunks with a smaller projected radius are skipped
    float min_mesh_px = 0.0f;                      // mesh chunks likewise
    uint32_t texture_limit = 4096;                 // largest texture side kept on the GPU
    uint32_t shadow_map = 0;                       // side of each shadow-map layer; 0 = none
    uint32_t cascades = 0;                         // 0 = no shadows
    uint8_t edges = 1;
    uint8_t transparency = 1;  // transparent surfaces drawn while x-ray is off
    uint8_t sky_gradient = 1;
    uint8_t pcf = 1;
    bool operator==(const TierSettings&) const = default;
};


// The names shown to the user, in tier order.
inline constexpr std::array<std::string_view, 4> kTierNames{"Low", "Medium", "High", "Ultra"};

TierSettings tier_settings(Tier tier);

}  // namespace kivoro::app
