// Hard edges into line sets, linear dimensions into dimension records.
#include <cmath>

#include "kivoro/core/base/vec.hpp"
#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

using vec::add;
using vec::cross;
using vec::dot;
using vec::scale;
using vec::sub;

// Compares exactly with zero; the callers use it on normalized vectors to see whether there was
// any direction at all.
bool is_zero(const DVec3& a) { return a[0] == 0 && a[1] == 0 && a[2] == 0; }

// Hidden in the start scene, or in the model when there is none.
bool hidden_at_start(const SketchUpReader& reader, SUDrawingElementRef element) {
    bool hidden = false;
    const size_t start = reader.start_scene_index;
    // Index 0 is the model's own view, which has no scene to ask. That case, a missing record and
    // a failed query all fall through to the element's own flag.
    if (start > 0 && start < reader.scenes.size() && reader.scenes[start] &&
        SUSceneGetDrawingElementHidden(reader.scenes[start]->scene, element, &hidden) == SU_ERROR_NONE)
        return hidden;
    hidden = false;
    return SUDrawingElementGetHidden(element, &hidden) == SU_ERROR_NONE && hidden;
}

}  // namespace

// Collects visible hard edges as pairs of points, so every two entries are one segment. Edges with
// a tag of their own go to tag_geometry for the caller, and the rest become the container's line
// set.
void read_edges(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world, uint32_t container,
                uint32_t effective_tag, TagGeometry& tag_geometry) {
    const auto edges = read_list<SUEdgeRef>(
        [&](size_t* n) { return SUEntitiesGetNumEdges(entities, false, n); },
        [&](size_t n, SUEdgeRef* out, size_t* w) { return SUEntitiesGetEdges(entities, false, n, out, w); });
    std::vector<Vec3> own;
    const uint32_t untagged = untagged_tag(reader);
    for (SUEdgeRef edge : edges) {
        const SUDrawingElementRef element = SUEdgeToDrawingElement(edge);
        bool soft = false, smooth = false;
        SUEdgeGetSoft(edge, &soft);
        SUEdgeGetSmooth(edge, &smooth);
        if (soft || smooth) continue;
        if (SUIsValid(element) && hidden_at_start(reader, element)) continue;
        SUVertexRef start = SU_INVALID, end = SU_INVALID;
        SUPoint3D a{}, b{};
        if (SUEdgeGetStartVertex(edge, &start) != SU_ERROR_NONE || SUEdgeGetEndVertex(edge, &end) != SU_ERROR_NONE ||
            SUVertexGetPosition(start, &a) != SU_ERROR_NONE || SUVertexGetPosition(end, &b) != SU_ERROR_NONE)
            continue;
        const uint32_t tag = tag_of_element(reader, element);
        // With an effective tag of 3, edges tagged 3 or untagged stay with the container, while an
        // edge tagged 5 goes to points[5].
        std::vector<Vec3>& target = (tag == untagged || tag == effective_tag) ? own : tag_geometry.points[tag];
        // Both ends are pushed together, after all the reads have succeeded, so a failed read
        // cannot leave half a segment and shift the pairs after it.
        target.push_back(to_model(reader, apply_point(world, a.x, a.y, a.z)));
        target.push_back(to_model(reader, apply_point(world, b.x, b.y, b.z)));
    }
    reader.builder.add_line_set(container, std::move(own));
}

// Reduces each linear dimension to a start, an end along its measuring axis, the two measured
// points and a unit direction towards its text. The geometry is worked out in doubles in world
// space and narrowed when the record is filled. A dimension that lacks a readable point, axis or
// normal is skipped.
void read_dimensions(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world, uint32_t container) {
    const auto dimensions = read_list<SUDimensionRef>(
        [&](size_t* n) { return SUEntitiesGetNumDimensions(entities, n); },
        [&](size_t n, SUDimensionRef* out, size_t* w) { return SUEntitiesGetDimensions(entities, n, out, w); });
    for (SUDimensionRef dimension : dimensions) {
        SUDimensionType type = SUDimensionType_Invalid;
        if (SUDimensionGetType(dimension, &type) != SU_ERROR_NONE || type != 1) continue;
        const SUDrawingElementRef element = SUDimensionToDrawingElement(dimension);
        const SUDimensionLinearRef linear = SUDimensionLinearFromDimension(dimension);
        if (SUIsInvalid(linear)) continue;
        SUPoint3D pa{}, pb{};
        SUInstancePathRef path_a = SU_INVALID, path_b = SU_INVALID;
        const bool a_ok = SUDimensionLinearGetStartPoint(linear, &pa, &path_a) == SU_ERROR_NONE;
        // The paths are not used, but one the SDK has handed over must be released, even when the
        // call for the point failed.
        if (SUIsValid(path_a)) SUInstancePathRelease(&path_a);
        const bool b_ok = a_ok && SUDimensionLinearGetEndPoint(linear, &pb, &path_b) == SU_ERROR_NONE;
        if (SUIsValid(path_b)) SUInstancePathRelease(&path_b);
        if (!a_ok || !b_ok) continue;
        SUVector3D axis{}, normal{};
        if (SUDimensionLinearGetXAxis(linear, &axis) != SU_ERROR_NONE ||
            SUDimensionLinearGetNormal(linear, &normal) != SU_ERROR_NONE)
            continue;
        const DVec3 s = apply_point(world, pa.x, pa.y, pa.z);
        const DVec3 e = apply_point(world, pb.x, pb.y, pb.z);
        const DVec3 d = sub(e, s);
        DVec3 u = vec::normalize(apply_direction(world, axis.x, axis.y, axis.z));
        // An axis with no length is replaced by the line between the two points; if those coincide
        // as well, there is nothing to measure along.
        if (is_zero(u)) u = vec::normalize(d);
        if (is_zero(u)) continue;
        // Projects the end onto the axis through the start. With s = (0,0,0), e = (3,4,0) and u =
        // (1,0,0), p is (3,0,0), so the dimension measures 3 and not the distance of 5.
        const DVec3 p = add(s, scale(u, dot(d, u)));
        DVec3 w{0, 0, 0};
        SUPoint3D text{};
        if (SUDimensionLinearGetTextPosition(linear, &text) == SU_ERROR_NONE) {
            // Takes the way from the middle of the measured line to the text and removes the part
            // along the axis. In the same example, text at (1,2,0) gives (-0.5,2,0) and then
            // (0,2,0), which normalizes to (0,1,0).
            w = sub(apply_point(world, text.x, text.y, text.z), scale(add(s, p), 0.5));
            w = sub(w, scale(u, dot(w, u)));
        }
        w = vec::normalize(w);
        // Text that lies on the line, or has no readable position, gives no direction, so the
        // perpendicular in the dimension's own plane is used.
        if (is_zero(w))
            w = vec::normalize(cross(vec::normalize(apply_direction(world, normal.x, normal.y, normal.z)), u));
        // The last resort crosses the axis with Z, or with Y when the axis runs nearly along Z,
        // because a cross product of near-parallel vectors all but vanishes.
        if (is_zero(w)) w = vec::normalize(cross(std::fabs(u[2]) < 0.9 ? DVec3{0, 0, 1} : DVec3{0, 1, 0}, u));
        if (is_zero(w)) continue;
        ModelDimension record;
        record.persistent_id = persistent_id_text(SUDimensionToEntity(dimension));
        record.start = to_model(reader, s);
        record.end = to_model(reader, p);
        record.anchor_start = record.start;
        // Keeps the point really measured, which differs from `end` whenever the axis does not run
        // straight between the two points. The start lies on the axis, so it is its own anchor.
        record.anchor_end = to_model(reader, e);
        record.offset_dir = {static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2])};
        record.tag = tag_of_element(reader, element);
        record.object = container;
        const std::vector<uint8_t> hidden = hidden_in_scenes(reader, element);
        reader.builder.add_dimension(std::move(record), scene_bytes(hidden));
    }
}

}  // namespace kivoro::core::sketchup
