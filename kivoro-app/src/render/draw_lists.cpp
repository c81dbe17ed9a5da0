/*
 * Turns the viewer's state into what the GPU draws: index lists for the visible parts of each
 * chunk, and one separate mesh for the highlighted objects. The upload runs on two dirty flags,
 * one for visibility and one for highlights, and clears each after its buffers are rebuilt.
 * Highlights go from object lists in four classes to CPU arrays and then to new buffers. Two
 * counters, generation and edits, are raised on the way, and the frame code compares them to tell
 * whether a drawn or half-drawn picture is out of date.
 */
#include "kivoro/app/render/draw_lists.hpp"

#include <algorithm>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/model/geometry.hpp"

namespace kivoro::app {
namespace {

// Objects put up by the current erection step: the last piece, or the
// current stage's pieces so far.
std::vector<uint32_t> just_put_up(const DrawListSource& s) {
    std::vector<uint32_t> out;
    if (s.playback != ErectionPhase::Stepping || s.erection_plans.empty()) return out;
    // A plan index past the end falls back to the last plan; the empty case, where size() - 1
    // would wrap around, has already returned.
    const auto& plan = s.erection_plans[std::min(s.erection_plan, s.erection_plans.size() - 1)];
    const uint64_t pieces = plan.pieces.size();
    if (s.erection_step == 0 || pieces == 0) return out;
    // Steps count from 1 and piece positions from 0, so step 3 of 10 gives the half-open range
    // from 2 to 3, just the last piece. A step beyond the plan is held at the final piece.
    const uint64_t f = std::min<uint64_t>(s.erection_step, pieces);
    const uint64_t last = f - 1;
    uint64_t begin = last;
    if (!s.piece_by_piece) {
        // Stage ends are exclusive, so counting those at or below the last position gives the
        // stage it lies in. With ends 4 and 9 and step 6, last is 5, one end is passed, and the
        // range begins at the first position of stage 1.
        const auto k = static_cast<size_t>(
            std::count_if(plan.stage_ends.begin(), plan.stage_ends.end(), [&](uint64_t e) { return e <= last; }));
        begin = k < plan.stages.size() ? plan.stages[k].first : last;
    }
    for (size_t object = 0; object < plan.placements.size(); ++object) {
        const auto& p = plan.placements[object];
        // Placements are indexed by object, so the loop index itself is the object id that goes
        // into the list.
        if (p.kind == core::PlacementKind::Piece && p.position >= begin && p.position < f)
            out.push_back(static_cast<uint32_t>(object));
    }
    return out;
}

}  // namespace

std::array<std::vector<uint32_t>, 4> highlight_lists(const DrawListSource& s) {
    // The slot is the colour class: 0 just put up, 1 field welds still open, 2 field welds done, 3
    // focus and selected welds. The order must match kHighlightColors, which is indexed by the
    // same number.
    std::array<std::vector<uint32_t>, 4> lists;
    const auto& model = *s.model;
    lists[0] = just_put_up(s);
    if (s.field_welds_shown) {
        for (uint32_t w : s.field_welds) {
            // Without a callback every field weld counts as open.
            const bool done = s.is_weld_done && s.is_weld_done(w);
            core::collect_subtree(model, w, lists[done ? 2 : 1]);
        }
    }
    // A focus index at or past the end of the chain means that nothing is focused.
    if (s.focused < s.selection_chain.size()) core::collect_subtree(model, s.selection_chain[s.focused], lists[3]);
    // Every Ctrl-selected weld, shown or hidden: the lists do not read the visibility.
    for (uint32_t w : s.selected_welds) core::collect_subtree(model, w, lists[3]);
    return lists;
}

namespace {

// Writes one chunk's index list into its buffer, growing the buffer when the
// list outgrew it.
void refill_index_buffer(gl::Object& ib, uint32_t& capacity, uint32_t& count, const char* label,
                         const std::vector<uint32_t>& list) {
    const auto bytes = static_cast<uint32_t>(4 * list.size());
    // The buffer only grows. A shorter list reuses the larger one, and the count keeps draws off
    // the stale tail.
    if (bytes > capacity) {
        capacity = bytes;
        ib = gl::make_buffer(label, bytes);
    }
    if (bytes > 0) gl::write_buffer(ib, 0, bytes, list.data());
    count = static_cast<uint32_t>(list.size());
}

// The highlight passes' geometry: every listed object's triangles in its
// class colour, and the focused class's edges.
struct HighlightGeometry {
    std::vector<GpuVertex> vertices;
    std::vector<uint32_t> indices;
    std::vector<Vec3> points;
};

void add_highlight_object(HighlightGeometry& out, const core::ModelTables& model, uint32_t object, size_t cls) {
    const auto& o = model.objects[object];
    for (uint32_t p = o.first_part; p < o.part_end; ++p) {
        const auto& part = model.parts[p];
        // Indices are rebased from the model's vertex table to this mesh. For a part starting at
        // vertex 100 and placed at base 20, index 102 becomes 102 + 20 - 100 = 22.
        const auto base = static_cast<uint32_t>(out.vertices.size());
        const core::PartVertices part_vertices = core::part_vertices(model, p);
        for (uint32_t v = part.vertex_start; v < part.vertex_end; ++v)
            out.vertices.push_back(pack_vertex(part_vertices.vertex(v), kHighlightColors[cls]));
        for (uint32_t i = part.index_start; i < part.index_end; ++i)
            out.indices.push_back(model.indices[i] + base - part.vertex_start);
    }
    // Only class 3 gets edges; the other classes are drawn as filled triangles alone.
    if (cls != 3) return;
    for (uint32_t l = o.first_line_set; l < o.line_set_end; ++l) {
        const std::span<const Vec3> set_points = core::line_set_points(model, l);
        out.points.insert(out.points.end(), set_points.begin(), set_points.end());
    }
}

HighlightGeometry highlight_geometry(const core::ModelTables& model,
                                     const std::array<std::vector<uint32_t>, 4>& lists) {
    HighlightGeometry out;
    for (size_t cls = 0; cls < lists.size(); ++cls)
        for (uint32_t object : lists[cls]) add_highlight_object(out, model, object, cls);
    return out;
}

}  // namespace

void Renderer::upload_draw_lists(const DrawListSource& s) {
    if (!geometry.retired.empty()) drop_unread_buffers();
    if (s.model == nullptr) return;
    const auto& model = *s.model;
    if (s.draw_lists_dirty && *s.draw_lists_dirty) {
        // Refilling can replace buffers whose ids a planned picture has stored. The new generation
        // makes such a picture, and the cached shadow map, count as outdated.
        ++generation;
        for (auto& chunk : mesh_chunks) {
            chunk.lists = core::batch_index_lists(model, chunk.batch, s.visibility);
            refill_index_buffer(chunk.ib, chunk.ib_capacity, chunk.index_count, "chunk ib", chunk.lists.indices);
            // Swapping with an empty vector gives the memory back, which clear() would not do. The
            // ranges kept beside the indices stay, since draw planning reads them.
            std::vector<uint32_t>().swap(chunk.lists.indices);  // the GPU holds them now
        }
        for (auto& chunk : line_chunks)
            refill_index_buffer(chunk.ib, chunk.ib_capacity, chunk.index_count, "line ib",
                                core::line_index_list(model, chunk.batch, s.visibility));
        uploaded_visibility.assign(s.visibility.begin(), s.visibility.end());
        *s.draw_lists_dirty = 0;
    }
    if (s.highlights_dirty && *s.highlights_dirty) {
        const HighlightGeometry hl = highlight_geometry(model, highlight_lists(s));
        // Highlights raise edits and not generation, so a changed selection alone does not make
        // the shadow cache mismatch.
        ++edits;
        // All three are dropped first, so that an empty highlight leaves no buffer behind:
        // planning takes the presence of a buffer as the sign that there is something to draw.
        hl_vb.reset();
        hl_ib.reset();
        hl_lines.reset();
        hl_triangles = 0;
        hl_points = 0;
        if (!hl.indices.empty()) {
            hl_vb = gl::make_buffer(
                "hl vb", static_cast<GLsizeiptr>(std::max<size_t>(hl.vertices.size(), 1) * sizeof(GpuVertex)),
                hl.vertices.empty() ? nullptr : hl.vertices.data());
            hl_ib = gl::make_buffer("hl ib", static_cast<GLsizeiptr>(hl.indices.size() * 4), hl.indices.data());
            hl_triangles = static_cast<uint32_t>(hl.indices.size() / 3);
        }
        if (!hl.points.empty()) {
            hl_lines = gl::make_buffer("hl lines", static_cast<GLsizeiptr>(hl.points.size() * sizeof(Vec3)),
                                       hl.points.data());
            hl_points = static_cast<uint32_t>(hl.points.size());
        }
        *s.highlights_dirty = 0;
    }
}

}  // namespace kivoro::app
