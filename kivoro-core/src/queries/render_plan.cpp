/*
 * Groups a model's mesh parts and line sets into size-limited batches, and turns a per-object
 * visibility table into index lists for those batches. Batching walks the entries in Morton order,
 * so neighbours in space tend to share a batch, and it records where each entry's vertices or
 * points start. The list writers depend on those recorded offsets, so a batch must be used with
 * the model it was built from. The write functions fill a buffer the caller has sized, while the
 * ones returning vectors size one and call them. Frustum planes and a box test against them stand
 * apart from the batching.
 */
#include "kivoro/core/queries/render_plan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

namespace kivoro::core {
namespace {

// Moves bit i of a 10-bit value to bit 3i, leaving two free bits after each for the other axes.
// For example 5 (bits 0 and 2) becomes 65 (bits 0 and 6). The input must not exceed 1023.
uint32_t spread_bits(uint32_t v) {
    v = (v | (v << 16)) & 0x030000FFu;
    v = (v | (v << 8)) & 0x0300F00Fu;
    v = (v | (v << 4)) & 0x030C30C3u;
    v = (v | (v << 2)) & 0x09249249u;
    return v;
}

// Stable order of 0 .. n-1 by the Morton code of each entry's box.
template <typename BoxOf>
std::vector<uint32_t> morton_order(size_t n, const Aabb& model_box, BoxOf box_of) {
    // The codes are worked out once up front, so the sort's comparisons are plain lookups.
    std::vector<uint32_t> codes(n);
    for (size_t i = 0; i < n; ++i) codes[i] = morton_code(box_of(static_cast<uint32_t>(i)), model_box);
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Entries with equal codes keep their index order, which makes the batches repeatable for the
    // same model.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return codes[a] < codes[b]; });
    return order;
}

// Writes the part's indices, made batch-local, at `out`; returns the end.
uint32_t* write_part_indices(const ModelTables& model, const Part& part, uint32_t offset, uint32_t* out) {
    // Model indices count from the start of the whole vertex table. With vertex_start 100 and
    // offset 40, index 103 is written as 43.
    for (uint32_t k = part.index_start; k < part.index_end; ++k) *out++ = model.indices[k] - part.vertex_start + offset;
    return out;
}

// An object past the end of the table counts as hidden, so an empty table shows nothing. Only the
// value 1 means shown.
bool shown(std::span<const uint8_t> visible, uint32_t object) {
    return object < visible.size() && visible[object] == 1;
}

}  // namespace

// Places the box's centre on a grid of 1024 steps per axis across the model's box and interleaves
// the three steps into a 30-bit code. A centre in the middle of the model gives 511.5, cut to 511,
// on each axis.
uint32_t morton_code(const Aabb& box, const Aabb& model_box) {
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
        float c = (box.min[a] + box.max[a]) * 0.5f;
        // The lower bound keeps a model that is flat along an axis from dividing by zero.
        float e = std::max(model_box.max[a] - model_box.min[a], 0.000001f);
        float v = (c - model_box.min[a]) / e * 1023.0f;
        // Both clamps must come before the cast: converting a float outside the range of uint32_t
        // is undefined, and spread_bits takes no more than 10 bits.
        if (!(v >= 0.0f)) v = 0.0f;  // also NaN
        if (v > 1023.0f) v = 1023.0f;
        q[a] = static_cast<uint32_t>(v);
    }
    return spread_bits(q[0]) | (spread_bits(q[1]) << 1) | (spread_bits(q[2]) << 2);
}

// Fills one batch at a time and closes it when the next part would pass either limit. With a limit
// of 100 triangles, parts of 60, 30 and 20 give batches of 90 and 20. A part that is over a limit
// by itself still gets a batch, so the limits are not a hard bound.
std::vector<MeshBatch> build_mesh_batches(const ModelTables& model, uint32_t max_triangles, uint32_t max_vertices) {
    std::vector<MeshBatch> batches;
    auto order = morton_order(model.parts.size(), model.bounds,
                              [&](uint32_t p) -> const Aabb& { return model.parts[p].aabb; });
    auto colors = part_colors(model, member_object_mask(model));
    MeshBatch current;
    for (uint32_t p : order) {
        const Part& part = model.parts[p];
        uint32_t v = part.vertex_end - part.vertex_start;
        uint32_t t = (part.index_end - part.index_start) / 3;
        // The sums are made in 64 bits so that large counts cannot wrap and slip under the limit.
        // The test for an empty batch lets an oversized part in and avoids pushing a batch with
        // nothing in it.
        if (!current.part_ids.empty() && (uint64_t{current.triangle_count} + t > max_triangles ||
                                          uint64_t{current.vertex_count} + v > max_vertices)) {
            batches.push_back(std::move(current));
            // Moving out of the batch leaves its plain counters as they were, so it is replaced to
            // start again from zero.
            current = MeshBatch{};
        }
        current.part_ids.push_back(p);
        current.colors.push_back(colors[p]);
        // The offset is taken before the count grows: parts of 10 and 4 vertices get offsets 0 and
        // 10.
        current.vertex_offsets.push_back(current.vertex_count);
        current.vertex_count += v;
        current.triangle_count += t;
        current.bounds.add_box(part.aabb);
    }
    if (!current.part_ids.empty()) batches.push_back(std::move(current));
    return batches;
}

// Follows the same filling rule as the mesh batches, with points as the single limit.
std::vector<LineBatch> build_line_batches(const ModelTables& model, uint32_t max_points) {
    std::vector<LineBatch> batches;
    // A line set is placed by the box of the object it belongs to, so the sets of one object get
    // equal codes and stay together in index order.
    auto box_of = [&](uint32_t l) -> const Aabb& { return model.objects[model.line_sets[l].object].aabb; };
    auto order = morton_order(model.line_sets.size(), model.bounds, box_of);
    LineBatch current;
    for (uint32_t l : order) {
        const LineSet& set = model.line_sets[l];
        uint32_t k = set.point_end - set.point_start;
        if (!current.line_set_ids.empty() && uint64_t{current.point_count} + k > max_points) {
            batches.push_back(std::move(current));
            current = LineBatch{};
        }
        current.line_set_ids.push_back(l);
        current.point_offsets.push_back(current.point_count);
        current.point_count += k;
        current.bounds.add_box(box_of(l));
    }
    if (!current.line_set_ids.empty()) batches.push_back(std::move(current));
    return batches;
}

// Writes three groups back to back: opaque untextured parts, transparent parts, then opaque
// textured parts with one range per material. The size of `out` is not checked, so it needs room
// for the indices of every shown part; the index total of the whole batch is enough. The list's
// own `indices` are left for the caller to fill.
BatchIndexList write_batch_index_list(const ModelTables& model, const MeshBatch& batch,
                                      std::span<const uint8_t> visible, std::span<uint32_t> out) {
    BatchIndexList list;
    uint32_t* const begin = out.data();
    uint32_t* at = begin;
    auto offset = [&] { return static_cast<uint32_t>(at - begin); };
    // The opaque textured parts, by material (ascending), in batch order within one.
    std::vector<std::pair<uint32_t, uint32_t>> textured;  // (material, j)
    for (size_t j = 0; j < batch.part_ids.size(); ++j) {
        const Part& part = model.parts[batch.part_ids[j]];
        // A textured part whose alpha is not 255 is skipped here and goes out with the transparent
        // ones in the second pass.
        if (!shown(visible, part.object) || batch.colors[j].a != 255) continue;
        if (batch.colors[j].textured == 1) textured.emplace_back(part.material, static_cast<uint32_t>(j));
        else at = write_part_indices(model, part, batch.vertex_offsets[j], at);
    }
    list.opaque = {0, offset()};
    for (size_t j = 0; j < batch.part_ids.size(); ++j) {
        const Part& part = model.parts[batch.part_ids[j]];
        if (shown(visible, part.object) && batch.colors[j].a != 255)
            at = write_part_indices(model, part, batch.vertex_offsets[j], at);
    }
    list.transparent = {list.opaque.end, offset()};
    std::stable_sort(textured.begin(), textured.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t t = 0; t < textured.size();) {
        // Each run of equal materials becomes one range: the pairs (2,0), (2,5), (7,1) give one
        // range for material 2 and one for material 7.
        const uint32_t material = textured[t].first, start = offset();
        for (; t < textured.size() && textured[t].first == material; ++t) {
            const uint32_t j = textured[t].second;
            at = write_part_indices(model, model.parts[batch.part_ids[j]], batch.vertex_offsets[j], at);
        }
        list.textured.push_back({material, start, offset()});
    }
    return list;
}

// The textured ranges are written last, so the end of the last one is the total. Without any, the
// transparent range ends the list, even when it is empty.
uint32_t listed_count(const BatchIndexList& list) {
    return list.textured.empty() ? list.transparent.end : list.textured.back().end;
}

// Sizes the buffer as if every part were shown, then cuts it to what was written.
BatchIndexList batch_index_lists(const ModelTables& model, const MeshBatch& batch, std::span<const uint8_t> visible) {
    size_t room = 0;
    for (uint32_t p : batch.part_ids) room += model.parts[p].index_end - model.parts[p].index_start;
    std::vector<uint32_t> indices(room);
    BatchIndexList list = write_batch_index_list(model, batch, visible, indices);
    indices.resize(listed_count(list));
    list.indices = std::move(indices);
    return list;
}

// Writes consecutive point numbers for each shown set and returns how many. `out` needs room for
// up to batch.point_count entries.
uint32_t write_line_index_list(const ModelTables& model, const LineBatch& batch, std::span<const uint8_t> visible,
                               std::span<uint32_t> out) {
    uint32_t* at = out.data();
    for (size_t j = 0; j < batch.line_set_ids.size(); ++j) {
        const LineSet& set = model.line_sets[batch.line_set_ids[j]];
        if (!shown(visible, set.object)) continue;
        const uint32_t o = batch.point_offsets[j];
        for (uint32_t k = 0; k < set.point_end - set.point_start; ++k) *at++ = o + k;
    }
    return static_cast<uint32_t>(at - out.data());
}

std::vector<uint32_t> line_index_list(const ModelTables& model, const LineBatch& batch,
                                      std::span<const uint8_t> visible) {
    std::vector<uint32_t> out(batch.point_count);
    out.resize(write_line_index_list(model, batch, visible, out));
    return out;
}

// Reads the rows of a column-major matrix and combines them into planes whose normals point
// inwards. The third row stands alone as the near plane, which fits a clip depth running from 0 to
// w, not from -w to w.
Frustum frustum_planes(const Mat4& m) {
    auto row = [&](int i) { return Vec4{m[i], m[4 + i], m[8 + i], m[12 + i]}; };
    Vec4 r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    auto add = [](const Vec4& a, const Vec4& b) { return Vec4{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; };
    auto sub = [](const Vec4& a, const Vec4& b) { return Vec4{a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}; };
    Frustum f;
    f.planes = {add(r3, r0), sub(r3, r0), add(r3, r1), sub(r3, r1), r2, sub(r3, r2)};
    for (auto& p : f.planes) {
        // Dividing by the normal's length makes a plane's value at a point a true distance; the
        // lower bound avoids a division by zero.
        float len = std::max(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 1e-12f);
        for (auto& c : p) c /= len;
    }
    return f;
}

// Tests, for each plane, the box corner farthest along its normal: if that one is outside, the
// whole box is. For the plane x >= 5, a box ending at x = 4 gives -1 and is rejected. A box beyond
// a corner of the frustum can still pass, so true means "may be visible".
bool box_in_frustum(const Frustum& frustum, const Aabb& box) {
    if (box.is_empty()) return false;
    for (const auto& p : frustum.planes) {
        float x = p[0] >= 0 ? box.max[0] : box.min[0];
        float y = p[1] >= 0 ? box.max[1] : box.min[1];
        float z = p[2] >= 0 ? box.max[2] : box.min[2];
        // Written so that a NaN in the plane or the box rejects the box.
        if (!(p[0] * x + p[1] * y + p[2] * z + p[3] >= 0)) return false;
    }
    return true;
}

}  // namespace kivoro::core
