/*
 * Checks how a scene frame becomes pixels, first through pure functions with hand-computed cases,
 * then by rendering whole frames with OpenGL and reading them back. The pixel tests share one
 * path: ModelMaker builds a small model, show hands it over, render draws a test_frame, and pixel
 * picks single values with row 0 at the top. Lit colours are compared with the CPU functions
 * shade, lift and highlight_color, so shader and reference must change together. The renderer
 * keeps its targets between calls, so the order of frames within a test matters. Counters are read
 * from the frame's stats under their mutex, after rendering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/gpu.hpp"

namespace kivoro::app {
namespace {

using testing::GpuTest;
using testing::ModelMaker;
using testing::pixel;
using testing::test_frame;
using testing::to_byte;

// Ordinary comparisons with NaN are false, so a plain clamp or sort can let it through or misplace
// it; the cases that use this constant pin down the result instead.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// ---- pure steps ----------------------------------------------------------

TEST(FrameSize, SidesAreRoundedClampedAndLimited) {
    struct Case {
        float w, h, ppp, scale;
        uint32_t out_w, out_h;
    };
    // A side is points x pixels per point x scale, rounded and then limited. In the second row
    // 3000 x 2 x 2 = 12000 is cut to 8192 while 2000 x 2 x 2 = 8000 stays, so the limit does not
    // keep the aspect ratio.
    const Case cases[] = {
        {0, 0, 1, 1, 1, 1},              // empty viewer: 1 x 1
        {3000, 2000, 2, 2, 8192, 8000},  // each side limited by itself
        {100, 50, 1, 0.1f, 25, 13},      // scale 0.1 acts as 0.25 (12.5 rounds away from zero)
        {100, 50, 1, 5, 200, 100},       // scale 5 acts as 2
        {100, 100, 1, 0.67f, 67, 67},    // "Low"
        {kNan, 10, 1, 1, 1, 10},         // not a number becomes 1
    };
    for (const auto& c : cases) {
        SceneFrame f;
        f.viewport_points = {c.w, c.h};
        f.tier.render_scale = c.scale;
        const auto size = frame_target_size(f, c.ppp);
        EXPECT_EQ(size[0], c.out_w) << c.w << "x" << c.h << " scale " << c.scale;
        EXPECT_EQ(size[1], c.out_h) << c.w << "x" << c.h << " scale " << c.scale;
    }
}

// The second argument is the most samples the adapter allows. There is no step between one and
// four: a tier asking for 2 gets 1 even where 4 are possible.
TEST(FrameSamples, FourOnlyWhenAskedAndAllowed) {
    SceneFrame f;
    f.tier.msaa = 4;
    EXPECT_EQ(frame_sample_count(f, 4), 4u);
    EXPECT_EQ(frame_sample_count(f, 1), 1u);
    f.tier.msaa = 2;
    EXPECT_EQ(frame_sample_count(f, 4), 1u);
}

TEST(FrameGlobals, GammaCameraForwardAndFlatSky) {
    SceneFrame f;
    f.view_proj = testing::top_view(5.0f);
    f.tier = tier_settings(Tier::Low);  // no sky gradient
    struct Case {
        float gamma, inverse;
    };
    // flags[1] holds 1 / gamma, with gamma held between 1 and 2.2: 0.5 acts as 1 and 3.0 as 2.2.
    // NaN and infinity both fall back to 1.4, so infinity is not treated as a very large gamma and
    // cut to 2.2.
    for (const Case c : {Case{0.5f, 1.0f}, Case{3.0f, 1.0f / 2.2f}, Case{kNan, 1.0f / 1.4f},
                         Case{std::numeric_limits<float>::infinity(), 1.0f / 1.4f}, Case{1.4f, 1.0f / 1.4f}}) {
        f.gamma = c.gamma;
        EXPECT_FLOAT_EQ(frame_globals(f).flags[1], c.inverse) << c.gamma;
    }
    // Without a gradient the bottom sky colour is replaced by the top one, so the sky shader needs
    // no separate flat case. The camera looks straight down, hence the forward z of -1.
    const Globals g = frame_globals(f);
    EXPECT_EQ(g.sky_bottom, f.sky_top);
    EXPECT_EQ(g.params[2], 0.0f);
    EXPECT_NEAR(g.cam_fwd[2], -1.0f, 1e-6);
    EXPECT_EQ(g.light, kSunDirection);

    Mat4 ortho{};
    // The identity matrix has no perspective part from which to take a viewing direction, and the
    // expected forward vector is then all zeros, not the NaN that normalising a zero vector could
    // give.
    ortho[0] = ortho[5] = ortho[10] = ortho[15] = 1.0f;
    f.view_proj = ortho;
    EXPECT_EQ(frame_globals(f).cam_fwd, (Vec4{0, 0, 0, 0}));
    // The box reaches from -1 to 1 on each axis, so its half diagonal is sqrt(3), about 1.732, and
    // the expected radius is 0.5 x 200 x 1.732 = 173.2 pixels. The eye at x = 100 must not change
    // that.
    core::Aabb box;
    box.add_point({-1, -1, -1});
    box.add_point({1, 1, 1});
    // Orthographic: distance 1 whatever the eye; radius sqrt(3) x 0.5 x H x |row 1|.
    EXPECT_NEAR(projected_radius_px(ortho, {100, 0, 0}, box, 200), 0.5f * 200 * std::sqrt(3.0f), 1e-3);
}

TEST(FrameBudget, LargestWinAndDrawInChunkOrder) {
    // Each entry is chunk, radius in pixels, triangles. By falling radius, chunk 1 takes 600;
    // chunk 0 would make 1100 and is passed over; chunk 2 makes exactly 1000 and still fits. A
    // chunk that is too big therefore does not end the selection, and the budget itself may be
    // reached.
    std::vector<ChunkDraw> draws{{0, 10.0f, 500}, {1, 30.0f, 600}, {2, 5.0f, 400}};
    apply_triangle_budget(draws, 1000, true);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].chunk, 1u);
    EXPECT_EQ(draws[1].chunk, 2u);

    // Radii compare in the total order of f32: a NaN radius counts as the largest.
    std::vector<ChunkDraw> odd{{0, 10.0f, 500}, {1, kNan, 600}, {2, -0.0f, 400}, {3, 0.0f, 400}};
    // The order by size is NaN, 10, +0, -0. Chunk 1 takes 600, chunk 0 would make 1100 and is
    // dropped, chunk 3 fills the budget to 1000, and chunk 2 finds no room. A plain less-than
    // could not separate the two zeros and would break the sort's ordering rules on NaN.
    apply_triangle_budget(odd, 1000, false);
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0].chunk, 1u);
    EXPECT_EQ(odd[1].chunk, 3u);  // +0 ahead of -0

    // The sum 10 + 10 equals the budget of 20, so nothing is dropped and the list is not sorted
    // either, although the larger radius stands second.
    std::vector<ChunkDraw> under{{2, 1.0f, 10}, {0, 9.0f, 10}};
    apply_triangle_budget(under, 20, true);  // within budget: order untouched
    EXPECT_EQ(under[0].chunk, 2u);
}

// ---- pixels ----------------------------------------------------------------

class FrameRender : public GpuTest {};

TEST_F(FrameRender, EmptySceneIsTheSkyGradientTopToBottom) {
    show(ModelMaker().finish());
    auto frame = test_frame(64);
    const auto img = render(frame);
    // Row 0 is sampled at its centre, half a pixel below the top edge: t = 1 - 0.5 / 64 = 127/128.
    // Red runs from 0.9 at the bottom to 0.5 at the top, which gives 0.5 + 0.4 / 128, about 0.503.
    const auto top = pixel(img, 64, 32, 0), bottom = pixel(img, 64, 32, 63);
    // The sky triangle's y runs 0 at the bottom edge to 1 at the top; row 0 is the top.
    EXPECT_NEAR(top.r, to_byte(0.5f + (0.9f - 0.5f) * (1.0f / 128)), 2);
    EXPECT_NEAR(top.b, to_byte(0.9f), 2);
    EXPECT_NEAR(bottom.r, to_byte(0.9f), 3);
    EXPECT_NEAR(bottom.g, to_byte(0.94f), 3);

    frame.tier = tier_settings(Tier::Low);
    frame.tier.min_mesh_px = 0;
    const auto flat = render(frame);
    // 64 x 0.67 = 43 px asked for; the old 64-px targets stay while the size settles.
    EXPECT_EQ(renderer->targets->width, 64u);
    // With the gradient off, the bottom and top rows must be equal exactly; no tolerance is needed
    // because both get the same colour.
    EXPECT_EQ(pixel(flat, 64, 5, 63).r, pixel(flat, 64, 5, 0).r);
}

TEST_F(FrameRender, OpaqueFrontAndBackFacesMatchTheReference) {
    ModelMaker mk;
    const uint32_t grey = mk.material({0.8f, 0.6f, 0.4f, 1.0f});
    const uint32_t front = mk.object();
    mk.square(front, grey, -1.0f, 0.0f, 0.8f, 0.0f);
    const uint32_t back = mk.object();
    // Clockwise seen from above: a back face, its normal still +z.
    mk.quad(back, grey, {{{1.0f, -0.8f, 0}, {1.0f, 0.8f, 0}, {2.6f, 0.8f, 0}, {2.6f, -0.8f, 0}}}, {0, 0, 1});
    show(mk.finish());
    auto frame = test_frame(96, 6.0f);
    frame.gamma = 1.4f;
    const auto img = render(frame);
    const Globals g = frame_globals(frame);
    const auto sampler = [](uint32_t, float, float, float) { return 1.0f; };
    // The base colour is read back from part_colors, already rounded to bytes, instead of from the
    // material's floats, so the reference does not add a rounding difference of its own. Both
    // objects use one material, so entry 0 serves for both.
    const auto color = core::part_colors(viewer.model, core::member_object_mask(viewer.model))[0];
    const float c[3] = {color.r / 255.0f, color.g / 255.0f, color.b / 255.0f};

    const auto lit = shade(g, {0, 0, 1}, true, {-1, 0, 0}, sampler);
    const auto want_front = lift(g, {c[0] * lit.s, c[1] * lit.s, c[2] * lit.s});
    // The false marks a back face. Its normal still points up, so what sets it apart is the extra
    // factor tint of 0.78, which the front colour above leaves out.
    const auto dim = shade(g, {0, 0, 1}, false, {1.8f, 0, 0}, sampler);
    const auto want_back = lift(g, {c[0] * dim.s * dim.tint, c[1] * dim.s * dim.tint, c[2] * dim.s * dim.tint});
    EXPECT_FLOAT_EQ(dim.tint, 0.78f);

    // Model x = -1 lies left of the centre, x = 1.8 right of it; y = 0 on the middle row.
    const auto f = pixel(img, 96, 34, 48), b = pixel(img, 96, 72, 48);
    EXPECT_NEAR(f.r, to_byte(want_front[0]), 2);
    EXPECT_NEAR(f.g, to_byte(want_front[1]), 2);
    EXPECT_NEAR(f.b, to_byte(want_front[2]), 2);
    EXPECT_NEAR(b.r, to_byte(want_back[0]), 2);
    EXPECT_NEAR(b.g, to_byte(want_back[1]), 2);
    EXPECT_EQ(f.a, 255);

    std::lock_guard lock(frame.stats->mutex);
    // Two squares of two triangles each make 4, back faces included. Both objects share a material
    // and end up in one chunk and one opaque range, so the only other draw call is the sky.
    EXPECT_EQ(frame.stats->triangles, 4u);
    EXPECT_EQ(frame.stats->chunks_total, 1u);
    EXPECT_EQ(frame.stats->chunks_drawn, 1u);
    EXPECT_EQ(frame.stats->draw_calls, 2u);  // sky + opaque range
    EXPECT_EQ(frame.stats->width, 96u);
    EXPECT_EQ(frame.stats->samples, 1u);
}

TEST_F(FrameRender, SurfaceWithoutANormalIsShadedNotBlack) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.quad(o, white, {{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}}, {0, 0, 0});
    show(mk.finish());
    auto frame = test_frame(64);
    frame.gamma = 1.4f;
    const auto px = pixel(render(frame), 64, 32, 32);
    const Globals g = frame_globals(frame);
    // Normalising a zero normal would divide by zero and could spread NaN into the colour. The
    // expected strength is instead 0.42 + 0.22 x 0.5 = 0.53, which the rendered pixel must match
    // too.
    const auto flat = shade(g, {0, 0, 0}, true, {}, {});
    EXPECT_FLOAT_EQ(flat.s, 0.42f + 0.22f * 0.5f);  // no sun, half the sky
    const float c = core::part_colors(viewer.model, core::member_object_mask(viewer.model))[0].r / 255.0f;
    EXPECT_NEAR(px.r, to_byte(lift(g, {c * flat.s, 0, 0})[0]), 2);
}

TEST_F(FrameRender, TexturedRangesUseTheirTextureAndUnknownTexturesDrawWhite) {
    ModelMaker mk;
    // All texels are equal, so neither the texture coordinates nor the filter can affect the
    // result. The model has only this one texture, at index 0, which makes index 7 below out of
    // range.
    mk.m.textures.push_back(
        core::Texture{2, 2, std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255}});
    const uint32_t red = mk.material({1, 1, 1, 1}, 0);
    const uint32_t missing = mk.material({1, 1, 1, 1}, 7);
    const uint32_t a = mk.object();
    mk.square(a, red, -1.2f, 0, 0.8f, 0);
    const uint32_t b = mk.object();
    mk.square(b, missing, 1.2f, 0, 0.8f, 0);
    show(mk.finish());
    const auto img = render(test_frame(64));
    const auto left = pixel(img, 64, 16, 32), right = pixel(img, 64, 48, 32);
    // The materials are white, so the shading strength is itself the expected brightness. A second
    // test_frame(64) stands in for the rendered one, as both are built from the same arguments.
    const int lit = to_byte(shade(frame_globals(test_frame(64)), {0, 0, 1}, true, {}, {}).s);
    EXPECT_NEAR(left.r, lit, 2);
    EXPECT_LT(left.g, 3);
    EXPECT_NEAR(right.r, lit, 2);
    EXPECT_NEAR(right.g, lit, 2);
}

TEST_F(FrameRender, UnlitSurfacesIgnoreTheSun) {
    ModelMaker mk;
    const uint32_t grey = mk.material({0.5f, 0.5f, 0.5f, 1});
    const uint32_t o = mk.object();
    mk.square(o, grey, 0, 0, 1.0f, 0);
    show(mk.finish());
    auto frame = test_frame(64);
    frame.unlit = 1;
    const auto px = pixel(render(frame), 64, 32, 32);
    const float c = core::part_colors(viewer.model, core::member_object_mask(viewer.model))[0].r / 255.0f;
    // Unlit surfaces use a constant factor of 0.92 instead of the result of shade, so no normal or
    // light enters the expected value.
    EXPECT_NEAR(px.r, to_byte(c * 0.92f), 2);
}

TEST_F(FrameRender, NearerSurfaceWinsWhateverTheOrder) {
    ModelMaker mk;
    const uint32_t red = mk.material({1, 0, 0, 1});
    const uint32_t blue = mk.material({0, 0, 1, 1});
    const uint32_t high = mk.object();
    mk.square(high, blue, 0, 0, 1.0f, 1.0f);  // nearer to the camera, drawn first
    const uint32_t low = mk.object();
    mk.square(low, red, 0, 0, 1.0f, 0.0f);
    show(mk.finish());
    const auto img = render(test_frame(64));
    const auto centre = pixel(img, 64, 32, 32);
    // Without the depth test the red square, which comes later in the model, would cover the blue
    // one. A swapped depth comparison would fail here as well.
    EXPECT_GT(centre.b, 150);
    EXPECT_LT(centre.r, 10);
}

TEST_F(FrameRender, TransparencyBlendsAndFollowsTierAndXray) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t glass = mk.material({0, 0, 1, 0.5f});
    const uint32_t floor = mk.object();
    mk.square(floor, white, 0, 0, 2.0f, 0.0f);
    const uint32_t pane = mk.object();
    mk.square(pane, glass, 0, 0, 0.5f, 1.0f);
    show(mk.finish());
    auto frame = test_frame(64);
    const auto img = render(frame);
    // Row 32 looks through the pane onto the floor. Row 12 lies outside the pane, whose half side
    // is 0.5, but still on the floor with its half side of 2, so it gives the colour without
    // glass.
    const auto under_glass = pixel(img, 64, 32, 32), bare = pixel(img, 64, 32, 12);
    EXPECT_LT(under_glass.r, bare.r - 60);  // half blue over white
    EXPECT_GT(under_glass.b, 150);

    frame.tier.transparency = 0;  // x-ray off: the pane is not drawn at all
    const auto hidden = render(frame);
    EXPECT_NEAR(pixel(hidden, 64, 32, 32).r, bare.r, 1);

    // The tier's transparency is still 0 here, yet the pane is drawn: x-ray overrides that switch.
    frame.xray_alpha = 0.75f;  // x-ray: nothing opaque, everything blended
    const auto xray = render(frame);
    const auto floor_px = pixel(xray, 64, 32, 12);
    EXPECT_LT(floor_px.r, bare.r);  // the sky shows through the floor
    std::lock_guard lock(frame.stats->mutex);
    // The counters describe the latest frame only; three frames have been rendered by now, and
    // they do not add up.
    EXPECT_EQ(frame.stats->draw_calls, 3u);  // sky, floor and pane in the transparent step
}

TEST_F(FrameRender, EdgesFollowTheTierSwitchAndSizeLimit) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, white, 0, 0, 1.5f, 0.0f);
    mk.lines(o, {{-1.5f, 0, 0}, {1.5f, 0, 0}, {0, -1.5f, 0}, {0, 1.5f, 0}});
    show(mk.finish());
    auto frame = test_frame(64);
    // The line y = 0 lies on the boundary of rows 31 and 32: take the darker.
    auto line_red = [&](const std::vector<uint8_t>& img) {
        return std::min(pixel(img, 64, 20, 31).r, pixel(img, 64, 20, 32).r);
    };
    EXPECT_LT(line_red(render(frame)), 40);  // edge colour (0.07, 0.08, 0.1)
    frame.tier.edges = 0;
    EXPECT_GT(line_red(render(frame)), 150);
    // Edges are switched on again so that the size limit alone accounts for the missing line. No
    // object in a 64-pixel picture comes near 10000 pixels.
    frame.tier.edges = 1;
    frame.tier.min_line_px = 10000.0f;
    EXPECT_GT(line_red(render(frame)), 150);
}

TEST_F(FrameRender, HighlightClassesMatchTheReference) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, white, 0, 0, 1.5f, 0.0f);
    show(mk.finish(), {o});
    auto frame = test_frame(64);
    frame.gamma = 1.4f;
    const auto img = render(frame);
    const Globals g = frame_globals(frame);
    const float s = shade(g, {0, 0, 1}, true, {0, 0, 0}, {}).s;
    // The highlight colour is derived from the same strength s as the surface below it, and its
    // fourth component is the opacity. The loop then blends it over the lifted base: highlight x a
    // + base x (1 - a).
    const auto sel = highlight_color(g, 1.0f, s);
    const auto base = lift(g, {s, s, s});
    const auto px = pixel(img, 64, 32, 32);
    for (int ch = 0; ch < 3; ++ch) {
        const float want = sel[ch] * sel[3] + base[ch] * (1 - sel[3]);
        EXPECT_NEAR((&px.r)[ch], to_byte(want), 2) << "channel " << ch;
    }
    std::lock_guard lock(frame.stats->mutex);
    EXPECT_EQ(frame.stats->triangles, 2u);  // highlights are not counted
    // The three calls are the sky, the opaque range and the highlight, which draws the selected
    // square a second time. That is why triangles stays at 2 while the calls go up.
    EXPECT_EQ(frame.stats->draw_calls, 3u);
}

TEST_F(FrameRender, HighlightOnTopShowsThroughNearerSurfaces) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t low = mk.object();
    mk.square(low, white, 0, 0, 0.5f, 0.0f);
    const uint32_t roof = mk.object();
    mk.square(roof, white, 0, 0, 1.5f, 1.0f);
    show(mk.finish(), {low});
    auto frame = test_frame(64);
    // The selected square at z = 0 lies under a roof at z = 1, so the normal depth test hides its
    // highlight and the pixel stays neutral, with red and blue almost equal. The second frame
    // differs only in highlight_on_top, so the surplus of blue must come from the highlight.
    const auto hidden = pixel(render(frame), 64, 32, 32);
    frame.highlight_on_top = 1;
    const auto on_top = pixel(render(frame), 64, 32, 32);
    EXPECT_GT(on_top.b - on_top.r, 30);
    EXPECT_LT(std::abs(hidden.b - hidden.r), 3);
}

TEST_F(FrameRender, MultisampledFramesResolveToTheSamePicture) {
    ModelMaker mk;
    const uint32_t white = mk.material({0.5f, 0.5f, 0.5f, 1});
    const uint32_t o = mk.object();
    mk.square(o, white, 0, 0, 1.0f, 0.0f);
    show(mk.finish());
    auto frame = test_frame(64);
    const auto single = pixel(render(frame), 64, 32, 32);
    if (renderer->max_samples < 4) GTEST_SKIP() << "no 4-sample support";
    // A changed sample count replaces the targets on the very next frame, unlike a changed size,
    // which has to settle first. The centre pixel lies well inside the square, so all four samples
    // agree and averaging them may shift the value by rounding only.
    frame.tier.msaa = 4;
    const auto multi = pixel(render(frame), 64, 32, 32);
    EXPECT_EQ(renderer->targets->samples, 4u);
    EXPECT_TRUE(renderer->targets->msaa);
    EXPECT_EQ(renderer->scene_samples, 4u);
    EXPECT_NEAR(multi.r, single.r, 1);
}

TEST_F(FrameRender, TargetsResizeOnTheThirdSteadyFrameOrTheEighthChangingOne) {
    show(ModelMaker().finish());
    auto frame = test_frame(64);
    render(frame);
    // The targets wait for the new size to hold: two frames at 80 still draw into 64-pixel
    // targets, and the third switches. This avoids new textures at each step while a window is
    // being dragged.
    frame.viewport_points = {80, 80};
    render(frame);
    render(frame);
    EXPECT_EQ(renderer->targets->width, 64u);
    render(frame);
    EXPECT_EQ(renderer->targets->width, 80u);

    // Here the size never holds for two frames, so the steady rule cannot apply. Requests go 81,
    // 82 and so on; the width stays 80 for seven frames, and the eighth takes the size asked for
    // at that moment, 88.
    for (int i = 1; i <= 8; ++i) {
        frame.viewport_points = {80.0f + static_cast<float>(i), 80.0f};
        render(frame);
        EXPECT_EQ(renderer->targets->width, i < 8 ? 80u : 88u) << "frame " << i;
    }
    std::lock_guard lock(frame.stats->mutex);
    EXPECT_EQ(frame.stats->width, 88u);
}

TEST_F(FrameRender, OffscreenChunksAreCulled) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, white, 500.0f, 0, 1.0f, 0.0f);
    show(mk.finish());
    auto frame = test_frame(32);
    render(frame);
    std::lock_guard lock(frame.stats->mutex);
    EXPECT_EQ(frame.stats->chunks_drawn, 0u);
    EXPECT_EQ(frame.stats->chunks_total, 1u);
    // The chunk still counts in the total, but the sky is the only thing drawn.
    EXPECT_EQ(frame.stats->draw_calls, 1u);
}

TEST_F(FrameRender, ChunksBelowTheMinimumSizeAreSkipped) {
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, white, 0, 0, 1.0f, 0.0f);
    show(mk.finish());
    auto frame = test_frame(32);
    // The limit is set from the same function and the chunk's own bounds, so the test does not
    // depend on the camera's numbers. One percent above the radius must skip the chunk, and one
    // percent below must draw it.
    const float radius = projected_radius_px(frame.view_proj, frame.eye, renderer->mesh_chunks[0].batch.bounds, 32);
    frame.tier.min_mesh_px = radius * 1.01f;
    render(frame);
    {
        // The inner block releases the mutex before the next render, which fills the same stats
        // object; holding it longer could block that call.
        std::lock_guard lock(frame.stats->mutex);
        EXPECT_EQ(frame.stats->chunks_drawn, 0u);
    }
    frame.tier.min_mesh_px = radius * 0.99f;
    render(frame);
    std::lock_guard lock(frame.stats->mutex);
    EXPECT_EQ(frame.stats->chunks_drawn, 1u);
}

class SingleSampleAdapter : public GpuTest {
    // The returned predicate answers for the driver whether a format supports a sample count. It
    // accepts only the colour format, and since colour and depth are attached together, the
    // renderer must settle for a count that both support, which is one.
    std::function<bool(GLenum, uint32_t)> forced_samples() override {
        // Colour could multisample, depth could not.
        return [](GLenum format, uint32_t) { return format == GL_RGBA8; };
    }
};

TEST_F(SingleSampleAdapter, RendersWithOneSampleAndNoMsaaTexture) {
    EXPECT_EQ(renderer->max_samples, 1u);
    show(ModelMaker().finish());
    auto frame = test_frame(32);
    frame.tier.msaa = 4;
    render(frame);
    EXPECT_EQ(renderer->targets->samples, 1u);
    EXPECT_FALSE(renderer->targets->msaa);
}

TEST(SoftwareRasterizer, IsToldByTheGlRendererName) {
    // The telling word may stand anywhere in the name and in capitals. "Mesa" alone does not
    // decide, as its hardware drivers carry it too, and an empty name counts as hardware.
    const std::pair<const char*, bool> cases[] = {{"llvmpipe (LLVM 15.0.6, 256 bits)", true},
                                                  {"softpipe", true},
                                                  {"Mesa X11 SWRAST", true},
                                                  {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
                                                  {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
                                                  {"", false}};
    for (auto [name, software] : cases) EXPECT_EQ(is_software_rasterizer(name), software) << name;
}

// A software rasteriser (the test context is llvmpipe) renders every tier and
// a screenshot with one sample: its 4-sample rasteriser can spend minutes on one
// frame (a camera level with the model's foot plates at Ultra); the same
// context taken for hardware keeps four.
class SoftwareAdapter : public GpuTest {
    std::string gl_renderer() override { return "llvmpipe (LLVM 15.0.6, 256 bits)"; }
};

TEST_F(SoftwareAdapter, RendersEveryTierAndCapturesWithOneSample) {
    EXPECT_TRUE(renderer->software);
    EXPECT_EQ(renderer->max_samples, 1u);
    show(ModelMaker().finish());
    auto frame = test_frame(32);
    for (uint32_t tier = 0; tier < 4; ++tier) {
        frame.tier = tier_settings(static_cast<Tier>(tier));
        render(frame);
        EXPECT_EQ(renderer->targets->samples, 1u) << tier;
        EXPECT_FALSE(renderer->targets->msaa) << tier;
        std::lock_guard lock(frame.stats->mutex);
        EXPECT_EQ(frame.stats->samples, 1u) << tier;
    }
    // capture works from last_frame, which is set by hand here because the test renders without a
    // paint callback. The reset clears the stats pointer of the copy only; frame keeps its own.
    renderer->last_frame = frame;
    renderer->last_frame->stats.reset();
    ASSERT_TRUE(renderer->capture(1.0f, 1));
    EXPECT_EQ(renderer->targets->samples, 1u);
}

}  // namespace
}  // namespace kivoro::app
