// Part picking: a bounding-volume hierarchy over the model's parts, built once
// per loaded model, ray casts through it against the triangles of visible
// objects, and the selection chain a click can step through. Pure functions
// over a consistent ModelTables; nothing fails (a miss is no hit).
// Any thread; a built hierarchy is read-only and may be shared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// Node of the part hierarchy and of the snap index. Leaf: `first`/`count` give
// a run of items. Inner node: `first` and `count` are the child node indices.
struct BvhNode {
    Vec3 min{};
    Vec3 max{};
    uint32_t first = 0;
    uint32_t count = 0;
    uint8_t leaf = 1;
    bool operator==(const BvhNode&) const = default;
};

// Nodes in pre-order (node, left subtree, right subtree; root 0); leaves hold
// at most 4 parts. Both lists are empty for a model without parts.
struct PartBvh {
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> items;  // part indices
};

struct PickHit {
    uint32_t part = 0;
    uint32_t triangle = 0;  // within the part's index range, from 0
    float t = 0;            // metres along the unit direction
    Vec3 point{};
    Vec3 normal{};  // unit, facing the ray origin; zero for a degenerate triangle
    bool operator==(const PickHit&) const = default;
};

inline constexpr uint32_t kBvhLeafParts = 4;

PartBvh build_part_bvh(const ModelTables& model);

// Nearest hit with 1e-6 < t < max_t among parts whose object's byte in
// `visible` is exactly 1; both faces count. `direction` may have any length;
// a zero direction hits nothing.
std::optional<PickHit> ray_pick(const PartBvh& bvh, const ModelTables& model, std::span<const uint8_t> visible,
                                const Vec3& origin, const Vec3& direction, float max_t);

// Objects from the outermost ancestor down to `object` that carry node
// information and sit on a body tag; empty when `tag` (the hit part's tag) is
// a feature tag.
std::vector<uint32_t> selection_chain(const ModelTables& model, uint32_t object, uint32_t tag);

// The level a repeated click moves to: a member goes to its first plate
// below, a plate (with wrap) back to the first member, anything else one
// level deeper.
uint64_t next_selection_level(const ModelTables& model, std::span<const uint32_t> chain, uint64_t level, bool wrap);

}  // namespace kivoro::core
