/*
 * Tests the steel-frame model that make_synthetic_frame builds from a set of options: its
 * invariants, scenes, tags, member counts, hole geometry, repeatability and triangle budget. Tests
 * of the default model share one instance through frame(), while tests that change an option build
 * their own. Most checks find an object by name with objects_named, then follow its indices into
 * the tag, scene or line tables. Expected counts are worked out from the same options where
 * possible, so the defaults in SyntheticOptions and the model have to stay in step.
 */
#include "kivoro/testing/synthetic.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "kivoro/testing/model_invariants.hpp"

namespace kivoro::core {
namespace {

uint64_t triangles(const ModelTables& m) { return m.indices.size() / 3; }

// Built on the first call and then reused, so references and pointers into it stay valid for the
// whole run. It is const because every test using it sees the same tables.
const ModelTables& frame() {
    static const ModelTables m = make_synthetic_frame();
    return m;
}

// Returns indices in ascending order, or an empty vector when nothing matches. Callers that need
// one object use .at(0), which throws on a missing name instead of reading past the end.
std::vector<uint32_t> objects_named(const ModelTables& m, const std::string& name) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < m.objects.size(); ++i)
        if (m.objects[i].name == name) out.push_back(i);
    return out;
}

TEST(SyntheticFrame, MeetsEveryModelInvariant) {
    EXPECT_EQ(testing::model_invariant_failure(frame()), "");
    // The smallest useful frame: one bay each way, one storey, no scenes or texture, but still a
    // few extra members.
    SyntheticOptions tiny;
    tiny.bays_x = tiny.bays_y = tiny.storeys = 1;
    tiny.scenes = 0;
    tiny.texture = false;
    tiny.extra_members = 3;
    tiny.round_segments = 8;
    EXPECT_EQ(testing::model_invariant_failure(make_synthetic_frame(tiny)), "");
    SyntheticOptions many;
    many.scenes = 70;
    EXPECT_EQ(testing::model_invariant_failure(make_synthetic_frame(many)), "");
    // Zero bays, storeys and round segments must still give a valid model whose bounds enclose
    // something.
    SyntheticOptions bare;
    bare.bays_x = bare.bays_y = bare.storeys = bare.round_segments = 0;
    ModelTables m = make_synthetic_frame(bare);
    EXPECT_EQ(testing::model_invariant_failure(m), "");
    EXPECT_FALSE(m.bounds.is_empty());
}

TEST(SyntheticFrame, StartsTheWayTheReaderDoes) {
    const ModelTables& m = frame();
    EXPECT_EQ(m.source_name, "sample-frame.skp");
    EXPECT_EQ(m.source_sha256.size(), 64u);
    EXPECT_EQ(m.materials[0].name, "SketchUp Default");
    EXPECT_EQ(m.materials[0].rgba, (Vec4{0.72f, 0.74f, 0.78f, 1.0f}));
    EXPECT_EQ(m.tags[0].name, "Untagged");
    EXPECT_EQ(m.objects[0].name, "sample-frame");
    EXPECT_EQ(m.objects[0].kind, ObjectKind::Root);
    ASSERT_EQ(m.scenes.size(), 4u);  // "Model" and three SketchUp scenes
    EXPECT_EQ(m.scenes.back().name, "Kivoro");
    // An index into scenes, where "Model" takes slot 0, so the last of three SketchUp scenes is 3.
    EXPECT_EQ(m.start_scene, 3u);
    // Asserted because the camera is dereferenced below; a missing one ends the test here.
    for (const Scene& s : m.scenes) ASSERT_TRUE(s.camera) << s.name;
    // The start scene's camera target is the origin.
    EXPECT_EQ(m.scenes[3].camera->target, (Vec3{0, 0, 0}));
    // Names are unique after normalisation.
    std::set<std::string> names;
    // insert reports false in second when the normalised name is already in the set, which exposes
    // a duplicate.
    for (const Tag& t : m.tags) EXPECT_TRUE(names.insert(normalize_tag_name(t.name)).second) << t.name;
}

TEST(SyntheticFrame, NoScenesMeansNoStartScene) {
    SyntheticOptions o;
    o.scenes = 0;
    ModelTables m = make_synthetic_frame(o);
    // Only the "Model" scene remains, and start_scene is left without a value rather than pointing
    // at it.
    EXPECT_EQ(m.scenes.size(), 1u);
    EXPECT_FALSE(m.start_scene);
    EXPECT_EQ(m.words_per_row, 1u);
    EXPECT_EQ(m.scenes[0].camera->target, (Vec3{0, 0, 0}));
}

TEST(SyntheticFrame, SeventyScenesUseTwoWordsPerRow) {
    SyntheticOptions o;
    o.scenes = 70;
    ModelTables m = make_synthetic_frame(o);
    // With "Model" there are 71 scenes, more than the 64 that one word covers, so each row needs
    // two.
    EXPECT_EQ(m.words_per_row, 2u);
    EXPECT_EQ(m.start_scene, 70u);
    // The cladding is hidden in some generic scene past 63.
    uint32_t cladding = objects_named(m, "Cladding").at(0);
    bool beyond = false;
    // Starts at 64, the first scene whose flag lies in the second word, so a lookup that reads
    // only the first word would be caught.
    for (uint64_t s = 64; s < m.scenes.size(); ++s) beyond |= object_hidden_in_scene(m, cladding, s);
    EXPECT_TRUE(beyond);
}

TEST(SyntheticFrame, MembersAndPlatesAreClassified) {
    const ModelTables& m = frame();
    SyntheticOptions o;
    // A grid has one more column line than bays in each direction: 3 by 2 bays give 4 * 3 = 12
    // columns per storey.
    uint32_t columns = (o.bays_x + 1) * (o.bays_y + 1) * o.storeys;
    // Beams along x sit on every y line and the reverse: 3 by 2 bays give 3 * 3 + 4 * 2 = 17 per
    // storey.
    uint32_t beams = (o.bays_x * (o.bays_y + 1) + (o.bays_x + 1) * o.bays_y) * o.storeys;
    uint32_t members = 0, plates = 0, s_c = 0, s_b = 0;
    for (const ModelObject& o2 : m.objects) {
        members += o2.member;
        plates += o2.plate;
        // Plates are counted before this skip, so a plate that is not a member still adds to the
        // total.
        if (!o2.member) continue;
        EXPECT_EQ(o2.kind, ObjectKind::ComponentInstance);
        const std::string& tag = m.tags[o2.tag].name;
        s_c += tag == "Steel:S_C";
        s_b += tag == "Steel:S_B";
        // Every member has a shape child with edges.
        bool edges = false;
        // The line set range is half-open, so an end above the start means at least one set of
        // edges.
        for (uint32_t c : o2.children)
            edges |= m.objects[c].name == "Body" && m.objects[c].line_set_end > m.objects[c].first_line_set;
        EXPECT_TRUE(edges) << o2.name;
    }
    EXPECT_EQ(members, columns + beams);
    EXPECT_EQ(s_c, columns);
    EXPECT_EQ(s_b, beams);
    EXPECT_EQ(plates, columns + 2 * beams);  // base plates and two end plates per beam
    EXPECT_EQ(objects_named(m, "C000").size(), 1u);
    EXPECT_EQ(objects_named(m, "B100").size(), 1u);

    // Extra members arrive through IFC classification.
    SyntheticOptions extra;
    extra.extra_members = 5;
    ModelTables e = make_synthetic_frame(extra);
    uint32_t extra_members = 0;
    for (const ModelObject& x : e.objects) extra_members += x.member;
    EXPECT_EQ(extra_members, members + 5);
}

TEST(SyntheticFrame, FeatureTagsGridCompassAndPackages) {
    const ModelTables& m = frame();
    std::map<std::string, const Tag*> tags;
    for (const Tag& t : m.tags) tags[t.name] = &t;
    // Must come before the lookups below: operator[] on a missing key would insert a null pointer,
    // which they would then dereference.
    ASSERT_TRUE(tags.count("Holes") && tags.count("Bolt Heads") && tags.count("Center Lines"));
    EXPECT_FALSE(tags["Holes"]->body);
    EXPECT_FALSE(tags["Bolt Heads"]->body);
    EXPECT_TRUE(tags["Steel:S_B"]->body);
    EXPECT_TRUE(tags["Steel:S_C"]->color);

    uint32_t grid = objects_named(m, "Main Grid").at(0);
    ASSERT_TRUE(m.objects[grid].info);
    EXPECT_TRUE(is_grid(m.objects[grid].info->dictionaries));
    EXPECT_EQ(m.objects[grid].info->dictionaries.back().name, "Calvorin Kivoro::Frame");
    EXPECT_FALSE(objects_named(m, "Compass").empty());
    EXPECT_FALSE(objects_named(m, "True North Indicator").empty());

    std::vector<uint32_t> welds = objects_named(m, "Field Weld");
    EXPECT_EQ(welds.size(), std::size_t{3 * 3 + 4 * 2});  // one per first-level beam
    for (uint32_t w : welds) EXPECT_EQ(m.objects[w].info->tag_name, "Field Weld Locations");

    uint32_t c000 = objects_named(m, "C000").at(0);
    auto pkg = enclosing_package(m, c000);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(package_label(object_label(m, *pkg)), "PKG 1");
}

TEST(SyntheticFrame, HoleRingsAreClosedWithSharedEndPoints) {
    const ModelTables& m = frame();
    SyntheticOptions o;
    uint32_t rings = 0;
    for (const ModelObject& h : m.objects) {
        // Only "Holes" objects without info are examined; those carrying info are passed over.
        if (h.name != "Holes" || h.info) continue;
        ASSERT_EQ(h.line_set_end - h.first_line_set, 1u);
        const LineSet& s = m.line_sets[h.first_line_set];
        uint32_t points = s.point_end - s.point_start;
        // Points are stored in pairs, one pair per segment, so a ring of 8 segments takes 16
        // points. The remainder needs round_segments to be non-zero.
        ASSERT_EQ(points % (2 * o.round_segments), 0u);
        // Every end point is met exactly twice: closed rings, bit-equal positions.
        std::map<Vec3, int> seen;
        // Keys compare by exact value. A ring of 8 segments gives 8 positions seen twice; a
        // rounding difference at one joint would split it into two entries seen once.
        for (uint32_t p = s.point_start; p < s.point_end; ++p) ++seen[m.line_points[p]];
        for (const auto& [pos, count] : seen) ASSERT_EQ(count, 2);
        rings += points / (2 * o.round_segments);
    }
    // Without this the test would pass even if the loop found no rings.
    EXPECT_GT(rings, 0u);
}

TEST(SyntheticFrame, TexturedMaterialAndSceneFlags) {
    const ModelTables& m = frame();
    ASSERT_EQ(m.textures.size(), 1u);
    // Four values per pixel; converting the width first makes the product run in size_t.
    EXPECT_EQ(m.textures[0].rgba.size(), std::size_t{m.textures[0].width} * m.textures[0].height * 4);
    bool textured = false;
    for (const Material& mat : m.materials) textured |= mat.texture.has_value();
    EXPECT_TRUE(textured);
    bool translucent = false;
    for (const Material& mat : m.materials) translucent |= mat.rgba[3] < 1.0f;
    EXPECT_TRUE(translucent);

    SyntheticOptions plain;
    plain.texture = false;
    EXPECT_TRUE(make_synthetic_frame(plain).textures.empty());

    // "Steel only" hides the site tags; the construction box is hidden everywhere.
    uint32_t steel_only = 2;
    ASSERT_EQ(m.scenes[steel_only].name, "Steel only");
    uint32_t grid_tag = m.objects[objects_named(m, "Main Grid").at(0)].tag;
    EXPECT_EQ(m.scenes[steel_only].tag_shown[grid_tag], 0);
    EXPECT_EQ(m.scenes[0].tag_shown[grid_tag], 1);
    uint32_t box = objects_named(m, "Group").at(0);
    for (uint64_t s = 0; s < m.scenes.size(); ++s) EXPECT_TRUE(object_hidden_in_scene(m, box, s));
    ASSERT_EQ(m.dimensions.size(), 2u);
    EXPECT_GT(std::abs(m.dimensions[1].anchor_end[0] - m.dimensions[1].end[0]), 0.01f);
}

TEST(SyntheticFrame, DeterministicForASeed) {
    SyntheticOptions o;
    o.extra_members = 20;
    EXPECT_TRUE(make_synthetic_frame(o) == make_synthetic_frame(o));
    // Copied from o so that the seed is the only difference between the two models.
    SyntheticOptions other = o;
    other.seed = 2;
    EXPECT_FALSE(make_synthetic_frame(o) == make_synthetic_frame(other));
}

TEST(SyntheticFrame, OptionsForTriangles) {
    // A target this small must not add any extra members to the base frame.
    SyntheticOptions small = synthetic_options_for_triangles(10);
    EXPECT_EQ(small.extra_members, 0u);
    for (uint64_t target : {50000ull, 200000ull}) {
        SyntheticOptions o = synthetic_options_for_triangles(target);
        ModelTables m = make_synthetic_frame(o);
        EXPECT_GE(triangles(m), target);
        // The target is a minimum with a bounded overshoot: for 50000 the count must fall between
        // 50000 and 50999.
        EXPECT_LT(triangles(m), target + 1000);
        EXPECT_EQ(testing::model_invariant_failure(m), "");
    }
}

}  // namespace
}  // namespace kivoro::core
