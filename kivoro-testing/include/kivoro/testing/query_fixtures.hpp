// Small hand-built models for the query tests: a direct ModelTables builder
// (objects, boxes, triangles, edges, rings) that keeps the table invariants,
// plus a random triangle-and-edge soup and a brute-force ray pick for the
// comparisons with the hierarchies (also used by the pick benchmark).
// Plain values and pure functions; any thread. Nothing fails.
#pragma once

#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kivoro/core/model/model.hpp"
#include "kivoro/core/queries/pick.hpp"

namespace kivoro::core::testing {

// Builds a ModelTables by appending rows to flat arrays that refer to one another by index: an
// object owns a run of parts and a run of line sets, a part owns runs of vertices and indices, a
// line set a run of points. The adding methods return the new row's index, which later calls take
// as parent, tag, material or object. finish() comes last, since it computes the boxes, bounds and
// hidden-bit rows from what was added. random_soup drives the builder from a seeded generator, and
// brute_force_pick walks the finished tables without any hierarchy.
class TestModel {
public:
    ModelTables m;

    TestModel() {
        m.scenes.push_back(Scene{"Model", std::nullopt, {1}});
        // Row 0 of the tags, materials and objects is made here, so the default arguments of 0 in
        // object(), mesh() and box() refer to rows that exist.
        m.tags.push_back(Tag{"Untagged", std::nullopt, true});
        m.materials.push_back(Material{"Default", {0.72f, 0.74f, 0.78f, 1.0f}, std::nullopt});
        ModelObject root;
        root.name = "model";
        root.kind = ObjectKind::Root;
        m.objects.push_back(root);
    }

    uint32_t tag(const std::string& name, std::optional<Vec3> color = std::nullopt) {
        m.tags.push_back(Tag{name, color, true});
        // Every scene's tag_shown grows along with the tags, so that a tag index stays valid in
        // it.
        for (auto& s : m.scenes) s.tag_shown.push_back(1);
        return static_cast<uint32_t>(m.tags.size() - 1);
    }

    uint32_t material(Vec4 rgba, std::optional<uint32_t> texture = std::nullopt) {
        // The name takes the count before the push: the first added material is "m1" and also gets
        // index 1, as "Default" holds row 0.
        m.materials.push_back(Material{"m" + std::to_string(m.materials.size()), rgba, texture});
        return static_cast<uint32_t>(m.materials.size() - 1);
    }

    // A group (with node information unless `info` is false) below `parent`.
    uint32_t object(const std::string& name, uint32_t parent = 0, uint32_t tag = 0, bool info = true) {
        ModelObject o;
        o.name = name;
        o.kind = ObjectKind::Group;
        o.parent = parent;
        o.tag = tag;
        // Tag 0 inherits: a child given tag 0 below a parent whose effective tag is 2 gets 2. The
        // parent must already be in the table, so its index is smaller than the child's, which
        // finish() relies on.
        o.effective_tag = tag == 0 ? m.objects[parent].effective_tag : tag;
        if (info) {
            NodeInfo ni;
            ni.entity_type = "Group";
            ni.instance_name = name;
            ni.definition_name = "Group";
            ni.tag_name = m.tags[o.effective_tag].name;
            o.info = ni;
        }
        // Both ranges start empty at the current table ends; an equal start and end is how mesh()
        // and lines() recognise the first addition.
        o.first_part = o.part_end = static_cast<uint32_t>(m.parts.size());
        o.first_line_set = o.line_set_end = static_cast<uint32_t>(m.line_sets.size());
        m.objects.push_back(o);
        auto index = static_cast<uint32_t>(m.objects.size() - 1);
        m.objects[parent].children.push_back(index);
        return index;
    }

    // Only for an object made with node information, as the dereference is unchecked. The
    // reference lasts until the next object() call, which may move the table.
    NodeInfo& info(uint32_t object) { return *m.objects[object].info; }

    // A triangle mesh part of `object`; the object's parts must be added one after another.
    uint32_t mesh(uint32_t object, const std::vector<Vec3>& positions, const std::vector<uint32_t>& local,
                  uint32_t material = 0) {
        Part p;
        p.object = object;
        p.material = material;
        p.tag = m.objects[object].effective_tag;
        p.vertex_start = static_cast<uint32_t>(m.vertices.size());
        for (const auto& pos : positions) {
            m.vertices.push_back(ModelVertex{pos, {0, 0, 1}, {0, 0}});
            p.aabb.add_point(pos);
        }
        p.vertex_end = static_cast<uint32_t>(m.vertices.size());
        p.index_start = static_cast<uint32_t>(m.indices.size());
        // Local indices become indices into the shared vertex table: with 8 vertices already
        // stored, local 2 turns into 10.
        for (uint32_t i : local) m.indices.push_back(p.vertex_start + i);
        p.index_end = static_cast<uint32_t>(m.indices.size());
        auto& o = m.objects[object];
        // Other objects may have added parts since this one was made, so its first part moves the
        // start of the range to the present end.
        if (o.first_part == o.part_end) o.first_part = static_cast<uint32_t>(m.parts.size());
        // Adding to A, then B, then A again stops here: A's end is 1 while the table holds 2
        // parts, and extending A's range would take in B's part.
        assert(o.part_end == m.parts.size() || o.first_part == m.parts.size());
        o.part_end = static_cast<uint32_t>(m.parts.size() + 1);
        m.parts.push_back(p);
        return static_cast<uint32_t>(m.parts.size() - 1);
    }

    uint32_t triangle(uint32_t object, Vec3 a, Vec3 b, Vec3 c, uint32_t material = 0) {
        return mesh(object, {a, b, c}, {0, 1, 2}, material);
    }

    // Closed box with its 12 triangles and, when `edges`, its 12 edges.
    uint32_t box(uint32_t object, Vec3 lo, Vec3 hi, uint32_t material = 0, bool edges = false) {
        std::vector<Vec3> c;
        // The bits of k choose the corner: 1 for x, 2 for y, 4 for z, so corner 5 is high x, low
        // y, high z.
        for (int k = 0; k < 8; ++k)
            c.push_back({(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]});
        // Two triangles per face, in the order low z, high z, low y, high y, low x, high x, wound
        // counter-clockwise seen from outside when lo is below hi.
        std::vector<uint32_t> idx = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                     2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
        uint32_t part = mesh(object, c, idx, material);
        if (edges) {
            std::vector<Vec3> pts;
            // Each pair differs in one bit of the corner number: four edges along x, then four
            // along y, then four along z.
            const int e[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                  {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
            for (auto& pair : e) {
                pts.push_back(c[pair[0]]);
                pts.push_back(c[pair[1]]);
            }
            lines(object, pts);
        }
        return part;
    }

    // A line set of `object` (two points per edge); the object's sets must be added one after another.
    uint32_t lines(uint32_t object, const std::vector<Vec3>& points) {
        LineSet l;
        l.object = object;
        l.point_start = static_cast<uint32_t>(m.line_points.size());
        m.line_points.insert(m.line_points.end(), points.begin(), points.end());
        l.point_end = static_cast<uint32_t>(m.line_points.size());
        auto& o = m.objects[object];
        // The range works as in mesh(); a set added for another object in between would fall
        // inside it.
        if (o.first_line_set == o.line_set_end) o.first_line_set = static_cast<uint32_t>(m.line_sets.size());
        o.line_set_end = static_cast<uint32_t>(m.line_sets.size() + 1);
        m.line_sets.push_back(l);
        return static_cast<uint32_t>(m.line_sets.size() - 1);
    }

    // Object boxes (own parts, own points, children), bounds and hidden-bit rows.
    const ModelTables& finish() {
        // Clearing the boxes first lets finish() run again after more rows are added.
        for (auto& o : m.objects) o.aabb = Aabb{};
        // Runs backwards because children have higher indices than their parents: each box is
        // complete before it is merged into the parent's, and the root's ends up covering
        // everything.
        for (size_t i = m.objects.size(); i-- > 0;) {
            auto& o = m.objects[i];
            for (uint32_t p = o.first_part; p < o.part_end; ++p) o.aabb.add_box(m.parts[p].aabb);
            for (uint32_t l = o.first_line_set; l < o.line_set_end; ++l)
                for (uint32_t k = m.line_sets[l].point_start; k < m.line_sets[l].point_end; ++k)
                    o.aabb.add_point(m.line_points[k]);
            if (o.parent) m.objects[*o.parent].aabb.add_box(o.aabb);
        }
        m.bounds = m.objects[0].aabb;
        // One bit per scene, rounded up to 64-bit words: 64 scenes need 1 word, 65 need 2.
        m.words_per_row = (m.scenes.size() + 63) / 64;
        m.object_hidden_bits.assign(m.objects.size() * m.words_per_row, 0);
        m.dimension_hidden_bits.assign(m.dimensions.size() * m.words_per_row, 0);
        return m;
    }
};

// Points of a regular polygon ring as edge pairs, in the plane through
// `centre` spanned by the unit vectors u and v.
inline std::vector<Vec3> ring_points(Vec3 centre, float radius, int sides, Vec3 u = {1, 0, 0}, Vec3 v = {0, 1, 0}) {
    std::vector<Vec3> corners;
    for (int k = 0; k < sides; ++k) {
        double a = 2 * 3.14159265358979323846 * k / sides;
        float cu = static_cast<float>(radius * std::cos(a)), cv = static_cast<float>(radius * std::sin(a));
        corners.push_back(
            {centre[0] + cu * u[0] + cv * v[0], centre[1] + cu * u[1] + cv * v[1], centre[2] + cu * u[2] + cv * v[2]});
    }
    std::vector<Vec3> pts;
    for (int k = 0; k < sides; ++k) {
        pts.push_back(corners[k]);
        // The modulo closes the ring: with 12 sides the last pair joins corner 11 to corner 0,
        // giving 24 points.
        pts.push_back(corners[(k + 1) % sides]);
    }
    return pts;
}

// Random soup: `objects` groups, each with a few small triangles and edges
// scattered in a 20 m cube, some with rings. Deterministic for a seed.
inline ModelTables random_soup(uint32_t objects, uint32_t triangles_per_object, uint64_t seed) {
    TestModel t;
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> pos(-10.0f, 10.0f), off(-0.6f, 0.6f);
    for (uint32_t o = 0; o < objects; ++o) {
        uint32_t obj = t.object("obj" + std::to_string(o));
        // Braced initialisers are evaluated left to right, so the draws go to x, y and z in a
        // fixed order.
        Vec3 base{pos(rng), pos(rng), pos(rng)};
        auto jitter = [&] { return Vec3{base[0] + off(rng), base[1] + off(rng), base[2] + off(rng)}; };
        std::vector<Vec3> verts;
        std::vector<uint32_t> idx;
        for (uint32_t k = 0; k < triangles_per_object; ++k) {
            for (int c = 0; c < 3; ++c) {
                idx.push_back(static_cast<uint32_t>(verts.size()));
                // Each triangle gets three vertices of its own, so the indices simply count up.
                verts.push_back(jitter());
            }
        }
        t.mesh(obj, verts, idx);
        std::vector<Vec3> edges;
        for (uint32_t k = 0; k < triangles_per_object; ++k) {
            edges.push_back(jitter());
            edges.push_back(jitter());
        }
        // Objects 0, 5, 10 and so on get a ring around their base point, in the same line set as
        // their random edges.
        if (o % 5 == 0) {
            auto ring = ring_points(base, 0.2f, 12);
            edges.insert(edges.end(), ring.begin(), ring.end());
        }
        t.lines(obj, edges);
    }
    return t.finish();
}

// Brute-force ray pick: every whole triangle of every visible part, the
// nearest strictly (the first of equals). Only t, part and triangle are set.
inline std::optional<PickHit> brute_force_pick(const ModelTables& m, std::span<const uint8_t> visible, Vec3 o,
                                               Vec3 dir) {
    // `dir` needs a length above zero. It is scaled to unit length so that t is a distance: from z
    // = 5 along {0, 0, -2}, a triangle at z = 0 gives t = 5, not 2.5.
    float len = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
    float inv = 1.0f / len;
    Vec3 d{dir[0] * inv, dir[1] * inv, dir[2] * inv};
    std::optional<PickHit> best;
    float best_t = std::numeric_limits<float>::max();
    for (uint32_t p = 0; p < m.parts.size(); ++p) {
        const Part& part = m.parts[p];
        // `visible` is indexed by object and needs an entry for each object that has parts; values
        // other than 1 count as hidden.
        if (visible[part.object] != 1) continue;
        for (uint32_t k = 0; k < (part.index_end - part.index_start) / 3; ++k) {
            const Vec3& a = m.vertices[m.indices[part.index_start + 3 * k]].position;
            const Vec3& b = m.vertices[m.indices[part.index_start + 3 * k + 1]].position;
            const Vec3& c = m.vertices[m.indices[part.index_start + 3 * k + 2]].position;
            Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            Vec3 pv{d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
            float det = e1[0] * pv[0] + e1[1] * pv[1] + e1[2] * pv[2];
            // A determinant near zero means the ray is parallel to the triangle or the triangle
            // has no area. Testing the absolute value lets triangles be hit from either side.
            if (std::fabs(det) < 1e-12f) continue;
            Vec3 s{o[0] - a[0], o[1] - a[1], o[2] - a[2]};
            float u = (s[0] * pv[0] + s[1] * pv[1] + s[2] * pv[2]) / det;
            if (u < 0 || u > 1) continue;
            Vec3 q{s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
            float v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) / det;
            // u and v are the weights of b and c; the limits are inclusive, so a hit exactly on an
            // edge or corner counts.
            if (v < 0 || u + v > 1) continue;
            float t = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
            // Hits behind or practically at the origin are dropped. The strict comparison keeps
            // the lower part, then the lower triangle, when distances are equal.
            if (t > 1e-6f && t < best_t) {
                best_t = t;
                // k counts triangles within the part, not across the whole index table.
                best = PickHit{p, k, t, {}, {}};
            }
        }
    }
    return best;
}

}  // namespace kivoro::core::testing
