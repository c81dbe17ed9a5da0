/*
 * Gives readers a part's vertices or a line set's points from wherever they are kept, the model's
 * own arrays or a GeometryCopy, so callers need not know which. keep_geometry_in switches from the
 * first to the second, once covers has found a pointer for each non-empty range.
 */
#include "kivoro/core/model/geometry.hpp"

#include <utility>

namespace kivoro::core {

Vec3 PartVertices::normal(uint32_t vertex) const {
    const std::byte* at = record(vertex) + layout_.normal_offset;
    Vec3 n;
    if (!layout_.packed_normals) {
        std::memcpy(n.data(), at, sizeof n);
        return n;
    }
    int8_t packed[3];
    std::memcpy(packed, at, sizeof packed);
    // Maps 127 to 1.0 and -127 to -1.0.
    for (int i = 0; i < 3; ++i) n[i] = static_cast<float>(packed[i]) / 127.0f;
    return n;
}

PartVertices part_vertices(const ModelTables& model, uint32_t part) {
    const Part& p = model.parts[part];
    if (const GeometryCopy* copy = model.geometry_copy.get()) return {copy->parts[part], p.vertex_start, copy->layout};
    return {reinterpret_cast<const std::byte*>(model.vertices.data() + p.vertex_start), p.vertex_start, VertexLayout{}};
}

std::span<const Vec3> line_set_points(const ModelTables& model, uint32_t set) {
    const LineSet& s = model.line_sets[set];
    const std::size_t n = s.point_end - s.point_start;
    // Returns before a copy's pointer is used, since covers lets an empty set have a null one.
    if (n == 0) return {};
    if (const GeometryCopy* copy = model.geometry_copy.get()) return {copy->line_sets[set], n};
    return {model.line_points.data() + s.point_start, n};
}

bool covers(const GeometryCopy& copy, const ModelTables& model) {
    if (copy.parts.size() != model.parts.size() || copy.line_sets.size() != model.line_sets.size()) return false;
    for (std::size_t p = 0; p < model.parts.size(); ++p)
        if (model.parts[p].vertex_end > model.parts[p].vertex_start && !copy.parts[p]) return false;
    for (std::size_t l = 0; l < model.line_sets.size(); ++l)
        if (model.line_sets[l].point_end > model.line_sets[l].point_start && !copy.line_sets[l]) return false;
    return true;
}

void keep_geometry_in(ModelTables& model, std::shared_ptr<const GeometryCopy> copy) {
    // The check must come first: the model's own arrays are emptied below, and from then on the
    // copy is the sole source.
    if (!copy || !covers(*copy, model)) contract_fault("a geometry copy that does not cover the model");
    model.geometry_copy = std::move(copy);
    GeometryArray<ModelVertex>().swap(model.vertices);  // their storage too
    GeometryArray<Vec3>().swap(model.line_points);
}

}  // namespace kivoro::core
