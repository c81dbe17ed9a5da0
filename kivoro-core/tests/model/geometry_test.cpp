/*
 * Checks that a model can drop its own vertex and line arrays and read the same geometry from a
 * GeometryCopy with another order and record layout. The fixture builds both forms, covers says
 * whether a copy has all the model needs, and keep_geometry_in switches the model over. The copy
 * holds raw pointers into the fixture's buffers, so the fixture must outlive the reads.
 */
#include "kivoro/core/model/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace kivoro::core {
namespace {

// Two parts and two line sets (the second empty), and a copy of them in
// another order and layout: 28-byte records with packed normals, as a GPU
// buffer holds them, and the line points of each set elsewhere.
struct Fixture {
    ModelTables model;
    std::vector<std::byte> records;
    std::vector<Vec3> points;
    GeometryCopy copy;

    Fixture() {
        model.vertices = {{{1, 2, 3}, {0, 0, 1}, {0.25f, 0.5f}},
                          {{4, 5, 6}, {0.6f, -0.8f, 0}, {1, 0}},
                          {{7, 8, 9}, {-1, 0, 0}, {0.125f, 2}}};
        model.parts.resize(2);
        model.parts[0].vertex_start = 0, model.parts[0].vertex_end = 2;
        model.parts[1].vertex_start = 2, model.parts[1].vertex_end = 3;
        model.line_points = {{0, 0, 0}, {1, 1, 1}};
        model.line_sets.resize(2);
        model.line_sets[0].point_start = 0, model.line_sets[0].point_end = 2;
        model.line_sets[1].point_start = 2, model.line_sets[1].point_end = 2;

        constexpr uint32_t kStride = 28;
        // Position takes bytes 0 to 11, the packed normal starts at 12 and the texture coordinates
        // fill 16 to 23; the last four bytes of a record are unused.
        copy.layout = {.stride = kStride, .normal_offset = 12, .uv_offset = 16, .packed_normals = true};
        records.resize(3 * kStride);
        const uint32_t order[3] = {2, 0, 1};  // part 1's vertex first, then part 0's
        for (uint32_t slot = 0; slot < 3; ++slot) {
            const ModelVertex& v = model.vertices[order[slot]];
            std::byte* r = records.data() + slot * kStride;
            std::memcpy(r, v.position.data(), 12);
            // A normal component is stored as a signed byte scaled by 127: 0.6 becomes 76.2 and is
            // rounded to 76, and -0.8 becomes -102.
            for (int i = 0; i < 3; ++i)
                r[12 + i] = static_cast<std::byte>(static_cast<int8_t>(std::round(v.normal[i] * 127)));
            std::memcpy(r + 16, v.uv.data(), 8);
        }
        // Each pointer marks a part's first record: part 0 starts at slot 1 and part 1 at slot 0,
        // the reverse of the model's order.
        copy.parts = {records.data() + kStride, records.data()};
        points = {{9, 9, 9}, {0, 0, 0}, {1, 1, 1}};
        // Skips the decoy point (9, 9, 9), so reading from the start of the buffer would fail.
        copy.line_sets = {points.data() + 1, nullptr};
    }
};

TEST(GeometryCopy, TheModelReadsThroughItTheSameGeometryAndLetsItsArraysGo) {
    Fixture f;
    // Taken first because keep_geometry_in empties the model's arrays.
    const ModelTables before = f.model;
    ASSERT_TRUE(covers(f.copy, f.model));
    keep_geometry_in(f.model, std::make_shared<const GeometryCopy>(f.copy));
    EXPECT_TRUE(f.model.vertices.empty());
    EXPECT_TRUE(f.model.line_points.empty());
    for (uint32_t p = 0; p < 2; ++p) {
        const PartVertices now = part_vertices(f.model, p), was = part_vertices(before, p);
        // Vertices are addressed by their number in the whole model, not within the part: part 1's
        // only vertex is 2.
        for (uint32_t v = before.parts[p].vertex_start; v < before.parts[p].vertex_end; ++v) {
            EXPECT_EQ(now.position(v), was.position(v)) << v;
            EXPECT_EQ(now.uv(v), was.uv(v)) << v;
            // Rounding to a step of 1/127 loses at most half a step; positions and texture
            // coordinates are copied as floats and must match exactly.
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(now.normal(v)[i], was.normal(v)[i], 0.5f / 127) << v;
        }
    }
    const auto set0 = line_set_points(f.model, 0);
    EXPECT_EQ(std::vector<Vec3>(set0.begin(), set0.end()), (std::vector<Vec3>{{0, 0, 0}, {1, 1, 1}}));
    EXPECT_TRUE(line_set_points(f.model, 1).empty());
}

TEST(GeometryCopy, OneMissingAPartOrLineSetWithGeometryDoesNotCoverTheModel) {
    Fixture f;
    GeometryCopy no_part = f.copy, no_set = f.copy, short_table = f.copy;
    no_part.parts[1] = nullptr;
    no_set.line_sets[0] = nullptr;
    // Drops the entry of the empty set. A null entry there is fine, but the table must still have
    // one entry per line set.
    short_table.line_sets.pop_back();
    EXPECT_FALSE(covers(no_part, f.model));
    EXPECT_FALSE(covers(no_set, f.model));
    EXPECT_FALSE(covers(short_table, f.model));
    f.copy.line_sets[1] = nullptr;  // an empty set needs no points
    EXPECT_TRUE(covers(f.copy, f.model));
}

}  // namespace
}  // namespace kivoro::core
