// Circle detection: closed, round and flat rings of straight edges within one
// line set (holes, bolt circles). Exact welding of end points, no tolerance.
// Pure functions; any thread. Nothing fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

struct Circle {
    Vec3 centre{};
    Vec3 normal{};  // unit normal of the circle's plane
    float radius = 0;
    uint32_t object = 0;
    bool operator==(const Circle&) const = default;
};

// Appends the circles among the edges (point pairs) of one line set, sorted by
// centre x, then y, then z. Needs at least 8 edges; a ring qualifies with at
// least 8 vertices of degree 2, radius >= 0.0005 and every vertex within 2 %
// of the radius both from the centre and from the plane.
void detect_circles(std::span<const Vec3> points, uint32_t object, std::vector<Circle>& out);

// Circles of the object's own line sets (not its children's), set by set.
std::vector<Circle> object_circles(const ModelTables& model, uint32_t object);

}  // namespace kivoro::core
