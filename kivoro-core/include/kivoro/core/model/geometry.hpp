// The one way to read a model's vertices (positions, normals, uv) and line
// points, wherever they are kept: the model's own arrays, or a copy in memory
// someone else owns (the renderer's mapped buffers on a software GL), which
// the model then holds in place of its arrays (`keep_geometry_in`).
// Reads are plain loads; any thread, as the model itself. Nothing fails: a
// part or line set outside the model's tables breaks its contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// How a run of vertex records lies in memory: the position (three floats)
// at the record's start, the normal and uv (two floats) at their offsets.
struct VertexLayout {
    uint32_t stride = sizeof(ModelVertex);
    uint32_t normal_offset = offsetof(ModelVertex, normal);
    uint32_t uv_offset = offsetof(ModelVertex, uv);
    // Normals as three signed bytes over 127 (the packed form), else three floats.
    bool packed_normals = false;
};

// A copy of a model's vertices and line points in memory its maker owns. The
// maker keeps that memory readable and unchanged for as long as anyone but
// itself holds the copy (the model that reads through it, a task reading
// that model); the copy itself owns nothing.
struct GeometryCopy {
    VertexLayout layout;
    // Per part: its first vertex record (vertex_start); null for a part without vertices.
    std::vector<const std::byte*> parts;
    // Per line set: its first point (point_start); null for a set without points.
    std::vector<const Vec3*> line_sets;
};

// One part's vertices, by the model's vertex index (vertex_start .. vertex_end).
class PartVertices {
public:
    PartVertices(const std::byte* first_record, uint32_t first_vertex, const VertexLayout& layout)
        : base_(first_record), first_(first_vertex), layout_(layout) {}
    Vec3 position(uint32_t vertex) const {
        Vec3 p;
        std::memcpy(p.data(), record(vertex), sizeof p);
        return p;
    }
    Vec3 normal(uint32_t vertex) const;
    Vec2 uv(uint32_t vertex) const {
        Vec2 t;
        std::memcpy(t.data(), record(vertex) + layout_.uv_offset, sizeof t);
        return t;
    }
    ModelVertex vertex(uint32_t vertex) const { return {position(vertex), normal(vertex), uv(vertex)}; }

private:
    const std::byte* record(uint32_t vertex) const { return base_ + std::size_t{vertex - first_} * layout_.stride; }
    const std::byte* base_;
    uint32_t first_;
    VertexLayout layout_;
};

// The vertices of `part`, from the model's arrays or its copy. A packed
// copy's normals come back as its bytes over 127, which pack to the same bytes.
PartVertices part_vertices(const ModelTables& model, uint32_t part);
// The points of line set `set`, from the model's array or its copy.
std::span<const Vec3> line_set_points(const ModelTables& model, uint32_t set);

// Whether `copy` has a record for every vertex and point of `model`'s parts and line sets.
bool covers(const GeometryCopy& copy, const ModelTables& model);
// Makes `model` read its vertices and line points through `copy` (which must
// cover it) and frees its own arrays. The caller is the model's one user at
// that moment: no other thread may read the model during the call.
void keep_geometry_in(ModelTables& model, std::shared_ptr<const GeometryCopy> copy);

}  // namespace kivoro::core
