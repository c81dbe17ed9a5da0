// Edges into line sets and linear dimensions into dimension records.
#include <gtest/gtest.h>

#include <cmath>

#include "reader_support.hpp"

namespace kivoro::core {
namespace {

using testing::load_ok;
using testing::model_json;
using testing::object_index;
using testing::own_line_points;
using testing::SketchUpFiles;

// Loads small JSON models and checks what their edges, faces and linear dimensions become in the
// tables. Coordinates in the JSON are inches and the tables hold metres, so expected values are
// multiplied by this factor, or loaded ones divided by it. Line points come in pairs, one pair per
// segment, so a point count is twice the edge count. Dimensions are checked for which ones
// survive, how their ends are projected, and how object, tag and scene visibility follow them.
constexpr float kIn = 0.0254f;

// The tolerance is absolute: a millionth of a metre for points, and the same figure for the
// components of unit directions.
void expect_near(const Vec3& a, const Vec3& b, const std::string& what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-6f) << what << " axis " << k;
}

// The edge stands upright at the given x, so x serves as its number when segment_xs reads the
// lines back. The extra text is raw JSON members, joined with a comma only when there are some.
std::string edge(int x, const std::string& extra = "") {
    return R"({"start": [)" + std::to_string(x) + R"(, 0, 0], "end": [)" + std::to_string(x) + ", 0, 1]" +
           (extra.empty() ? "" : ", " + extra) + "}";
}

// The x of the first point of every segment.
std::vector<float> segment_xs(const std::vector<Vec3>& points) {
    std::vector<float> xs;
    // Testing i + 1 against the size keeps the loop out of an empty list, where size() - 1 would
    // wrap round.
    for (size_t i = 0; i + 1 < points.size(); i += 2) xs.push_back(points[i][0] / kIn);
    return xs;
}

TEST(SketchUpEdges, SoftSmoothAndHiddenAtTheStart) {
    SketchUpFiles files;
    const std::string edges = edge(1) + "," + edge(2, R"("soft": true)") + "," + edge(3, R"("smooth": true)") + "," +
                              edge(4, R"("hidden_in": ["Kivoro"])") + "," + edge(5, R"("hidden_in": ["Other"])") + "," +
                              edge(6, R"("hidden": true, "shown_in": ["Kivoro"])") + "," + edge(7, R"("hidden": true)");
    const std::string scenes = R"("scenes": [{"name": "Other"}, {"name": "Kivoro"}], )";
    const ModelTables with_start = load_ok(
        files.write("a.skp", model_json(scenes + R"("entities": {"edges": [)" + edges + "]}")));
    // Soft 2 and smooth 3 are left out, and so are 4, hidden in the start scene, and 7, hidden by
    // its own flag. Edge 6 is hidden too, but the start scene shows it again.
    EXPECT_EQ(segment_xs(own_line_points(with_start, 0)), (std::vector<float>{1, 5, 6}));
    // Without a start scene the model's own hidden flag decides.
    const ModelTables without = load_ok(files.write(
        "b.skp",
        model_json(R"("scenes": [{"name": "Other"}, {"id": "Kivoro", "name": "Start"}], "entities": {"edges": [)" +
                   edges + "]}")));
    // The second scene keeps the id "Kivoro", which the edges refer to, but has another name, so
    // it is not taken as the start. Edge 4 therefore comes back and edge 6 goes.
    EXPECT_EQ(segment_xs(own_line_points(without, 0)), (std::vector<float>{1, 4, 5}));
}

TEST(SketchUpEdges, SharedFaceEdgesAreListedOnce) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"("entities": {"faces": [
        {"outer": [[0, 0, 0], [10, 0, 0], [10, 10, 0], [0, 10, 0]]},
        {"outer": [[10, 0, 0], [20, 0, 0], [20, 10, 0], [10, 10, 0]]}]})")));
    EXPECT_EQ(own_line_points(m, 0).size(), 14u);  // 7 edges
    // Each square is two triangles with the face's normal.
    const Part& p = m.parts.at(0);
    // Two squares of two triangles with three indices each make 12, all in one part.
    EXPECT_EQ(p.index_end - p.index_start, 12u);
    EXPECT_EQ(m.vertices[p.vertex_start].normal, (Vec3{0, 0, 1}));
}

TEST(SketchUpEdges, AConcaveFaceIsTriangulatedInsideItsOutline) {
    SketchUpFiles files;
    // An L of area 3 x 1 + 1 x 2 = 5 square inches, standing in the x-z plane.
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"("entities": {"faces": [
        {"outer": [[0, 0, 0], [3, 0, 0], [3, 0, 1], [1, 0, 1], [1, 0, 3], [0, 0, 3]]}]})")));
    const Part& p = m.parts.at(0);
    // An outline of 6 corners gives 6 - 2 = 4 triangles, so 12 indices.
    ASSERT_EQ(p.index_end - p.index_start, 12u);
    double area = 0;
    for (uint32_t i = p.index_start; i < p.index_end; i += 3) {
        const Vec3& a = m.vertices[m.indices[i]].position;
        const Vec3& b = m.vertices[m.indices[i + 1]].position;
        const Vec3& c = m.vertices[m.indices[i + 2]].position;
        // Signed area in x-z, in square inches.
        area += ((b[0] - a[0]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[0] - a[0])) / 2 / (kIn * kIn);
    }
    // The absolute value is taken after summing, so a triangle wound against the others would be
    // subtracted and lower the total.
    EXPECT_NEAR(std::fabs(area), 5.0, 1e-3);
    // The outline turns from x towards z, and by the right-hand rule x cross z is -y.
    for (uint32_t v = p.vertex_start; v < p.vertex_end; ++v) EXPECT_EQ(m.vertices[v].normal, (Vec3{0, -1, 0}));
    EXPECT_EQ(own_line_points(m, 0).size(), 12u);
}

TEST(SketchUpDimensions, EndsAnchorsAndOffsetDirections) {
    SketchUpFiles files;
    const ModelTables m = load_ok(files.write("a.skp", model_json(R"(
        "layers": [{"name": "Dims"}],
        "scenes": [{"name": "Other"}],
        "entities": {"dimensions": [
          {"start": [0, 0, 0], "end": [10, 0, 5], "x_axis": [1, 0, 0], "normal": [0, 0, 1], "text_position": [5, 3, 0],
           "start_attached": true, "end_attached": true, "pid": 61},
          {"start": [0, 0, 0], "end": [10, 0, 0], "x_axis": [1, 0, 0], "normal": [0, 0, 1]},
          {"start": [0, 0, 0], "end": [0, 0, 10], "x_axis": [0, 0, 1], "normal": [0, 0, 1]},
          {"start": [1, 1, 1], "end": [1, 1, 1], "x_axis": [0, 0, 0]},
          {"type": "radial", "start": [0, 0, 0], "end": [1, 0, 0]},
          {"start": [0, 0, 0], "end": [0, 4, 0], "x_axis": [0, 0, 0], "text_position": [2, 2, 0]},
          {"start": [0, 0, 0], "end": [1, 0, 0], "fail": ["SUDimensionLinearGetNormal"]}
        ],
        "groups": [{"name": "G", "layer": "Dims", "transform": {"translation": [0, 0, 100]}, "entities": {"dimensions": [
          {"start": [0, 0, 0], "end": [10, 0, 0], "layer": "Dims", "hidden_in": ["Other"], "pid": 900,
           "text_position": [5, 0, 10]}]}}]
        })")));
    // Five of the eight remain. The one whose points coincide and has no axis, the radial one, and
    // the one whose normal cannot be read are left out, which moves the later records up: index 3
    // is the sixth written, and index 4 is the one inside G.
    ASSERT_EQ(m.dimensions.size(), 5u);
    const ModelDimension& d = m.dimensions[0];
    EXPECT_EQ(d.persistent_id, "61");
    expect_near(d.start, {0, 0, 0}, "start");
    // The end lies on the measuring line at the start's height; the anchor
    // keeps the picked point.
    expect_near(d.end, {10 * kIn, 0, 0}, "end");
    expect_near(d.anchor_start, {0, 0, 0}, "anchor start");
    expect_near(d.anchor_end, {10 * kIn, 0, 5 * kIn}, "anchor end");
    // The text at (5, 3, 0) is 3 inches off the measuring line along y; the 5 along the axis does
    // not count.
    expect_near(d.offset_dir, {0, 1, 0}, "towards the text");
    EXPECT_EQ(d.object, 0u);
    EXPECT_EQ(d.tag, 0u);
    // No text position: normal x axis; the normal along the axis: world y x axis.
    expect_near(m.dimensions[1].offset_dir, {0, 1, 0}, "from the normal");
    expect_near(m.dimensions[2].offset_dir, {1, 0, 0}, "from world y");
    // No axis: the direction between the points measures.
    expect_near(m.dimensions[3].end, {0, 4 * kIn, 0}, "axis from the points");
    expect_near(m.dimensions[3].offset_dir, {1, 0, 0}, "text beside it");

    const ModelDimension& inner = m.dimensions[4];
    EXPECT_EQ(inner.object, object_index(m, "G"));
    EXPECT_EQ(m.tags[inner.tag].name, "Dims");
    EXPECT_EQ(inner.persistent_id, "900");
    expect_near(inner.start, {0, 0, 100 * kIn}, "moved with the group");
    expect_near(inner.offset_dir, {0, 0, 1}, "up to the text");
    // "Other" is the file's only scene, yet it has index 1: index 0 stands before the file's own
    // scenes.
    EXPECT_FALSE(dimension_hidden_in_scene(m, 4, 0));
    EXPECT_TRUE(dimension_hidden_in_scene(m, 4, 1));
}

}  // namespace
}  // namespace kivoro::core
