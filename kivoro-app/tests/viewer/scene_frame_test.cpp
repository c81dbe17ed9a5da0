/*
 * Checks the data the viewer prepares for each rendered frame: how the view depth is split into
 * shadow cascades, how one cascade is fitted to its points, and how viewer state and input flags
 * end up in the scene frame. Most tests build a small box model in memory, place the camera, and
 * compare the returned structs with worked values. The frame shares the viewer's render
 * statistics, whose recorded size decides whether a repaint is due. The last test covers the weld
 * pulse and when cached shadows still match.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/app/render/shadow.hpp"
#include "kivoro/app/render/tiers.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;

// A model of radius `r` about the origin, seen from `distance` metres.
Viewer sphere_viewer(float r, float distance) {
    TestModel t;
    // Half the cube's edge, chosen so that its corners lie on the sphere: a corner is sqrt(3) * a
    // from the origin, which gives back r. For r = 2, a is about 1.155.
    const float a = r / std::sqrt(3.0f);
    t.box(t.object("Cube"), {-a, -a, -a}, {a, a, a});
    Viewer v = Viewer::create(t.finish());
    v.camera.eye = {0, -distance, 0};
    v.camera.target = {0, 0, 0};
    v.camera.normalize();
    return v;
}

TEST(ShadowCascades, SplitsAndShadowDistance) {
    struct Case {
        float radius, distance;
        uint32_t tier;
        std::vector<float> ends;
        ShadowFilter filter;
    };
    // The four-cascade rows end at the same fractions of the shadow distance, about 0.123, 0.293,
    // 0.536 and 1: 6.15 of 50 in the first, 98.4 of 800 in the second. The two-cascade row splits
    // at a quarter, 12.5 of 50.
    const Case cases[] = {
        {2, 10, 3, {6.15f, 14.63f, 26.8f, 50}, ShadowFilter::Pcf},
        {500, 600, 2, {98.4f, 234.08f, 428.8f, 800}, ShadowFilter::Pcf},
        {2, 10, 1, {12.5f, 50}, ShadowFilter::Single},  // "Medium": two cascades, single comparison
    };
    for (const auto& c : cases) {
        const Viewer v = sphere_viewer(c.radius, c.distance);
        ASSERT_NEAR(v.model_radius, c.radius, 1e-3f);
        const ShadowCascades s = frame_cascades(v, tier_settings(static_cast<Tier>(c.tier)));
        ASSERT_EQ(s.count, c.ends.size());
        EXPECT_EQ(s.filter, c.filter);
        EXPECT_EQ(s.map_size, tier_settings(static_cast<Tier>(c.tier)).shadow_map);
        // The tolerance is relative, 0.05 at a far end of 50 and 0.8 at 800.
        for (size_t k = 0; k < c.ends.size(); ++k) EXPECT_NEAR(s.far[k], c.ends[k], 1e-3f * c.ends[k]) << k;
        // Slots past the count must hold fixed values: the largest float as far end, zero size and
        // an identity matrix.
        for (size_t k = c.ends.size(); k < 4; ++k) {
            EXPECT_EQ(s.far[k], kFloatMax);
            EXPECT_EQ(s.half_size[k], 0);
            EXPECT_EQ(s.light_vp[k], (core::Mat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
        }
    }
}

TEST(ShadowCascades, NoneWhenLowXrayUnlitOrSwitchedOff) {
    Viewer v = sphere_viewer(2, 10);
    const auto none = [](const ShadowCascades& s) { return s.filter == ShadowFilter::Off && s.count == 0; };
    EXPECT_TRUE(none(frame_cascades(v, tier_settings(Tier::Low))));
    v.xray = true;
    EXPECT_TRUE(none(frame_cascades(v, tier_settings(Tier::Ultra))));
    // Each switch is put back before the next one is tried, so every check sees a single cause.
    v.xray = false;
    v.unlit = true;
    EXPECT_TRUE(none(frame_cascades(v, tier_settings(Tier::Ultra))));
    v.unlit = false;
    v.show_shadows = false;
    EXPECT_TRUE(none(frame_cascades(v, tier_settings(Tier::Ultra))));
    v.show_shadows = true;
    // An orthographic camera still gets shadows, but as one cascade without a far limit instead of
    // a split.
    v.camera.perspective = false;
    const ShadowCascades ortho = frame_cascades(v, tier_settings(Tier::Ultra));
    EXPECT_EQ(ortho.count, 1u);
    EXPECT_EQ(ortho.far[0], kFloatMax);
}

TEST(ShadowCascades, FitIsQuantisedAndTexelSnapped) {
    const float a = 10.01f / std::sqrt(3.0f);
    std::array<Vec3, 8> pts{};
    // The bits of k choose the signs, so the eight points are the corners of a cube: k = 5 gives
    // (a, -a, a).
    for (int k = 0; k < 8; ++k) pts[k] = {(k & 1) ? a : -a, (k & 2) ? a : -a, (k & 4) ? a : -a};
    ShadowCascades s = empty_cascades();
    fit_cascade(s, {{0, 0, 0}, 5, 2048}, 0, pts, 30);
    // The radius 10.01 is rounded up to 10.0625, a multiple of 1/16, then widened so that one
    // texel stays free on each side: 10.0723 minus a texel of 2 * 10.0723 / 2048 = 0.009836 is
    // 10.0625 again.
    const float q = 10.0625f / (1 - 2.0f / 2048);
    EXPECT_NEAR(s.half_size[0], q, 1e-4f);
    EXPECT_NEAR(s.half_size[0], 10.0723f, 1e-4f);
    EXPECT_NEAR(s.texel[0], 0.009836f, 1e-6f);
    EXPECT_EQ(s.far[0], 30);
    EXPECT_NEAR(s.inv_range[0], 1 / (10.0625f + 5 + q), 1e-6f);
    // The centre maps to depth -D in light view and into the middle of the map.
    const auto& v = s.light_view[0];
    EXPECT_NEAR(v[14], -(10.0625f + 5), 1e-4f);

    // A move smaller than a texel keeps the matrices but for the snapped translation.
    std::array<Vec3, 8> moved = pts;
    for (auto& p : moved) p[0] += 0.003f;
    ShadowCascades t = empty_cascades();
    fit_cascade(t, {{0, 0, 0}, 5, 2048}, 0, moved, 30);
    // Elements 0 to 11 are the axes; the translation starts at 12.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t.light_view[0][i], s.light_view[0][i]) << i;
    // The shift of 0.003 is about 0.3 of a texel, so x and y may stay put or jump by a whole
    // texel, but not move by a fraction. Fractional moves would make shadow edges shimmer as the
    // camera travels.
    for (int i : {12, 13}) {
        const float texels = (t.light_view[0][i] - s.light_view[0][i]) / s.texel[0];
        EXPECT_NEAR(texels, std::round(texels), 1e-3f);
    }
}

TEST(SceneFrame, RecordFromTheViewer) {
    Viewer v = sphere_viewer(2, 10);
    SceneInput in;
    in.tier = tier_settings(Tier::High);
    in.view_points = {800, 450};
    in.pixels_per_point = 1.5f;
    in.time = 0.75;
    BuiltFrame b = build_scene_frame(v, in);
    const SceneFrame& f = b.frame;
    EXPECT_EQ(f.view_proj, v.camera.view_projection(v.view_aspect, v.model_radius));
    EXPECT_EQ(f.sky_top, (Vec4{0.5f, 0.68f, 0.9f, 1.0f}));
    EXPECT_EQ(f.highlight_color, (Vec4{0.1f, 0.55f, 1.0f, 0.55f}));
    EXPECT_EQ(f.tier, in.tier);
    EXPECT_EQ(f.eye, v.camera.eye);
    EXPECT_EQ(f.xray_alpha, 1.0f);
    EXPECT_EQ(f.weld_pulse, 1.0f);
    EXPECT_EQ(f.gamma, 1.4f);
    EXPECT_EQ(f.stats, v.render_stats);
    EXPECT_FALSE(b.repaint_now);  // no frame drawn yet (0 x 0)
    EXPECT_FALSE(b.repaint_after);

    in.show_edges = false;
    in.lightened = true;
    v.xray = true;
    v.highlights_on_top = true;
    b = build_scene_frame(v, in);
    EXPECT_EQ(b.frame.tier.edges, 0);
    EXPECT_NEAR(b.frame.tier.min_line_px, 3 / 0.55f, 1e-5f);
    EXPECT_EQ(b.frame.xray_alpha, 0.75f);
    EXPECT_EQ(b.frame.highlight_on_top, 1);
    EXPECT_EQ(b.frame.shadows.filter, ShadowFilter::Off);

    {
        // The recorded size equals 800 x 450 points at 1.5 pixels each, so no repaint is due. At
        // 900 points the width becomes 1350, which differs from 1200. The block releases the lock
        // before the next frame is built from the same statistics.
        std::lock_guard lock(v.render_stats->mutex);
        v.render_stats->width = 1200;
        v.render_stats->height = 675;
    }
    EXPECT_FALSE(build_scene_frame(v, in).repaint_now);
    in.view_points = {900, 450};
    EXPECT_TRUE(build_scene_frame(v, in).repaint_now);
}

TEST(SceneFrame, WeldPulseAndStillCameraShadowCache) {
    EXPECT_EQ(weld_pulse(false, 0.3), 1.0f);
    EXPECT_NEAR(weld_pulse(true, 0), 0.15f, 1e-6f);
    EXPECT_NEAR(weld_pulse(true, 0.75), 1.0f, 1e-6f);
    EXPECT_NEAR(weld_pulse(true, 1.5 + 0.75), 1.0f, 1e-5f);
    // The rise starts slowly: a straight line from 0.15 at 0 to 1 at 0.75 would already reach 0.49
    // here.
    EXPECT_LT(weld_pulse(true, 0.3), 0.3f);

    Viewer v = Viewer::create(testing::sample_tables());
    SceneInput in;
    in.tier = tier_settings(Tier::Ultra);
    in.view_points = {1280, 720};
    const SceneFrame a = build_scene_frame(v, in).frame;
    // Only the time changes between the two frames, so the cascades must come out equal and the
    // cache must stay usable.
    in.time = 5;
    const SceneFrame b = build_scene_frame(v, in).frame;
    ASSERT_EQ(a.shadows.count, 4u);
    ShadowCache cache;
    cache.cascades = a.shadows;
    cache.generation = 3;
    cache.recorded = true;
    EXPECT_TRUE(shadow_cache_matches(cache, b.shadows, 3));
    // The generation stays at 3, so the mismatch comes from the cascades alone.
    v.camera.orbit_target(0.2f, 0);
    EXPECT_FALSE(shadow_cache_matches(cache, build_scene_frame(v, in).frame.shadows, 3));
}

}  // namespace
}  // namespace kivoro::app
