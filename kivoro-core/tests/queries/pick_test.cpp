#include "kivoro/core/queries/pick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::TestModel;
constexpr float kFar = std::numeric_limits<float>::max();

// Parts laid out along one axis, one triangle each, centres at 0, 1, 2, ...
TestModel parts_along(int n, int axis = 0) {
    TestModel t;
    uint32_t o = t.object("row");
    for (int k = 0; k < n; ++k) {
        Vec3 a{0, 0, 0};
        a[axis] = static_cast<float>(k);
        Vec3 b = a, c = a;
        b[(axis + 1) % 3] += 0.1f;
        c[(axis + 2) % 3] += 0.1f;
        t.triangle(o, a, b, c);
    }
    t.finish();
    return t;
}

std::vector<uint32_t> leaf_sizes(const PartBvh& bvh) {
    std::vector<uint32_t> sizes;
    for (const auto& n : bvh.nodes)
        if (n.leaf) sizes.push_back(n.count);
    return sizes;
}

TEST(PartBvh, LeavesAndMedianSplitsInPreOrder) {
    TestModel none;
    none.finish();
    PartBvh empty = build_part_bvh(none.m);
    EXPECT_TRUE(empty.nodes.empty());
    EXPECT_TRUE(empty.items.empty());

    PartBvh four = build_part_bvh(parts_along(4).m);
    ASSERT_EQ(four.nodes.size(), 1u);
    EXPECT_EQ(four.nodes[0].leaf, 1);
    EXPECT_EQ(four.nodes[0].count, 4u);

    PartBvh five = build_part_bvh(parts_along(5).m);
    ASSERT_EQ(five.nodes.size(), 3u);
    EXPECT_EQ(five.nodes[0].leaf, 0);
    EXPECT_EQ(five.nodes[0].first, 1u);
    EXPECT_EQ(five.nodes[0].count, 2u);
    EXPECT_EQ(leaf_sizes(five), (std::vector<uint32_t>{2, 3}));

    PartBvh nine = build_part_bvh(parts_along(9, 1).m);
    EXPECT_EQ(nine.nodes[0].first, 1u);
    const BvhNode& left = nine.nodes[1];
    EXPECT_EQ(left.leaf, 1);
    EXPECT_EQ(left.count, 4u);
    const BvhNode& right = nine.nodes[nine.nodes[0].count];
    EXPECT_EQ(right.leaf, 0);                                                   // 5 parts split again, 2 and 3
    EXPECT_EQ(nine.items, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));  // sorted along y
    // Node boxes cover their runs.
    EXPECT_FLOAT_EQ(left.max[1], 3.0f);
    EXPECT_FLOAT_EQ(nine.nodes[0].max[1], 8.0f);
}

TEST(PartBvh, SplitAxisTiesGoToXThenY) {
    // Five parts whose centres sort differently on x and y: a square layout
    // (equal x and y extents) must split on x.
    TestModel t;
    uint32_t o = t.object("g");
    const Vec3 corners[5] = {{0, 4, 0}, {4, 0, 0}, {1, 3, 0}, {3, 1, 0}, {2, 2, 0}};
    for (auto c : corners) t.triangle(o, c, c, c);
    t.finish();
    PartBvh bvh = build_part_bvh(t.m);
    EXPECT_EQ(bvh.items, (std::vector<uint32_t>{0, 2, 4, 3, 1}));  // ascending x

    // Equal y and z extents, longer than x: split on y.
    TestModel u;
    uint32_t p = u.object("g");
    const Vec3 yz[5] = {{0, 0, 4}, {0, 4, 0}, {0.1f, 1, 3}, {0, 3, 1}, {0, 2, 2}};
    for (auto c : yz) u.triangle(p, c, c, c);
    u.finish();
    EXPECT_EQ(build_part_bvh(u.m).items, (std::vector<uint32_t>{0, 2, 4, 3, 1}));  // ascending y
}

TEST(RayPick, TriangleCases) {
    TestModel t;
    uint32_t front = t.object("front");
    t.triangle(front, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});  // z = 0, normal +z
    uint32_t back = t.object("back");
    t.triangle(back, {0, 0, -1}, {0, 1, -1}, {1, 0, -1});  // z = -1, wound the other way
    t.finish();
    PartBvh bvh = build_part_bvh(t.m);
    std::vector<uint8_t> visible(t.m.objects.size(), 1);

    auto hit = ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, -3}, kFar);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->part, 0u);
    EXPECT_EQ(hit->triangle, 0u);
    EXPECT_FLOAT_EQ(hit->t, 5);  // along the unit direction
    EXPECT_EQ(hit->point, (Vec3{0.25f, 0.25f, 0}));
    EXPECT_EQ(hit->normal, (Vec3{0, 0, 1}));

    // Back faces are hit and the normal faces the origin.
    auto from_below = ray_pick(bvh, t.m, visible, {0.25f, 0.25f, -5}, {0, 0, 1}, kFar);
    ASSERT_TRUE(from_below);
    EXPECT_EQ(from_below->part, 1u);
    EXPECT_EQ(from_below->normal, (Vec3{0, 0, -1}));

    // Hidden objects are never hit, even in front; only a byte of 1 shows.
    visible[front] = 0;
    EXPECT_EQ(ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, -1}, kFar)->part, 1u);
    visible[front] = 2;
    EXPECT_EQ(ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, -1}, kFar)->part, 1u);
    visible[front] = 1;

    // Edges and corners count (u = 0, v = 0, u + v = 1).
    for (Vec3 o : {Vec3{0, 0.5f, 1}, Vec3{0.5f, 0, 1}, Vec3{0.5f, 0.5f, 1}, Vec3{0, 0, 1}})
        EXPECT_TRUE(ray_pick(bvh, t.m, visible, o, {0, 0, -1}, kFar)) << o[0] << "," << o[1];
    // A ray in the triangle's plane, a zero direction, a start on the surface.
    EXPECT_FALSE(ray_pick(bvh, t.m, visible, {-1, 0.25f, 0}, {1, 0, 0}, kFar));
    EXPECT_FALSE(ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, 0}, kFar));
    auto on_surface = ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 0}, {0, 0, -1}, kFar);
    ASSERT_TRUE(on_surface);
    EXPECT_EQ(on_surface->part, 1u);
    // max_t: a hit at exactly max_t is not a hit.
    EXPECT_FALSE(ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, -1}, 5.0f));
    EXPECT_TRUE(ray_pick(bvh, t.m, visible, {0.25f, 0.25f, 5}, {0, 0, -1}, 5.001f));
}

// A ray that does not move along an axis and starts on a face of a part's
// box on that axis (0 x infinity in the slab test) still reaches the part.
TEST(RayPick, RayAlongABoxFace) {
    TestModel t;
    uint32_t o = t.object("wall");
    t.triangle(o, {0.5f, 0, 0}, {0.5f, 1, 0}, {0.5f, 0, 1});  // box x 0.5, y 0..1, z 0..1
    t.finish();
    PartBvh bvh = build_part_bvh(t.m);
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    for (Vec3 origin : {Vec3{-1, 0.25f, 0}, Vec3{-1, 0, 0.25f}, Vec3{-1, 0, 0}, Vec3{2, 1, 0}}) {
        auto hit = ray_pick(bvh, t.m, visible, origin, {origin[0] < 0 ? 1.0f : -1.0f, 0, 0}, kFar);
        ASSERT_TRUE(hit) << origin[0] << "," << origin[1] << "," << origin[2];
        EXPECT_FLOAT_EQ(hit->t, std::fabs(origin[0] - 0.5f));
    }
    // Outside the slab of an axis it does not move along: no hit.
    EXPECT_FALSE(ray_pick(bvh, t.m, visible, {-1, 0.25f, -0.001f}, {1, 0, 0}, kFar));
    EXPECT_FALSE(ray_pick(bvh, t.m, visible, {-1, 1.001f, 0.5f}, {1, 0, 0}, kFar));
}

TEST(RayPick, CoincidentTrianglesReportTheFirst) {
    TestModel t;
    uint32_t o = t.object("o");
    t.mesh(o, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 2, 0, 2, 1, 0, 1});  // two whole triangles and a stray pair
    t.finish();
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    auto hit = ray_pick(build_part_bvh(t.m), t.m, visible, {0.2f, 0.2f, 1}, {0, 0, -1}, kFar);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->triangle, 0u);
}

void compare_with_oracle(const ModelTables& m, uint64_t seed, int rays) {
    PartBvh bvh = build_part_bvh(m);
    std::vector<uint8_t> visible(m.objects.size(), 1);
    std::mt19937_64 rng(seed);
    for (size_t i = 1; i < visible.size(); i += 7) visible[i] = 0;
    const Aabb& b = m.bounds;
    std::uniform_real_distribution<float> unit(0, 1), dir(-1, 1);
    int hits = 0;
    for (int r = 0; r < rays; ++r) {
        Vec3 target, origin;
        for (int a = 0; a < 3; ++a) {
            target[a] = b.min[a] + unit(rng) * (b.max[a] - b.min[a]);
            origin[a] = target[a] + dir(rng) * 40;
        }
        Vec3 d{target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
        auto got = ray_pick(bvh, m, visible, origin, d, kFar);
        auto want = testing::brute_force_pick(m, visible, origin, d);
        ASSERT_EQ(got.has_value(), want.has_value()) << "ray " << r;
        if (!got) continue;
        ++hits;
        EXPECT_EQ(got->t, want->t) << "ray " << r;
        if (got->part != want->part || got->triangle != want->triangle) {
            // Equal distances: the hierarchy may meet another triangle first; it must lie at the same t.
            std::vector<uint8_t> only(m.objects.size(), 0);
            only[m.parts[got->part].object] = visible[m.parts[got->part].object];
            auto alone = testing::brute_force_pick(m, only, origin, d);
            ASSERT_TRUE(alone);
            EXPECT_EQ(alone->t, got->t);
        }
    }
    EXPECT_GT(hits, rays / 10);
}

TEST(RayPick, MatchesBruteForceOnRandomSoup) { compare_with_oracle(testing::random_soup(300, 6, 7), 11, 600); }

TEST(RayPick, MatchesBruteForceOnGeneratedFrame) {
    SyntheticOptions options;
    options.bays_x = 4;
    options.bays_y = 3;
    options.storeys = 3;
    compare_with_oracle(make_synthetic_frame(options), 5, 400);
}

// Assembly > member > plate > part, with a part on a feature tag.
struct ChainModel {
    TestModel t;
    uint32_t assembly, member, plate, part, loose, holes_tag;
    ChainModel() {
        holes_tag = t.tag("Holes");
        t.m.tags[holes_tag].body = false;
        assembly = t.object("Assembly");
        member = t.object("B101", assembly);
        t.m.objects[member].member = true;
        plate = t.object("PL1", member);
        t.m.objects[plate].plate = true;
        uint32_t holder = t.object("holder", plate, 0, false);  // no node information
        part = t.object("bolt", holder);
        loose = t.object("hole group", member, holes_tag);
        t.finish();
    }
};

TEST(SelectionChain, KeepsBodyObjectsWithInfoOutermostFirst) {
    ChainModel c;
    EXPECT_EQ(selection_chain(c.t.m, c.part, 0), (std::vector<uint32_t>{c.assembly, c.member, c.plate, c.part}));
    EXPECT_TRUE(selection_chain(c.t.m, c.part, c.holes_tag).empty());
    // An object on a feature tag is passed over, the walk goes on above it.
    EXPECT_EQ(selection_chain(c.t.m, c.loose, 0), (std::vector<uint32_t>{c.assembly, c.member}));
}

TEST(SelectionChain, NextLevel) {
    ChainModel c;
    auto chain = selection_chain(c.t.m, c.part, 0);
    struct Case {
        uint64_t level;
        bool wrap;
        uint64_t next;
    };
    for (auto [level, wrap, next] :
         {Case{1, true, 2}, Case{2, true, 1}, Case{2, false, 2}, Case{3, true, 0}, Case{3, false, 3}, Case{0, true, 1},
          Case{7, true, 0}, Case{7, false, 3}, Case{std::numeric_limits<uint64_t>::max(), false, 3}})
        EXPECT_EQ(next_selection_level(c.t.m, chain, level, wrap), next) << level << " " << wrap;
    EXPECT_EQ(next_selection_level(c.t.m, {}, 0, false), 0u);
    // A member with no plate below stays at its level.
    std::vector<uint32_t> no_plate{c.assembly, c.member};
    EXPECT_EQ(next_selection_level(c.t.m, no_plate, 1, true), 1u);
}

}  // namespace
}  // namespace kivoro::core
