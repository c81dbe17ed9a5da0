// The entities walk: groups and instances with their transforms, names, tags
// and inherited materials; faces into parts with normals and texture
// coordinates; materials and textures; per-tag geometry holders.
#include <gtest/gtest.h>

#include <cmath>

#include "reader_support.hpp"
#include "kivoro/testing/model_invariants.hpp"

namespace kivoro::core {
namespace {

using testing::load_ok;
using testing::model_json;
using testing::object_index;
using testing::own_line_points;
using testing::own_positions;
using testing::SketchUpFiles;
using testing::tag_index;

// Checks how the entities walk turns groups, instances, faces, edges and materials into objects,
// parts, vertices and textures. The fixture's tests share one model loaded from a data file, while
// the later ones write their own JSON for failing calls, deep nesting, oversized textures, grids
// and progress reports. Expected positions are products of nested transforms, written in inches
// and converted to metres with this factor. An object points to its parts by a range, and each
// part points to ranges in the shared vertex and index tables, so the checks go from object to
// part to vertex.
constexpr float kIn = 0.0254f;

// The tolerance is absolute and applies to each axis, so it suits both positions in metres and
// unit normals.
void expect_near(const Vec3& a, const Vec3& b, const char* what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-6f) << what << " axis " << k;
}

// Loads the data file once for the whole suite, since reading it for each test would repeat the
// same work. Tests reach the model only through a const reference, so none of them can change what
// the next one sees. That reference is valid only between the suite's set-up and tear-down.
class SketchUpGeometry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { model_ = new ModelTables(load_ok(testing::sketchup_data("geometry.kskp"))); }
    static void TearDownTestSuite() { delete model_; }
    static const ModelTables& m() { return *model_; }
    static ModelTables* model_;
};
// A static member that is not inline needs this one definition outside the class, or the program
// does not link.
ModelTables* SketchUpGeometry::model_ = nullptr;

TEST_F(SketchUpGeometry, ObjectsInWalkOrder) {
    std::vector<std::string> names;
    for (const auto& o : m().objects) names.push_back(o.name);
    // Container, its foreign-tag holders, its groups with their subtrees,
    // then its instances; a group without a transform is left out with its
    // subtree, and one whose contents cannot be opened stays empty.
    EXPECT_EQ(names, (std::vector<std::string>{"geometry", "Frame", "Holes", "Other", "Group", "On other", "painted",
                                               "Beam", "Textured", "Scaled", "Closed"}));
    // The helper returns a description of the first broken rule, so comparing with an empty string
    // prints that description when the check fails.
    EXPECT_EQ(testing::model_invariant_failure(m()), "");
}

TEST_F(SketchUpGeometry, NamesTagsAndNodeInfo) {
    const uint32_t s_b = *tag_index(m(), "S_B"), other = *tag_index(m(), "Other");
    const ModelObject& frame = m().objects[object_index(m(), "Frame")];
    ASSERT_TRUE(frame.info);
    EXPECT_EQ(frame.info->persistent_id, "42");
    EXPECT_EQ(frame.info->entity_type, "Group");
    EXPECT_EQ(frame.info->instance_name, "Frame");
    EXPECT_EQ(frame.info->definition_name, "Group");
    EXPECT_EQ(frame.info->tag_name, "S_B");
    EXPECT_EQ(frame.info->dictionaries, (std::vector<AttributeDictionary>{{"Notes", {{"text", "String", "frame"}}}}));

    // An unnamed group on "Untagged" inside S_B.
    const ModelObject& unnamed = m().objects[object_index(m(), "Group")];
    // An unnamed group reports "Group" as its instance name, unlike the unnamed instance below,
    // whose instance name stays empty.
    EXPECT_EQ(unnamed.info->instance_name, "Group");
    EXPECT_EQ(unnamed.info->definition_name, "Group");
    EXPECT_EQ(unnamed.tag, 0u);
    // The group's own tag stays 0, while the effective tag is taken from the enclosing Frame. The
    // tag name in the info is that of the effective tag.
    EXPECT_EQ(unnamed.effective_tag, s_b);
    EXPECT_EQ(unnamed.info->tag_name, "S_B");
    EXPECT_EQ(m().objects[object_index(m(), "On other")].effective_tag, other);

    const ModelObject& painted = m().objects[object_index(m(), "painted")];
    EXPECT_EQ(painted.kind, ObjectKind::ComponentInstance);
    EXPECT_EQ(painted.info->persistent_id, "77");
    EXPECT_EQ(painted.info->entity_type, "ComponentInstance");
    EXPECT_EQ(painted.info->instance_name, "painted");
    EXPECT_EQ(painted.info->definition_name, "Beam");
    // An instance has attributes from two sources, its own and its definition's. The prefixes keep
    // them apart even when both use the same dictionary and key, as here with "Mark". A group's
    // dictionaries, such as "Notes" above, carry no prefix.
    EXPECT_EQ(painted.info->dictionaries,
              (std::vector<AttributeDictionary>{{"Instance::Gravlok", {{"Mark", "String", "B101-1"}}},
                                                {"Definition::Gravlok", {{"Mark", "String", "B101"}}}}));
    // Without a name of its own an instance takes its definition's.
    const ModelObject& beam = m().objects[object_index(m(), "Beam")];
    EXPECT_EQ(beam.info->instance_name, "");
    EXPECT_EQ(beam.info->definition_name, "Beam");

    const ModelObject& holes = m().objects[object_index(m(), "Holes")];
    EXPECT_EQ(holes.kind, ObjectKind::Group);
    // The holder stands for no entity in the model; it only gathers Frame's geometry on the
    // "Holes" tag. So it has no node info, and its parent is Frame.
    EXPECT_FALSE(holes.info);
    EXPECT_EQ(holes.tag, *tag_index(m(), "Holes"));
    EXPECT_EQ(holes.parent, object_index(m(), "Frame"));
}

TEST_F(SketchUpGeometry, FacesGoToTheContainerOrToTheirTagsHolder) {
    const uint32_t frame = object_index(m(), "Frame"), holes = object_index(m(), "Holes");
    const uint32_t s_b = *tag_index(m(), "S_B");
    const ModelObject& f = m().objects[frame];
    // Untagged and S_B faces of one material share a part; parts follow the
    // materials' order of first use; every part carries the container's tag.
    ASSERT_EQ(f.part_end - f.first_part, 2u);
    const Part& blue = m().parts[f.first_part];
    const Part& red = m().parts[f.first_part + 1];
    EXPECT_EQ(m().materials[blue.material].name, "Blue");
    // Six indices are two triangles, merged into one part because they have the same material.
    EXPECT_EQ(blue.index_end - blue.index_start, 6u);
    EXPECT_EQ(m().materials[red.material].name, "Red");
    EXPECT_EQ(blue.tag, s_b);
    const ModelObject& h = m().objects[holes];
    ASSERT_EQ(h.part_end - h.first_part, 2u);
    EXPECT_EQ(m().materials[m().parts[h.first_part].material].name, "Blue");
    EXPECT_EQ(m().materials[m().parts[h.first_part + 1].material].name, "Red");
    // The holder object has the tag "Holes", but its parts keep the container's tag, S_B.
    EXPECT_EQ(m().parts[h.first_part].tag, s_b);
    // Positions are the group's translation away, in metres.
    expect_near(own_positions(m(), holes)[0], {100 * kIn, 0, 3 * kIn}, "holes face");
}

TEST_F(SketchUpGeometry, InstancesGetTheirOwnTransformedCopies) {
    const auto painted = own_positions(m(), object_index(m(), "painted"));
    const auto beam = own_positions(m(), object_index(m(), "Beam"));
    ASSERT_EQ(painted.size(), 3u);
    ASSERT_EQ(beam.size(), 3u);
    // Frame moves by (100, 0, 0); "painted" turns a quarter about z and moves
    // by (0, 10, 0): the point (1, 0, 0) lands at (100, 11, 0).
    expect_near(painted[0], {100 * kIn, 11 * kIn, 0}, "painted");
    // The same point (1, 0, 0) without a turn: Frame adds 100 along x, which leaves (0, 20, 0) for
    // the instance's own move.
    expect_near(beam[0], {101 * kIn, 20 * kIn, 0}, "plain");
    const uint32_t painted_part = m().objects[object_index(m(), "painted")].first_part;
    // The normal takes the quarter turn, from (1, 0, 0) to (0, 1, 0), but neither of the moves, as
    // it is a direction.
    expect_near(m().vertices[m().parts[painted_part].vertex_start].normal, {0, 1, 0}, "turned normal");
    // Inherited materials: the instance's own, else the enclosing group's.
    EXPECT_EQ(m().materials[m().parts[painted_part].material].name, "Red");
    EXPECT_EQ(m().materials[m().parts[m().objects[object_index(m(), "Beam")].first_part].material].name, "Blue");
}

TEST_F(SketchUpGeometry, NormalsAreUnitOrZeroAndBadTrianglesAreDropped) {
    const ModelObject& scaled = m().objects[object_index(m(), "Scaled")];
    const Part& p = m().parts[scaled.first_part];
    // One triangle is left once those that cannot be used are dropped.
    EXPECT_EQ(p.index_end - p.index_start, 3u);
    // This is one over the length of (2, 1, 0), the square root of 4 + 1. The expected normal has
    // length 1 again after the scaling.
    const float r5 = 1.0f / std::sqrt(5.0f);
    expect_near(m().vertices[p.vertex_start].normal, {2 * r5, r5, 0}, "scaled normal");
    // A zero normal has no length to divide by, so it must stay zero and not become NaN.
    expect_near(m().vertices[p.vertex_start + 1].normal, {0, 0, 0}, "zero normal");
    expect_near(m().vertices[p.vertex_start + 2].normal, {0, 0, 1}, "up");
    expect_near(m().vertices[p.vertex_start + 1].position, {2 * kIn, 0, 0}, "scaled point");
    // No normals given: (0, 0, 0); no texture coordinates: (0, 0).
    const Part& frame_part = m().parts[m().objects[object_index(m(), "Frame")].first_part];
    expect_near(m().vertices[frame_part.vertex_start].normal, {0, 0, 0}, "absent normal");
    EXPECT_EQ(m().vertices[frame_part.vertex_start].uv, (Vec2{0, 0}));
}

TEST_F(SketchUpGeometry, TextureCoordinates) {
    const ModelObject& t = m().objects[object_index(m(), "Textured")];
    // The face that inherits the group's material and the face that names its own share one part,
    // so they can be told apart only by their place in the vertex range: 0 to 2, then 3 to 5.
    ASSERT_EQ(t.part_end - t.first_part, 1u);
    const Part& p = m().parts[t.first_part];
    ASSERT_EQ(p.vertex_end - p.vertex_start, 6u);
    // k counts from the part's first vertex, because the vertex table is shared by all the parts.
    auto uv = [&](uint32_t k) { return m().vertices[p.vertex_start + k].uv; };
    // Taken from the group: scaled by the texture's (2, 4); q = 0 counts as 1.
    EXPECT_EQ(uv(0), (Vec2{2, -1}));
    EXPECT_EQ(uv(1), (Vec2{2, -1}));
    EXPECT_EQ(uv(2), (Vec2{2, -1}));
    // The face's own material: unscaled.
    EXPECT_EQ(uv(3), (Vec2{1, 0.5f}));
    EXPECT_EQ(uv(4), (Vec2{0, 1}));
}

TEST_F(SketchUpGeometry, MaterialsAndTextures) {
    auto material = [&](const std::string& name) -> const Material& {
        for (const auto& mat : m().materials)
            if (mat.name == name) return mat;
        // ADD_FAILURE marks the test as failed but does not end it. The lambda must still return a
        // reference, so it falls back to the first material, which the check below expects to be
        // the default one.
        ADD_FAILURE() << "no material " << name;
        return m().materials[0];
    };
    EXPECT_EQ(m().materials[0].name, "SketchUp Default");
    EXPECT_EQ(material("Half red").rgba, (Vec4{1, 0, 0, 0.5f}));
    EXPECT_EQ(material("Blue").rgba, (Vec4{0, 0, 1, 1}));
    // Two materials of one name: the first defines it.
    size_t twins = 0;
    // Each comparison adds 0 or 1, so this counts the materials named "Twin".
    for (const auto& mat : m().materials) twins += mat.name == "Twin";
    EXPECT_EQ(twins, 1u);
    EXPECT_EQ(material("Twin").rgba, (Vec4{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1}));
    // BGRA with 4 extra bytes per row becomes RGBA without gaps.
    const Material& checker = material("Checker");
    ASSERT_TRUE(checker.texture);
    const Texture& tex = m().textures[*checker.texture];
    EXPECT_EQ(tex.width, 3u);
    EXPECT_EQ(tex.height, 2u);
    // The result is 3 x 2 pixels of 4 bytes, 24 in all. The first pixel is stored as 1, 2, 3, 4 in
    // the order blue, green, red, alpha, and comes out as 3, 2, 1, 4. A source row is 12 bytes of
    // pixels and 4 of padding, so the second row starts at byte 16; starting at byte 12 would
    // shift every pixel in it.
    EXPECT_EQ(tex.rgba, (std::vector<uint8_t>{3,  2,  1,  4,  7,  6,  5,  8,  11, 10, 9,  12,
                                              15, 14, 13, 16, 19, 18, 17, 20, 23, 22, 21, 24}));
    // Too few bytes: no texture, the colour stays.
    EXPECT_FALSE(material("Short").texture);
    EXPECT_EQ(material("Short").rgba, (Vec4{1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 1}));
    // A 24-bit image is converted to 32 bits first.
    ASSERT_TRUE(material("Rgb").texture);
    // A 24-bit pixel has no alpha, so the converted one is opaque, 255.
    EXPECT_EQ(m().textures[*material("Rgb").texture].rgba, (std::vector<uint8_t>{10, 20, 30, 255}));
    // These are the textures of "Checker" and "Rgb"; the one left out for "Short" takes no place
    // in the table.
    EXPECT_EQ(m().textures.size(), 2u);
}

TEST_F(SketchUpGeometry, EdgesStayWithTheContainerOrGoToTheirTag) {
    const auto frame = own_line_points(m(), object_index(m(), "Frame"));
    ASSERT_EQ(frame.size(), 4u);  // the Untagged edge and the S_B edge
    expect_near(frame[0], {100 * kIn, 0, 0}, "start");
    expect_near(frame[1], {100 * kIn, 0, 5 * kIn}, "end");
    expect_near(frame[2], {101 * kIn, 0, 0}, "S_B edge");
    EXPECT_EQ(own_line_points(m(), object_index(m(), "Holes")).size(), 2u);
    const ModelObject& other = m().objects[object_index(m(), "Other")];
    // The holder exists for the sake of an edge alone: its part range is empty, but it has a line
    // of its own.
    EXPECT_EQ(other.part_end, other.first_part);
    EXPECT_EQ(own_line_points(m(), object_index(m(), "Other")).size(), 2u);
}

TEST(SketchUpMaterials, ATextureWhoseSizeOutrunsItsPixelsIsLeftOut) {
    SketchUpFiles files;
    // Sizes whose byte counts do not fit in memory, with a few bytes of pixels.
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "materials": [
          {"name": "Wide rgb", "color": [1, 2, 3], "texture": {"width": 4611686018427387904, "height": 1000000,
           "bits_per_pixel": 24, "pixels_hex": "01020304"}},
          {"name": "Wide", "texture": {"width": 4611686018427387904, "height": 1, "row_padding": 4, "pixels_hex": "01020304"}},
          {"name": "Short rgb", "texture": {"width": 2, "height": 2, "bits_per_pixel": 24, "pixels_hex": "010203040506"}}],
        "entities": {"faces": [
          {"material": "Wide rgb", "outer": [[0, 0, 0], [1, 0, 0], [0, 1, 0]]},
          {"material": "Wide", "outer": [[0, 0, 0], [1, 0, 0], [0, 1, 0]]},
          {"material": "Short rgb", "outer": [[0, 0, 0], [1, 0, 0], [0, 1, 0]]}]})")));
    // The default material and the three from the file. The width 4611686018427387904 is 2 to the
    // power 62, so four bytes per pixel come to 2 to the power 64, which wraps to 0 in 64 bits.
    // For "Wide" the padding would then make a row of 4 bytes, exactly what the file supplies, so
    // a size check done with wrapping arithmetic would accept it. "Short rgb" needs at least 2 x 2
    // x 3 = 12 bytes and has 6.
    ASSERT_EQ(m.materials.size(), 4u);
    for (const Material& mat : m.materials) EXPECT_FALSE(mat.texture) << mat.name;
    EXPECT_TRUE(m.textures.empty());
    // Losing the texture does not cost a material its colour.
    EXPECT_EQ(m.materials[1].rgba, (Vec4{1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 1}));
}

TEST(SketchUpWalk, ComponentNamesAndDeepNesting) {
    SketchUpFiles files;
    // 201 nested groups: the walk keeps its own stack.
    std::string nested =
        R"({"name": "leaf", "entities": {"faces": [{"mesh": {"vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2]]}}]}})";
    // Every round wraps the text so far in one more group, moved 1 inch along x.
    for (int i = 0; i < 200; ++i)
        nested = R"({"transform": {"translation": [1, 0, 0]}, "entities": {"groups": [)" + nested + "]}}";
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "definitions": [{"name": ""}],
        "entities": {"instances": [{"definition": ""}], "groups": [)" +
                                                                  nested + "]}")));
    // The model itself, the 200 wrapping groups with the leaf, and the instance.
    EXPECT_EQ(m.objects.size(), 1u + 201u + 1u);
    // Neither the instance nor its definition has a name, so the object gets a stock one, while
    // the info keeps the empty name. Instances follow the groups, which puts this one last.
    EXPECT_EQ(m.objects.back().name, "Component");
    EXPECT_EQ(m.objects.back().info->instance_name, "");
    const uint32_t leaf = object_index(m, "leaf");
    // The model is object 0 and each nested group follows its parent, so the innermost of 201 has
    // index 201.
    EXPECT_EQ(leaf, 201u);
    // The leaf's second vertex is at x = 1, and the 200 groups around it add 1 inch each.
    expect_near(own_positions(m, leaf)[1], {201 * kIn, 0, 0}, "leaf");
}

TEST(SketchUpWalk, UnreadableInstancesAndDefinitions) {
    SketchUpFiles files;
    const std::string face = R"({"mesh": {"vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2]]}})";
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "definitions": [{"name": "Open", "entities": {"faces": [)" +
                                                                  face + R"(]}},
                        {"name": "Shut", "fail": ["SUComponentDefinitionGetEntities"], "entities": {"faces": [)" +
                                                                  face + R"(]}}],
        "entities": {"instances": [
          {"name": "no transform", "definition": "Open", "fail": ["SUComponentInstanceGetTransform"]},
          {"name": "no definition", "definition": "Open", "fail": ["SUComponentInstanceGetDefinition"]},
          {"name": "shut", "definition": "Shut"},
          {"name": "open", "definition": "Open"}]})")));
    std::vector<std::string> names;
    for (const auto& o : m.objects) names.push_back(o.name);
    // Without a transform or a definition an instance has no place or no contents, so it makes no
    // object. One whose definition cannot be opened still has both, and stays as an object without
    // parts. The first name is the model's, taken from a.skp.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "shut", "open"}));
    EXPECT_EQ(m.objects[1].part_end, m.objects[1].first_part);
    EXPECT_EQ(m.objects[2].part_end - m.objects[2].first_part, 1u);
}

TEST(SketchUpWalk, GridsGetAFrameDictionary) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "camera": {"target": [10, 0, 0]},
        "entities": {"groups": [
          {"name": "Grid", "attributes": {"Gravlok": {"SchemaType": ":Grid"}},
           "transform": {"x_axis": [0, 2, 0], "y_axis": [-1, 0, 0], "translation": [110, 0, 0]}},
          {"name": "Plain", "attributes": {"Gravlok": {"SchemaType": "Member"}}}
        ]})")));
    const ModelObject& grid = m.objects[object_index(m, "Grid")];
    ASSERT_EQ(grid.info->dictionaries.size(), 2u);
    const AttributeDictionary& frame = grid.info->dictionaries[1];
    EXPECT_EQ(frame.name, "Calvorin Kivoro::Frame");
    ASSERT_EQ(frame.entries.size(), 4u);
    // The origin is measured from the camera's target: 110 - 10 = 100 inches, or 2.54 metres.
    EXPECT_EQ(frame.entries[0].value, "2.54 0 0");
    // The x axis was given as (0, 2, 0) and is brought to length 1, so the group's scale does not
    // show in the frame.
    EXPECT_EQ(frame.entries[1].value, "0 1 0");
    EXPECT_EQ(frame.entries[2].value, "-1 0 0");
    // Only its own dictionary is there: a group of another schema type gets no frame.
    EXPECT_EQ(m.objects[object_index(m, "Plain")].info->dictionaries.size(), 1u);
}

TEST(SketchUpWalk, GroupsCountTowardsProgress) {
    SketchUpFiles files;
    // 2046 empty groups and one holding a face: the face makes 2048 items.
    std::string groups;
    // The comma goes before each group but the first, as JSON allows none at the end of a list.
    for (int i = 0; i < 2046; ++i) groups += std::string(i ? "," : "") + R"({"name": "g"})";
    const auto load = testing::load_recorded(files.write("a.skp", model_json(R"(
        "entities": {"groups": [)" + groups + R"(, {"entities": {"faces": [
          {"mesh": {"vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2]]}}]}}]})")));
    ASSERT_TRUE(load.ok()) << load.error();
    // The walk handles only one face, so the fifth report appears only if groups count as items
    // too: 2046 + 1 + 1 = 2048. One group fewer would stop at 2047.
    ASSERT_EQ(load.reports.size(), 6u);
    EXPECT_EQ(load.reports[4].second, "Reading geometry\u2026 1 surfaces, 2047 groups");
}

TEST(SketchUpSample, TheSampleFrameLoads) {
    // Without the variable the path is taken from the working directory.
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    const ModelTables m = load_ok(std::filesystem::path(src ? src : ".") /
                                  "platform/sketchup-sdk/samples/sample-frame.kskp");
    EXPECT_EQ(testing::model_invariant_failure(m), "");
    EXPECT_EQ(m.code, "24017AB");
    EXPECT_EQ(m.start_scene, 1u);
    EXPECT_EQ(m.scenes.size(), 4u);
    EXPECT_EQ(m.dimensions.size(), 1u);
    const ModelObject& grid = m.objects[object_index(m, "Grid A-B / 1-2")];
    // The frame dictionary is added after those the grid already has, so it is the last one.
    EXPECT_EQ(grid.info->dictionaries.back().name, "Calvorin Kivoro::Frame");
    // "Columns only" hides the beams' tag.
    EXPECT_EQ(m.scenes[3].tag_shown.at(*tag_index(m, "S_B beams")), 0);
    // A shown tag is stored as 1 and a hidden one as 0; at() throws when the scene's list is too
    // short for the tag.
    EXPECT_EQ(m.scenes[3].tag_shown.at(*tag_index(m, "S_C columns")), 1);
}

}  // namespace
}  // namespace kivoro::core
