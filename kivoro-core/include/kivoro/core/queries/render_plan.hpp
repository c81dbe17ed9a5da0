// The render plan: a loaded model cut into GPU-sized batches (built once per
// model), the per-batch draw lists for one visibility state (rebuilt whenever
// the visible objects change), and the frustum test the frame renderer uses to
// skip whole batches. Pure functions over a consistent ModelTables; they report
// nothing and return owned results.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "kivoro/core/model/model.hpp"
#include "kivoro/core/model/visibility.hpp"  // PartColor

namespace kivoro::core {

// Budgets the renderer's upload passes to the batch builders.
inline constexpr uint32_t kBatchMaxTriangles = 120000;
inline constexpr uint32_t kBatchMaxVertices = 300000;
inline constexpr uint32_t kBatchMaxPoints = 300000;

// 4 x 4 matrix, column-major: row i, column j is element 4j + i.
using Mat4 = std::array<float, 16>;

// One batch of parts: one vertex buffer (the parts' vertex ranges concatenated
// in `part_ids` order) and one index buffer in the renderer.
struct MeshBatch {
    std::vector<uint32_t> part_ids;        // part indices, Morton order
    std::vector<uint32_t> vertex_offsets;  // per part: first vertex in the batch buffer
    std::vector<PartColor> colors;         // per part, as part_colors gives it
    Aabb bounds;                           // union of the non-empty part boxes
    uint32_t vertex_count = 0;
    uint32_t triangle_count = 0;
};

// One batch of line sets: one point buffer (the sets' point ranges concatenated).
struct LineBatch {
    std::vector<uint32_t> line_set_ids;   // line-set indices, Morton order
    std::vector<uint32_t> point_offsets;  // per set: first point in the batch buffer
    Aabb bounds;                          // union of the owning objects' non-empty boxes
    uint32_t point_count = 0;
};

// [start, end) of BatchIndexList::indices.
struct IndexRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const IndexRange&) const = default;
};

struct TexturedRange {
    uint32_t material = 0;  // index into ModelTables::materials
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const TexturedRange&) const = default;
};

// Draw list of one MeshBatch for one visibility state. `indices` holds, in
// this order: the opaque untextured parts, the transparent parts (alpha not
// 255, textured or not), then one group per material of the opaque textured
// parts in ascending material index. Indices are batch-local vertex positions.
struct BatchIndexList {
    std::vector<uint32_t> indices;
    std::vector<TexturedRange> textured;
    IndexRange opaque;
    IndexRange transparent;
};

// 30-bit Morton code of the centre of `box` inside `model_box` (10 bits per
// axis, x in the lowest bit).
uint32_t morton_code(const Aabb& box, const Aabb& model_box);

// Every part in exactly one batch; a batch closes when adding the next part
// would exceed a budget. A part is never split, so a part that alone exceeds a
// budget gets a batch of its own.
std::vector<MeshBatch> build_mesh_batches(const ModelTables& model, uint32_t max_triangles, uint32_t max_vertices);
std::vector<LineBatch> build_line_batches(const ModelTables& model, uint32_t max_points);

// `visible`: one byte per object, exactly 1 = shown (the viewer's visibility
// bytes). Hidden parts keep their place in the vertex buffer; only their
// indices are left out.
BatchIndexList batch_index_lists(const ModelTables& model, const MeshBatch& batch, std::span<const uint8_t> visible);
// The same list written to `out` (room for 3 x batch.triangle_count
// indices, any list of the batch); the result holds its ranges, its
// `indices` empty.
BatchIndexList write_batch_index_list(const ModelTables& model, const MeshBatch& batch,
                                      std::span<const uint8_t> visible, std::span<uint32_t> out);
// How many indices the list's ranges cover (with `indices` held or not).
uint32_t listed_count(const BatchIndexList& list);
// Point positions of the batch's visible line sets; consecutive pairs are segments.
std::vector<uint32_t> line_index_list(const ModelTables& model, const LineBatch& batch,
                                      std::span<const uint8_t> visible);
// The same written to `out` (room for batch.point_count); returns how many.
uint32_t write_line_index_list(const ModelTables& model, const LineBatch& batch, std::span<const uint8_t> visible,
                               std::span<uint32_t> out);

// The six planes (a, b, c, d) of the clip volume -W <= X <= W, -W <= Y <= W,
// 0 <= Z <= W, in the order left, right, bottom, top, near (Z >= 0), far;
// normalised, so a x + b y + c z + d is a signed distance in metres.
struct Frustum {
    std::array<Vec4, 6> planes{};
};

Frustum frustum_planes(const Mat4& view_proj);

// Conservative: false only when the box lies wholly outside one plane. An
// empty box, and a box or plane holding a NaN, is reported outside.
bool box_in_frustum(const Frustum& frustum, const Aabb& box);

}  // namespace kivoro::core
