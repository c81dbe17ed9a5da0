/*
 * Drives ModelBuilder through its calls and compares the ModelTables that finish returns. Most
 * tests start from a builder that already holds material 0, tag 0 and root object 0, then add
 * tags, objects and geometry by the index an earlier call returned. finish takes the builder as an
 * rvalue, so checks on the builder itself come before that move. The last test expects the process
 * to stop when an index names nothing.
 */
#include "kivoro/core/model/builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivoro/testing/model_invariants.hpp"

namespace kivoro::core {
namespace {

// One callback type answers two opposite questions: for a tag a nonzero byte means shown in that
// scene, for an object or dimension it means hidden. So kShown goes to intern_tag and kNever to
// add_object; swapping them would flip the result.
const PerScene kShown = [](uint64_t) -> uint8_t { return 1; };
const PerScene kNever = [](uint64_t) -> uint8_t { return 0; };

// Normal and texture coordinates are fixed because the tests using this look only at positions,
// counts and boxes.
ModelVertex at(float x, float y, float z) { return ModelVertex{{x, y, z}, {0, 0, 1}, {0, 0}}; }

// The reader's first steps: material 0, tag 0, the root object.
ModelBuilder started(std::vector<std::string> scenes = {"Model"}) {
    ModelBuilder b({"frame.skp", "", "", "", ""}, {0, 0, 0}, std::move(scenes), std::nullopt);
    b.add_material(Material{"SketchUp Default", {0.72f, 0.74f, 0.78f, 1.0f}, std::nullopt});
    b.intern_tag("Untagged", std::nullopt, kShown);
    // The root has no parent and gets index 0, which the tests pass as the parent of later
    // objects. The two zeros are tag indices, so tag 0 is interned first.
    b.add_object("frame", ObjectKind::Root, std::nullopt, 0, 0, std::nullopt, kNever);
    return b;
}

TEST(ModelBuilder, NoSceneNamesGiveTheModelScene) {
    ModelBuilder b({}, {0, 0, 0}, {}, std::nullopt);
    EXPECT_EQ(b.scene_count(), 1u);
    ModelTables m = std::move(b).finish();
    ASSERT_EQ(m.scenes.size(), 1u);
    EXPECT_EQ(m.scenes[0].name, "Model");
    EXPECT_EQ(m.words_per_row, 1u);
    // No start scene was given, and finish does not choose one, although it did supply a scene.
    EXPECT_FALSE(m.start_scene);
    // finish adds "Untagged", shown in every scene, when no tag exists.
    ASSERT_EQ(m.tags.size(), 1u);
    EXPECT_EQ(m.tags[0].name, "Untagged");
    EXPECT_EQ(m.scenes[0].tag_shown, std::vector<uint8_t>{1});
    EXPECT_TRUE(m.bounds.is_empty());
}

TEST(ModelBuilder, WordsPerRowCountScenesIncludingModel) {
    // A row holds one bit per scene in 64-bit words, rounded up: 64 scenes fit in (64 + 63) / 64 =
    // 1 word, 65 need 128 / 64 = 2, and 129 need 192 / 64 = 3.
    const std::pair<std::size_t, uint64_t> cases[] = {{1, 1}, {64, 1}, {65, 2}, {128, 2}, {129, 3}};
    for (auto [scenes, words] : cases) {
        ModelBuilder b({}, {0, 0, 0}, std::vector<std::string>(scenes, "S"), std::nullopt);
        b.add_object("f", ObjectKind::Root, std::nullopt, 0, 0, std::nullopt, kNever);
        ModelTables m = std::move(b).finish();
        EXPECT_EQ(m.words_per_row, words) << scenes;
        // The root is the only object, so the whole table is a single row.
        EXPECT_EQ(m.object_hidden_bits.size(), words) << scenes;
        EXPECT_EQ(m.scenes.size(), scenes);
    }
}

TEST(ModelBuilder, DefaultLayerNamesFoldIntoTagZeroAndKeepItsFlags) {
    ModelBuilder b = started({"Model", "A", "B"});
    int calls = 0;
    // Answers 0 for every scene, so if a repeated name were to replace the stored flags, tag 0
    // would end up hidden and the call count would rise.
    const PerScene counting = [&](uint64_t) -> uint8_t {
        ++calls;
        return 0;
    };
    // Surrounding spaces and letter case are ignored and an empty name counts as a default layer,
    // so all five give index 0.
    for (const char* name : {"Layer0", "  untagged ", "UNTAGGED", "", "LAYER0"})
        EXPECT_EQ(b.intern_tag(name, Vec3{1, 0, 0}, counting), 0u) << name;
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(b.find_tag(" Layer0 "), 0u);
    EXPECT_FALSE(b.find_tag("Steel"));
    EXPECT_EQ(b.tags().size(), 1u);
    // The red offered with the repeated names was dropped as well; tag 0 keeps the missing color
    // it was created with.
    EXPECT_FALSE(b.tags()[0].color);

    // Hidden in scene 1 alone, so the per-scene checks below can tell a flag stored under the
    // wrong scene from a correct one.
    uint32_t holes = b.intern_tag(" Holes ", std::nullopt, [](uint64_t s) -> uint8_t { return s == 1 ? 0 : 1; });
    EXPECT_EQ(holes, 1u);
    EXPECT_EQ(b.intern_tag("Holes", Vec3{1, 1, 1}, counting), 1u);  // first layer met decides
    EXPECT_EQ(calls, 0);
    ModelTables m = std::move(b).finish();
    EXPECT_EQ(m.tags[1].name, "Holes");
    // "Holes" is one of the feature words, so the tag is not a body tag.
    EXPECT_FALSE(m.tags[1].body);
    EXPECT_FALSE(m.tags[1].color);
    EXPECT_EQ(m.scenes[0].tag_shown, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(m.scenes[1].tag_shown, (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(m.scenes[2].tag_shown, (std::vector<uint8_t>{1, 1}));
}

TEST(ModelBuilder, TagFlagsAreStoredUnchanged) {
    ModelBuilder b = started({"Model", "A"});
    // The byte 2 must come back as 2, not reduced to 1. Hidden flags differ: they are packed to
    // single bits, so any nonzero answer becomes a 1.
    b.intern_tag("Odd", std::nullopt, [](uint64_t s) -> uint8_t { return s == 0 ? 2 : 0; });
    ModelTables m = std::move(b).finish();
    EXPECT_EQ(m.scenes[0].tag_shown[1], 2);
    EXPECT_EQ(m.scenes[1].tag_shown[1], 0);
}

TEST(ModelBuilder, PartsRebaseIndicesAndSkipEmptyIndexLists) {
    ModelBuilder b = started();
    uint32_t g = b.add_object("g", ObjectKind::Group, 0, 0, 0, std::nullopt, kNever);
    // Vertices without indices add nothing at all.
    b.add_part(g, 0, 0, {at(0, 0, 0), at(1, 0, 0)}, {});
    std::vector<ModelVertex> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(at(static_cast<float>(i), 0, 0));
    // Only three of the ten vertices are used, yet all ten are stored. That puts the next part's
    // first vertex at 10 rather than 3, which is what makes the rebasing visible.
    b.add_part(g, 0, 0, ten, {0, 1, 2});
    // The unused vertex at z = 7 still widens the part's box.
    b.add_part(g, 0, 0, {at(0, 0, 0), at(0, 1, 0), at(1, 1, 0), at(0, 0, 7)}, {0, 1, 2});
    ModelTables m = std::move(b).finish();
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.vertices.size(), 14u);
    // Callers pass indices local to their own part; the builder adds the part's first vertex, so
    // the second 0, 1, 2 is stored as 10, 11, 12.
    EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2, 10, 11, 12}));
    EXPECT_EQ(m.parts[1].vertex_start, 10u);
    EXPECT_EQ(m.parts[1].vertex_end, 14u);
    EXPECT_EQ(m.parts[1].index_start, 3u);
    EXPECT_EQ(m.parts[1].aabb.max[2], 7.0f);
    // Part ranges are half open: 0 to 2 covers parts 0 and 1. The call without indices left no
    // part behind, or the end would be 3.
    EXPECT_EQ(m.objects[g].first_part, 0u);
    EXPECT_EQ(m.objects[g].part_end, 2u);
    EXPECT_EQ(m.objects[g].aabb.max[2], 7.0f);
    EXPECT_EQ(testing::model_invariant_failure(m), "");
}

TEST(ModelBuilder, TagGeometryMakesOneHolderPerTagInOrder) {
    ModelBuilder b = started();
    uint32_t steel = b.intern_tag("Steel", Vec3{1, 0, 0}, kShown);
    // Untagged is 0 and Steel is 1, so these six names get the indices 2 to 7 that their digits
    // show, and the keys below can be written as plain numbers.
    for (const char* name : {"T2", "T3", "T4", "T5", "T6", "T7"}) b.intern_tag(name, std::nullopt, kShown);
    b.add_material(Material{"Red", {1, 0, 0, 1}, std::nullopt});
    uint32_t g = b.add_object("g", ObjectKind::Group, 0, steel, steel, std::nullopt, kNever);
    TagGeometry geo;
    auto tri = [](float z) { return TagGeometry::Mesh{{at(0, 0, z), at(1, 0, z), at(0, 1, z)}, {0, 1, 2}}; };
    // Mesh keys are tag, then material. They are filled in out of order here, so the ascending
    // order checked later cannot come from the order of insertion.
    geo.meshes[{5, 1}] = tri(5);
    geo.meshes[{5, 0}] = tri(5.5f);
    geo.meshes[{2, 0}] = tri(2);
    // Tag 7 has line points and no mesh, so its holder must be created from the points alone.
    geo.points[7] = {{0, 0, 7}, {1, 0, 7}};
    // Steel is passed as the tag for the parts themselves; the tag in each key goes to the holder
    // object instead.
    b.add_tag_objects(g, steel, std::move(geo));
    ModelTables m = std::move(b).finish();

    // Four entries in geo but three distinct tags, 2, 5 and 7: the two materials of tag 5 share
    // one holder.
    ASSERT_EQ(m.objects[g].children.size(), 3u);
    std::vector<uint32_t> holder_tags;
    for (uint32_t c : m.objects[g].children) {
        const ModelObject& h = m.objects[c];
        holder_tags.push_back(h.tag);
        EXPECT_EQ(h.name, m.tags[h.tag].name);
        EXPECT_EQ(h.effective_tag, h.tag);
        EXPECT_EQ(h.kind, ObjectKind::Group);
        EXPECT_FALSE(h.info);
        // A holder and its parts carry different tags: the holder has the tag from the key, while
        // its parts keep the tag passed to add_tag_objects.
        for (uint32_t p = h.first_part; p < h.part_end; ++p) EXPECT_EQ(m.parts[p].tag, steel);
    }
    EXPECT_EQ(holder_tags, (std::vector<uint32_t>{2, 5, 7}));
    const ModelObject& h5 = m.objects[m.objects[g].children[1]];
    ASSERT_EQ(h5.part_end - h5.first_part, 2u);
    EXPECT_EQ(m.parts[h5.first_part].material, 0u);  // ascending material order
    EXPECT_EQ(m.parts[h5.first_part + 1].material, 1u);
    const ModelObject& h7 = m.objects[m.objects[g].children[2]];
    // An object without parts has an empty range, start equal to end, so loops over its parts need
    // no special case.
    EXPECT_EQ(h7.first_part, h7.part_end);
    EXPECT_EQ(h7.line_set_end - h7.first_line_set, 1u);
    EXPECT_EQ(m.objects[g].aabb.max[2], 7.0f);  // holders widen their container
    EXPECT_EQ(testing::model_invariant_failure(m), "");
}

TEST(ModelBuilder, BoxesMergeUpwardsAndSkipEmptyOnes) {
    ModelBuilder b = started();
    uint32_t a = b.add_object("a", ObjectKind::Group, 0, 0, 0, std::nullopt, kNever);
    uint32_t empty = b.add_object("empty", ObjectKind::Group, a, 0, 0, std::nullopt, kNever);
    // The chain is root, a, empty, leaf, and only the leaf gets points. A merge that looked at
    // direct children alone, or went from the top down, would leave a and the root without a box.
    uint32_t leaf = b.add_object("leaf", ObjectKind::Group, empty, 0, 0, std::nullopt, kNever);
    b.add_line_set(leaf, {{-3, 0, 0}, {-2, 0, 0}});
    uint32_t lonely = b.add_object("lonely", ObjectKind::Group, 0, 0, 0, std::nullopt, kNever);
    b.add_line_set(lonely, {});  // no points: nothing added
    ModelTables m = std::move(b).finish();
    EXPECT_EQ(m.line_sets.size(), 1u);
    EXPECT_TRUE(m.objects[lonely].aabb.is_empty());
    // The grandchild widens its grandparent through the empty-handed parent.
    EXPECT_EQ(m.objects[empty].aabb.min[0], -3.0f);
    EXPECT_EQ(m.objects[a].aabb.min[0], -3.0f);
    EXPECT_EQ(m.bounds, m.objects[0].aabb);
    // The largest x is -2, not 0: the empty box of lonely, also a child of the root, must be
    // skipped rather than merged as a point at the origin.
    EXPECT_EQ(m.bounds.max[0], -2.0f);
    EXPECT_EQ(testing::model_invariant_failure(m), "");
}

TEST(ModelBuilder, PartsWithNanVerticesCountAsNonEmpty) {
    ModelBuilder b = started();
    uint32_t g = b.add_object("g", ObjectKind::Group, 0, 0, 0, std::nullopt, kNever);
    // Ordered comparisons with NaN are false, so box code built on them can easily lose such
    // vertices. The part does have geometry, and its box must not look like that of an object with
    // none.
    float nan = std::numeric_limits<float>::quiet_NaN();
    b.add_part(g, 0, 0, {at(nan, nan, nan), at(nan, nan, nan), at(nan, nan, nan)}, {0, 1, 2});
    ModelTables m = std::move(b).finish();
    EXPECT_TRUE(std::isnan(m.parts[0].aabb.min[0]));
    EXPECT_FALSE(m.parts[0].aabb.is_empty());
    // Merged like any other box: it reaches the object and the root.
    EXPECT_FALSE(m.objects[g].aabb.is_empty());
    EXPECT_FALSE(m.bounds.is_empty());
}

TEST(ModelBuilder, HiddenBitsFollowTheSceneNumber) {
    // 65 scenes are the fewest that need a second word per row; scene 64 is the first one stored
    // in it.
    std::vector<std::string> names(65, "S");
    names[0] = "Model";
    names[64] = "Kivoro";
    ModelBuilder b({"f.skp", "", "", "", ""}, {1, 2, 3}, names, 64);
    b.intern_tag("Untagged", std::nullopt, kShown);
    b.add_object("f", ObjectKind::Root, std::nullopt, 0, 0, std::nullopt, kNever);
    // Returns 9 rather than 1 to check that any nonzero answer sets exactly one bit.
    b.add_object("g", ObjectKind::Group, 0, 0, 0, std::nullopt, [](uint64_t s) -> uint8_t { return s == 64 ? 9 : 0; });
    ModelDimension d;
    d.object = 1;
    b.add_dimension(d, [](uint64_t s) -> uint8_t { return s == 3; });
    ModelTables m = std::move(b).finish();
    EXPECT_EQ(m.words_per_row, 2u);
    // Two objects with two words each. Object 1's row starts at word 2, and scene 64 falls in word
    // 64 / 64 = 1 of it, at bit 64 % 64 = 0, so the last word is 1.
    EXPECT_EQ(m.object_hidden_bits, (std::vector<uint64_t>{0, 0, 0, 1}));
    // Scene 3 sets bit 3 of the first word, 1 << 3 = 8.
    EXPECT_EQ(m.dimension_hidden_bits, (std::vector<uint64_t>{8, 0}));
    EXPECT_TRUE(object_hidden_in_scene(m, 1, 64));
    EXPECT_FALSE(object_hidden_in_scene(m, 1, 0));
    EXPECT_EQ(m.start_scene, 64u);
    EXPECT_EQ((m.origin), (DVec3{1, 2, 3}));
    EXPECT_EQ(testing::model_invariant_failure(m), "");
}

TEST(ModelBuilder, ScenesCarryTheirCamerasAndIdentityIsKept) {
    ModelBuilder b({"frame.skp", "abc", "24017A1", "Builder", "Fab"}, {0, 0, 0}, {"Model", "Kivoro"}, 1);
    SceneCamera cam;
    cam.eye = {1, 2, 3};
    // Cameras are set directly on the builder, indexed by scene number, and must be in place
    // before finish moves them into the scenes. Scene 0 is left without one.
    b.cameras[1] = cam;
    ModelTables m = std::move(b).finish();
    EXPECT_FALSE(m.scenes[0].camera);
    EXPECT_EQ(m.scenes[1].camera, cam);
    EXPECT_EQ(m.scenes[1].name, "Kivoro");
    EXPECT_EQ(m.source_name, "frame.skp");
    EXPECT_EQ(m.source_sha256, "abc");
    EXPECT_EQ(m.code, "24017A1");
    EXPECT_EQ(m.project_builder, "Builder");
    EXPECT_EQ(m.fabricator, "Fab");
}

TEST(ModelBuilder, FinishClassifiesMembersAndPlates) {
    ModelBuilder b = started();
    // The member class comes only from the dictionary entry; nothing here sets the flag by hand.
    // finish works it out from the node info, so the root, which has none, stays unflagged.
    NodeInfo info{"1",   "ComponentInstance", "C101",
                  "W10", "Untagged",          {{"Definition::Gravlok", {{"SchemaType", "String", "Gravlok::Member"}}}}};
    uint32_t c = b.add_object("C101", ObjectKind::ComponentInstance, 0, 0, 0, info, kNever);
    ModelTables m = std::move(b).finish();
    EXPECT_TRUE(m.objects[c].member);
    EXPECT_FALSE(m.objects[c].plate);
    EXPECT_FALSE(m.objects[0].member);
}

TEST(ModelBuilderDeath, NamingAMissingObjectStops) {
    // EXPECT_DEATH runs the block in a child process and matches the text against its error
    // output, so the builder is made inside the block. Only object 0 exists, which makes parent 5
    // invalid.
    EXPECT_DEATH(
        {
            ModelBuilder b = started();
            b.add_object("g", ObjectKind::Group, 5, 0, 0, std::nullopt, kNever);
        },
        "internal error");
    EXPECT_DEATH(
        {
            ModelBuilder b = started();
            b.add_part(3, 0, 0, {at(0, 0, 0)}, {0, 0, 0});
        },
        "internal error");
    // Index 1 is one past the only object, the closest wrong value an off-by-one check would let
    // through.
    EXPECT_DEATH(
        {
            ModelBuilder b = started();
            b.add_line_set(1, {{0, 0, 0}, {1, 1, 1}});
        },
        "internal error");
    // The object exists, but the part has a single vertex, so 0 is the only valid index and the 1
    // must be refused.
    EXPECT_DEATH(
        {
            ModelBuilder b = started();
            b.add_part(0, 0, 0, {at(0, 0, 0)}, {0, 0, 1});
        },
        "internal error");
    // Only entry 0 exists among materials and among tags, so 4 is out of range. finish runs inside
    // the block, so the test passes whether add_part or finish stops the process.
    EXPECT_DEATH(
        {
            ModelBuilder b = started();
            b.add_part(0, 4, 0, {at(0, 0, 0)}, {0, 0, 0});
            (void)std::move(b).finish();
        },
        "internal error");
}

}  // namespace
}  // namespace kivoro::core
