#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/render/shadow.hpp"

namespace kivoro::app {
namespace {

using testing::GpuTest;
using testing::ModelMaker;
using testing::pixel;
using testing::test_frame;
using testing::to_byte;

// One orthographic sun cascade centred on the origin: light x, y across the
// sunlight, z towards the sun; ordinary depth over [z_max - range, z_max].
ShadowCascades sun_cascades(uint64_t count, uint32_t map_size, ShadowFilter filter, float half = 3.0f) {
    const float L[3] = {kSunDirection[0], kSunDirection[1], kSunDirection[2]};
    float e1[3] = {-L[1], L[0], 0.0f};  // (0, 0, 1) x L
    const float n1 = std::sqrt(e1[0] * e1[0] + e1[1] * e1[1]);
    e1[0] /= n1;
    e1[1] /= n1;
    const float e2[3] = {L[1] * e1[2] - L[2] * e1[1], L[2] * e1[0] - L[0] * e1[2], L[0] * e1[1] - L[1] * e1[0]};
    const float z_max = 10.0f, range = 20.0f;
    ShadowCascades s;
    for (size_t k = 0; k < 4; ++k) {
        Mat4 view{}, vp{};
        for (int c = 0; c < 3; ++c) {
            view[4 * c + 0] = e1[c];
            view[4 * c + 1] = e2[c];
            view[4 * c + 2] = L[c];
            vp[4 * c + 0] = e1[c] / half;
            vp[4 * c + 1] = e2[c] / half;
            vp[4 * c + 2] = -L[c] / range;
        }
        view[15] = 1.0f;
        vp[14] = z_max / range;
        vp[15] = 1.0f;
        s.light_view[k] = view;
        s.light_vp[k] = vp;
        s.half_size[k] = half;
        s.far[k] = k + 1 < count ? 50.0f * static_cast<float>(k + 1) : 200.0f;
        s.texel[k] = 2.0f * half / static_cast<float>(map_size);
        s.inv_range[k] = 1.0f / range;
    }
    for (size_t k = count; k < 4; ++k) s.far[k] = kFloatMax;
    s.count = count;
    s.map_size = map_size;
    s.filter = filter;
    return s;
}

TEST(ShadowRules, WhenAFrameHasShadows) {
    SceneFrame f;
    f.shadows = sun_cascades(2, 256, ShadowFilter::Pcf);
    EXPECT_TRUE(frame_has_shadows(f));
    f.shadows.filter = ShadowFilter::Off;
    EXPECT_FALSE(frame_has_shadows(f));
    f.shadows = sun_cascades(0, 256, ShadowFilter::Single);
    EXPECT_FALSE(frame_has_shadows(f));
    f.shadows = sun_cascades(2, 256, ShadowFilter::Single);
    f.unlit = 1;
    EXPECT_FALSE(frame_has_shadows(f));
    f.unlit = 0;
    f.xray_alpha = std::nanf("");
    EXPECT_FALSE(frame_has_shadows(f));
}

TEST(ShadowRules, CacheComparesMatricesFarAndGenerationOnly) {
    ShadowCache cache;
    const auto s = sun_cascades(2, 256, ShadowFilter::Pcf);
    EXPECT_FALSE(shadow_cache_matches(cache, s, 0));  // stale at start
    cache.cascades = s;
    cache.generation = 3;
    cache.recorded = true;
    EXPECT_TRUE(shadow_cache_matches(cache, s, 3));
    EXPECT_FALSE(shadow_cache_matches(cache, s, 4));
    auto other = s;
    other.half_size[0] = 9.0f;
    other.light_view[1][0] = 7.0f;
    other.texel[0] = 1.0f;
    EXPECT_TRUE(shadow_cache_matches(cache, other, 3));
    other = s;
    other.far[1] = 51.0f;
    EXPECT_FALSE(shadow_cache_matches(cache, other, 3));
    other = s;
    other.light_vp[3][5] = 2.0f;  // slots past `count` count too
    EXPECT_FALSE(shadow_cache_matches(cache, other, 3));
    cache.cascades.far[0] = std::nanf("");
    auto with_nan = s;
    with_nan.far[0] = std::nanf("");
    EXPECT_FALSE(shadow_cache_matches(cache, with_nan, 3));
}

TEST(ShadowRules, CascadeChunkChoice) {
    TierSettings tier = tier_settings(Tier::Low);
    tier.min_mesh_px = 8;
    ShadowCascades s = sun_cascades(1, 1024, ShadowFilter::Single, 40.0f);
    auto box_at = [](float x, float r) {  // a cube of half-diagonal r centred on (x, 0, 0)
        const float h = r / std::sqrt(3.0f);
        core::Aabb b;
        b.add_point({x - h, -h, -h});
        b.add_point({x + h, h, h});
        return b;
    };
    // Light x of the point (x, 0, 0) is e1.x * x; put centres along e1 instead.
    const float e1x = s.light_view[0][0], e1y = s.light_view[0][4];
    auto along_e1 = [&](float d, float r) {
        auto b = box_at(0, r);
        for (int a = 0; a < 2; ++a) {
            const float shift = d * (a == 0 ? e1x : e1y);
            b.min[a] += shift;
            b.max[a] += shift;
        }
        return b;
    };
    std::vector<ShadowChunkInfo> chunks{
        {box_at(0, 0.3126f), false, 10},     // 0.5 x 1024 x r / 40 >= 4
        {box_at(0, 0.30f), false, 10},       // too small
        {along_e1(40.5f, 1.0f), false, 10},  // just outside the square, within its radius
        {along_e1(42.0f, 1.0f), false, 10},  // outside
        {box_at(0, 5.0f), true, 10},         // empty index list
    };
    const auto chosen = cascade_chunks(chunks, s, 0, tier);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].chunk, 0u);
    EXPECT_EQ(chosen[1].chunk, 2u);

    tier.min_mesh_px = 0;
    tier.triangle_budget = 15;  // per cascade; the list stays sorted by size
    chunks[0].bounds = box_at(0, 0.5f);
    chunks[1].bounds = box_at(0, 2.0f);
    const auto budgeted = cascade_chunks(chunks, s, 0, tier);
    ASSERT_EQ(budgeted.size(), 1u);
    EXPECT_EQ(budgeted[0].chunk, 1u);
}

// Where the lookups of a receiver can read: each receiver in the cascades its
// view depth falls in, widened by a few texels; a caster counts only where
// its footprint meets that.
// Which cascades of the map recorded last a moving view may keep: those
// whose slice of the view stays inside their square with its casters held,
// and none from a map of another count, size, filter or generation.
TEST(ShadowRules, AMovingViewKeepsTheCascadesThatStillCoverIt) {
    const Mat4 view_proj = testing::top_view(5.0f);  // from (0, 0, 5) straight down
    const Vec3 eye{0, 0, 5};
    const Vec4 forward{0, 0, -1, 0};
    core::Aabb model;  // the model: a slab 4.5 .. 5.5 below the eye
    model.add_point({-0.5f, -0.5f, -0.5f});
    model.add_point({0.5f, 0.5f, 0.5f});
    const ShadowCascades wanted = sun_cascades(2, 256, ShadowFilter::Single, 10.0f);  // far 50, then 200
    auto cache_of = [&](const ShadowCascades& s) {
        ShadowCache c;
        c.cascades = s;
        c.reach = ShadowReach::unbounded();
        c.generation = 1;
        c.recorded = true;
        return c;
    };
    auto keep = [&](const ShadowCache& c, bool unbounded = false) {
        const auto k = cascades_to_keep(c, wanted, 1, {&model, 1}, unbounded, {&model, 1}, view_proj, eye, forward);
        return std::array<bool, 2>{k[0], k[1]};
    };
    using Keep = std::array<bool, 2>;
    // The model lies in the first slice only; the second has nothing to draw.
    EXPECT_EQ(keep(cache_of(wanted)), (Keep{true, true}));
    EXPECT_EQ(keep(cache_of(sun_cascades(2, 256, ShadowFilter::Single, 20.0f))),
              (Keep{true, true}));  // a larger square
    EXPECT_EQ(keep(cache_of(sun_cascades(2, 256, ShadowFilter::Single, 1.0f))),
              (Keep{false, true}));  // the slice leaves it
    ShadowCache few = cache_of(wanted);
    few.reach.rect[0] = {-0.1f, -0.1f, 0.1f, 0.1f};  // casters held around the centre only
    EXPECT_EQ(keep(few), (Keep{false, true}));
    EXPECT_EQ(keep(few, true), (Keep{false, true}));
    ShadowCache stale = cache_of(wanted);
    stale.mark_stale();
    ShadowCache older = cache_of(wanted);
    older.generation = 0;
    for (const ShadowCache& c : {stale, older, cache_of(sun_cascades(2, 512, ShadowFilter::Single, 10.0f)),
                                 cache_of(sun_cascades(3, 256, ShadowFilter::Single, 10.0f)),
                                 cache_of(sun_cascades(2, 256, ShadowFilter::Pcf, 10.0f))})
        EXPECT_EQ(keep(c), (Keep{false, false}));

    // A kept cascade brings its matrices, size, texel and range; the far ends stay the wanted ones.
    const ShadowCascades other = sun_cascades(2, 256, ShadowFilter::Single, 20.0f);
    const ShadowCascades mixed = keep_cascades(wanted, other, {true, false, false, false});
    EXPECT_EQ(mixed.light_vp[0], other.light_vp[0]);
    EXPECT_EQ(mixed.half_size[0], 20.0f);
    EXPECT_EQ(mixed.texel[0], other.texel[0]);
    EXPECT_EQ(mixed.light_vp[1], wanted.light_vp[1]);
    EXPECT_EQ(mixed.far, wanted.far);
}

TEST(ShadowRules, ReachFollowsTheReceiversOfEachCascade) {
    const ShadowCascades s = sun_cascades(2, 256, ShadowFilter::Single);  // far 50, then 200; texel 6 / 256
    const Vec3 eye{0, 0, 0};
    const Vec4 forward{1, 0, 0, 0};
    auto box = [](float x0, float x1) {
        core::Aabb b;
        b.add_point({x0, -0.5f, -0.5f});
        b.add_point({x1, 0.5f, 0.5f});
        return b;
    };
    auto empty = [](const std::array<float, 4>& r) { return r[0] > r[2]; };
    struct Case {
        float x0, x1;
        bool in0, in1;
    };
    for (const Case& c : {Case{10, 11, true, false}, Case{100, 101, false, true}, Case{49, 51, true, true},
                          Case{300, 301, false, false}}) {
        const core::Aabb b = box(c.x0, c.x1);
        const ShadowReach reach = shadow_reach({&b, 1}, s, eye, forward);
        EXPECT_EQ(!empty(reach.rect[0]), c.in0) << c.x0;
        EXPECT_EQ(!empty(reach.rect[1]), c.in1) << c.x0;
        EXPECT_TRUE(empty(reach.rect[2]) && empty(reach.rect[3])) << c.x0;
    }

    // A caster beside the receiver along the light's x: within the normal
    // offset (1.5 texels), the 3 x 3 filter (1) and the comparison's taps
    // (1) it is drawn, past a little more it is not.
    const core::Aabb receiver = box(10, 11);
    const ShadowReach reach = shadow_reach({&receiver, 1}, s, eye, forward);
    const Mat4& m = s.light_view[0];
    float lo = kFloatMax, hi = -kFloatMax;  // the receiver's light x over its corners
    for (int corner = 0; corner < 8; ++corner) {
        float x = m[12];
        for (int i = 0; i < 3; ++i) x += m[4 * i] * ((corner >> i) & 1 ? receiver.max[i] : receiver.min[i]);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const float edge = reach.rect[0][2];
    EXPECT_GE(edge - hi, 3.5f * s.texel[0]);
    EXPECT_LE(edge - hi, 8.0f * s.texel[0]);
    auto shifted = [&](float d) {  // along the light's x, which is horizontal
        core::Aabb b = receiver;
        for (int a = 0; a < 2; ++a) {
            b.min[a] += d * m[4 * a];
            b.max[a] += d * m[4 * a];
        }
        return b;
    };
    EXPECT_TRUE(reach.meets(s, 0, shifted(edge - lo - 0.01f)));
    EXPECT_FALSE(reach.meets(s, 0, shifted(edge - lo + 0.01f)));
    EXPECT_FALSE(reach.meets(s, 1, receiver));  // nothing of cascade 1 looks it up
    EXPECT_TRUE(ShadowReach::unbounded().meets(s, 1, receiver));

    // A cached map covers a reach inside its own; growing it takes both.
    const core::Aabb far_box = box(100, 101);
    ShadowReach other = shadow_reach({&far_box, 1}, s, eye, forward);
    EXPECT_TRUE(ShadowReach::unbounded().covers(reach));
    EXPECT_FALSE(reach.covers(other));
    other.add(reach);
    EXPECT_TRUE(other.covers(reach));
    EXPECT_TRUE(reach.covers(ShadowReach{}));
}

class ShadowRender : public GpuTest {
protected:
    // A white ground with a plate floating 1 m above its centre.
    void show_ground_and_plate() {
        ModelMaker mk;
        const uint32_t white = mk.material({1, 1, 1, 1});
        const uint32_t ground = mk.object();
        mk.square(ground, white, 0, 0, 2.5f, 0.0f);
        const uint32_t plate = mk.object();
        mk.square(plate, white, 0, 0, 0.4f, 1.0f);
        show(mk.finish());
    }
    SceneFrame shadow_frame(uint64_t count = 1, ShadowFilter filter = ShadowFilter::Single) {
        auto f = test_frame(96);
        f.shadows = sun_cascades(count, 256, filter);
        return f;
    }
    // Screen pixel of a ground point for the 96-px top view from 5 m.
    static std::array<uint32_t, 2> ground_pixel(float x, float y) {
        const float half = 5.0f * std::tan(0.45f);
        return {static_cast<uint32_t>((x / half * 0.5f + 0.5f) * 96),
                static_cast<uint32_t>((0.5f - y / half * 0.5f) * 96)};
    }
};

TEST_F(ShadowRender, PlateDarkensTheGroundWhereTheSunIsBlocked) {
    show_ground_and_plate();
    auto frame = shadow_frame();
    const auto img = render(frame);
    EXPECT_TRUE(renderer->shadow_recorded);
    // The plate's shadow falls 1 / L.z along -L: centred on (-0.42, 0.73).
    const auto shadowed = ground_pixel(-0.62f, 0.95f), lit = ground_pixel(0.9f, -0.9f);
    const auto dark = pixel(img, 96, shadowed[0], shadowed[1]), bright = pixel(img, 96, lit[0], lit[1]);

    const Globals g = *renderer->last_globals;
    const auto in_shadow = shade(g, {0, 0, 1}, true, {-0.62f, 0.95f, 0},
                                 [](uint32_t, float, float, float) { return 0.0f; });
    const auto in_sun = shade(g, {0, 0, 1}, true, {0.9f, -0.9f, 0}, [](uint32_t, float, float, float) { return 1.0f; });
    EXPECT_NEAR(dark.r, to_byte(in_shadow.s), 3);
    EXPECT_NEAR(bright.r, to_byte(in_sun.s), 2);  // no acne on the lit ground
    EXPECT_EQ(g.shadow[0], 1.0f);
    EXPECT_EQ(g.shadow[1], 0.0f);
    EXPECT_FLOAT_EQ(g.shadow[2], 1.0f / 256.0f);

    // Filtered shadows keep the same umbra.
    renderer->shadow_recorded = false;
    const auto filtered = render(shadow_frame(1, ShadowFilter::Pcf));
    EXPECT_TRUE(renderer->shadow_recorded);
    EXPECT_NEAR(pixel(filtered, 96, shadowed[0], shadowed[1]).r, dark.r, 2);
}

TEST_F(ShadowRender, NoShadowsWithoutCascadesOrWithTheFilterOff) {
    show_ground_and_plate();
    const auto shadowed = ground_pixel(-0.62f, 0.95f);
    auto frame = shadow_frame();
    frame.shadows.filter = ShadowFilter::Off;
    const auto img = render(frame);
    const auto unshadowed = shade(*renderer->last_globals, {0, 0, 1}, true, {}, {});
    EXPECT_NEAR(pixel(img, 96, shadowed[0], shadowed[1]).r, to_byte(unshadowed.s), 2);
    EXPECT_FALSE(renderer->shadow_map);
    EXPECT_EQ(renderer->last_globals->shadow, (Vec4{0, 0, 0, 0}));
    EXPECT_EQ(renderer->last_globals->cascade_far[3], kFloatMax);
}

TEST_F(ShadowRender, CacheSkipsThePassUntilSomethingChanges) {
    show_ground_and_plate();
    auto frame = shadow_frame();
    render(frame);
    EXPECT_TRUE(renderer->shadow_recorded);
    renderer->shadow_recorded = false;
    render(frame);
    EXPECT_FALSE(renderer->shadow_recorded);  // identical cascades, no upload

    // half_size and light_view are not compared: with light_vp and far
    // equal, a change of either alone records no pass.
    frame.shadows.half_size[0] = 11.0f;
    render(frame);
    EXPECT_FALSE(renderer->shadow_recorded);
    for (const float moved : {0.5f, 40.0f}) {
        auto turned = frame;
        turned.shadows.light_view[0][12] += moved;
        turned.shadows.light_view[0][0] *= 0.5f;
        render(turned);
        EXPECT_FALSE(renderer->shadow_recorded) << moved;
    }

    viewer.draw_dirty = 1;  // a draw-list upload raises the generation
    renderer->upload_draw_lists(viewer.source());
    render(frame);
    EXPECT_TRUE(renderer->shadow_recorded);
}

TEST_F(ShadowRender, MapGrowsItsLayersAndXrayDropsIt) {
    show_ground_and_plate();
    render(shadow_frame(1));
    ASSERT_TRUE(renderer->shadow_map);
    EXPECT_EQ(renderer->shadow_map->layers, 2u);  // one cascade still gets two layers
    EXPECT_EQ(gl::object_label(GL_TEXTURE, renderer->shadow_map->texture.id()), "shadow map");
    render(shadow_frame(4));
    EXPECT_EQ(renderer->shadow_map->layers, 4u);
    const GLuint four = renderer->shadow_map->texture.id();
    render(shadow_frame(2));
    EXPECT_EQ(renderer->shadow_map->layers, 4u);
    EXPECT_EQ(renderer->shadow_map->texture.id(), four);

    auto xray = shadow_frame(2);
    xray.xray_alpha = 0.75f;
    render(xray);
    EXPECT_FALSE(renderer->shadow_map);
    EXPECT_TRUE(renderer->shadow_cache.stale());
    EXPECT_EQ(renderer->last_globals->shadow, (Vec4{0, 0, 0, 0}));

    renderer->shadow_recorded = false;
    render(shadow_frame(2));
    EXPECT_TRUE(renderer->shadow_map);
    EXPECT_TRUE(renderer->shadow_recorded);  // remade and drawn in the same frame
}

// The shadow pass draws a caster only where the view looks the map up. A
// plate above the view, outside it, still shadows the ground in it; a plate
// whose shadow falls off the ground is left out, and the picture is the one
// drawn with every caster (a highlight anywhere keeps them all; this one is
// off screen).
TEST_F(ShadowRender, CastersAreDrawnWhereTheViewLooksTheMapUp) {
    const float L[3] = {kSunDirection[0], kSunDirection[1], kSunDirection[2]};
    ModelMaker mk;
    const uint32_t white = mk.material({1, 1, 1, 1});
    auto own_chunk = [&](uint32_t object, float cx, float cy, float half, float z) {
        mk.square(object, white, cx, cy, half, z);
        mk.own_chunk();
    };
    own_chunk(mk.object(), 0, 0, 2.5f, 0.0f);
    // Plate A 3 m up whose shadow falls on the centre of the view.
    own_chunk(mk.object(), 3 * L[0] / L[2], 3 * L[1] / L[2], 0.4f, 3.0f);
    // Plate B 1 m up whose shadow falls 7 m across the sunlight, off the ground.
    const float across[2] = {-L[1] / std::hypot(L[0], L[1]), L[0] / std::hypot(L[0], L[1])};
    const float bx = 7 * across[0] + L[0] / L[2], by = 7 * across[1] + L[1] / L[2];
    const uint32_t b = mk.object();
    own_chunk(b, bx, by, 0.4f, 1.0f);
    show(mk.finish());
    ASSERT_EQ(renderer->mesh_chunks.size(), 3u);

    auto frame = test_frame(96);
    frame.shadows = sun_cascades(1, 512, ShadowFilter::Single, 10.0f);
    auto casters = [&] {
        // The chunks the shadow pass of `frame`'s pieced picture draws, by their lowest object.
        FrameStats stats;
        renderer->pieced.reset();
        renderer->shadow_cache.mark_stale();
        renderer->render_frame_piece(frame, 1.0f, stats, 1.0);
        std::set<uint32_t> objects;
        for (size_t i = 0; i < renderer->pieced->shadow_end; ++i)
            for (const auto& chunk : renderer->mesh_chunks)
                if (renderer->pieced->steps[i].kind == PictureStep::Kind::DrawIndexed &&
                    renderer->pieced->steps[i].vb == chunk.vb.id())
                    objects.insert(viewer.model.parts[chunk.batch.part_ids[0]].object);
        renderer->pieced.reset();
        return objects;
    };
    EXPECT_EQ(casters(), (std::set<uint32_t>{0, 1}));
    const auto img = render(frame);
    const auto centre = ground_pixel(0, 0), lit = ground_pixel(1.5f, -1.5f);
    EXPECT_LT(pixel(img, 96, centre[0], centre[1]).r + 40, pixel(img, 96, lit[0], lit[1]).r);

    show(viewer.model, {b});
    EXPECT_EQ(casters(), (std::set<uint32_t>{0, 1, 2}));
    EXPECT_EQ(render(frame), img);

    // The same cascades seen from just above plate B, the ground out of view
    // (as a loupe sees another part): the map is drawn once more, for both
    // views, and then neither view draws it again.
    show(viewer.model);
    render(frame);
    auto over_b = frame;
    over_b.view_proj = testing::look_at_reverse({bx, by, 4}, {bx, by, 0}, {0, 1, 0}, 0.9f, 1.0f, 0.1f);
    over_b.eye = {bx, by, 4};
    renderer->shadow_recorded = false;
    render(over_b);
    EXPECT_TRUE(renderer->shadow_recorded);
    for (const auto* f : {&frame, &over_b}) {
        renderer->shadow_recorded = false;
        render(*f);
        EXPECT_FALSE(renderer->shadow_recorded);
    }
}

// A map made ahead (while a model is read) is the one the frames then draw
// into, not made again; without shadows none is made.
TEST_F(ShadowRender, AMapMadeAheadIsTheOneItsFramesDrawInto) {
    show_ground_and_plate();
    renderer->make_shadow_map(256, 0);
    renderer->make_shadow_map(0, 4);
    EXPECT_FALSE(renderer->shadow_map);
    for (const auto& [made, drawn] : {std::pair<uint64_t, uint64_t>{1, 1}, {4, 3}, {4, 4}}) {
        renderer->shadow_map.reset();
        renderer->make_shadow_map(256, static_cast<uint32_t>(made));
        ASSERT_TRUE(renderer->shadow_map);
        const GLuint ahead = renderer->shadow_map->texture.id();
        renderer->shadow_recorded = false;
        render(shadow_frame(drawn));
        EXPECT_TRUE(renderer->shadow_recorded) << made << " made, " << drawn << " drawn";
        EXPECT_EQ(renderer->shadow_map->texture.id(), ahead) << made << " made, " << drawn << " drawn";
    }
}

}  // namespace
}  // namespace kivoro::app
