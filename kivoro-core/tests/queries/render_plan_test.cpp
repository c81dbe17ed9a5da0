#include "kivoro/core/queries/render_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kivoro/testing/query_fixtures.hpp"

namespace kivoro::core {
namespace {

using testing::TestModel;

Aabb box(Vec3 lo, Vec3 hi) {
    Aabb b;
    b.add_point(lo);
    b.add_point(hi);
    return b;
}

TEST(MortonCode, InterleavesAxesAndClampsOutside) {
    Aabb model = box({0, 0, 0}, {1023, 1023, 1023});
    EXPECT_EQ(morton_code(box({1, 0, 0}, {1, 0, 0}), model), 1u);
    EXPECT_EQ(morton_code(box({0, 1, 0}, {0, 1, 0}), model), 2u);
    EXPECT_EQ(morton_code(box({0, 0, 1}, {0, 0, 1}), model), 4u);
    EXPECT_EQ(morton_code(box({3, 0, 0}, {3, 0, 0}), model), 9u);  // bits 0 and 3
    EXPECT_EQ(morton_code(box({-50, -5, -5}, {-40, -5, -5}), model), 0u);
    EXPECT_EQ(morton_code(box({5000, 5000, 5000}, {6000, 6000, 6000}), model), (1u << 30) - 1);
    // NaN centre gives 0 on that axis; the usual empty box has centre 0.
    float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(morton_code(box({nan, 0, 0}, {nan, 0, 0}), model), 0u);
    EXPECT_EQ(morton_code(Aabb{}, box({-1, -1, -1}, {1, 1, 1})),
              morton_code(box({0, 0, 0}, {0, 0, 0}), box({-1, -1, -1}, {1, 1, 1})));
    // A model box of zero extent uses 0.000001; an empty model box gives code 0.
    EXPECT_EQ(morton_code(box({0, 0, 0}, {0, 0, 0}), box({0, 0, 0}, {0, 0, 0})), 0u);
    EXPECT_EQ(morton_code(box({5, 5, 5}, {6, 6, 6}), Aabb{}), 0u);
}

// A row of parts along x, `tris` triangles each (one triangle mesh repeated).
TestModel row_of_parts(const std::vector<uint32_t>& tris) {
    TestModel t;
    uint32_t obj = t.object("row");
    float x = 0;
    for (uint32_t n : tris) {
        std::vector<Vec3> v;
        std::vector<uint32_t> idx;
        for (uint32_t k = 0; k < n; ++k) {
            for (int c = 0; c < 3; ++c) idx.push_back(static_cast<uint32_t>(v.size() + c));
            v.push_back({x, 0, 0});
            v.push_back({x + 0.5f, 0, 0});
            v.push_back({x, 0.5f, 0});
        }
        t.mesh(obj, v, idx);
        x += 1;
    }
    t.finish();
    return t;
}

TEST(MeshBatches, BudgetsCloseBatchesOnlyWhenExceeded) {
    // Triangle budget 10: 4 + 6 fills exactly, 11 alone exceeds, then 3 + 3.
    TestModel t = row_of_parts({4, 6, 11, 3, 3});
    auto batches = build_mesh_batches(t.m, 10, 1000);
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].part_ids, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(batches[0].triangle_count, 10u);
    EXPECT_EQ(batches[0].vertex_offsets, (std::vector<uint32_t>{0, 12}));
    EXPECT_EQ(batches[0].vertex_count, 30u);
    EXPECT_EQ(batches[1].part_ids, (std::vector<uint32_t>{2}));
    EXPECT_EQ(batches[1].triangle_count, 11u);
    EXPECT_EQ(batches[2].part_ids, (std::vector<uint32_t>{3, 4}));
    // Vertex budget likewise: 12 + 18 = 30 fits a budget of 30, not of 29.
    EXPECT_EQ(build_mesh_batches(t.m, 1000, 30)[0].part_ids.size(), 2u);
    EXPECT_EQ(build_mesh_batches(t.m, 1000, 29)[0].part_ids.size(), 1u);
}

TEST(MeshBatches, MortonOrderStableAndBoundsSkipEmptyBoxes) {
    TestModel t;
    uint32_t obj = t.object("a");
    t.triangle(obj, {9, 9, 9}, {10, 9, 9}, {9, 10, 9});  // far corner
    t.triangle(obj, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});    // near corner
    t.triangle(obj, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});    // same code as part 1
    t.mesh(obj, {}, {});                                 // empty box: centre 0, code 0
    t.finish();
    auto batches = build_mesh_batches(t.m, kBatchMaxTriangles, kBatchMaxVertices);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].part_ids, (std::vector<uint32_t>{3, 1, 2, 0}));
    EXPECT_EQ(batches[0].bounds, box({0, 0, 0}, {10, 10, 9}));

    TestModel empty;
    empty.object("nothing");
    empty.finish();
    EXPECT_TRUE(build_mesh_batches(empty.m, 10, 10).empty());
    EXPECT_TRUE(build_line_batches(empty.m, 10).empty());
}

TEST(LineBatches, BudgetAndOffsets) {
    TestModel t;
    uint32_t a = t.object("a");
    t.lines(a, {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 1, 0}});
    uint32_t b = t.object("b");
    t.lines(b, {{0, 0, 0}, {0, 0, 1}});
    uint32_t c = t.object("c");
    t.lines(c, {{5, 5, 5}, {6, 6, 6}, {6, 6, 6}, {7, 7, 7}});
    t.finish();
    auto batches = build_line_batches(t.m, 6);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].line_set_ids, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(batches[0].point_offsets, (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(batches[0].point_count, 6u);
    EXPECT_EQ(batches[1].line_set_ids, (std::vector<uint32_t>{2}));
    EXPECT_EQ(batches[1].bounds, box({5, 5, 5}, {7, 7, 7}));

    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    visible[a] = 0;
    EXPECT_EQ(line_index_list(t.m, batches[0], visible), (std::vector<uint32_t>{4, 5}));
    visible.assign(visible.size(), 0);
    EXPECT_TRUE(line_index_list(t.m, batches[0], visible).empty());
}

TEST(BatchIndexLists, OpaqueThenTransparentThenTexturedGroups) {
    TestModel t;
    t.m.textures.push_back(Texture{1, 1, {255, 255, 255, 255}});
    uint32_t tex7 = 0, tex3 = 0;
    // Materials: 1 opaque, 2 glass, up to 7 so that 3 and 7 are textured.
    uint32_t opaque = t.material({0.5f, 0.5f, 0.5f, 1});
    uint32_t glass = t.material({0.5f, 0.5f, 1, 0.5f});
    tex3 = t.material({1, 1, 1, 1}, 0);
    for (int k = 0; k < 3; ++k) t.material({1, 1, 1, 1});
    tex7 = t.material({1, 1, 1, 1}, 0);
    uint32_t texglass = t.material({1, 1, 1, 0.5f}, 0);
    ASSERT_EQ(tex3, 3u);
    ASSERT_EQ(tex7, 7u);
    std::vector<uint32_t> objs;
    // All parts at one spot so Morton order keeps part order.
    for (uint32_t mat : {tex7, opaque, tex3, glass, tex7, texglass}) {
        uint32_t o = t.object("o" + std::to_string(objs.size()));
        objs.push_back(o);
        t.triangle(o, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, mat);
    }
    t.finish();
    auto batches = build_mesh_batches(t.m, kBatchMaxTriangles, kBatchMaxVertices);
    ASSERT_EQ(batches.size(), 1u);
    const MeshBatch& b = batches[0];
    ASSERT_EQ(b.part_ids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    std::vector<uint8_t> visible(t.m.objects.size(), 1);
    auto list = batch_index_lists(t.m, b, visible);
    // Part j occupies batch vertices 3j .. 3j+2.
    EXPECT_EQ(list.opaque, (IndexRange{0, 3}));
    EXPECT_EQ(list.transparent, (IndexRange{3, 9}));
    ASSERT_EQ(list.textured.size(), 2u);
    EXPECT_EQ(list.textured[0], (TexturedRange{3, 9, 12}));
    EXPECT_EQ(list.textured[1], (TexturedRange{7, 12, 18}));
    EXPECT_EQ(list.indices, (std::vector<uint32_t>{3, 4, 5, 9, 10, 11, 15, 16, 17, 6, 7, 8, 0, 1, 2, 12, 13, 14}));

    // Hiding an object drops its indices and leaves the others' unchanged.
    visible[objs[1]] = 0;
    auto hidden = batch_index_lists(t.m, b, visible);
    EXPECT_EQ(hidden.opaque, (IndexRange{0, 0}));
    EXPECT_EQ(hidden.indices, (std::vector<uint32_t>{9, 10, 11, 15, 16, 17, 6, 7, 8, 0, 1, 2, 12, 13, 14}));
    // Only a byte of exactly 1 shows an object.
    visible.assign(visible.size(), 2);
    auto none = batch_index_lists(t.m, b, visible);
    EXPECT_TRUE(none.indices.empty());
    EXPECT_EQ(none.opaque, (IndexRange{0, 0}));
    EXPECT_EQ(none.transparent, (IndexRange{0, 0}));
    EXPECT_TRUE(none.textured.empty());
}

// Orthographic view of the cube -1..1 looking down -z: clip = (x, y, (1 - z) / 2, 1).
Mat4 ortho_unit() {
    Mat4 m{};
    m[0] = 1;
    m[5] = 1;
    m[10] = -0.5f;
    m[14] = 0.5f;
    m[15] = 1;
    return m;
}

TEST(Frustum, PlanesAreNormalisedRowsOfTheMatrix) {
    Mat4 m = ortho_unit();
    for (int i = 0; i < 16; ++i) m[i] *= 2;  // scaling does not move the planes
    Frustum f = frustum_planes(m);
    EXPECT_FLOAT_EQ(f.planes[0][0], 1);  // x >= -1
    EXPECT_FLOAT_EQ(f.planes[0][3], 1);
    EXPECT_FLOAT_EQ(f.planes[1][0], -1);  // x <= 1
    EXPECT_FLOAT_EQ(f.planes[4][2], -1);  // near: z <= 1
    EXPECT_FLOAT_EQ(f.planes[4][3], 1);
    EXPECT_FLOAT_EQ(f.planes[5][2], 1);  // far: z >= -1
}

TEST(Frustum, BoxTests) {
    Frustum f = frustum_planes(ortho_unit());
    struct Case {
        const char* what;
        Aabb box;
        bool inside;
    };
    float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"inside", box({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}), true},
        {"touching a plane", box({1, 0, 0}, {2, 0.5f, 0.5f}), true},
        {"beyond the right plane", box({1.01f, 0, 0}, {2, 1, 1}), false},
        {"behind the near plane", box({-0.5f, -0.5f, 1.5f}, {0.5f, 0.5f, 3}), false},
        {"enclosing the volume", box({-9, -9, -9}, {9, 9, 9}), true},
        {"empty", Aabb{}, false},
        {"holding NaN", box({nan, 0, 0}, {nan, 0.5f, 0.5f}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(box_in_frustum(f, c.box), c.inside) << c.what;

    // Perspective looking down -z, near at z = -1, far at z = -2: a box beyond
    // the edge where the right and far planes meet lies outside, but inside
    // each plane taken alone, so it is kept (the test is conservative).
    Mat4 persp{};
    persp[0] = 1;
    persp[5] = 1;
    persp[10] = 1;
    persp[14] = 2;   // Z = z + 2
    persp[11] = -1;  // W = -z
    Frustum p = frustum_planes(persp);
    EXPECT_TRUE(box_in_frustum(p, box({-0.1f, -0.1f, -1.5f}, {0.1f, 0.1f, -1.2f})));
    EXPECT_TRUE(box_in_frustum(p, box({2.1f, -0.1f, -3}, {3, 0.1f, -1.9f})));
    EXPECT_FALSE(box_in_frustum(p, box({-1, -1, 1}, {1, 1, 2})));    // behind the camera
    EXPECT_FALSE(box_in_frustum(p, box({-1, -1, -5}, {1, 1, -3})));  // beyond the far plane

    Frustum with_nan = f;
    with_nan.planes[2][0] = nan;
    EXPECT_FALSE(box_in_frustum(with_nan, box({-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f})));

    // A zero normal stays finite and the test then follows the sign of d.
    Mat4 degenerate{};
    degenerate[15] = 1;
    Frustum d = frustum_planes(degenerate);
    for (const auto& plane : d.planes)
        for (float v : plane) EXPECT_TRUE(std::isfinite(v));
    EXPECT_TRUE(box_in_frustum(d, box({0, 0, 0}, {1, 1, 1})));
    degenerate[15] = -1;
    EXPECT_FALSE(box_in_frustum(frustum_planes(degenerate), box({0, 0, 0}, {1, 1, 1})));
}

}  // namespace
}  // namespace kivoro::core
