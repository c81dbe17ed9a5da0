/*
 * Checks how loose line segments are recognised as circles, first from bare point lists and then
 * from the line sets of a model object. A ring is held as two points per edge, so 8 corners give
 * 16 points, in which points 2k and 2k+1 are corners k and k+1. The rejection cases spoil such a
 * ring in one respect each and expect an empty result. The last test moves to a model, where line
 * sets are judged separately.
 */
#include "kivoro/core/queries/circles.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::ring_points;

// Each call starts from an empty list, so the sizes compared below count only that call's circles.
// The default object number 7 is the one checked on the octagon.
std::vector<Circle> detect(const std::vector<Vec3>& points, uint32_t object = 7) {
    std::vector<Circle> out;
    detect_circles(points, object, out);
    return out;
}

TEST(DetectCircles, RegularRingsAreCircles) {
    auto octagon = detect(ring_points({1, 2, 3}, 0.01f, 8));
    ASSERT_EQ(octagon.size(), 1u);
    EXPECT_NEAR(octagon[0].centre[0], 1, 1e-6);
    EXPECT_NEAR(octagon[0].centre[1], 2, 1e-6);
    EXPECT_NEAR(octagon[0].centre[2], 3, 1e-6);
    EXPECT_NEAR(octagon[0].radius, 0.01f, 1e-6);
    // Which way the normal points along its axis is left open, hence the absolute value.
    EXPECT_NEAR(std::fabs(octagon[0].normal[2]), 1, 1e-6);
    EXPECT_EQ(octagon[0].object, 7u);

    // A tilted ring: the normal is the plane's.
    const float s = std::sqrt(0.5f);
    auto tilted = detect(ring_points({0, 0, 0}, 0.3f, 24, {1, 0, 0}, {0, s, s}));
    ASSERT_EQ(tilted.size(), 1u);
    EXPECT_NEAR(std::fabs(tilted[0].normal[1]), s, 1e-5);
    EXPECT_NEAR(std::fabs(tilted[0].normal[2]), s, 1e-5);
}

TEST(DetectCircles, RejectedRings) {
    struct Case {
        const char* what;
        std::vector<Vec3> points;
    };
    auto with = [](std::vector<Vec3> p, auto change) {
        change(p);
        return p;
    };
    auto octagon = ring_points({0, 0, 0}, 1, 8);
    std::vector<Case> cases = {
        {"fewer than 16 points", ring_points({0, 0, 0}, 1, 7)},
        {"a square drawn twice over is 8 edges but 4 vertices", with(ring_points({0, 0, 0}, 1, 4),
                                                                     [](auto& p) {
                                                                         // The copy is needed because a vector must not be
                                                                         // given a range of itself to insert: growing would
                                                                         // invalidate the iterators being read.
                                                                         auto copy = p;
                                                                         p.insert(p.end(), copy.begin(), copy.end());
                                                                     })},
        {"open arc", with(ring_points({0, 0, 0}, 1, 9), [](auto& p) { p.resize(16); })},
        {"last-bit difference leaves it open",
         with(octagon, [](auto& p) { p[15][0] = std::nextafter(p[15][0], 10.0f); })},
        {"ellipse", with(ring_points({0, 0, 0}, 1, 16),
                         [](auto& p) {
                             for (auto& v : p) v[0] *= 1.1f;
                         })},
        {"out of plane", with(ring_points({0, 0, 0}, 1, 16),
                              [](auto& p) {
                                  // Lifts the corners at 0, 22.5 and 45 degrees either side of the
                                  // x axis by 0.05 and leaves the rest at z 0.
                                  for (auto& v : p)
                                      if (v[0] > 0.5f) v[2] = 0.05f;
                              })},
        {"radius below half a millimetre", ring_points({0, 0, 0}, 0.0004f, 12)},
        {"edge drawn twice (degree 3)", with(octagon,
                                             [](auto& p) {
                                                 p.push_back(p[0]);
                                                 p.push_back(p[1]);
                                             })},
    };
    // Two rings touching at a vertex: degree 4.
    auto a = ring_points({0, 0, 0}, 1, 8), b = ring_points({2, 0, 0}, 1, 8);
    b[8] = a[0];  // b's corner 4 is (1, 0, 0) = a's corner 0
    b[7] = a[0];
    a.insert(a.end(), b.begin(), b.end());
    cases.push_back({"rings touching at a vertex", a});
    for (const auto& c : cases) EXPECT_TRUE(detect(c.points).empty()) << c.what;
}

TEST(DetectCircles, SignedZeroWeldsAndOrderIsByCentre) {
    auto ring = ring_points({0, 0, 0}, 1, 8);
    // Corner 2 is (cos 90°, 1, 0); make its coordinates zero with both signs.
    ring[4] = {0.0f, 1, 0};
    // Point 3 ends edge 1 and point 4 starts edge 2, both at corner 2. 0.0 and -0.0 differ in
    // their bits but must weld, or the ring would be open there.
    ring[3] = {-0.0f, 1, 0};
    EXPECT_EQ(detect(ring).size(), 1u);

    auto points = ring_points({5, 0, 0}, 1, 8);
    // The rings go in as (5, 0), (1, 3), (1, -3) and must come back ordered by x and then y.
    for (Vec3 c : {Vec3{1, 3, 0}, Vec3{1, -3, 0}}) {
        auto more = ring_points(c, 1, 8);
        points.insert(points.end(), more.begin(), more.end());
    }
    auto found = detect(points);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_NEAR(found[0].centre[1], -3, 1e-5);
    EXPECT_NEAR(found[1].centre[1], 3, 1e-5);
    EXPECT_NEAR(found[2].centre[0], 5, 1e-5);
}

TEST(ObjectCircles, OwnLineSetsOnlyEachOnItsOwn) {
    testing::TestModel t;
    uint32_t o = t.object("holes");
    // 16 edges are 32 points, so each half has the 16 points a circle needs but is an open arc.
    // Joined across the two sets they would close into a circle at the origin, which must not be
    // reported.
    auto ring = ring_points({0, 0, 0}, 0.01f, 16);
    t.lines(o, std::vector<Vec3>(ring.begin(), ring.begin() + 16));  // half a ring per set
    t.lines(o, std::vector<Vec3>(ring.begin() + 16, ring.end()));
    t.lines(o, ring_points({1, 0, 0}, 0.01f, 16));
    uint32_t child = t.object("child", o);
    t.lines(child, ring_points({2, 0, 0}, 0.01f, 16));
    t.finish();
    auto found = object_circles(t.m, o);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NEAR(found[0].centre[0], 1, 1e-6);
    EXPECT_EQ(found[0].object, o);
}

}  // namespace
}  // namespace kivoro::core
