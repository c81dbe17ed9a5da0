// Measuring: the snap index over the model's edges with its screen-space
// query, triangle-corner snaps, and the feet-and-inches length texts. Pure
// functions; nothing fails.
// Any thread; a built snap index is read-only and may be shared.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/queries/circles.hpp"
#include "kivoro/core/model/model.hpp"
#include "kivoro/core/queries/pick.hpp"
#include "kivoro/core/queries/render_plan.hpp"  // Mat4

namespace kivoro::core {

// Screen: a point with clip w > kSnapNearW sits at (x/w * width/2, y/w *
// height/2) pixels from the viewport centre, y up; the cursor at
// (cursor.x * width/2, cursor.y * height/2).
struct SnapQuery {
    Mat4 view_proj{};   // column-major: four columns of four values
    Vec2 cursor{};      // normalised device coordinates, -1..1, y up
    Vec2 viewport{};    // width, height in pixels
    float radius = 16;  // pixels
};

inline constexpr float kSnapNearW = 0.005f;
inline constexpr size_t kSnapListSize = 12;

struct SnapSegment {
    Vec3 p0{};
    Vec3 p1{};
    uint32_t object = 0;
    bool operator==(const SnapSegment&) const = default;
};

// The segment and node lists are hundreds of megabytes on a big model: they
// are arrays the build fills without zeroing them first.
struct SnapIndex {
    GeometryArray<SnapSegment> segments;  // each leaf's segments contiguous
    GeometryArray<BvhNode> nodes;         // pre-order, root 0; empty without segments
    std::vector<Circle> circles;          // of every line set, in model order
    // Hierarchy over the circle centres (same node record, leaves of at most
    // 8), so a query looks only at centres near the cursor.
    GeometryArray<BvhNode> circle_nodes;
    std::vector<uint32_t> circle_items;  // indices into `circles`, leaf runs contiguous
};

enum class SnapKind : uint8_t { Endpoint = 0, Midpoint = 1, Edge = 2, Surface = 3, Center = 4, Axis = 5 };

// The three axes of a frame, in order; `axis_index` is the component index.
enum class Axis : uint8_t { X, Y, Z };
constexpr size_t axis_index(Axis a) { return static_cast<size_t>(a); }

struct SnapCandidate {
    Vec3 point{};
    float distance = 0;  // pixels from the cursor (Center adds 0.001 x clip w)
    uint32_t object = 0;
    SnapKind kind = SnapKind::Endpoint;
    Axis axis = Axis::X;  // the Axis kind only
    bool operator==(const SnapCandidate&) const = default;
};

// Four lists by kind: Endpoint, Midpoint, Edge, Surface and Center together.
using SnapLists = std::array<std::vector<SnapCandidate>, 4>;

// On `threads` threads, the caller's among them; the index is the same on any
// thread count.
SnapIndex build_snap_index(const ModelTables& model, unsigned threads = default_task_threads());

// Builds the subtree over segments[lo, hi) (reordering that range), appends its
// nodes in pre-order and returns its root's index. Leaves hold at most 8. The
// same segment order and nodes on any thread count.
uint32_t build_segment_bvh(GeometryArray<SnapSegment>& segments, uint32_t lo, uint32_t hi,
                           GeometryArray<BvhNode>& nodes, unsigned threads = 1);

// End points, midpoints, nearest edge points and circle centres of shown
// objects (byte exactly 1) within `radius` pixels of the cursor: list 0, then
// 1, 2 and 3, at most 12 each.
std::vector<SnapCandidate> snap_query(const SnapIndex& index, std::span<const uint8_t> visible, const SnapQuery& query);

// Keeps at most 12 per list, a nearer candidate replacing the farthest.
void keep_snap_candidate(SnapLists& lists, const SnapCandidate& candidate);

// Endpoint candidates among the three corners of a picked triangle.
std::vector<SnapCandidate> triangle_vertex_snaps(const ModelTables& model, uint32_t part, uint32_t triangle,
                                                 const SnapQuery& query);

// Feet, inches and sixteenths, e.g. 10'-3 1/2" ; "-" before negative values.
std::string feet_inches(double inches);

// "{length}  ({inches:.3} in)   ΔX {}  ΔY {}  ΔZ {}" from metres, the deltas
// taken along the three given axes (not normalised).
std::string dimension_readout(const Vec3& start, const Vec3& end, const Vec3& x_axis, const Vec3& y_axis,
                              const Vec3& z_axis);

}  // namespace kivoro::core
