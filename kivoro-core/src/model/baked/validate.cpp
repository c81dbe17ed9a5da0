// The checks every baked read ends with: the six the file format names, in
// their order, then the remaining links of the tables that later readers
// follow without checking (parents, children, tag, texture and range indices,
// and triangles that stay within their part's vertices).
#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>

#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/model/baked.hpp"

namespace kivoro::core {

namespace {

bool range_ok(uint64_t start, uint64_t end, uint64_t size) { return start <= end && end <= size; }

// a * b == want, where an overflowing product counts as unequal.
bool product_is(uint64_t a, uint64_t b, uint64_t want) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return false;
    return a * b == want;
}

// The first fault among `count` items: `check` answers for the items from
// `from` to `to` with its first fault's text or null; ranges are checked on
// `threads` threads and the earliest range's fault is the answer.
std::optional<std::string> first_fault(std::size_t count, std::size_t min_range, unsigned threads,
                                       const std::function<const char*(std::size_t, std::size_t)>& check) {
    const std::size_t step = std::max(min_range, count / (std::size_t{std::max(threads, 1u)} * 4) + 1);
    std::vector<const char*> faults((count + step - 1) / step, nullptr);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < faults.size(); ++k)
        tasks.push_back([&, k] { faults[k] = check(k * step, std::min(count, (k + 1) * step)); });
    run_tasks(tasks, threads);
    for (const char* f : faults)
        if (f) return std::string(f);
    return std::nullopt;
}

// Every object's links, in ranges on `threads` threads. A child is marked
// only by the range of the parent it names, so no two ranges share a mark.
std::optional<std::string> check_objects(const ModelTables& m, unsigned threads) {
    const std::size_t objects = m.objects.size();
    const ModelObject& root = m.objects[0];
    if (root.kind != ObjectKind::Root || root.parent) return "the first object is not the root";
    if (auto bad = first_fault(objects, 4096, threads, [&](std::size_t from, std::size_t to) -> const char* {
            for (std::size_t i = from; i < to; ++i) {
                const ModelObject& o = m.objects[i];
                if (i > 0 && (!o.parent || *o.parent >= i)) return "an object's parent does not come before it";
                if (o.tag >= m.tags.size() || o.effective_tag >= m.tags.size()) return "object tag out of range";
                if (!range_ok(o.first_part, o.part_end, m.parts.size())) return "object parts out of range";
                if (!range_ok(o.first_line_set, o.line_set_end, m.line_sets.size()))
                    return "object line sets out of range";
            }
            return nullptr;
        }))
        return bad;
    std::vector<uint8_t> listed(objects, 0);
    std::atomic<uint64_t> children{0};
    if (auto bad = first_fault(objects, 4096, threads, [&](std::size_t from, std::size_t to) -> const char* {
            uint64_t here = 0;
            for (std::size_t i = from; i < to; ++i) {
                const ModelObject& o = m.objects[i];
                for (uint32_t c : o.children) {
                    if (c >= objects || m.objects[c].parent != i || listed[c])
                        return "object children don't match their parents";
                    listed[c] = 1;
                }
                here += o.children.size();
            }
            children += here;
            return nullptr;
        }))
        return bad;
    // Every listed child names this parent exactly once; with one entry per
    // non-root object, each object is listed by its parent.
    if (children != objects - 1) return "object children don't match their parents";
    return std::nullopt;
}

// The checks that read no geometry, in their order: those before the parts'
// triangles, then those after.
std::optional<std::string> check_records_before_parts(const ModelTables& m, unsigned threads) {
    if (!product_is(m.objects.size(), m.words_per_row, m.object_hidden_bits.size()) ||
        !product_is(m.dimensions.size(), m.words_per_row, m.dimension_hidden_bits.size()))
        return "visibility tables";
    for (const Scene& s : m.scenes)
        if (s.tag_shown.size() != m.tags.size()) return "scene tag table";
    return check_objects(m, threads);
}

std::optional<std::string> check_records_after_parts(const ModelTables& m) {
    for (const LineSet& l : m.line_sets) {
        if (l.object >= m.objects.size()) return "line set object out of range";
        if ((l.point_end - l.point_start) % 2 != 0) return "a line set has an odd number of points";
    }
    for (const Material& mat : m.materials)
        if (mat.texture && *mat.texture >= m.textures.size()) return "material texture out of range";
    for (const Texture& t : m.textures) {
        if (t.width == 0 || t.height == 0 || !product_is(uint64_t{t.width} * t.height, 4, t.rgba.size()))
            return "texture size doesn't match its pixels";
    }
    for (const ModelDimension& d : m.dimensions)
        if (d.tag >= m.tags.size() || d.object >= m.objects.size()) return "dimension out of range";
    const uint64_t scenes = m.scenes.size();
    if (m.words_per_row != std::max<uint64_t>(1, (scenes + 63) / 64))
        return "hidden-bit rows don't match the scene count";
    if (m.start_scene && (*m.start_scene < 1 || *m.start_scene >= scenes)) return "start scene out of range";
    return std::nullopt;
}

// The checks below in their order; with `records_checked` those that read no
// geometry are left out, which model_records_pass has found passing.
std::optional<std::string> validate(const ModelTables& m, unsigned threads, bool records_checked) {
    const bool records = !records_checked;
    if (m.objects.empty() || m.scenes.empty() || m.tags.empty()) return "empty model tables";
    for (const Part& p : m.parts) {
        if (!range_ok(p.vertex_start, p.vertex_end, m.vertices.size()) ||
            !range_ok(p.index_start, p.index_end, m.indices.size()) ||
            (records && (p.object >= m.objects.size() || p.material >= m.materials.size() || p.tag >= m.tags.size())))
            return "part out of range";
    }
    if (auto bad = first_fault(m.indices.size(), std::size_t{1} << 20, threads,
                               [&](std::size_t from, std::size_t to) -> const char* {
                                   for (std::size_t k = from; k < to; ++k)
                                       if (m.indices[k] >= m.vertices.size()) return "index out of range";
                                   return nullptr;
                               }))
        return bad;
    for (const LineSet& l : m.line_sets)
        if (!range_ok(l.point_start, l.point_end, m.line_points.size())) return "line set out of range";
    if (records) {
        if (auto bad = check_records_before_parts(m, threads)) return bad;
    }
    if (auto bad = first_fault(m.parts.size(), 1024, threads, [&](std::size_t from, std::size_t to) -> const char* {
            for (std::size_t j = from; j < to; ++j) {
                const Part& p = m.parts[j];
                if ((p.index_end - p.index_start) % 3 != 0) return "a part's index count is not a multiple of three";
                // Drawing rebases a part's indices on its first vertex.
                for (uint32_t k = p.index_start; k < p.index_end; ++k)
                    if (m.indices[k] < p.vertex_start || m.indices[k] >= p.vertex_end)
                        return "a part's triangles name vertices outside the part";
            }
            return nullptr;
        }))
        return bad;
    if (records) return check_records_after_parts(m);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_model_tables(const ModelTables& m, unsigned threads, bool records_checked) {
    return validate(m, threads, records_checked);
}

bool model_records_pass(const ModelTables& m, unsigned threads) {
    if (m.objects.empty() || m.scenes.empty() || m.tags.empty()) return false;
    for (const Part& p : m.parts)
        if (p.object >= m.objects.size() || p.material >= m.materials.size() || p.tag >= m.tags.size()) return false;
    return !check_records_before_parts(m, threads) && !check_records_after_parts(m);
}

}  // namespace kivoro::core
