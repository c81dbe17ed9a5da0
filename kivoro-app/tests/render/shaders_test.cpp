/*
 * Checks shade, sun_visibility, lift and highlight_color on the CPU against hand-computed values.
 * Each test fills a Globals by hand and passes a sampler lambda in place of a shadow map, so a
 * test can force full shadow or count the lookups. Expected values are written as sums of the
 * lighting weights, so changing a weight in the shading code means changing it here too.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/app/render/shaders.hpp"

namespace kivoro::app {
namespace {

// A light along +z and one cascade whose map covers x, y in -100..100 from above.
Globals shadowed_globals(float pcf_radius) {
    Globals g;
    g.light = {0, 0, 1, 0};
    g.params = {1, 0.78f, 1, 1};
    g.flags = {0, 1, 0, 0};
    // With the eye at the origin looking along +x, a point's view depth is simply its x; the
    // cascade tests rely on this.
    g.eye = {0, 0, 0, 1};
    g.cam_fwd = {1, 0, 0, 0};
    for (auto& m : g.light_vp) {
        m = {};
        // Clip x and y are 0.01 times world, so 100 lands on the map's edge at 1. Depth is 0.5 -
        // 0.05 z: 0 at z = 10, 1 at z = -10.
        m[0] = 0.01f;
        m[5] = 0.01f;
        m[10] = -0.05f;
        m[14] = 0.5f;
        m[15] = 1.0f;
    }
    g.cascade_far = {100, 3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    g.cascade_texel = {0.01f, 0, 0, 0};
    g.cascade_inv_range = {0.05f, 0, 0, 0};
    g.shadow = {1, pcf_radius, 1.0f / 1024, 0};
    return g;
}

// Reports every lookup as blocked, so any sunlight left in a result came without the map.
const ShadowSampler kDark = [](uint32_t, float, float, float) { return 0.0f; };

TEST(ShadeReference, UnshadowedWeightsAndBackFaces) {
    Globals g;
    g.light = {0, 0, 1, 0};
    g.params = {1, 0.78f, 0, 1};
    // The normal has length 2 yet must weigh as a unit one. Shadows are off, so kDark must not
    // remove the sun.
    const auto up = shade(g, {0, 0, 2}, true, {}, kDark);
    EXPECT_FLOAT_EQ(up.s, 0.42f + 0.36f + 0.22f);
    EXPECT_FLOAT_EQ(up.tint, 1.0f);
    const auto back = shade(g, {0, 0, 1}, false, {}, kDark);  // flipped: faces down, ndl 0, hemi 0
    EXPECT_FLOAT_EQ(back.s, 0.42f);
    EXPECT_FLOAT_EQ(back.tint, 0.78f);

    g.shadow = {1, 0, 0, 0};  // shadows on, face turned away: never sampled
    int samples = 0;
    const auto away = shade(g, {0, 0, -1}, true, {}, [&](uint32_t, float, float, float) { return float(++samples); });
    EXPECT_FLOAT_EQ(away.s, 0.36f);
    const auto no_normal = shade(g, {0, 0, 0}, false, {},
                                 [&](uint32_t, float, float, float) { return float(++samples); });
    EXPECT_FLOAT_EQ(no_normal.s, 0.36f + 0.20f * 0.5f);  // no sun, half the sky, never sampled
    EXPECT_EQ(samples, 0);
}

TEST(ShadeReference, SunVisibilityCountsFadesAndStopsAtTheLastCascade) {
    for (const float radius : {0.0f, 1.0f, 2.0f}) {
        int samples = 0;
        const auto g = shadowed_globals(radius);
        sun_visibility(g, {5, 0, 0}, {0, 0, 1}, 1.0f, [&](uint32_t, float, float, float) {
            ++samples;
            return 0.0f;
        });
        // Radius 0, 1 and 2 give 1, 9 and 25 lookups.
        const int side = 2 * static_cast<int>(radius) + 1;
        EXPECT_EQ(samples, side * side) << radius;
    }
    const auto g = shadowed_globals(1);
    EXPECT_FLOAT_EQ(sun_visibility(g, {5, 0, 0}, {0, 0, 1}, 1.0f, kDark), 0.0f);
    EXPECT_FLOAT_EQ(sun_visibility(g, {101, 0, 0}, {0, 0, 1}, 1.0f, kDark), 1.0f);   // beyond the last far
    EXPECT_NEAR(sun_visibility(g, {95, 0, 0}, {0, 0, 1}, 1.0f, kDark), 0.5f, 1e-4);  // half-way through the fade
    EXPECT_FLOAT_EQ(sun_visibility(g, {5, 0, 0}, {0, 0, 1}, 0.0f, kDark), 1.0f);     // ndl 0
    EXPECT_FLOAT_EQ(sun_visibility(g, {5, 200, 0}, {0, 0, 1}, 1.0f, kDark), 1.0f);   // outside the map
    // The face looks straight at the sun but is fully blocked, leaving 0.36 plus the whole sky
    // term, 0.56.
    const auto lit = shade(g, {0, 0, 1}, true, {5, 0, 0}, kDark);
    EXPECT_FLOAT_EQ(lit.s, 0.36f + 0.20f);
}

TEST(ShadeReference, LiftLeavesGammaOneAlone) {
    Globals g;
    g.flags = {0, 1.0f, 0, 0};
    EXPECT_EQ(lift(g, {0.25f, 0.5f, 2.0f}), (Vec3{0.25f, 0.5f, 2.0f}));
    g.flags[1] = 0.0f;
    EXPECT_EQ(lift(g, {0.25f, 0.5f, 2.0f}), (Vec3{0.25f, 0.5f, 2.0f}));
    // The exponent applies directly: 0.25 to the power 0.5 is 0.5. Negative input gives 0, not the
    // NaN a fractional power would.
    g.flags[1] = 0.5f;
    EXPECT_FLOAT_EQ(lift(g, {0.25f, -1.0f, 1.0f})[0], 0.5f);
    EXPECT_FLOAT_EQ(lift(g, {0.25f, -1.0f, 1.0f})[1], 0.0f);
}

TEST(ShadeReference, HighlightClassBoundsAreStrict) {
    Globals g;
    g.flags = {0, 1, 0, 0};
    g.highlight = {0.1f, 0.55f, 1.0f, 0.55f};
    g.params = {1, 0.78f, 1, 0.5f};
    EXPECT_FLOAT_EQ(highlight_color(g, 1.0f, 1.0f)[3], 0.55f);          // selection
    EXPECT_FLOAT_EQ(highlight_color(g, 0.95f, 1.0f)[3], 0.08f + 0.3f);  // not the selection: pulsing red
    EXPECT_FLOAT_EQ(highlight_color(g, 0.7f, 1.0f)[3], 0.6f);           // amber
    EXPECT_FLOAT_EQ(highlight_color(g, 0.5f, 1.0f)[3], 0.5f);           // green
    // 150 / 255 is about 0.588, between the 0.5 and 0.7 tried above; the last argument 0.5 brings
    // red to 0.85.
    EXPECT_FLOAT_EQ(highlight_color(g, 150 / 255.0f, 0.5f)[0], 0.5f * 0.3f + 0.7f);
}

}  // namespace
}  // namespace kivoro::app
