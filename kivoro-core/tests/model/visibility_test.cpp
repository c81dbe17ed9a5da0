/*
 * Checks what a viewer derives from the model tables: which objects and dimensions show under a
 * filter, how objects are labelled, which package encloses them, and what colour each part gets.
 * Object visibility is worked out first, and its result is handed to the dimension step, which
 * reads the owner's entry. In the same way part colours depend on a member mask with one entry per
 * object. The fixture goes through the builder, while the label, package, mask and colour tests
 * fill tables by hand. The last test covers indices, scenes and lists that don't fit the tables.
 */
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/core/model/visibility.hpp"

#include <gtest/gtest.h>

#include "kivoro/core/model/builder.hpp"

namespace kivoro::core {
namespace {

// The meaning of 1 depends on the call: for a tag it means shown in that scene, for an object or
// dimension it means hidden. That is why tags below take kShown and objects take kNever.
const PerScene kShown = [](uint64_t) -> uint8_t { return 1; };
const PerScene kNever = [](uint64_t) -> uint8_t { return 0; };

ModelDimension dimension(uint32_t tag, uint32_t object) {
    ModelDimension d;
    d.tag = tag;
    d.object = object;
    return d;
}

Part part(uint32_t object, uint32_t material, uint32_t tag) {
    Part p;
    p.object = object;
    p.material = material;
    p.tag = tag;
    return p;
}

NodeInfo info(std::string instance, std::string definition) {
    NodeInfo i;
    i.entity_type = "ComponentInstance";
    i.instance_name = std::move(instance);
    i.definition_name = std::move(definition);
    return i;
}

// Root 0 > group 1 (tag 1) > child 2 (Untagged); root > 3 (tag 2, hidden in
// scene 70); 71 scenes so the hidden bit of scene 70 sits in word 1.
struct Fixture {
    ModelTables m;
    Fixture() {
        std::vector<std::string> names(71, "S");
        names[0] = "Model";
        ModelBuilder b({"f.skp", "", "", "", ""}, {0, 0, 0}, names, std::nullopt);
        // Tags are referred to by the order they are interned: Untagged is 0, Steel 1 and Grid 2.
        // The objects and dimensions below rely on these indices.
        b.intern_tag("Untagged", std::nullopt, kShown);
        b.intern_tag("Steel", Vec3{1, 0, 0.5f}, kShown);
        b.intern_tag("Grid", std::nullopt, kShown);
        b.add_object("f", ObjectKind::Root, std::nullopt, 0, 0, std::nullopt, kNever);
        b.add_object("g", ObjectKind::Group, 0, 1, 1, std::nullopt, kNever);
        b.add_object("c", ObjectKind::Group, 1, 0, 1, std::nullopt, kNever);
        // Scene 70 lands in bit 70 - 64 = 6 of the row's second word, so a lookup that reads just
        // the first word would miss it.
        b.add_object("h", ObjectKind::Group, 0, 2, 2, std::nullopt, [](uint64_t s) -> uint8_t { return s == 70; });
        b.add_dimension(dimension(2, 2), kNever);
        b.add_dimension(dimension(1, 0), [](uint64_t s) -> uint8_t { return s == 5; });
        b.add_dimension(dimension(2, 0), kNever);
        // finish() is called on an rvalue, so the builder is used up here and everything must be
        // added before this line.
        m = std::move(b).finish();
    }
};

TEST(ObjectVisibility, TagsParentsAndSceneBits) {
    Fixture f;
    VisibilityFilter all{{1, 1, 1}, 70, false};
    EXPECT_EQ(object_visibility(f.m, all), (std::vector<uint8_t>{1, 1, 1, 1}));  // bits ignored
    all.use_scene = true;
    EXPECT_EQ(object_visibility(f.m, all), (std::vector<uint8_t>{1, 1, 1, 0}));  // word 1 read
    all.scene = 69;
    EXPECT_EQ(object_visibility(f.m, all), (std::vector<uint8_t>{1, 1, 1, 1}));
    // Hiding the group's tag hides its Untagged child through the parent.
    EXPECT_EQ(object_visibility(f.m, {{1, 0, 1}, 0, false}), (std::vector<uint8_t>{1, 0, 0, 1}));
    // Only exactly 1 shows; a short list counts missing tags as shown.
    EXPECT_EQ(object_visibility(f.m, {{1, 2}, 0, false}), (std::vector<uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(object_visibility(f.m, {{}, 0, false}), (std::vector<uint8_t>{1, 1, 1, 1}));
    // The root carries tag 0, so hiding that tag hides the root and, through the parent links, the
    // whole tree.
    EXPECT_EQ(object_visibility(f.m, {{0}, 0, false}), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(DimensionVisibility, OwnerSceneAndTagByte) {
    Fixture f;
    // Object 3 has tag 2 and is hidden by the byte 2, but no dimension belongs to it; the owners,
    // objects 2 and 0, stay visible.
    VisibilityFilter filter{{1, 1, 2}, 5, true};
    std::vector<uint8_t> objects = object_visibility(f.m, filter);
    // The tag byte 2 passes through unchanged; dimension 1 is hidden in scene 5.
    EXPECT_EQ(dimension_visibility(f.m, objects, filter), (std::vector<uint8_t>{2, 0, 2}));
    filter.use_scene = false;
    EXPECT_EQ(dimension_visibility(f.m, objects, filter), (std::vector<uint8_t>{2, 1, 2}));
    // A dimension owned by a hidden object is hidden whatever its tag says.
    objects[2] = 0;
    EXPECT_EQ(dimension_visibility(f.m, objects, filter), (std::vector<uint8_t>{0, 1, 2}));
    // Tags past the end of tag_shown count as shown.
    filter.tag_shown = {1, 1};
    // Computed afresh because objects[2] was cleared by hand above and would still hide dimension
    // 0.
    objects = object_visibility(f.m, filter);
    EXPECT_EQ(dimension_visibility(f.m, objects, filter), (std::vector<uint8_t>{1, 1, 1}));
}

TEST(ObjectLabel, InstanceDefinitionOrName) {
    ModelTables m;
    m.objects.resize(6);
    m.objects[0].name = "frame";
    m.objects[1].name = "Group";
    m.objects[1].info = info("Group", "Group");
    m.objects[2].name = "obj";
    // With a blank instance name the definition is next, but the definition "Group" is passed over
    // too, which leaves the object's own name.
    m.objects[2].info = info("  ", "Group");
    m.objects[3].info = info(" ", " W10x33 ");
    m.objects[4].info = info(" C101 ", "W10x33");
    m.objects[5].name = "holder";
    EXPECT_EQ(object_label(m, 0), "frame");
    EXPECT_EQ(object_label(m, 1), "Group");
    EXPECT_EQ(object_label(m, 2), "obj");
    EXPECT_EQ(object_label(m, 3), " W10x33 ");  // untrimmed
    EXPECT_EQ(object_label(m, 4), " C101 ");
    EXPECT_EQ(object_label(m, 5), "holder");
}

TEST(EnclosingPackage, AncestorsOnly) {
    ModelTables m;
    m.objects.resize(5);
    m.objects[0].name = "frame";
    m.objects[1].name = "PKG 1";
    m.objects[1].parent = 0;
    m.objects[2].name = "x";
    m.objects[2].parent = 1;
    m.objects[3].info = info(" ", "pkg-2");  // blank instance name: definition decides
    m.objects[3].parent = 2;
    m.objects[4].parent = 3;
    EXPECT_FALSE(enclosing_package(m, 0));
    EXPECT_FALSE(enclosing_package(m, 1));
    EXPECT_EQ(enclosing_package(m, 2), 1u);
    // Object 3 is a package itself, yet the search starts at its parent, so it reports 1 and not
    // 3.
    EXPECT_EQ(enclosing_package(m, 3), 1u);
    EXPECT_EQ(enclosing_package(m, 4), 3u);
    // A non-blank instance name takes the place of the definition, so object 3 stops being a
    // package and the search from object 4 goes on up to object 1.
    m.objects[3].info = info("Beam", "pkg-2");
    EXPECT_EQ(enclosing_package(m, 4), 1u);
}

TEST(EnclosingPackage, OnePassAgreesWithTheWalk) {
    for (const ModelTables& m : {make_synthetic_frame(), make_synthetic_frame({.extra_members = 40})}) {
        const auto all = enclosing_packages(m);
        ASSERT_EQ(all.size(), m.objects.size());
        size_t packaged = 0;
        for (uint32_t o = 0; o < m.objects.size(); ++o) {
            EXPECT_EQ(all[o], enclosing_package(m, o)) << "object " << o;
            packaged += all[o].has_value();
        }
        // Without this, two functions that both found no package at all would agree and pass.
        EXPECT_GT(packaged, 0u);
    }
}

TEST(MemberObjectMask, NearestFlaggedAncestorDecides) {
    // 0 root > 1 member > {2 plate > 3, 4 > 5 both flags > 6}; 0 > 7.
    ModelTables m;
    m.objects.resize(8);
    const std::optional<uint32_t> parents[] = {std::nullopt, 0, 1, 2, 1, 4, 5, 0};
    for (int i = 0; i < 8; ++i) m.objects[i].parent = parents[i];
    m.objects[1].member = true;
    m.objects[2].plate = true;
    m.objects[5].member = m.objects[5].plate = true;
    // Each object takes the answer of the nearest flagged object, itself included: 3 follows plate
    // 2 and gives 0, while 4 follows member 1. Object 5 has both flags and member wins, which 6
    // inherits. Object 7 meets no flag and gives 0.
    EXPECT_EQ(member_object_mask(m), (std::vector<uint8_t>{0, 1, 0, 0, 1, 1, 1, 0}));
}

TEST(PartColors, MemberTagColourMaterialsAndTextures) {
    ModelTables m;
    m.objects.resize(2);
    m.tags = {Tag{"Untagged", std::nullopt, true}, Tag{"Steel", Vec3{1, 0, 0.5f}, true}};
    m.textures = {Texture{1, 1, {0, 0, 0, 0}}};
    m.materials = {Material{"Red", {1.5f, -0.2f, 0.2f, 1}, std::nullopt}, Material{"Tex", {0.1f, 0.2f, 0.3f, 0.5f}, 0}};
    m.parts = {part(1, 0, 1),   // member on a coloured tag
               part(1, 1, 0),   // member, tag without colour
               part(0, 0, 1),   // not a member
               part(1, 0, 9)};  // tag out of range
    // Indexed by object, not by part: parts of object 1 count as member parts, those of object 0
    // don't.
    std::vector<uint8_t> mask{0, 1};
    std::vector<PartColor> c = part_colors(m, mask);
    ASSERT_EQ(c.size(), 4u);
    // The tag colour replaces the material's on a member; 0.5 * 255 = 127.5 rounds up to 128.
    EXPECT_EQ(c[0], (PartColor{0, 255, 0, 128, 255}));
    // A textured material gives white in place of its own colour, but keeps its opacity: 0.5
    // becomes 128.
    EXPECT_EQ(c[1], (PartColor{1, 255, 255, 255, 128}));
    // Material channels are clamped before scaling: 1.5 gives 255, -0.2 gives 0, and 0.2 gives 51.
    EXPECT_EQ(c[2], (PartColor{0, 255, 0, 51, 255}));
    EXPECT_EQ(c[3], c[2]);
}

TEST(VisibilityDeath, CallerFaultsStop) {
    Fixture f;
    EXPECT_DEATH(object_label(f.m, 99), "internal error");
    // The fixture has objects 0 to 3, so 4 is the first index past the end; likewise 71 below is
    // the first scene past 70.
    EXPECT_DEATH(enclosing_package(f.m, 4), "internal error");
    EXPECT_DEATH(object_visibility(f.m, {{}, 71, true}), "internal error");
    std::vector<uint8_t> short_list{1};
    EXPECT_DEATH(dimension_visibility(f.m, short_list, {}), "internal error");
    // The fixture has no parts, so the mask's length has to be checked against the objects up
    // front, not while going through parts.
    EXPECT_DEATH(part_colors(f.m, short_list), "internal error");
}

}  // namespace
}  // namespace kivoro::core
