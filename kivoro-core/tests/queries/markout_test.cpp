/*
 * Checks how Markout finds a member's kind, its own parts, an anchor point and the reference that
 * point is measured from. Grids come before compasses and compasses before the SketchUp origin.
 * The analysis yields either a dimension or a failure with a reason, and run_markout collects both
 * over all members. Reference holes are found separately, from markers or from circles in hole
 * objects. The last tests run the same calls on very deep chains and on a generated frame.
 */
#include "kivoro/core/queries/markout.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/core/queries/erection.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::TestModel;

Vec3 operator+(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 operator*(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }

// A straight extrusion from p to q: a box mesh with its 12 edges, the
// section spanned by the unit vectors `across` and `up` (half sizes hw, hh).
void extrusion(TestModel& t, uint32_t obj, Vec3 p, Vec3 q, Vec3 across, Vec3 up, float hw, float hh) {
    // The bits of k choose the corner: 4 picks the end q over p, 1 the positive side along across
    // and 2 the positive side along up. Corner 5 is thus at q, +hw and -hh.
    std::vector<Vec3> c;
    for (int k = 0; k < 8; ++k)
        c.push_back(((k & 4) ? q : p) + across * ((k & 1) ? hw : -hw) + up * ((k & 2) ? hh : -hh));
    std::vector<uint32_t> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    t.mesh(obj, c, idx);
    std::vector<Vec3> e;
    // The first four pairs join corners that differ by 4 and run from p to q; the other eight
    // outline the two end sections. As long as the length is well above the section sizes, the
    // long edges all share the direction of the extrusion.
    const int pairs[12][2] = {{0, 4}, {1, 5}, {2, 6}, {3, 7}, {0, 1}, {2, 3},
                              {4, 5}, {6, 7}, {0, 2}, {1, 3}, {4, 6}, {5, 7}};
    for (auto& pr : pairs) {
        e.push_back(c[pr[0]]);
        e.push_back(c[pr[1]]);
    }
    t.lines(obj, e);
}

uint32_t member(TestModel& t, const std::string& name, uint32_t parent = 0, uint32_t tag = 0) {
    uint32_t o = t.object(name, parent, tag);
    // The flag makes the object a member whatever its name says, so tests can build members
    // without a recognisable kind.
    t.m.objects[o].member = true;
    return o;
}

// The box brings faces but no line edges, so a plate made here has an extent but no edge
// direction.
uint32_t plate(TestModel& t, const std::string& name, uint32_t parent, Vec3 lo, Vec3 hi) {
    uint32_t o = t.object(name, parent);
    t.m.objects[o].plate = true;
    t.box(o, lo, hi);
    return o;
}

TEST(MemberKind, TagTokensThenNames) {
    struct Case {
        const char* tag;
        const char* name;
        const char* instance;
        std::optional<MemberKind> kind;
    };
    const auto B = MemberKind::Beam, C = MemberKind::Column;
    // Tags are split at colons, and a part must be exactly S_B or S_C, apart from spaces around it
    // and a leading #. S_B wins over S_C in either order. In AS_B:S_B the longer first part keeps
    // the second from counting, so the names decide and C101 gives a column. Names need a capital
    // B or C and exactly three digits: B101-A passes, while B10 and B1010 do not.
    const Case cases[] = {
        {"S_B", "x", "", B},        {"#S_C", "x", "", C},          {"Steel:S_C", "x", "", C},
        {"S_C:top", "x", "", C},    {"XS_B", "x", "", {}},         {"S_BX", "x", "", {}},
        {"Steel S_B", "x", "", {}}, {"Frame:S_B:S_C", "x", "", B}, {"S_C:S_B", "x", "", B},
        {"AS_B:S_B", "x", "", {}},  {"AS_B:S_B", "C101", "", C},   {" S_B ", "x", "", B},
        {"Steel", " B204 ", "", B}, {"Steel", "B2041", "", {}},    {"Steel", "b204", "", {}},
        {"Steel", "B101-A", "", B}, {"Steel", "B10", "", {}},      {"Steel", "X204", "C207", C},
        {"Steel", "B1010", "", {}},
    };
    for (const auto& c : cases) {
        TestModel t;
        uint32_t tag = t.tag(c.tag);
        uint32_t o = t.object(c.name, 0, tag);
        // X204 is no kind, so the case with C207 passes only if the instance name is read as well
        // as the object name.
        t.info(o).instance_name = c.instance;
        t.finish();
        EXPECT_EQ(member_kind(t.m, o), c.kind) << c.tag << " / " << c.name;
    }
    // Without node information the instance name is never read.
    TestModel t;
    uint32_t o = t.object("X204", 0, 0, false);
    t.finish();
    EXPECT_FALSE(member_kind(t.m, o));
}

TEST(MarkoutKeys, PersistentIdOrObjectIndex) {
    TestModel t;
    uint32_t a = t.object("B1");
    t.info(a).persistent_id = " 1873 ";
    for (int k = 0; k < 15; ++k) t.object("filler");
    uint32_t b = t.object("C1");
    t.info(b).persistent_id = "  ";
    t.finish();
    // The expected keys contain the object index, so the count is checked first: "B1" is object 1,
    // the fillers are 2 to 16 and "C1" is 17.
    ASSERT_EQ(b, 17u);
    EXPECT_EQ(markout_key(t.m, a, MemberKind::Beam), "markout:B:1873");
    // A blank persistent id counts as none. The n in front keeps an index apart from an id, so
    // object 17 cannot share a key with persistent id 17.
    EXPECT_EQ(markout_key(t.m, b, MemberKind::Column), "markout:C:n17");
    EXPECT_EQ(top_hole_key(t.m, b), "tophole:n17");
}

TEST(MemberParts, LeavesOutNestedMembersAndTheMemberItself) {
    TestModel t;
    uint32_t m = member(t, "B1");
    uint32_t a = t.object("a", m);
    uint32_t inner = member(t, "B2", m);
    t.object("under inner", inner);
    uint32_t b = t.object("b", a);
    uint32_t c = t.object("c", m);
    t.finish();
    // A nested member takes its whole subtree with it, so its parts are not counted twice. Deeper
    // parts such as b are included.
    EXPECT_EQ(member_parts(t.m, m), (std::vector<uint32_t>{a, b, c}));
}

TEST(FindCompass, NamesPositionsAndExclusions) {
    TestModel t;
    uint32_t label = t.object("Compass");
    // The definition name rules the label out although its object name says compass, but the
    // search goes on below it and finds the site compass.
    t.info(label).definition_name = "North Arrow Label";
    uint32_t inner = t.object("site compass", label);
    t.box(inner, {0, 0, 0}, {2, 2, 2});
    uint32_t arrow = t.object("True North Indicator", inner);
    t.box(arrow, {10, 10, 0}, {12, 12, 1});
    // Inside a compass that has been found, another one gives no mark of its own.
    uint32_t nested = t.object("compass in compass", inner);
    t.box(nested, {0, 0, 0}, {1, 1, 1});
    uint32_t plain = t.object("x");
    t.info(plain).definition_name = "COMPASS rose";
    t.box(plain, {4, 4, 4}, {6, 6, 6});
    uint32_t empty = t.object("compass");  // no geometry: no mark
    uint32_t below_empty = t.object("compass", empty);
    (void)below_empty;
    uint32_t beam = member(t, "B1");
    uint32_t in_beam = t.object("compass", beam);
    t.box(in_beam, {0, 0, 0}, {1, 1, 1});
    // The word indicator keeps this object from being a compass itself; it only serves to place a
    // compass above it.
    uint32_t indicator = t.object("compass indicator");
    t.box(indicator, {0, 0, 0}, {1, 1, 1});
    t.finish();
    auto marks = find_compass(t.m);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[0].object, inner);
    // Without the indicator child, the mark would be at (1, 1, 1), the centre of the compass's own
    // box.
    EXPECT_EQ(marks[0].position, (Vec3{11, 11, 0.5f}));  // the indicator child's box centre
    EXPECT_EQ(marks[1].object, plain);
    EXPECT_EQ(marks[1].position, (Vec3{5, 5, 5}));
}

GridEntry grid(uint32_t object, Vec3 origin) {
    return GridEntry{"g" + std::to_string(object), object, {origin, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
}

TEST(ChooseReference, PinThenHeightThenPlanThenLower) {
    TestModel t;
    t.m.origin = {1.5, -2, 3};
    t.finish();
    MarkoutRefs refs;
    // With neither grids nor compasses the reference is the SketchUp origin. The model's
    // coordinates have m.origin already taken off, so that point lies at its negative.
    EXPECT_EQ(choose_reference(refs, t.m, {0, 0, 0}).origin, (Vec3{-1.5f, 2, -3}));
    EXPECT_FALSE(choose_reference(refs, t.m, {0, 0, 0}).grid_object);

    refs.compasses = {{5, {10, 0, 0}}, {6, {1, 0, 0}}};
    auto by_compass = choose_reference(refs, t.m, {0, 0, 0});
    // Compass 6 is 1 away from the point and compass 5 is 10 away, so the nearer one is used.
    EXPECT_EQ(by_compass.compass_object, 6u);
    EXPECT_EQ(by_compass.x_axis, (Vec3{1, 0, 0}));

    refs.grids = {grid(1, {0, 0, 5}), grid(2, {9, 0, 1}), grid(3, {3, 0, 1}), grid(4, {0, 3, -1}), grid(7, {3, 0, 1})};
    struct Case {
        Vec3 point;
        uint32_t grid;
    };
    // Height difference first; then plan distance; then the lower; ties keep the earlier.
    // (0, 0, 0): grids 2, 3, 4 and 7 are 1 away in height, 3, 4 and 7 are 3 away in plan, 4 is lowest.
    // (3, 0, 1): grids 3 and 7 tie on everything, the earlier stays.
    for (auto [point, want] : {Case{{0, 0, 0}, 4}, Case{{0, 0, 5}, 1}, Case{{3, 0, 1}, 3}, Case{{8, 0, 1}, 2}})
        EXPECT_EQ(choose_reference(refs, t.m, point).grid_object, want);
    auto r = choose_reference(refs, t.m, {0, 0, 0});
    // The compasses are still in refs, yet none is reported: a grid takes precedence whenever
    // there is one.
    EXPECT_FALSE(r.compass_object);
    EXPECT_EQ(r.origin, (Vec3{0, 3, -1}));
    refs.pinned_grid = 1;
    // The pin overrides all distances, since grid 1 is 5 away in height. A pin that matches no
    // grid, like 99 below, is ignored and the usual choice applies.
    EXPECT_EQ(choose_reference(refs, t.m, {0, 0, 0}).grid_object, 1u);
    refs.pinned_grid = 99;
    EXPECT_EQ(choose_reference(refs, t.m, {0, 0, 0}).grid_object, 4u);
    // Equal height difference and plan distance: the lower wins.
    refs.grids = {grid(1, {0, 0, 1}), grid(2, {0, 0, -1})};
    EXPECT_EQ(choose_reference(refs, t.m, {0, 0, 0}).grid_object, 2u);
}

const Vec3 X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};

// An empty text stands for success, so a test can compare one string for both outcomes.
std::string failure_of(const std::variant<MarkoutDimension, MarkoutFailure>& r) {
    return std::holds_alternative<MarkoutFailure>(r) ? std::get<MarkoutFailure>(r).reason : "";
}

TEST(AnalyseMember, ColumnAnchorsAtItsBaseAndBasePlates) {
    struct Case {
        const char* what;
        Vec3 plate_lo, plate_hi;
        float base;
    };
    // The plate boxes are given relative to the column's axis, whose foot is at height 0. A plate
    // under the column moves the anchor down to its underside, here -0.02. One that reaches 0.4
    // down, starts 0.0011 beside the centre or leaves a gap of 0.002 is no base plate, and the
    // anchor stays at 0.
    const Case cases[] = {
        {"plate 0.02 thick under the column", {-0.2f, -0.2f, -0.02f}, {0.2f, 0.2f, 0}, -0.02f},
        {"plate reaching 0.4 below", {-0.2f, -0.2f, -0.4f}, {0.2f, 0.2f, 0}, 0},
        {"plate missing the centre", {0.0011f, -0.2f, -0.02f}, {0.3f, 0.2f, 0}, 0},
        {"plate not touching", {-0.2f, -0.2f, -0.05f}, {0.2f, 0.2f, -0.002f}, 0},
    };
    for (const auto& c : cases) {
        TestModel t;
        uint32_t col = member(t, "C101");
        uint32_t shape = t.object("shape", col);
        extrusion(t, shape, {1, 2, 0}, {1, 2, 3}, X, Y, 0.1f, 0.15f);
        // The plate sits below a holder object, so base plates must be looked for at any depth and
        // not only among direct children.
        uint32_t holder = t.object("fittings", col);
        plate(t, "base", holder, c.plate_lo + Vec3{1, 2, 0}, c.plate_hi + Vec3{1, 2, 0});
        t.finish();
        auto r = analyse_member(t.m, {}, col, MemberKind::Column);
        ASSERT_TRUE(std::holds_alternative<MarkoutDimension>(r)) << c.what << ": " << failure_of(r);
        const auto& d = std::get<MarkoutDimension>(r);
        EXPECT_NEAR(d.anchor[0], 1, 1e-6) << c.what;
        EXPECT_NEAR(d.anchor[1], 2, 1e-6) << c.what;
        EXPECT_NEAR(d.anchor[2], c.base, 1e-6) << c.what;
        EXPECT_EQ(d.slope_degrees, 0);
        EXPECT_FALSE(d.level_ends);
        // The column is the first object made and has no persistent id, so its key uses index 1.
        EXPECT_EQ(d.key, "markout:C:n1");
        EXPECT_EQ(d.name, "C101");
    }
}

TEST(AnalyseMember, BeamEnds) {
    // Level beam: the end nearer in plan to the reference origin.
    for (float compass_x : {-5.0f, 10.0f}) {
        TestModel t;
        uint32_t beam = member(t, "B101");
        uint32_t shape = t.object("shape", beam);
        extrusion(t, shape, {0, 0, 3}, {6, 0, 3}, Y, Z, 0.1f, 0.15f);
        t.finish();
        MarkoutRefs refs;
        refs.compasses = {{9, {compass_x, 0, 0}}};
        // std::get throws if the analysis returned a failure, which ends the test there.
        auto d = std::get<MarkoutDimension>(analyse_member(t.m, refs, beam, MemberKind::Beam));
        EXPECT_TRUE(d.level_ends);
        EXPECT_EQ(d.compass_object, 9u);
        // From -5 the ends at 0 and 6 are 5 and 11 away, so 0 is taken; from 10 they are 10 and 4
        // away, so 6 is. The anchor height is the top of the section, 3 + 0.15.
        EXPECT_NEAR(d.anchor[0], compass_x < 0 ? 0 : 6, 1e-5);
        EXPECT_NEAR(d.anchor[2], 3.15f, 1e-5);
        EXPECT_EQ(d.slope_degrees, 0);
    }
    // Exactly equal distances: the end at the least projection on the axis.
    {
        TestModel t;
        uint32_t beam = member(t, "B101");
        uint32_t shape = t.object("shape", beam);
        extrusion(t, shape, {-3, 0, 3}, {3, 0, 3}, Y, Z, 0.1f, 0.15f);
        t.finish();
        // The reference is at 0, and both ends are 3 away from it. Without a fixed rule for the
        // tie, rounding could move the anchor from one end to the other.
        auto d = std::get<MarkoutDimension>(analyse_member(t.m, {}, beam, MemberKind::Beam));
        EXPECT_NEAR(d.anchor[0], -3, 1e-6);
    }
    // Sloping beam at 10 degrees: the top centre of its lower end.
    {
        TestModel t;
        uint32_t beam = member(t, "B102");
        uint32_t shape = t.object("shape", beam);
        const float a = 10 * 3.14159265f / 180;
        Vec3 dir{std::cos(a), 0, std::sin(a)}, up{-std::sin(a), 0, std::cos(a)};
        extrusion(t, shape, {6, 1, 2}, Vec3{6, 1, 2} + dir * 5, Y, up, 0.1f, 0.15f);
        t.finish();
        auto d = std::get<MarkoutDimension>(analyse_member(t.m, {}, beam, MemberKind::Beam));
        EXPECT_FALSE(d.level_ends);
        EXPECT_NEAR(d.slope_degrees, 10, 1e-3);
        // The top is found at right angles to the sloping axis, not straight up. At 10 degrees the
        // offset of 0.15 becomes about -0.026 in x and 0.148 in z.
        Vec3 want = Vec3{6, 1, 2} + up * 0.15f;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(d.anchor[k], want[k], 1e-5);
    }
}

TEST(AnalyseMember, Failures) {
    auto analyse = [](auto build, MemberKind kind) {
        TestModel t;
        uint32_t m = member(t, "M");
        build(t, m);
        t.finish();
        return failure_of(analyse_member(t.m, {}, m, kind));
    };
    const float r30 = 30 * 3.14159265f / 180, r70 = 70 * 3.14159265f / 180;
    EXPECT_EQ(analyse(
                  [](TestModel& t, uint32_t m) {
                      // The box is on the member itself. Shape geometry is taken from the objects
                      // below a member, so this counts as none.
                      t.box(m, {0, 0, 0}, {1, 1, 5});
                  },
                  MemberKind::Column),
              "it has no shape geometry of its own");
    EXPECT_EQ(analyse(
                  [](TestModel& t, uint32_t m) {
                      t.box(t.object("s", m), {0, 0, 0}, {1, 1, 5});
                  },
                  MemberKind::Column),
              "its shape has no edges to take the direction from");
    EXPECT_EQ(analyse(
                  [](TestModel& t, uint32_t m) {
                      uint32_t s = t.object("s", m);
                      t.box(s, {0, 0, 0}, {1, 1, 1});
                      // An edge 0.00005 long is too short to give a direction, so the result is
                      // the same as with no edges.
                      t.lines(s, {{0, 0, 0}, {0.00005f, 0, 0}});
                  },
                  MemberKind::Column),
              "its shape has no edges to take the direction from");
    EXPECT_EQ(analyse(
                  [](TestModel& t, uint32_t m) {
                      // The last argument adds the box's edges. In a cube all of them are equally
                      // long, so the longest ones run in three directions and are 90 degrees
                      // apart.
                      t.box(t.object("s", m), {0, 0, 0}, {1, 1, 1}, 0, true);
                  },
                  MemberKind::Beam),
              "its long edges are not parallel (90.00\u00b0 apart), so it is not a plain extrusion");
    EXPECT_EQ(analyse(
                  [&](TestModel& t, uint32_t m) {
                      // The axis is turned 30 degrees from vertical and the section turns with it.
                      // The extrusion itself is therefore sound, and only the lean can cause the
                      // failure.
                      extrusion(t, t.object("s", m), {0, 0, 0}, Vec3{std::sin(r30), 0, std::cos(r30)} * 3, Y,
                                Vec3{std::cos(r30), 0, -std::sin(r30)}, 0.1f, 0.1f);
                  },
                  MemberKind::Column),
              "it is named as a column but leans 30\u00b0 from vertical");
    EXPECT_EQ(analyse(
                  [&](TestModel& t, uint32_t m) {
                      extrusion(t, t.object("s", m), {0, 0, 0}, Vec3{std::cos(r70), 0, std::sin(r70)} * 3, Y,
                                Vec3{-std::sin(r70), 0, std::cos(r70)}, 0.1f, 0.1f);
                  },
                  MemberKind::Beam),
              "it is named as a beam but runs 70\u00b0 from level");
    // Long edges 0.05 degrees apart pass; 0.2 degrees apart fail.
    for (auto [degrees, want] :
         {std::pair{0.05f, ""},
          std::pair{0.2f, "its long edges are not parallel (0.20\u00b0 apart), so it is not a plain extrusion"}}) {
        const float r = degrees * 3.14159265358979f / 180;
        EXPECT_EQ(
            analyse(
                [&](TestModel& t, uint32_t m) {
                    uint32_t s = t.object("s", m);
                    t.box(s, {0, 0, 0}, {6, 0.2f, 0.3f});
                    // The box brings no edges, so these two lines alone decide. The second is
                    // turned by r in plan: over a length of 6 it drifts about 0.005 at 0.05
                    // degrees and 0.021 at 0.2 degrees.
                    t.lines(s, {{0, 0, 0}, {6, 0, 0}, {0, 0.2f, 0}, {6 * std::cos(r), 0.2f + 6 * std::sin(r), 0}});
                },
                MemberKind::Beam),
            want);
    }
}

TEST(AnalyseMember, ShapeObjectSkipsFeatureChildren) {
    TestModel t;
    uint32_t bolts = t.tag("Bolts");
    uint32_t beam = member(t, "B101");
    // This and the next four objects are much larger than the web. Taking any of them for the
    // shape would make the analysis fail, because a cube with edges has no single long direction
    // and the plate has no edges at all. The tag, the name or the plate flag has to rule each one
    // out.
    t.box(t.object("big", beam, bolts), {-5, -5, -5}, {50, 50, 50}, 0, true);    // on "Bolts"
    t.box(t.object("Hole Pattern", beam), {-5, -5, -5}, {60, 60, 60}, 0, true);  // named "Hole"
    t.box(t.object(" \u2022 tag", beam), {-5, -5, -5}, {70, 70, 70}, 0, true);
    t.box(t.object("Hardware kit", beam), {-5, -5, -5}, {70, 70, 70}, 0, true);
    plate(t, "plate", beam, {-9, -9, -9}, {90, 90, 90});
    uint32_t holder = t.object("holder", beam);
    // The web lies two levels down, so the search must pass through the holder, which has no
    // geometry.
    extrusion(t, t.object("web", holder), {0, 0, 3}, {6, 0, 3}, Y, Z, 0.1f, 0.15f);
    t.finish();
    auto r = analyse_member(t.m, {}, beam, MemberKind::Beam);
    EXPECT_TRUE(std::holds_alternative<MarkoutDimension>(r)) << failure_of(r);
}

TEST(RunMarkout, SortsBeamsFirstCountsSkippedKeepsFailureOrder) {
    TestModel t;
    auto add_beam = [&](const std::string& name) {
        uint32_t b = member(t, name);
        extrusion(t, t.object("s", b), {0, 0, 3}, {6, 0, 3}, Y, Z, 0.1f, 0.15f);
        return b;
    };
    auto add_column = [&](const std::string& name) {
        uint32_t c = member(t, name);
        extrusion(t, t.object("s", c), {0, 0, 0}, {0, 0, 3}, X, Y, 0.1f, 0.1f);
        return c;
    };
    uint32_t c2 = add_column("C202");
    uint32_t b2 = add_beam("B202");
    // The name gives no kind, so this member is counted as skipped. C999 and B999 below do have a
    // kind but no shape, and are reported as failures.
    uint32_t nokind = member(t, "girt");
    uint32_t bad = member(t, "C999");
    uint32_t b1 = add_beam("B101");
    uint32_t bad2 = member(t, "B999");
    (void)nokind;
    t.finish();
    MarkoutRefs refs;
    // Object number 0 is used so that the result must tell a grid with that number from having no
    // grid at all.
    refs.grids = {grid(0, {0, 0, 0})};
    auto result = run_markout(t.m, refs);
    ASSERT_EQ(result.dimensions.size(), 3u);
    EXPECT_EQ(result.dimensions[0].object, b1);
    EXPECT_EQ(result.dimensions[1].object, b2);
    EXPECT_EQ(result.dimensions[2].object, c2);
    EXPECT_EQ(result.dimensions[2].grid_object, 0u);
    ASSERT_EQ(result.failures.size(), 2u);
    // C999 was added before B999 and stays first: failures keep the object order, unlike the
    // dimensions, where beams precede columns.
    EXPECT_EQ(result.failures[0].object, bad);
    EXPECT_EQ(result.failures[1].object, bad2);
    EXPECT_EQ(result.failures[1].name, "B999");
    EXPECT_EQ(result.skipped, 1u);
    EXPECT_EQ(result.grids, refs.grids);

    // Equal names fall back to the keys, byte by byte ("10" before "9"), and
    // names compare by bytes (capitals first).
    TestModel same;
    const uint32_t beam_tag = same.tag("S_B");  // "b300" is no beam name by itself
    auto beam_with_id = [&](const std::string& name, const std::string& id) {
        uint32_t b = member(same, name, 0, beam_tag);
        same.info(b).persistent_id = id;
        extrusion(same, same.object("s", b), {0, 0, 3}, {6, 0, 3}, Y, Z, 0.1f, 0.15f);
        return b;
    };
    uint32_t lower = beam_with_id("b300", "1");
    uint32_t id9 = beam_with_id("B300", "9");
    uint32_t id10 = beam_with_id("B300", "10");
    same.finish();
    auto sorted = run_markout(same.m, {});
    ASSERT_EQ(sorted.dimensions.size(), 3u);
    // "B300" sorts before "b300" as the byte for B is the smaller one. The name decides before the
    // key, so the beam with id 1 comes last although its key is the lowest.
    EXPECT_EQ(sorted.dimensions[0].object, id10);
    EXPECT_EQ(sorted.dimensions[1].object, id9);
    EXPECT_EQ(sorted.dimensions[2].object, lower);
}

TEST(FindReferenceHole, MarkersPreferCentredThenHeightThenPlan) {
    struct Marker {
        const char* name;
        Vec3 at;
    };
    struct Case {
        const char* what;
        std::vector<Marker> markers;
        Vec3 want;
    };
    const Case cases[] = {
        {"centred beats higher", {{"Top Hole", {1, 0, 5}}, {"Top Hole Centre", {2, 0, 3}}}, {2, 0, 3}},
        {"0.0005 apart: nearer in plan",
         {{"tophole a", {5, 0, 3}}, {"tophole b", {3.2f, 0, 3.0005f}}},
         {3.2f, 0, 3.0005f}},
        {"0.002 apart: higher", {{"top_hole a", {3, 0, 3.002f}}, {"top_hole b", {5, 0, 3}}}, {3, 0, 3.002f}},
    };
    for (const auto& c : cases) {
        TestModel t;
        uint32_t beam = member(t, "B101");
        t.box(beam, {0, -1, 0}, {6, 1, 4});  // box centre in plan (3, 0)
        for (const auto& mk : c.markers) {
            uint32_t o = t.object(mk.name, beam);
            // The marker's position is the centre of its box, so a small box around the wanted
            // point puts it there.
            t.box(o, mk.at + Vec3{-0.01f, -0.01f, -0.01f}, mk.at + Vec3{0.01f, 0.01f, 0.01f});
        }
        t.finish();
        auto mark = find_reference_hole(t.m, {}, beam);
        ASSERT_TRUE(mark) << c.what;
        EXPECT_TRUE(mark->marker);
        // Circles are not grouped once a marker is used, so the hole count stays 0.
        EXPECT_EQ(mark->holes, 0u);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(mark->hole[k], c.want[k], 1e-6) << c.what;
        EXPECT_EQ(mark->key, "tophole:n1");
        // The base is the point straight below the hole at the height of the reference, which is
        // the origin at 0 here.
        EXPECT_EQ(mark->base, (Vec3{mark->hole[0], mark->hole[1], 0}));
    }
}

TEST(FindReferenceHole, CoaxialCirclesGroup) {
    TestModel t;
    t.m.origin = {0, 0, 2};
    uint32_t holes_tag = t.tag("Holes");
    uint32_t beam = member(t, "B101");
    t.box(beam, {0, -1, 0}, {6, 1, 4});
    // Three coaxial holes through stacked plates (z 3.0, 3.02, 3.04), and a
    // hole of another radius at the same place.
    for (float z : {3.0f, 3.02f, 3.04f}) t.lines(t.object("hole", beam), testing::ring_points({2, 0, z}, 0.01f, 16));
    // The tag makes this a hole object although its name does not. It shares the axis of the three
    // holes, but its radius of 0.012 against 0.01 keeps it in a group of its own.
    t.lines(t.object("bolt", beam, holes_tag), testing::ring_points({2, 0, 3.1f}, 0.012f, 16));
    t.lines(t.object("ring", beam), testing::ring_points({4, 0, 3.5f}, 0.01f, 16));  // not a hole object
    uint32_t nested = member(t, "B102", beam);
    t.lines(t.object("hole", nested), testing::ring_points({1, 0, 3.9f}, 0.01f, 16));  // below a nested member
    t.finish();
    auto mark = find_reference_hole(t.m, {}, beam);
    ASSERT_TRUE(mark);
    EXPECT_FALSE(mark->marker);
    // The two groups are the stack of three and the single larger hole. The ring at 3.5 and the
    // nested member's hole at 3.9 are higher but must not count.
    EXPECT_EQ(mark->holes, 2u);
    // The 0.012 hole is higher and wins; the group of three sits at the mean.
    EXPECT_NEAR(mark->hole[2], 3.1f, 1e-6);
    EXPECT_EQ(mark->base[2], -2);  // the SketchUp origin's height
    EXPECT_FALSE(mark->grid_object);

    // Without the 0.012 hole the group's mean is chosen.
    t.m.objects[t.m.line_sets[3].object].first_line_set = t.m.objects[t.m.line_sets[3].object].line_set_end;
    // The bolt's line set was the fourth one added, index 3. Moving its object's first line set to
    // the end leaves an empty range, so only the group of three remains, with a mean height of
    // (3.0 + 3.02 + 3.04) / 3 = 3.02.
    auto group = find_reference_hole(t.m, {}, beam);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->holes, 1u);
    EXPECT_NEAR(group->hole[2], 3.02f, 1e-6);

    TestModel none;
    uint32_t plain = member(none, "B1");
    none.box(plain, {0, 0, 0}, {1, 1, 1});
    uint32_t other = none.object("not a member");
    none.finish();
    // All three cases give no mark instead of an error: a member without markers or holes, an
    // object that is not a member, and an index beyond the last object.
    EXPECT_FALSE(find_reference_hole(none.m, {}, plain));
    EXPECT_FALSE(find_reference_hole(none.m, {}, other));
    EXPECT_FALSE(find_reference_hole(none.m, {}, 999));
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {

// A chain far deeper than any call stack could recurse through.
TEST(MarkoutWalks, DeepChainsNeedNoRecursion) {
    TestModel t;
    uint32_t top = member(t, "B101");
    uint32_t o = top;
    for (int k = 0; k < 200000; ++k) o = t.object("link", o);
    // The holder's name contains compass, but it has no geometry. It must give no mark and must
    // not end the search before the real compass at the bottom of the chain.
    uint32_t compass_parent = t.object("compass holder", 0);
    uint32_t c = compass_parent;
    for (int k = 0; k < 200000; ++k) c = t.object("link", c);
    uint32_t compass = t.object("Compass", c);
    extrusion(t, t.object("web", o), {0, 0, 3}, {6, 0, 3}, Y, Z, 0.1f, 0.15f);
    t.box(compass, {0, 0, 0}, {1, 1, 1});
    t.finish();
    // The parts are the 200000 links and the web at their end.
    EXPECT_EQ(member_parts(t.m, top).size(), 200001u);
    ASSERT_EQ(find_compass(t.m).size(), 1u);
    EXPECT_TRUE(std::holds_alternative<MarkoutDimension>(analyse_member(t.m, {}, top, MemberKind::Beam)));
    EXPECT_FALSE(find_reference_hole(t.m, {}, top));
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {

// The generated frame end to end: its grid, its compass, Markout over its
// members and an erection plan over its pieces.
TEST(MarkoutOnGeneratedFrame, GridCompassMembersAndPieces) {
    // Nothing is built by hand here, so the counts are only bounded, while every failure is
    // reported with its name and reason.
    ModelTables m = make_synthetic_frame();
    MarkoutRefs refs;
    refs.grids = list_grids(m);
    refs.compasses = find_compass(m);
    ASSERT_EQ(refs.grids.size(), 1u);
    EXPECT_EQ(refs.grids[0].name, "Main Grid");
    ASSERT_EQ(refs.compasses.size(), 1u);
    auto result = run_markout(m, refs);
    EXPECT_GT(result.dimensions.size(), 10u);
    for (const auto& f : result.failures) ADD_FAILURE() << f.name << ": " << f.reason;
    size_t beams = 0;
    for (const auto& d : result.dimensions) {
        // There is one grid, and grids go before compasses, so every dimension must refer to it
        // although a compass was found as well.
        EXPECT_EQ(d.grid_object, refs.grids[0].object);
        beams += d.kind == MemberKind::Beam;
        if (d.kind == MemberKind::Column) { EXPECT_FALSE(d.level_ends); }
    }
    EXPECT_GT(beams, 0u);
    // Together with the check above this proves that both kinds occur: some dimensions are beams,
    // but not all of them.
    EXPECT_LT(beams, result.dimensions.size());
    auto plans = erection_plans(m);
    ASSERT_FALSE(plans.empty());
    EXPECT_FALSE(plans[0].stages.empty());
}

}  // namespace
}  // namespace kivoro::core
