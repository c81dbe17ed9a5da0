/*
 * Pins the rendering settings each quality tier maps to, so a change to the table that alters one
 * of these limits has to be made here as well.
 */
#include <gtest/gtest.h>

#include "kivoro/app/render/tiers.hpp"

namespace kivoro::app {
namespace {

TEST(Tiers, TableValuesAndClamp) {
    const auto low = tier_settings(Tier::Low);
    EXPECT_EQ(low.triangle_budget, 1500000u);
    EXPECT_FLOAT_EQ(low.render_scale, 0.67f);
    EXPECT_EQ(low.shadow_map, 0u);
    EXPECT_EQ(low.cascades, 0u);
    EXPECT_EQ(low.transparency, 0);
    EXPECT_EQ(low.sky_gradient, 0);
    const auto medium = tier_settings(Tier::Medium);
    EXPECT_EQ(medium.msaa, 1u);
    EXPECT_EQ(medium.texture_limit, 1024u);
    EXPECT_EQ(medium.cascades, 2u);
    EXPECT_EQ(medium.pcf, 0);
    const auto high = tier_settings(Tier::High);
    EXPECT_EQ(high.msaa, 4u);
    EXPECT_FLOAT_EQ(high.min_line_px, 3.0f);
    EXPECT_EQ(high.texture_limit, 2 * medium.texture_limit);
    EXPECT_EQ(high.pcf, 1);
    const auto ultra = tier_settings(Tier::Ultra);
    EXPECT_EQ(ultra.triangle_budget, kNoTriangleBudget);
    EXPECT_EQ(ultra.min_mesh_px, 0.0f);
    EXPECT_EQ(ultra.shadow_map, 4096u);
    // Stored value 9 lies past the last tier, 3, so it is clamped to Ultra instead of being
    // rejected or read past the table.
    EXPECT_EQ(tier_settings(tier_from_stored(9)), ultra);
    // Edges stay on in all four tiers, and the streamed index names the tier that breaks this.
    for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(tier_settings(static_cast<Tier>(t)).edges, 1) << t;
    EXPECT_EQ(kTierNames[2], "High");
}

}  // namespace
}  // namespace kivoro::app
