// Checks every invariant a model built from SketchUp must meet; tests of any
// kivoro-core module can use it on the tables they build or read back.
// Returns "" when all hold, else a sentence naming the first one broken.
// Pure function; any thread.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core::testing {

// Walks the model's tables in dependency order and returns at the first broken rule, so each later
// check may index through what earlier ones proved. The object tree comes first, then parts and
// line sets against their owners' ranges, then the per-scene bit rows, and last dimensions,
// materials, textures and bounds. Moving a check up can turn a reported failure into an
// out-of-range read. The box test counts touching faces as inside, and its negated comparisons
// make a NaN coordinate fail.
inline bool box_contains(const Aabb& outer, const Aabb& inner) {
    for (int k = 0; k < 3; ++k)
        if (!(outer.min[k] <= inner.min[k]) || !(outer.max[k] >= inner.max[k])) return false;
    return true;
}

inline std::string model_invariant_failure(const ModelTables& m) {
    auto n = [](std::size_t v) { return std::to_string(v); };
    if (m.scenes.empty() || m.tags.empty() || m.objects.empty()) return "scenes, tags or objects are empty";
    if (m.scenes[0].name != "Model") return "scene 0 is not \"Model\"";
    const ModelObject& root = m.objects[0];
    if (root.kind != ObjectKind::Root || root.parent) return "object 0 is not a root without parent";
    std::vector<uint32_t> listed(m.objects.size(), 0);
    for (std::size_t i = 0; i < m.objects.size(); ++i) {
        const ModelObject& o = m.objects[i];
        // A parent's index must be lower than its child's, which rules out cycles and makes each
        // parent chain end at object 0. It also makes the parent lookup in the box check below
        // safe to index.
        if (i > 0 && (!o.parent || *o.parent >= i)) return "object " + n(i) + " has no earlier parent";
        if (o.tag >= m.tags.size() || o.effective_tag >= m.tags.size()) return "object " + n(i) + " tag out of range";
        for (uint32_t c : o.children) {
            // The range test must come first, since the second half indexes with c. Object 0 can't
            // pass as a child because it has no parent.
            if (c >= m.objects.size() || m.objects[c].parent != i) return "object " + n(i) + " lists a foreign child";
            ++listed[c];
        }
        // Ranges are half-open, so equal ends mean an object without parts. The loop below relies
        // on part_end being within the table.
        if (o.first_part > o.part_end || o.part_end > m.parts.size()) return "object " + n(i) + " part range";
        if (o.first_line_set > o.line_set_end || o.line_set_end > m.line_sets.size())
            return "object " + n(i) + " line-set range";
        for (uint32_t p = o.first_part; p < o.part_end; ++p)
            if (m.parts[p].object != i) return "object " + n(i) + " part range holds part of another object";
        for (uint32_t l = o.first_line_set; l < o.line_set_end; ++l)
            if (m.line_sets[l].object != i) return "object " + n(i) + " line-set range holds another's set";
        // Empty boxes are exempt, as an object without geometry has no extent to compare.
        if (o.parent && !o.aabb.is_empty() && !box_contains(m.objects[*o.parent].aabb, o.aabb))
            return "object " + n(i) + " box is not inside its parent's";
    }
    // Foreign children were refused above, so each count comes from the object's own parent: 0
    // means it was left out, 2 that it was listed twice.
    for (std::size_t i = 1; i < m.objects.size(); ++i)
        if (listed[i] != 1) return "object " + n(i) + " is listed " + n(listed[i]) + " times by its parent";
    // Every part and line set belongs to its object's range (parts of one object are consecutive).
    for (std::size_t p = 0; p < m.parts.size(); ++p) {
        const Part& part = m.parts[p];
        if (part.object >= m.objects.size() || part.material >= m.materials.size() || part.tag >= m.tags.size())
            return "part " + n(p) + " index out of range";
        const ModelObject& o = m.objects[part.object];
        // The converse of the object loop's check: together they make a range hold exactly its
        // object's parts, with none stranded outside.
        if (p < o.first_part || p >= o.part_end) return "part " + n(p) + " lies outside its object's range";
        if (part.vertex_start > part.vertex_end || part.vertex_end > m.vertices.size() ||
            part.index_start > part.index_end || part.index_end > m.indices.size() ||
            (part.index_end - part.index_start) % 3 != 0)
            return "part " + n(p) + " ranges";
        // Indices count from the start of the shared vertex table, not from the part's first
        // vertex: with vertices 100 to 104, only 100 to 103 pass.
        for (uint32_t k = part.index_start; k < part.index_end; ++k)
            if (m.indices[k] < part.vertex_start || m.indices[k] >= part.vertex_end)
                return "part " + n(p) + " index outside its vertices";
    }
    for (std::size_t l = 0; l < m.line_sets.size(); ++l) {
        const LineSet& s = m.line_sets[l];
        if (s.object >= m.objects.size()) return "line set " + n(l) + " object out of range";
        const ModelObject& o = m.objects[s.object];
        if (l < o.first_line_set || l >= o.line_set_end) return "line set " + n(l) + " outside its object's range";
        if (s.point_start > s.point_end || s.point_end > m.line_points.size() || (s.point_end - s.point_start) % 2 != 0)
            return "line set " + n(l) + " ranges";
    }
    for (std::size_t s = 0; s < m.scenes.size(); ++s)
        if (m.scenes[s].tag_shown.size() != m.tags.size()) return "scene " + n(s) + " tag_shown length";
    // Rounds up to whole 64-bit words: 64 scenes need 1, 65 need 2. Passing this also keeps the
    // modulo in stray_bits from dividing by zero.
    if (m.words_per_row != (m.scenes.size() + 63) / 64 || m.words_per_row < 1) return "words_per_row";
    if (m.object_hidden_bits.size() != m.objects.size() * m.words_per_row) return "object hidden-bit rows";
    if (m.dimension_hidden_bits.size() != m.dimensions.size() * m.words_per_row) return "dimension hidden-bit rows";
    // Bits for scenes at or above the scene count are 0.
    auto stray_bits = [&](const std::vector<uint64_t>& bits) {
        for (std::size_t w = 0; w < bits.size(); ++w) {
            // The word's column within its row gives its first scene. With 70 scenes, a row's
            // second word starts at 64, so bit 5 (scene 69) is allowed and bit 6 is stray.
            uint64_t first_scene = (w % m.words_per_row) * 64;
            for (int b = 0; b < 64; ++b)
                if ((bits[w] >> b & 1) && first_scene + b >= m.scenes.size()) return true;
        }
        return false;
    };
    if (stray_bits(m.object_hidden_bits) || stray_bits(m.dimension_hidden_bits))
        return "hidden bit set for a scene that does not exist";
    for (std::size_t d = 0; d < m.dimensions.size(); ++d)
        if (m.dimensions[d].tag >= m.tags.size() || m.dimensions[d].object >= m.objects.size())
            return "dimension " + n(d) + " index out of range";
    for (std::size_t t = 0; t < m.materials.size(); ++t)
        if (m.materials[t].texture && *m.materials[t].texture >= m.textures.size())
            return "material " + n(t) + " texture out of range";
    for (std::size_t t = 0; t < m.textures.size(); ++t) {
        const Texture& x = m.textures[t];
        // Widening to size_t before multiplying keeps large sizes out of 32-bit arithmetic: 40000
        // by 40000 needs 6400000000 bytes.
        if (x.width == 0 || x.height == 0 || x.rgba.size() != std::size_t{x.width} * x.height * 4)
            return "texture " + n(t) + " size";
    }
    if (!(m.bounds == m.objects[0].aabb)) return "bounds differ from object 0's box";
    // No start scene is fine, but scene 0 can't be one: with 3 scenes, only 1 and 2 pass.
    if (m.start_scene && (*m.start_scene < 1 || *m.start_scene >= m.scenes.size())) return "start_scene out of range";
    return "";
}

}  // namespace kivoro::core::testing
