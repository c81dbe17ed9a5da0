/*
 * Checks how the viewer snaps the pointer to model geometry and how snapped points become
 * dimensions and comments. Most tests build a small model or take the sample, point the camera
 * with aim() so that the target lies at NDC (0, 0), and then call the viewer with pointer
 * positions that to_ndc() or screen_point() work out. The snapping tests follow a point from
 * search to placement, where a first click leaves a pending point and a second, different one
 * completes the dimension. The dimension tests cover ids, stored forms, line position, picking and
 * removal. The viewer carries its state from one step to the next, so the statements inside a test
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;
using testing::sample_viewer;
using testing::to_ndc;

// `from` is an offset from the target, not an eye position. The camera is reset first so nothing
// is left over from the start scene, and afterwards the target lies in the middle of the view,
// which is why the tests search at (0, 0). The aspect 1.5 matches the 900 x 600 rectangle used by
// the hit tests.
void aim(Viewer& v, core::Vec3 target, core::Vec3 from) {
    v.camera = Camera{};
    v.camera.target = target;
    v.camera.eye = {target[0] + from[0], target[1] + from[1], target[2] + from[2]};
    v.camera.normalize();
    v.view_aspect = 1.5f;
}

// A top edge of the sample (both ends at the highest line height) of a shown object.
std::pair<core::Vec3, core::Vec3> top_edge(const Viewer& v) {
    // Two passes are needed: the highest visible line point has to be known before an edge can be
    // tested against it.
    const auto& m = v.model();
    float top = -1e30f;
    for (const auto& s : m.line_sets)
        if (v.object_visible[s.object] == 1)
            for (uint32_t k = s.point_start; k < s.point_end; ++k) top = std::max(top, m.line_points[k][2]);
    // Points are read in pairs, one segment each, hence the step of 2. Both ends must lie within
    // 1e-4 of the top, and the segment must be longer than 0.05 so that its two ends are clearly
    // different snap targets.
    for (const auto& s : m.line_sets)
        if (v.object_visible[s.object] == 1)
            for (uint32_t k = s.point_start; k + 1 < s.point_end; k += 2)
                if (m.line_points[k][2] >= top - 1e-4f && m.line_points[k + 1][2] >= top - 1e-4f &&
                    testing::dist(m.line_points[k], m.line_points[k + 1]) > 0.05f)
                    return {m.line_points[k], m.line_points[k + 1]};
    // Without such an edge the test is marked as failed but goes on with two zero points, so later
    // failures in the same test may only follow from this one.
    ADD_FAILURE();
    return {};
}

TEST(Snapping, HoverClickAndPlaceADimensionOnTheSample) {
    Viewer v = sample_viewer();
    const auto [p, q] = top_edge(v);
    const core::Vec3 from{0.8f, -1.1f, 2.5f};
    aim(v, p, from);
    // The camera looks straight at p, so the pointer at the centre is exactly over that end point.
    // The last argument is the view height in points.
    const SnapResult hover = v.snap_search(0, 0, v.view_aspect, 600);
    ASSERT_NE(hover.tag, SnapTag::None);
    EXPECT_EQ(hover.label, "Endpoint");
    EXPECT_EQ(hover.colour, 0x2DD250FFu);
    EXPECT_VEC_NEAR(hover.point, p, 1e-4f);
    // With no axis lock the snapped point and the drawn marker are the same value, so the
    // comparison is exact. The axis lock test below shows them apart.
    EXPECT_EQ(hover.point, hover.marker);

    v.place_dimension_point(0, 0, v.view_aspect, 600);
    ASSERT_TRUE(v.pending_point);
    EXPECT_TRUE(v.dimensions.empty());
    v.place_dimension_point(0, 0, v.view_aspect, 600);  // the first point again: ignored, still pending
    ASSERT_TRUE(v.pending_point);
    EXPECT_TRUE(v.dimensions.empty());
    // A pending first point is not yet an annotation, so there is nothing to store.
    EXPECT_FALSE(v.annotations_dirty);

    // The second click goes where q appears on the screen, with the camera unchanged since the
    // first click.
    const auto at = to_ndc(v, q);
    v.place_dimension_point(at[0], at[1], v.view_aspect, 600);
    ASSERT_EQ(v.dimensions.size(), 1u);
    const Dimension& d = v.dimensions[0];
    EXPECT_EQ(d.id, "1");
    EXPECT_VEC_NEAR(d.start, p, 1e-4f);
    EXPECT_VEC_NEAR(d.end, q, 1e-4f);
    EXPECT_EQ(d.anchor_start, d.start);
    EXPECT_EQ(d.anchor_end, d.end);
    EXPECT_EQ(d.start_kind, core::SnapKind::Endpoint);
    EXPECT_EQ(d.end_kind, core::SnapKind::Endpoint);
    EXPECT_EQ(d.frame, kIdentityFrame);
    // The distance to the origin is the vector's length, so this checks that the offset direction
    // is a unit vector.
    EXPECT_NEAR(testing::dist(d.offset_dir, {0, 0, 0}), 1, 1e-5f);
    EXPECT_GT(d.offset_dir[2], 0.9f);  // both ends on the top face
    // Completing the dimension uses up the pending point, leaves the new dimension unselected and
    // marks the annotations as changed.
    EXPECT_FALSE(v.pending_point);
    EXPECT_FALSE(v.selected_dimension);
    EXPECT_TRUE(v.annotations_dirty);
}

TEST(Snapping, AxisLockFollowsTheCursorOrKeepsTheSnappedLabel) {
    TestModel t;
    const uint32_t o = t.object("Box");
    t.box(o, {0, 0, 0}, {1, 1, 1}, 0, true);
    Viewer v = Viewer::create(t.finish());
    aim(v, {1, 1, 1}, {0.5f, -0.7f, 3});
    v.place_dimension_point(0, 0, v.view_aspect, 600);
    ASSERT_TRUE(v.pending_point);
    EXPECT_VEC_NEAR(v.pending_point->point, (core::Vec3{1, 1, 1}), 1e-5f);
    // The lock is set after the first click because its line runs through the pending point, here
    // (1, 1, 1).
    v.axis_lock = core::Axis::X;
    // Over empty space: the point runs along the X line through the first point.
    const core::Vec3 off{4, 1, 1};
    // The point (4, 1, 1) is already on that X line, so the expected result is the point itself.
    const auto at = to_ndc(v, off);
    const SnapResult r = v.snap_search(at[0], at[1], v.view_aspect, 600);
    EXPECT_EQ(r.label, "On Axis");
    EXPECT_EQ(r.colour, 0xD63030FFu);
    EXPECT_VEC_NEAR(r.point, off, 1e-3f);
    EXPECT_EQ(r.point, r.marker);
    // Over an end point off the axis: it stays "Endpoint" and moves onto the axis.
    const auto corner = to_ndc(v, {0, 0, 1});
    const SnapResult e = v.snap_search(corner[0], corner[1], v.view_aspect, 600);
    EXPECT_EQ(e.label, "Endpoint");
    EXPECT_VEC_NEAR(e.marker, (core::Vec3{0, 0, 1}), 1e-5f);
    // The lock keeps x from the snapped corner and takes y and z from the first point: (0, 0, 1)
    // becomes (0, 1, 1). The marker stays on the corner, so the user still sees what was snapped
    // to.
    EXPECT_VEC_NEAR(e.point, (core::Vec3{0, 1, 1}), 1e-5f);
    // The position over empty space is used again, so the end is recorded as an axis snap together
    // with its axis. Completing the dimension also clears the lock.
    v.place_dimension_point(at[0], at[1], v.view_aspect, 600);
    ASSERT_EQ(v.dimensions.size(), 1u);
    EXPECT_EQ(v.dimensions[0].end_kind, core::SnapKind::Axis);
    EXPECT_EQ(v.dimensions[0].end_axis, core::Axis::X);
    EXPECT_EQ(v.dimensions[0].start_kind, core::SnapKind::Endpoint);
    EXPECT_FALSE(v.axis_lock);
    EXPECT_EQ(dimension_to_stored(v.dimensions[0]).attach_end, "axis-x");
}

// The wall's near face is 8.8 from the eye and the edge is 10 away, so the wall covers the edge up
// to about 0.05 x 10 / 8.8 = 0.057. The lower end point is therefore hidden while the edge above
// it can be seen.
TEST(Snapping, AHiddenEndPointGivesWayToTheNextVisibleOne) {
    TestModel t;
    const uint32_t edges = t.object("Edges");
    t.lines(edges, {{0, 0, 0}, {0, 0, 2}});
    const uint32_t wall = t.object("Wall");
    t.box(wall, {-0.5f, -1.2f, -0.05f}, {0.5f, -1.0f, 0.05f});  // hides (0, 0, 0) from the camera
    Viewer v = Viewer::create(t.finish());
    aim(v, {0, 0, 0}, {0, -10, 0});
    // 8 points above the end point: it is the nearest candidate of the best rank, but hidden.
    const SnapResult r = v.snap_search(0, 8.0f / 300, v.view_aspect, 600);
    EXPECT_EQ(r.label, "On Edge");
    EXPECT_GT(r.point[2], 0.05f);
    EXPECT_NEAR(r.point[0], 0, 1e-5f);
    // Asks the visibility test directly, to show that the end point lost its place because it is
    // covered.
    EXPECT_TRUE(v.point_visible({0, 0, 2}));
    EXPECT_FALSE(v.point_visible({0, 0, 0}));
}

// Along one edge the end points come first, then the midpoint, then the
// point on the edge: a pointer a few points from the middle still snaps to
// the midpoint itself, never to the nearer point on the edge.
TEST(Snapping, AlongAnEdgeEndsThenMiddleThenTheEdge) {
    TestModel t;
    t.lines(t.object("Edge"), {{-2, 0, 0}, {2, 0, 0}});
    Viewer v = Viewer::create(t.finish());
    aim(v, {0, 0, 0}, {0, -10, 0});
    // NDC runs from -1 to 1, so a distance in points is divided by half the view size: 450 across
    // and 300 up. Ten points to the right are 10 / 450 = 0.022.
    const float height = 600, half_w = v.view_aspect * height / 2, half_h = height / 2;
    // One pointer position and what it should snap to. The diagonal row, 8 points left and 8 up,
    // is about 11.3 points from the midpoint and still snaps, while 30 points off the edge does
    // not.
    struct Case {
        const char* what;
        float along;             // where on the edge's line the pointer is (model x)
        float right, up;         // and how far from there, in points on the screen
        std::string_view label;  // empty: nothing snapped
        core::Vec3 point;
    } cases[] = {
        {"on an end", -2, 0, 0, "Endpoint", {-2, 0, 0}},
        {"near an end, on the edge", -2, 10, 0, "Endpoint", {-2, 0, 0}},
        {"past an end, within the radius", 2, 10, 0, "Endpoint", {2, 0, 0}},
        {"at the middle", 0, 0, 0, "Midpoint", {0, 0, 0}},
        {"near the middle, on the edge", 0, 10, 0, "Midpoint", {0, 0, 0}},
        {"near the middle, beside the edge", 0, -8, 8, "Midpoint", {0, 0, 0}},
        {"a quarter along", -1, 0, 0, "On Edge", {-1, 0, 0}},
        {"a quarter along, beside the edge", -1, 0, -10, "On Edge", {-1, 0, 0}},
        {"a quarter along, off the edge", -1, 0, 30, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The position on the edge is projected first and the offset added afterwards, so the
        // offset is in screen points whatever the camera distance.
        const auto at = to_ndc(v, {c.along, 0, 0});
        const SnapResult r = v.snap_search(at[0] + c.right / half_w, at[1] + c.up / half_h, v.view_aspect, height);
        // A row that expects no snap has no point to compare, so the remaining checks are skipped.
        if (c.label.empty()) {
            EXPECT_EQ(r.tag, SnapTag::None);
            continue;
        }
        ASSERT_NE(r.tag, SnapTag::None);
        EXPECT_EQ(r.label, c.label);
        EXPECT_VEC_NEAR(r.point, c.point, 1e-4f);
    }
}

TEST(Dimensions, NextIds) {
    using Ids = std::vector<std::string>;
    // The ids are the items themselves here, so the function that reads an id from an item just
    // returns it.
    auto next = [](const Ids& ids) { return next_numeric_id(ids, [](const std::string& s) { return s; }); };
    // "A" is not a number and is skipped, but "+7" counts as 7, so the next id is 8.
    EXPECT_EQ(next({"1", "2", "A", "+7"}), "8");
    // An id that merely ends in a number does not count: the highest is 2, not 7.
    EXPECT_EQ(next({"1", "2", "markout:B:7"}), "3");
    EXPECT_EQ(next({"markout:C:3", "tophole:4"}), "1");
    // Bare signs, a negative number and an empty id all count as absent, and numbering starts at
    // 1.
    EXPECT_EQ(next({"+", "-", "-3", ""}), "1");
    EXPECT_EQ(next({"5", "18446744073709551616"}), "6");  // overflows: skipped
    EXPECT_EQ(next({"5", "18446744073709551615"}), "6");  // its successor would overflow into "0"
    // This is the highest id that can be given out, the largest unsigned 64-bit value.
    EXPECT_EQ(next({"18446744073709551614"}), "18446744073709551615");
}

TEST(Dimensions, StoredFormsAndAxisLegs) {
    Dimension d{"1", {0, 0, 0}, {3, 0, 1}, {0, 0, 0}, {3, 0, 1}, {0, 0, 1}};
    // An unrotated frame is the default, so it is left out of the stored form and comes back as
    // the identity.
    EXPECT_FALSE(dimension_to_stored(d).frame);
    // A frame turned about z. Two axes are stored and the third is rebuilt on loading: x cross y
    // gives 0.6 x 0.6 + 0.8 x 0.8 = 1 along z.
    d.frame = {{{0.6f, 0.8f, 0}, {-0.8f, 0.6f, 0}, {0, 0, 1}}};
    ASSERT_TRUE(dimension_to_stored(d).frame);
    EXPECT_EQ(dimension_from_stored(dimension_to_stored(d)).frame, d.frame);

    StoredDim s;
    // These axes are neither of unit length nor at right angles. Scaling x gives (1, 0, 0), and
    // taking the x part out of (1, 1, 0) leaves (0, 1, 0), so the result is the identity.
    s.frame = std::array<Point3, 2>{Point3{2, 0, 0}, Point3{1, 1, 0}};
    // "vertex" is not a known kind. It loads as no kind and is written back as an empty string, so
    // the unknown word does not survive a round trip.
    s.attach_start = "vertex";
    s.attach_end = "axis-z";
    const Dimension r = dimension_from_stored(s);
    EXPECT_EQ(r.frame, kIdentityFrame);
    EXPECT_EQ(r.start_kind, std::nullopt);
    EXPECT_EQ(r.end_kind, core::SnapKind::Axis);
    EXPECT_EQ(r.end_axis, core::Axis::Z);
    EXPECT_EQ(dimension_to_stored(r).attach_start, "");
    // A zero, NaN or infinite x axis has no usable direction, and the whole frame falls back to
    // the identity.
    for (auto bad : {Point3{0, 0, 0}, Point3{NAN, 1, 0}, Point3{INFINITY, 0, 0}}) {
        s.frame = std::array<Point3, 2>{bad, Point3{0, 1, 0}};
        EXPECT_EQ(dimension_from_stored(s).frame, kIdentityFrame);
    }
    // Nothing is left of y once its part along x is removed, so this frame cannot be built either.
    s.frame = std::array<Point3, 2>{Point3{1, 0, 0}, Point3{2, 0, 0}};  // y along x
    EXPECT_EQ(dimension_from_stored(s).frame, kIdentityFrame);

    // Legs are needed when the ends differ along more than one frame axis. The first pair differs
    // along x alone, the second along x and z.
    EXPECT_FALSE(needs_axis_legs({0, 0, 0}, {3, 0, 0}, kIdentityFrame));
    EXPECT_TRUE(needs_axis_legs({0, 0, 0}, {3, 0, 1}, kIdentityFrame));
    // A difference of 0.0004 counts as zero, so axis 1 is missing from the result.
    EXPECT_EQ(nonzero_axes({3, 0.0004f, -1}), (std::vector<uint8_t>{0, 2}));
    // One metre is 39.37 inches: 3 feet take 36, and the remaining 3.37 rounds to 3 3/8.
    EXPECT_EQ(core::feet_inches(1 / 0.0254), "3'-3 3/8\"");
}

TEST(Dimensions, LinePositionAndHitTests) {
    TestModel t;
    Viewer v = Viewer::create(t.finish());
    aim(v, {0, 0, 0}, {0, -10, 0});
    // A vertical dimension seen from the side is offset sideways.
    const Dimension up{"1", {0, 0, -1}, {0, 0, 1}, {}, {}, {0, 0, 0}};
    const auto [a, b] = dimension_line(v, up, 600);
    // At distance 10 the view is 2 x tan(fov / 2) x 10 high. Dividing by 600 gives the size of one
    // point there, so the line stands 36 points off. The absolute value accepts either side.
    EXPECT_NEAR(std::fabs(a[0]), 2 * std::tan(v.camera.fov_y / 2) * 10 / 600 * 36, 1e-4f);
    EXPECT_NEAR(a[2], -1, 1e-5f);
    // Coinciding points go along the offset direction.
    const Dimension dot{"2", {1, 0, 0}, {1, 0, 0}, {}, {}, {0, -1, 0}};
    EXPECT_LT(dimension_line(v, dot, 600).first[1], 0);

    const ViewRect rect{0, 0, 900, 600};
    v.dimensions = {Dimension{"1", {-2, 0, -2}, {2, 0, -2}, {}, {}, {0, 0, -1}}};
    const auto [s, e] = dimension_line(v, v.dimensions[0], 600);
    // The dimension spans x from -2 to 2, so x = 0 on the offset line is its middle, where the
    // label sits.
    const auto mid = screen_point(v, {0, s[1], s[2]}, rect, 1.5f);
    ASSERT_TRUE(mid);
    EXPECT_EQ(pick_dimension(v, {(*mid)[0] + 30, (*mid)[1] + 10}, rect, 1.5f), 0u);  // inside the label box
    EXPECT_FALSE(pick_dimension(v, {(*mid)[0] + 200, (*mid)[1] + 20}, rect, 1.5f));
    // The same position that just missed is picked in touch mode, which has the wider reach.
    v.touch_mode = true;
    EXPECT_EQ(pick_dimension(v, {(*mid)[0] + 200, (*mid)[1] + 20}, rect, 1.5f), 0u);
    v.touch_mode = false;

    // The first two comments share a position to test overlap. The third is behind the eye at y =
    // -10 and the fourth has no finite position, so neither may take the hit.
    v.comments = {Comment{"1", "first", {0, 0, 0}}, Comment{"2", "second, on top\r\nline", {0, 0, 0}},
                  Comment{"3", "behind", {0, -20, 0}}, Comment{"4", "nan", {NAN, 0, 0}}};
    const auto pin = screen_point(v, {0, 0, 0}, rect, 1.5f);
    // Where pins overlap, the later comment in the list wins: index 1, not 0.
    EXPECT_EQ(pick_comment(v, *pin, rect, 1.5f), 1u);
    EXPECT_EQ(pick_comment(v, {(*pin)[0] + 100, (*pin)[1] + 10}, rect, 1.5f), 1u);  // 14 chars: 108 wide
    EXPECT_FALSE(pick_comment(v, {(*pin)[0] + 120, (*pin)[1]}, rect, 1.5f));

    // An index past the end of the list deletes nothing and returns false.
    v.selected_comment = 7;
    EXPECT_FALSE(v.delete_selected_comment());
    EXPECT_EQ(v.comments.size(), 4u);
    v.selected_comment = 0;
    EXPECT_TRUE(v.delete_selected_comment());
    EXPECT_EQ(v.comments.size(), 3u);
    // Ids "2", "3" and "4" remain, so the new one is "5". Numbering by the count would give "4" a
    // second time.
    v.add_comment("new", {1, 2, 3});
    EXPECT_EQ(v.comments.back().id, "5");
    // The list holds one dimension, so the second call finds it empty and reports that nothing was
    // removed.
    EXPECT_TRUE(v.remove_last_dimension());
    EXPECT_FALSE(v.remove_last_dimension());
}

}  // namespace
}  // namespace kivoro::app
