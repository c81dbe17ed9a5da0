/*
 * Finds circles drawn as closed loops of line segments. Points come in pairs, one pair a segment;
 * equal ends are welded into vertices, the vertices are grouped into connected components, and a
 * component in which every vertex has exactly two segment ends is a closed loop that can be tested
 * for roundness and flatness. The circles of each line set are sorted by centre before they are
 * appended.
 */
#include "kivoro/core/queries/circles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>

#include "kivoro/core/model/geometry.hpp"
#include "query_math.hpp"

namespace kivoro::core {
namespace {

using namespace qmath;

// Comparing bits instead of floats gives an exact match in which even a NaN equals itself, so a
// key that is in the table can be found again.
struct PointKey {
    uint32_t bits[3];
    bool operator==(const PointKey&) const = default;
};

struct PointKeyHash {
    size_t operator()(const PointKey& k) const {
        uint64_t h = 1469598103934665603ull;
        for (uint32_t b : k.bits) h = (h ^ b) * 1099511628211ull;
        // The table index uses only the low bits, so higher ones are folded down into them.
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

PointKey key_of(const Vec3& p) {
    PointKey k{};
    // Negative zero equals positive zero but has other bits; mapping both to one pattern lets such
    // ends weld.
    for (int a = 0; a < 3; ++a) k.bits[a] = std::bit_cast<uint32_t>(p[a] == 0.0f ? 0.0f : p[a]);
    return k;
}

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t x) {
    while (parent[x] != x) {
        // Each step links a vertex to its grandparent, which shortens the chain for later lookups:
        // with 0 to 1 to 2 to 3, a search from 0 leaves 0 pointing at 2.
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

// A NaN coordinate makes neither centre less than the other.
bool centre_less(const Circle& a, const Circle& b) {
    // The ordering stays consistent for sorting because loop_circle rejects a centre with a NaN:
    // the mean radius becomes NaN as well.
    for (int k = 0; k < 3; ++k) {
        if (a.centre[k] != b.centre[k]) return a.centre[k] < b.centre[k];
    }
    return false;
}

// The segments' ends welded: each distinct key gets the next vertex number,
// in order of first appearance (an open-addressed table of vertex numbers + 1).
struct Welded {
    std::vector<Vec3> positions;
    std::vector<uint32_t> ends;  // two vertex numbers a segment
};

Welded weld_ends(std::span<const Vec3> points, size_t edges) {
    Welded w;
    std::vector<PointKey> keys;
    w.ends.resize(edges * 2);
    // A power of two lets a mask replace the remainder. With at least four slots a segment and at
    // most two keys, half the table stays empty, so each probe ends.
    std::size_t slots = 16;
    while (slots < edges * 4) slots *= 2;
    std::vector<uint32_t> table(slots, 0);
    for (size_t i = 0; i < edges * 2; ++i) {
        const PointKey key = key_of(points[i]);
        std::size_t at = PointKeyHash{}(key) & (slots - 1);
        while (table[at] != 0 && !(keys[table[at] - 1] == key)) at = (at + 1) & (slots - 1);
        if (table[at] == 0) {
            keys.push_back(key);
            w.positions.push_back(points[i]);
            table[at] = static_cast<uint32_t>(keys.size());
        }
        w.ends[i] = table[at] - 1;
    }
    return w;
}

// The connected components by ascending root, each one's vertices ascending
// (`members` from `start[root]` to `start[root + 1]`), and every vertex's degree.
struct Components {
    std::vector<uint32_t> degree, start, members;
};

Components connected_components(uint32_t n, const std::vector<uint32_t>& ends) {
    Components c;
    c.degree.assign(n, 0);
    std::vector<uint32_t> parent(n);
    for (uint32_t v = 0; v < n; ++v) parent[v] = v;
    // A zero-length segment adds two to its one vertex, and a repeated segment raises both of its
    // ends, so either one inside a loop breaks the degree test later.
    for (size_t e = 0; e + 1 < ends.size(); e += 2) {
        uint32_t a = ends[e], b = ends[e + 1];
        ++c.degree[a];
        ++c.degree[b];
        uint32_t ra = find_root(parent, a), rb = find_root(parent, b);
        if (ra != rb) parent[ra] = rb;
    }
    std::vector<uint32_t> root_of(n);
    c.start.assign(n + 1, 0);
    c.members.resize(n);
    for (uint32_t v = 0; v < n; ++v) {
        root_of[v] = find_root(parent, v);
        // Counts go one place further on, so the running sum below turns them into start offsets.
        // With roots 1, 1, 2 the counts 0, 0, 2, 1 become 0, 0, 2, 3, and vertex 0, being no root,
        // gets an empty range.
        ++c.start[root_of[v] + 1];
    }
    for (uint32_t r = 0; r < n; ++r) c.start[r + 1] += c.start[r];
    std::vector<uint32_t> next(c.start.begin(), c.start.end() - 1);
    for (uint32_t v = 0; v < n; ++v) c.members[next[root_of[v]]++] = v;
    return c;
}

// The circle through a closed loop's vertices: each within 2% of the mean
// radius from the centroid and of the plane through it; none otherwise.
std::optional<Circle> loop_circle(std::span<const uint32_t> verts, const std::vector<Vec3>& positions,
                                  uint32_t object) {
    Vec3 c{0, 0, 0};
    for (uint32_t v : verts) c = add(c, positions[v]);
    const float count = static_cast<float>(verts.size());
    c = {c[0] / count, c[1] / count, c[2] / count};
    std::vector<float> dist(verts.size());
    float sum = 0;
    for (size_t i = 0; i < verts.size(); ++i) {
        Vec3 d = sub(positions[verts[i]], c);
        dist[i] = std::sqrt(dot(d, d));
        sum += dist[i];
    }
    const float r = sum / count;
    // Written as a negated comparison so that a NaN radius fails too; the distance test below does
    // the same.
    if (!(r >= 0.0005f)) return std::nullopt;
    const float tol = 0.02f * r;
    if (std::any_of(dist.begin(), dist.end(), [&](float d) { return !(std::fabs(d - r) <= tol); })) return std::nullopt;
    Vec3 e0 = sub(positions[verts[0]], c);
    Vec3 normal{0, 0, 0};
    float best = 0;
    for (size_t i = 1; i < verts.size(); ++i) {
        Vec3 candidate = cross(e0, sub(positions[verts[i]], c));
        float len2 = dot(candidate, candidate);
        // The longest cross product gives the steadiest normal, since vertices nearly in line with
        // the first one produce short, inexact ones.
        if (total_order_key(len2) >= total_order_key(best)) {
            normal = candidate;
            best = len2;
        }
    }
    float inv = 1.0f / std::sqrt(dot(normal, normal));
    // If every vertex is in line with the first and the centre, the normal has no length and its
    // inverse is infinite.
    if (!(inv > 0.0f) || !std::isfinite(inv)) return std::nullopt;
    normal = scale(normal, inv);
    bool flat = std::all_of(verts.begin(), verts.end(),
                            [&](uint32_t v) { return std::fabs(dot(sub(positions[v], c), normal)) <= tol; });
    if (!flat) return std::nullopt;
    return Circle{c, normal, r, object};
}

}  // namespace

void detect_circles(std::span<const Vec3> points, uint32_t object, std::vector<Circle>& out) {
    // A loop of eight vertices needs eight segments, hence sixteen points.
    if (points.size() < 16) return;
    const Welded welded = weld_ends(points, points.size() / 2);
    const auto n = static_cast<uint32_t>(welded.positions.size());
    const Components comps = connected_components(n, welded.ends);
    std::vector<Circle> found;
    for (uint32_t root = 0; root < n; ++root) {
        const std::span<const uint32_t> verts(comps.members.data() + comps.start[root],
                                              comps.start[root + 1] - comps.start[root]);
        // Also skips vertices that are not roots, whose ranges are empty.
        if (verts.size() < 8) continue;
        if (std::any_of(verts.begin(), verts.end(), [&](uint32_t v) { return comps.degree[v] != 2; })) continue;
        if (auto circle = loop_circle(verts, welded.positions, object)) found.push_back(*circle);
    }
    // Circles with equal centres keep the order of their roots, so the result is repeatable.
    std::stable_sort(found.begin(), found.end(), centre_less);
    out.insert(out.end(), found.begin(), found.end());
}

// `object` must be a valid index. Sorting happens within each line set, so the joined list need
// not be in order as a whole.
std::vector<Circle> object_circles(const ModelTables& model, uint32_t object) {
    std::vector<Circle> out;
    const ModelObject& obj = model.objects[object];
    for (uint32_t l = obj.first_line_set; l < obj.line_set_end; ++l)
        detect_circles(line_set_points(model, l), object, out);
    return out;
}

}  // namespace kivoro::core
