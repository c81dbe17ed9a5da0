/*
 * Checks snapping to line geometry and the text given to lengths. The tests fill a small model,
 * call finish on it, turn it into an index with build_snap_index and run snap_query with a
 * hand-made camera, so that expected pixel distances can be worked out by hand. Two broader checks
 * use a reference instead: builds with several threads must equal the one-thread build bit for
 * bit, and results from the hierarchy must equal a brute-force search over the same index.
 * Visibility is a byte list indexed by object, and only the value 1 lets an object take part.
 */
#include "kivoro/core/queries/measure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <type_traits>

#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::TestModel;

// clip = (x, y, z, 1): screen = (x, y) x half the viewport.
SnapQuery flat_query(Vec2 cursor, float radius, Vec2 viewport = {200, 200}) {
    SnapQuery q;
    // The identity keeps w at 1, so depth never cuts anything off. In the default 200 x 200
    // viewport half the width is 100 px, so x = 0.05 lands 5 px from the middle.
    q.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The cursor is in the -1 to 1 range of the viewport while the radius is in pixels: a cursor x
    // of 0.5 means 50 px right of the middle here.
    q.cursor = cursor;
    q.viewport = viewport;
    q.radius = radius;
    return q;
}

// Camera at the origin looking down -z: clip = (x, y, 0, -z).
SnapQuery perspective_query(Vec2 cursor, float radius) {
    SnapQuery q = flat_query(cursor, radius);
    // Matrices are stored column by column, so the -1 at index 11 is the w row of the z column and
    // gives w = -z. A point at z = -2 has w = 2; one at z = 1 has w = -1 and lies behind the
    // camera.
    q.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0};
    return q;
}

// Keeps the order of the input, which tests rely on when they check candidates by position.
std::vector<SnapCandidate> of_kind(const std::vector<SnapCandidate>& all, SnapKind kind) {
    std::vector<SnapCandidate> out;
    for (const auto& c : all)
        if (c.kind == kind) out.push_back(c);
    return out;
}

TEST(SnapIndex, SegmentsCirclesAndHierarchy) {
    TestModel t;
    uint32_t a = t.object("a");
    t.lines(a, {{0, 0, 0}, {1, 0, 0}, {5, 5, 5}});  // odd last point: one segment
    uint32_t b = t.object("b");
    // Twelve ring points give twelve segments, which with the single one of object a make the 13
    // expected below. The ring is also recognised as one circle.
    t.lines(b, testing::ring_points({0, 0, 3}, 0.5f, 12));
    t.finish();
    SnapIndex index = build_snap_index(t.m);
    EXPECT_EQ(index.segments.size(), 13u);
    ASSERT_EQ(index.circles.size(), 1u);
    EXPECT_EQ(index.circles[0].object, b);
    EXPECT_EQ(index.circle_items, (std::vector<uint32_t>{0}));
    ASSERT_EQ(index.circle_nodes.size(), 1u);
    // Circle nodes bound the centres alone, without the radius, so with one circle the box shrinks
    // to its centre.
    EXPECT_EQ(index.circle_nodes[0].min, index.circles[0].centre);
    ASSERT_EQ(index.nodes.size(), 3u);  // 13 segments: 6 and 7 below the root
    EXPECT_EQ(index.nodes[0].leaf, 0);
    // In an inner node, first and count are the indices of the two children; in a leaf, count is
    // the number of segments. Both children are leaves here, so their counts add up to 6 + 7 = 13.
    EXPECT_EQ(index.nodes[index.nodes[0].first].count + index.nodes[index.nodes[0].count].count, 13u);

    TestModel empty;
    empty.object("nothing");
    empty.finish();
    SnapIndex none = build_snap_index(empty.m);
    EXPECT_TRUE(none.nodes.empty());
    EXPECT_TRUE(none.circles.empty());
    EXPECT_TRUE(snap_query(none, std::vector<uint8_t>{1, 1}, flat_query({0, 0}, 16)).empty());
}

// Bit patterns, so that NaN coordinates and signed zeros compare too.
template <class List>
std::vector<uint32_t> bits_of(const List& items) {
    using T = typename List::value_type;
    std::vector<uint32_t> out;
    auto put = [&](const auto& v) {
        // Comparing the floats themselves would fail on two identical NaNs and would let 0 pass
        // for -0.
        for (float f : v) out.push_back(std::bit_cast<uint32_t>(f));
    };
    for (const T& item : items) {
        // The branches must be chosen at compile time, because each one names members that the
        // other item types lack.
        if constexpr (std::is_same_v<T, SnapSegment>) {
            put(item.p0), put(item.p1), out.push_back(item.object);
        } else if constexpr (std::is_same_v<T, BvhNode>) {
            put(item.min), put(item.max), out.insert(out.end(), {item.first, item.count, item.leaf});
        } else if constexpr (std::is_same_v<T, Circle>) {
            put(item.centre), put(item.normal), put(std::array{item.radius}), out.push_back(item.object);
        } else {
            out.push_back(item);
        }
    }
    return out;
}

// `count` segments in line sets of `per_set` points (an odd count leaves a
// point over), each set on an object of its own; `point(k)` gives the k-th.
template <class Point>
ModelTables line_model(uint32_t count, uint32_t per_set, Point point) {
    TestModel t;
    uint32_t k = 0;
    // The loop advances through made, which grows once per complete pair of points. per_set must
    // therefore be at least 2, or the loop would not end.
    for (uint32_t made = 0; made < count;) {
        std::vector<Vec3> pts;
        // With count 9001 and per_set 7, each full set holds three segments and one spare point,
        // so 3000 sets give 9000 segments and a last set of two points gives the final one. The
        // spare point still uses up a k.
        while (pts.size() < per_set && made < count) {
            pts.push_back(point(k++));
            if (pts.size() % 2 == 0) ++made;
        }
        t.lines(t.object("o" + std::to_string(t.m.objects.size())), pts);
    }
    return t.finish();
}

TEST(SnapIndex, ManyThreadsBuildTheOneThreadIndex) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    auto spread = [](uint32_t k) {  // a cloud with repeated coordinates
        return Vec3{static_cast<float>((k * 7919u) % 1013u) * 0.01f, static_cast<float>((k * 104729u) % 97u) * 0.02f,
                    static_cast<float>(k % 13u) * 0.05f};
    };
    TestModel one;
    one.lines(one.object("a"), {{0, 0, 0}, {1, 2, 3}});
    one.finish();
    TestModel none;
    none.object("nothing");
    none.finish();
    SyntheticOptions frame_options;  // many line sets with rings: circles in many of them
    frame_options.bays_x = 6;
    frame_options.bays_y = 5;
    frame_options.storeys = 3;
    const struct {
        const char* name;
        ModelTables model;
    } cases[] = {
        {"empty", none.m},
        {"one segment", one.m},
        {"odd point counts", line_model(9001, 7, spread)},
        // Every key p0.x + p1.x ties at zero, half of them as -0.
        {"tied keys and signed zeros",
         line_model(9000, 40,
                    [](uint32_t k) {
                        const float x = static_cast<float>(k % 50) * 0.1f;
                        const float sign = (k / 2) % 3 == 0 ? -1.0f : 1.0f;
                        return Vec3{k % 2 ? -x * sign : x * sign, static_cast<float>(k % 7) * 0.01f, 0.0f};
                    })},
        {"NaN and infinite keys", line_model(9000, 16,
                                             [&](uint32_t k) {
                                                 Vec3 p = spread(k);
                                                 // Later lines override earlier ones: k = 187 is a
                                                 // multiple of 11 and 17 and ends with -nan, and k =
                                                 // 0 ends with x = -inf and y = NaN. Sets have 16
                                                 // points, so even k is the first end of a segment
                                                 // and odd k the second; -inf thus falls on first
                                                 // ends and +inf on second ends.
                                                 if (k % 11 == 0) p[0] = nan;
                                                 if (k % 17 == 0) p[0] = -nan;
                                                 if (k % 23 == 0) p[0] = k % 2 ? inf : -inf;
                                                 if (k % 29 == 0) p[1] = nan;
                                                 return p;
                                             })},
        {"generated frame", make_synthetic_frame(frame_options)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The one-thread build is the reference. Equality below covers the order of segments,
        // nodes and circles as well as their values, so a threaded build must put each item in the
        // same slot.
        const SnapIndex want = build_snap_index(c.model, 1);
        for (unsigned threads : {2u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            const SnapIndex got = build_snap_index(c.model, threads);
            EXPECT_EQ(bits_of(got.segments), bits_of(want.segments));
            EXPECT_EQ(bits_of(got.nodes), bits_of(want.nodes));
            EXPECT_EQ(bits_of(got.circles), bits_of(want.circles));
            EXPECT_EQ(bits_of(got.circle_nodes), bits_of(want.circle_nodes));
            EXPECT_EQ(got.circle_items, want.circle_items);
        }
    }
    // The frame reaches the threaded hierarchy and has circles in many line sets.
    const SnapIndex frame = build_snap_index(cases[5].model, 1);
    // Guards the last case above, which is picked by its position in the table. If the generated
    // frame shrank below 16,384 segments, the comparisons would still pass but might no longer
    // exercise the threaded path.
    EXPECT_GT(frame.segments.size(), 4096u * 4);
    // Counts distinct objects, since a great many circles on one object would not show that they
    // are spread out.
    std::set<uint32_t> circle_objects;
    for (const Circle& c : frame.circles) circle_objects.insert(c.object);
    EXPECT_GT(circle_objects.size(), 20u);
}

TEST(SnapQuery, EndpointsMidpointAndEdgeInListOrder) {
    TestModel t;
    uint32_t a = t.object("a");
    // On screen the ends are at (5, 2) and (15, 2) px and the midpoint at (10, 2), all within 16
    // px of the cursor in the middle.
    t.lines(a, {{0.05f, 0.02f, 0}, {0.15f, 0.02f, 0}});
    t.finish();
    SnapIndex index = build_snap_index(t.m);
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    auto got = snap_query(index, visible, flat_query({0, 0}, 16));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, SnapKind::Endpoint);
    EXPECT_EQ(got[0].point, (Vec3{0.05f, 0.02f, 0}));
    EXPECT_NEAR(got[0].distance, std::hypot(5.0f, 2.0f), 1e-4);
    EXPECT_EQ(got[1].kind, SnapKind::Endpoint);
    EXPECT_NEAR(got[1].distance, std::hypot(15.0f, 2.0f), 1e-4);
    EXPECT_EQ(got[2].kind, SnapKind::Midpoint);
    EXPECT_NEAR(got[2].point[0], 0.1f, 1e-6);
    EXPECT_EQ(got[3].kind, SnapKind::Edge);  // nearest point is the first end
    EXPECT_EQ(got[3].point, (Vec3{0.05f, 0.02f, 0}));
    EXPECT_EQ(got[3].object, a);

    // Radius 10: only the first end and its edge point qualify.
    auto near = snap_query(index, visible, flat_query({0, 0}, 10));
    // The midpoint is sqrt(104), about 10.2 px, from the cursor and so just misses the radius of
    // 10.
    ASSERT_EQ(near.size(), 2u);
    EXPECT_EQ(near[1].kind, SnapKind::Edge);
    // The edge point follows the cursor along the segment.
    auto above = snap_query(index, visible, flat_query({0.1f, 0.05f}, 4));
    // The cursor is at (10, 5) px, 3 px above the line. The midpoint lies at the same place as the
    // edge point and qualifies too, so the result has to be filtered by kind.
    ASSERT_EQ(of_kind(above, SnapKind::Edge).size(), 1u);
    EXPECT_NEAR(of_kind(above, SnapKind::Edge)[0].point[0], 0.1f, 1e-6);
    EXPECT_NEAR(of_kind(above, SnapKind::Edge)[0].distance, 3.0f, 1e-4);

    // Hidden, or a byte other than 1, or beyond the visibility list: nothing.
    for (std::vector<uint8_t> v : {std::vector<uint8_t>{1, 0}, std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{1}})
        EXPECT_TRUE(snap_query(index, v, flat_query({0, 0}, 16)).empty());
}

TEST(SnapQuery, DistanceEqualToTheRadiusQualifies) {
    TestModel t;
    uint32_t a = t.object("a");
    // In a 2 x 2 viewport one unit is one pixel, and 0.5 has an exact binary form. The distance
    // therefore equals the radius without rounding, which the exact comparisons below need.
    t.lines(a, {{0.5f, 0, 0}, {0.5f, 0, 0}});  // one pixel point: edge point is its first end
    t.finish();
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    auto got = snap_query(build_snap_index(t.m), visible, flat_query({0, 0}, 0.5f, {2, 2}));
    // Both ends, the midpoint and the edge point each give a candidate, although all four
    // coincide.
    ASSERT_EQ(got.size(), 4u);
    for (const auto& c : got) {
        EXPECT_EQ(c.distance, 0.5f);
        EXPECT_EQ(c.point, (Vec3{0.5f, 0, 0}));
    }
    EXPECT_TRUE(snap_query(build_snap_index(t.m), visible, flat_query({0, 0}, 0.49f, {2, 2})).empty());
}

TEST(SnapQuery, SegmentsCrossingTheNearLimit) {
    TestModel t;
    uint32_t behind = t.object("behind");
    t.lines(behind, {{0, 0, 1}, {0.1f, 0, 2}});
    uint32_t crossing = t.object("crossing");
    t.lines(crossing, {{0.1f, 0, -1}, {0.1f, 0, 1}});
    t.finish();
    SnapIndex index = build_snap_index(t.m);
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    visible[crossing] = 0;
    // The huge radius rules out distance as the reason for an empty result; only the negative w of
    // both ends can be.
    EXPECT_TRUE(snap_query(index, visible, perspective_query({0, 0}, 1e6f)).empty());

    visible[crossing] = 1;
    visible[behind] = 0;
    // Cursor 50 px right: the edge point is searched on the part in front of
    // w = 0.005 and corrected for perspective, so it projects onto the cursor.
    auto got = snap_query(index, visible, perspective_query({0.5f, 0}, 16));
    EXPECT_TRUE(of_kind(got, SnapKind::Endpoint).empty());  // the front end is 40 px away
    EXPECT_TRUE(of_kind(got, SnapKind::Midpoint).empty());  // midpoint at w = 0
    auto edge = of_kind(got, SnapKind::Edge);
    ASSERT_EQ(edge.size(), 1u);
    EXPECT_NEAR(edge[0].distance, 0, 1e-3);
    EXPECT_NEAR(edge[0].point[0] / -edge[0].point[2] * 100, 50, 0.01);
    // The line has x = 0.1, so it appears at 50 px where 0.1 / w * 100 = 50, that is w = 0.2. The
    // part in front runs on screen from 10 px to 2000 px, which puts 50 px about 2% along;
    // applying that 2% directly to the 3D segment would give z near -0.98 instead of -0.2.
    EXPECT_NEAR(edge[0].point[2], -0.2f, 1e-4);

    auto front_end = snap_query(index, visible, perspective_query({0.1f, 0}, 16));
    ASSERT_EQ(of_kind(front_end, SnapKind::Endpoint).size(), 1u);
    EXPECT_EQ(of_kind(front_end, SnapKind::Endpoint)[0].point, (Vec3{0.1f, 0, -1}));
}

TEST(SnapQuery, CircleCentresPreferTheNearerInDepth) {
    TestModel t;
    uint32_t far = t.object("far");
    t.lines(far, testing::ring_points({0, 0, -4}, 1, 16));
    uint32_t near = t.object("near");
    t.lines(near, testing::ring_points({0, 0, -2}, 0.5f, 16));
    uint32_t hidden = t.object("hidden");
    t.lines(hidden, testing::ring_points({0, 0, -3}, 0.7f, 16));
    t.finish();
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    visible[hidden] = 0;
    // All three centres project onto the cursor, so only the depth term separates them: 0.004 for
    // far, 0.002 for near and 0.003 for the hidden one.
    auto centres = of_kind(snap_query(build_snap_index(t.m), visible, perspective_query({0, 0}, 16)), SnapKind::Center);
    ASSERT_EQ(centres.size(), 2u);
    // Candidates come in list order, not sorted by distance, so the nearest has to be searched
    // for.
    auto nearer = std::min_element(centres.begin(), centres.end(),
                                   [](auto& x, auto& y) { return x.distance < y.distance; });
    EXPECT_EQ(nearer->object, near);
    EXPECT_NEAR(nearer->distance, 0.002f, 1e-5);  // 0 px + 0.001 x w
}

TEST(SnapQuery, CircleCentresAreKeptInCircleOrder) {
    // Thirteen centres at the same spot on screen, listed from high z to low:
    // the twelve first in the index's circle order are kept, whatever order
    // the centre hierarchy meets them in.
    TestModel t;
    std::vector<uint32_t> objects;
    for (int k = 0; k < 13; ++k) {
        objects.push_back(t.object("ring"));
        // The flat camera ignores z and keeps w at 1, so all thirteen centres score the same
        // 5.001. A tie does not displace a kept candidate, which leaves the ring with k = 12 out.
        t.lines(objects.back(), testing::ring_points({0.05f, 0, 100.0f - static_cast<float>(10 * k)}, 0.01f, 16));
    }
    t.finish();
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    auto centres = of_kind(snap_query(build_snap_index(t.m), visible, flat_query({0, 0}, 16)), SnapKind::Center);
    ASSERT_EQ(centres.size(), 12u);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(centres[k].object, objects[k]);
}

TEST(KeepSnapCandidate, TwelveNearestWithReplacementInPlace) {
    SnapLists lists;
    // Slots 3 and 7 share the largest distance, 9, and the other ten hold 1. The x coordinate
    // records which call filled a slot.
    for (int k = 0; k < 12; ++k)
        keep_snap_candidate(lists,
                            {{static_cast<float>(k), 0, 0}, k == 3 || k == 7 ? 9.0f : 1.0f, 0, SnapKind::Endpoint});
    ASSERT_EQ(lists[0].size(), 12u);
    // As far as the farthest: dropped.
    keep_snap_candidate(lists, {{100, 0, 0}, 9.0f, 0, SnapKind::Endpoint});
    EXPECT_EQ(lists[0][3].point[0], 3);
    EXPECT_EQ(lists[0][7].point[0], 7);
    // Nearer: overwrites the later of the two farthest, in place.
    keep_snap_candidate(lists, {{13, 0, 0}, 2.0f, 0, SnapKind::Endpoint});
    EXPECT_EQ(lists[0][7].point[0], 13);
    EXPECT_EQ(lists[0][3].point[0], 3);
    // A NaN distance never replaces.
    keep_snap_candidate(lists, {{14, 0, 0}, std::numeric_limits<float>::quiet_NaN(), 0, SnapKind::Endpoint});
    // Slot 3 is now the only one at 9, so it is the slot a wrongly accepted candidate would
    // overwrite.
    EXPECT_EQ(lists[0][3].point[0], 3);
    // Kinds pick their lists; Surface and Center share the last.
    keep_snap_candidate(lists, {{}, 1, 0, SnapKind::Midpoint});
    keep_snap_candidate(lists, {{}, 1, 0, SnapKind::Edge});
    keep_snap_candidate(lists, {{}, 1, 0, SnapKind::Surface});
    keep_snap_candidate(lists, {{}, 1, 0, SnapKind::Center});
    EXPECT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[2].size(), 1u);
    EXPECT_EQ(lists[3].size(), 2u);
}

TEST(TriangleVertexSnaps, CornersWithinTheRadiusInCornerOrder) {
    TestModel t;
    uint32_t o = t.object("o");
    // The first triangle repeats vertex 0; the second uses vertices 1, 2 and 3, which lie 5, 50
    // and 2 px from the cursor. The 5 px corner is expected before the 2 px one because corners
    // are not sorted by distance.
    t.mesh(o, {{9, 9, 9}, {0.05f, 0, 0}, {0, 0.5f, 0}, {0, 0.02f, 0}}, {0, 0, 0, 1, 2, 3});
    t.finish();
    auto got = triangle_vertex_snaps(t.m, 0, 1, flat_query({0, 0}, 16));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].point, (Vec3{0.05f, 0, 0}));
    EXPECT_EQ(got[1].point, (Vec3{0, 0.02f, 0}));
    EXPECT_EQ(got[1].kind, SnapKind::Endpoint);
    EXPECT_EQ(got[1].object, o);
}

// Brute force over every segment and circle: per list, the distances of the
// nearest candidates (at most 12) must be those the hierarchy returns.
std::array<std::vector<float>, 4> snap_oracle(const SnapIndex& index, std::span<const uint8_t> visible,
                                              const SnapQuery& q) {
    // The lists hold endpoints, midpoints, edge points and circle centres, in that order.
    std::array<std::vector<float>, 4> lists;
    const Mat4& m = q.view_proj;
    auto clip = [&](Vec3 p) {
        Vec4 c;
        for (int i = 0; i < 4; ++i) c[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
        return c;
    };
    const float hw = q.viewport[0] / 2, hh = q.viewport[1] / 2;
    const float cx = q.cursor[0] * hw, cy = q.cursor[1] * hh;
    auto screen = [&](Vec4 c) { return Vec2{c[0] / c[3] * hw, c[1] / c[3] * hh}; };
    auto dist = [&](Vec2 s) { return std::sqrt((s[0] - cx) * (s[0] - cx) + (s[1] - cy) * (s[1] - cy)); };
    auto point = [&](Vec3 p, size_t list, float extra_w = 0) {
        Vec4 c = clip(p);
        // The radius is tested against the plain pixel distance, and the depth term is added only
        // to the stored value. A NaN distance fails the comparison and is left out, so the sort
        // further down never meets one.
        if (c[3] > 0.005f && q.radius >= dist(screen(c))) lists[list].push_back(dist(screen(c)) + extra_w * c[3]);
    };
    for (const auto& s : index.segments) {
        if (s.object >= visible.size() || visible[s.object] != 1) continue;
        Vec4 ca = clip(s.p0), cb = clip(s.p1);
        // After this check at least one end has w above 0.005, so at most one end needs clipping
        // and the divisors below are positive.
        if (ca[3] <= 0.005f && cb[3] <= 0.005f) continue;
        point(s.p0, 0);
        point(s.p1, 0);
        point({(s.p0[0] + s.p1[0]) * 0.5f, (s.p0[1] + s.p1[1]) * 0.5f, (s.p0[2] + s.p1[2]) * 0.5f}, 1);
        Vec3 a = s.p0, b = s.p1;
        if (ca[3] < 0.005f) {
            // For w = -1 at a and w = 1 at b, t is 1.005 / 2 = 0.5025, which moves a to where w is
            // 0.005. The move is linear in 3D, before the division by w.
            float t = (0.005f - ca[3]) / (cb[3] - ca[3]);
            for (int k = 0; k < 3; ++k) a[k] = a[k] + t * (b[k] - a[k]);
            ca = clip(a);
        } else if (cb[3] < 0.005f) {
            float t = (0.005f - cb[3]) / (ca[3] - cb[3]);
            for (int k = 0; k < 3; ++k) b[k] = b[k] + t * (a[k] - b[k]);
            cb = clip(b);
        }
        Vec2 sa = screen(ca), sb = screen(cb);
        float mx = sb[0] - sa[0], my = sb[1] - sa[1], l2 = mx * mx + my * my;
        // Position of the cursor's projection along the segment on screen. From (5, 2) to (15, 2)
        // with the cursor at the origin it is -50 / 100 = -0.5, clamped to 0, the first end. A
        // segment with hardly any length on screen also takes its first end, which avoids dividing
        // by zero.
        float u = l2 < 1e-9f ? 0 : std::clamp(((cx - sa[0]) * mx + (cy - sa[1]) * my) / l2, 0.0f, 1.0f);
        // Only the screen distance is compared, so no 3D point and no perspective correction are
        // needed here.
        float d = dist({sa[0] + u * mx, sa[1] + u * my});
        if (q.radius >= d) lists[2].push_back(d);
    }
    for (const auto& c : index.circles)
        if (c.object < visible.size() && visible[c.object] == 1) point(c.centre, 3, 0.001f);
    for (auto& l : lists) {
        std::sort(l.begin(), l.end());
        if (l.size() > 12) l.resize(12);
    }
    return lists;
}

void compare_snaps_with_oracle(const ModelTables& m, uint64_t seed, int queries) {
    SnapIndex index = build_snap_index(m);
    std::vector<uint8_t> visible(m.objects.size(), 1);
    // Hides objects 2, 7, 12 and so on, so that both searches must also agree on what to skip.
    for (size_t i = 2; i < visible.size(); i += 5) visible[i] = 0;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> ndc(-1, 1);
    // A perspective camera outside the model looking at its centre.
    Vec3 centre{(m.bounds.min[0] + m.bounds.max[0]) / 2, (m.bounds.min[1] + m.bounds.max[1]) / 2,
                (m.bounds.min[2] + m.bounds.max[2]) / 2};
    float size = std::max({m.bounds.max[0] - m.bounds.min[0], m.bounds.max[1] - m.bounds.min[1], 1.0f});
    int found = 0;
    for (int k = 0; k < queries; ++k) {
        // Eye inside or near the model, so some geometry lies behind it.
        float ex = centre[0] + ndc(rng) * size, ey = centre[1] + ndc(rng) * size;
        // Every third query puts the eye close to the centre in depth, which makes segments that
        // cross the near limit more likely.
        float ez = centre[2] + size * (k % 3 == 0 ? 0.1f : 1.5f);
        // view: looking down -z from the eye; clip = (x - ex, y - ey, 0, ez - z)
        SnapQuery q;
        q.view_proj = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, -ex, -ey, 0, ez};
        q.cursor = {ndc(rng) * 0.5f, ndc(rng) * 0.5f};
        // The sides differ, so swapping half the width and half the height would show up; the
        // other queries use square viewports.
        q.viewport = {1280, 720};
        q.radius = 16;
        auto got = snap_query(index, visible, q);
        auto want = snap_oracle(index, visible, q);
        std::array<std::vector<float>, 4> lists;
        // Indexed by the numeric value of SnapKind, and the last three kinds share list 3. A kind
        // with a value above 5 would read past the end, so the table must grow with the enum.
        const size_t list_of[6] = {0, 1, 2, 3, 3, 3};
        for (const auto& c : got) lists[list_of[static_cast<int>(c.kind)]].push_back(c.distance);
        for (int l = 0; l < 4; ++l) {
            std::sort(lists[l].begin(), lists[l].end());
            // Floats are compared exactly, so the oracle must do its arithmetic as snap_query
            // does; even reordering a sum could change the last bit. Only distances are compared,
            // since candidates at equal distance may be kept in either choice.
            EXPECT_EQ(lists[l], want[l]) << "query " << k << " list " << l;
            found += !want[l].empty();
        }
    }
    // Two empty lists also compare equal, so enough non-empty ones are required: more than 75 for
    // 300 queries.
    EXPECT_GT(found, queries / 4);
}

TEST(SnapQuery, MatchesBruteForceOnRandomSoup) { compare_snaps_with_oracle(testing::random_soup(400, 5, 3), 21, 300); }

TEST(SnapQuery, MatchesBruteForceOnGeneratedFrame) {
    SyntheticOptions options;
    options.bays_x = 4;
    options.bays_y = 3;
    compare_snaps_with_oracle(make_synthetic_frame(options), 8, 300);
}

TEST(FeetInches, Texts) {
    struct Case {
        double inches;
        const char* text;
    };
    // Lengths round to the nearest sixteenth, halves away from zero, and carry upwards: 35.96875
    // is 575.5 sixteenths, becomes 576 and reads as 3 feet. The sign comes from the input before
    // rounding, so -0.01 keeps its minus. Huge values stop at 2^63 - 1 sixteenths, which is
    // 48038396025285290 feet and 127 sixteenths, or 7 15/16 inches.
    const Case cases[] = {
        {0, "0'-0\""},
        {12, "1'-0\""},
        {123.5, "10'-3 1/2\""},
        {0.03125, "0'-0 1/16\""},
        {35.96875, "3'-0\""},
        {191.97, "16'-0\""},
        {-5.25, "-0'-5 1/4\""},
        {-0.01, "-0'-0\""},
        {0.125, "0'-0 1/8\""},
        {0.75, "0'-0 3/4\""},
        {1.1875, "0'-1 3/16\""},
        {0.09375, "0'-0 1/8\""},
        {std::numeric_limits<double>::quiet_NaN(), "0'-0\""},
        {-std::numeric_limits<double>::quiet_NaN(), "0'-0\""},  // no sign, whatever the NaN's sign bit
        {-std::numeric_limits<double>::infinity(), "-48038396025285290'-7 15/16\""},
        {0.5, "0'-0 1/2\""},
        {0.25, "0'-0 1/4\""},
        {0.4375, "0'-0 7/16\""},
        {1e300, "48038396025285290'-7 15/16\""},
    };
    for (const auto& c : cases) EXPECT_EQ(feet_inches(c.inches), c.text) << c.inches;
}

TEST(DimensionReadout, LengthInchesAndDeltas) {
    // Coordinates are in metres, 0.3048 being one foot. Each delta is the dot product of second
    // minus first point with an axis that is not normalised: in the second call -0.3048 times 2
    // gives -2 feet, while the length, which does not depend on the axes, stays at 1 foot.
    EXPECT_EQ(dimension_readout({0, 0, 0}, {0.3048f, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}),
              "1'-0\"  (12.000 in)   \u0394X 1'-0\"  \u0394Y 0'-0\"  \u0394Z 0'-0\"");
    // Deltas follow the given axes unchanged; a negative one keeps its sign.
    EXPECT_EQ(dimension_readout({0.3048f, 0, 0}, {0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 0, 1}),
              "1'-0\"  (12.000 in)   \u0394X -2'-0\"  \u0394Y 0'-0\"  \u0394Z 0'-0\"");
}

}  // namespace
}  // namespace kivoro::core
