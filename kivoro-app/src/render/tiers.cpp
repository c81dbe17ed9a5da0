/*
 * Looks up a tier's fixed render settings in a compile-time table, one row per tier.
 */
#include "kivoro/app/render/tiers.hpp"

#include <algorithm>

namespace kivoro::app {

TierSettings tier_settings(Tier tier) {
    static constexpr std::array<TierSettings, 4> kTiers{{
        {1500000, 1, 0.67f, 18.0f, 8.0f, 512, 0, 0, 1, 0, 0, 0},
        {4000000, 1, 1.0f, 8.0f, 4.0f, 1024, 1024, 2, 1, 1, 1, 0},
        {12000000, 4, 1.0f, 3.0f, 2.0f, 2048, 2048, 4, 1, 1, 1, 1},
        {kNoTriangleBudget, 4, 1.0f, 0.0f, 0.0f, 4096, 4096, 4, 1, 1, 1, 1},
    }};
    // The tier's numeric value is the row index, so it must be 0 to 3.
    return kTiers[static_cast<size_t>(tier)];
}

}  // namespace kivoro::app
