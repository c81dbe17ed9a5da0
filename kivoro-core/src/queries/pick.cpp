/*
 * Finds the model part and triangle a ray meets first, and works out which of an object's
 * ancestors can be selected and in what order. build_part_bvh sorts part indices into a tree of
 * boxes, and ray_pick walks that tree, testing triangles only in visible parts whose boxes the ray
 * can still reach. The tree stores indices rather than geometry, so it has to be used with the
 * model it was built from. The selection functions are separate from the tree: selection_chain
 * lists the ancestors from the outermost inwards, and next_selection_level moves through such a
 * list.
 */
#include "kivoro/core/queries/pick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/geometry.hpp"
#include "query_math.hpp"

namespace kivoro::core {
namespace {

using namespace qmath;

// ray_pick fills `dir` with a unit vector, so ray parameters are distances in model units. `inv`
// is infinite on an axis where `dir` is zero, and slab_hit skips that axis before reading it.
struct Ray {
    Vec3 origin;
    Vec3 dir;
    Vec3 inv;
};

// The box passes when the ray meets it in front of the origin and no
// farther than `best`. An axis along which the ray does not move constrains
// nothing while the origin lies inside that slab, and rejects otherwise.
bool slab_hit(const Ray& ray, const Vec3& lo, const Vec3& hi, float best) {
    float near = -std::numeric_limits<float>::infinity();
    float far = std::numeric_limits<float>::infinity();
    for (int a = 0; a < 3; ++a) {
        if (ray.dir[a] == 0.0f) {
            if (!(ray.origin[a] >= lo[a] && ray.origin[a] <= hi[a])) return false;
            continue;
        }
        float t1 = (lo[a] - ray.origin[a]) * ray.inv[a];
        float t2 = (hi[a] - ray.origin[a]) * ray.inv[a];
        near = std::max(near, std::min(t1, t2));
        far = std::min(far, std::max(t1, t2));
    }
    // Clamping `near` to zero accepts a box that surrounds the origin and rejects one wholly
    // behind it: near -3 and far 2 pass, near -5 and far -1 do not.
    return far >= std::max(near, 0.0f) && near <= best;
}

}  // namespace

PartBvh build_part_bvh(const ModelTables& model) {
    PartBvh bvh;
    const auto n = static_cast<uint32_t>(model.parts.size());
    if (n == 0) return bvh;
    bvh.items.resize(n);
    for (uint32_t i = 0; i < n; ++i) bvh.items[i] = i;
    bvh.nodes.reserve(n / 2 + 1);

    struct Task {
        uint32_t start, end;
        uint32_t parent;  // kNone for the root
        bool right;
    };
    // A child's index is known only when its task is popped, so each task carries its parent's
    // index and fills in the link then. An inner node reuses `first` for its left child and
    // `count` for its right; in a leaf they are a range of `items`.
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    std::vector<Task> stack{{0, n, kNone, false}};
    std::vector<int32_t> keys(n);
    // Popping the left run before the right one keeps the nodes in pre-order.
    while (!stack.empty()) {
        Task task = stack.back();
        stack.pop_back();
        Aabb box;
        for (uint32_t k = task.start; k < task.end; ++k) box.add_box(model.parts[bvh.items[k]].aabb);
        auto index = static_cast<uint32_t>(bvh.nodes.size());
        bvh.nodes.push_back({box.min, box.max, task.start, task.end - task.start, 1});
        if (task.parent != kNone) {
            if (task.right) bvh.nodes[task.parent].count = index;
            else bvh.nodes[task.parent].first = index;
        }
        if (task.end - task.start <= kBvhLeafParts) continue;
        float dx = box.max[0] - box.min[0], dy = box.max[1] - box.min[1], dz = box.max[2] - box.min[2];
        int axis = 0;
        // Ties go to x first, then y: extents 2, 5, 5 split on y, and 4, 4, 3 on x.
        if (dy > dx || dz > dx) axis = dy < dz ? 2 : 1;
        for (uint32_t k = task.start; k < task.end; ++k) {
            const Aabb& b = model.parts[bvh.items[k]].aabb;
            // Keys are stored by part index, not by position, so they stay valid while the sort
            // moves `items`. Integer keys also give the sort a consistent order when a box centre
            // is NaN.
            keys[bvh.items[k]] = total_order_key((b.min[axis] + b.max[axis]) * 0.5f);
        }
        std::sort(bvh.items.begin() + task.start, bvh.items.begin() + task.end,
                  [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
        // Splitting by count rather than by position leaves neither half empty, even when all the
        // centres coincide.
        uint32_t mid = task.start + (task.end - task.start) / 2;
        bvh.nodes[index].leaf = 0;
        stack.push_back({mid, task.end, index, true});
        stack.push_back({task.start, mid, index, false});
    }
    return bvh;
}

std::optional<PickHit> ray_pick(const PartBvh& bvh, const ModelTables& model, std::span<const uint8_t> visible,
                                const Vec3& origin, const Vec3& direction, float max_t) {
    if (bvh.nodes.empty()) return std::nullopt;
    float len = std::sqrt(dot(direction, direction));
    float inv_len = 1.0f / len;
    // The negated test also rejects a NaN length, and an infinite one, whose inverse is zero.
    if (!(inv_len > 0.0f) || !std::isfinite(inv_len)) return std::nullopt;  // zero direction hits nothing
    Ray ray{origin, scale(direction, inv_len), {}};
    for (int a = 0; a < 3; ++a)
        ray.inv[a] = ray.dir[a] == 0.0f ? std::numeric_limits<float>::infinity() : 1.0f / ray.dir[a];

    // `best` starts at the caller's limit and shrinks with each hit, so later boxes and triangles
    // beyond the nearest hit are dropped early.
    float best = max_t;
    std::optional<PickHit> hit;
    std::vector<uint32_t> stack;
    stack.reserve(1);
    stack.push_back(0);
    while (!stack.empty()) {
        const BvhNode& node = bvh.nodes[stack.back()];
        stack.pop_back();
        if (!slab_hit(ray, node.min, node.max, best)) continue;
        if (!node.leaf) {
            stack.push_back(node.first);
            stack.push_back(node.count);
            continue;
        }
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
            uint32_t p = bvh.items[k];
            const Part& part = model.parts[p];
            // An object past the end of `visible` counts as hidden, as does any value other than
            // 1.
            if (part.object >= visible.size() || visible[part.object] != 1) continue;
            if (!slab_hit(ray, part.aabb.min, part.aabb.max, best)) continue;
            uint32_t triangles = (part.index_end - part.index_start) / 3;
            const PartVertices corners = part_vertices(model, p);
            for (uint32_t tri = 0; tri < triangles; ++tri) {
                const uint32_t* idx = &model.indices[part.index_start + 3 * tri];
                const Vec3 a = corners.position(idx[0]);
                const Vec3 b = corners.position(idx[1]);
                const Vec3 c = corners.position(idx[2]);
                Vec3 e1 = sub(b, a), e2 = sub(c, a);
                Vec3 pv = cross(ray.dir, e2);
                float det = dot(e1, pv);
                // A determinant near zero means the ray runs almost parallel to the triangle, or
                // the triangle has almost no area. Taking its absolute value lets both faces be
                // hit.
                if (!(std::fabs(det) >= 1e-12f)) continue;
                Vec3 s = sub(origin, a);
                float u = dot(s, pv) / det;
                if (u < 0.0f || u > 1.0f) continue;
                Vec3 q = cross(s, e1);
                float v = dot(ray.dir, q) / det;
                // u and v are weights of corners b and c. With u 0.7 and v 0.5 each is in range,
                // but their sum of 1.2 lies past the edge between b and c.
                if (v < 0.0f || u + v > 1.0f) continue;
                float t = dot(e2, q) / det;
                // The strict comparison keeps the first triangle found when two are equally far,
                // and excludes a hit exactly at max_t.
                if (!(t > 1e-6f && t < best)) continue;
                Vec3 normal = cross(e1, e2);
                float nl = std::sqrt(dot(normal, normal));
                normal = nl > 0.0f ? scale(normal, 1.0f / nl) : Vec3{0, 0, 0};
                // The normal is turned against the ray, so it faces the viewer's side whatever the
                // triangle's winding.
                if (dot(normal, ray.dir) > 0.0f) normal = scale(normal, -1.0f);
                hit = PickHit{p, tri, t, add(origin, scale(ray.dir, t)), normal};
                best = t;
            }
        }
    }
    return hit;
}

// Gives an empty chain unless `tag` is a body tag. Ancestors without info or a body tag are left
// out, but the walk continues through them to their parents; it ends only at an object with no
// parent, so the links must not form a loop.
std::vector<uint32_t> selection_chain(const ModelTables& model, uint32_t object, uint32_t tag) {
    std::vector<uint32_t> chain;
    if (tag >= model.tags.size() || !is_body_tag(model.tags[tag].name)) return chain;
    std::optional<uint32_t> o = object;
    while (o) {
        const ModelObject& obj = model.objects[*o];
        if (obj.info && obj.effective_tag < model.tags.size() && is_body_tag(model.tags[obj.effective_tag].name))
            chain.push_back(*o);
        o = obj.parent;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

uint64_t next_selection_level(const ModelTables& model, std::span<const uint32_t> chain, uint64_t level, bool wrap) {
    const uint64_t c = chain.size();
    auto obj = [&](uint64_t i) -> const ModelObject& { return model.objects[chain[i]]; };
    if (level < c && obj(level).member) {
        // Levels between are jumped: from a member at level 1 with the next plate at level 3, the
        // result is 3. With no plate further in, the level stays put, even when `wrap` is set.
        for (uint64_t j = level + 1; j < c; ++j)
            if (obj(j).plate) return j;
        return level;
    }
    if (level < c && obj(level).plate) {
        if (!wrap) return level;
        for (uint64_t j = 0; j < c; ++j)
            if (obj(j).member) return j;
        for (uint64_t j = 0; j < c; ++j)
            if (obj(j).plate) return j;
        return 0;
    }
    // Other levels step inwards one at a time. Checking c first keeps c - 1 from wrapping round on
    // an empty chain.
    if (c > 0 && level < c - 1) return level + 1;
    if (wrap) return 0;
    // A level at or past the end settles on the last one: level 7 in a chain of 3 gives 2.
    return c == 0 ? 0 : c - 1;
}

}  // namespace kivoro::core
