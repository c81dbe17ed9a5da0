#include "kivoro/app/render/upload.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/tasks.hpp"

namespace kivoro::app {

int8_t pack_snorm(float v) {
    const float c = std::clamp(v, -1.0f, 1.0f) * 127.0f;  // NaN clamps to NaN; treated as 0 below
    if (std::isnan(c)) return 0;
    return static_cast<int8_t>(std::round(c));  // std::round: halves away from zero
}

GpuVertex pack_vertex(const core::ModelVertex& v, const std::array<uint8_t, 4>& rgba) {
    return GpuVertex{{v.position[0], v.position[1], v.position[2]},
                     {pack_snorm(v.normal[0]), pack_snorm(v.normal[1]), pack_snorm(v.normal[2]), 0},
                     {v.uv[0], v.uv[1]},
                     rgba};
}

GpuVertex pack_vertex(const core::ModelVertex& v, const core::PartColor& color) {
    return pack_vertex(v, std::array<uint8_t, 4>{color.r, color.g, color.b, color.a});
}

Pixels halve(const Pixels& in) {
    const uint32_t w = in.width, h = in.height;
    Pixels out{std::max<uint32_t>(w / 2, 1), std::max<uint32_t>(h / 2, 1), {}};
    out.rgba.resize(size_t{out.width} * out.height * 4);
    auto at = [&](uint32_t x, uint32_t y, uint32_t c) -> uint32_t { return in.rgba[(size_t{y} * w + x) * 4 + c]; };
    for (uint32_t y = 0; y < out.height; ++y) {
        const uint32_t y0 = std::min(2 * y, h - 1), y1 = std::min(2 * y + 1, h - 1);
        for (uint32_t x = 0; x < out.width; ++x) {
            const uint32_t x0 = std::min(2 * x, w - 1), x1 = std::min(2 * x + 1, w - 1);
            for (uint32_t c = 0; c < 4; ++c)
                out.rgba[(size_t{y} * out.width + x) * 4 + c] = static_cast<uint8_t>(
                    (at(x0, y0, c) + at(x1, y0, c) + at(x0, y1, c) + at(x1, y1, c)) / 4);
        }
    }
    return out;
}

Pixels reduce_to_limit(Pixels pixels, uint32_t limit) {
    const uint32_t l = std::max<uint32_t>(limit, 64);
    while (pixels.width > l || pixels.height > l) pixels = halve(pixels);
    return pixels;
}

std::vector<Pixels> mip_chain(Pixels level0) {
    std::vector<Pixels> levels;
    levels.push_back(std::move(level0));
    while (levels.back().width >= 2 || levels.back().height >= 2) levels.push_back(halve(levels.back()));
    return levels;
}

MaterialBindGroup create_material_bind_group(const gl::BindGroupLayout& layout, const gl::Object& sampler,
                                             Pixels pixels) {
    const auto levels = mip_chain(std::move(pixels));
    MaterialBindGroup out;
    out.texture = gl::make_texture(
        "material",
        {.width = levels[0].width, .height = levels[0].height, .levels = static_cast<uint32_t>(levels.size())});
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (size_t i = 0; i < levels.size(); ++i)
        glTextureSubImage2D(out.texture.id(), static_cast<GLint>(i), 0, 0, static_cast<GLsizei>(levels[i].width),
                            static_cast<GLsizei>(levels[i].height), GL_RGBA, GL_UNSIGNED_BYTE, levels[i].rgba.data());
    out.group = gl::make_bind_group("tex", layout, {}, {{out.texture.id(), sampler.id()}});
    return out;
}

std::vector<MaterialBindGroup> material_bind_groups(const std::vector<core::Texture>& textures, uint32_t limit,
                                                    const gl::BindGroupLayout& layout, const gl::Object& sampler) {
    std::vector<MaterialBindGroup> out;
    out.reserve(textures.size());
    for (const auto& t : textures)
        out.push_back(create_material_bind_group(layout, sampler, reduce_to_limit({t.width, t.height, t.rgba}, limit)));
    return out;
}

void Renderer::sync_materials(const core::ModelTables& model, uint32_t limit) {
    if (limit == texture_limit && model.textures.size() == texture_groups.size()) return;
    texture_limit = limit;
    texture_groups = material_bind_groups(model.textures, limit, tex_layout, tex_sampler);
}

namespace {

// A chunk's buffers: its vertex buffer from `data` (which is released), an
// index buffer of `ib_capacity` bytes; their bytes are added to `spent`.
template <class Chunk, class Batch, class T>
Chunk make_chunk(Batch& batch, std::vector<T>& data, const char* vb_label, const char* ib_label,
                 uint32_t ib_capacity, std::size_t& spent) {
    const std::size_t bytes = std::max<size_t>(data.size(), 1) * sizeof(T);
    Chunk chunk;
    chunk.vb = gl::make_buffer(vb_label, static_cast<GLsizeiptr>(bytes), data.empty() ? nullptr : data.data());
    data = {};
    chunk.ib_capacity = ib_capacity;
    chunk.ib = gl::make_buffer(ib_label, std::max<uint32_t>(ib_capacity, 4));
    chunk.batch = std::move(batch);
    spent += bytes + ib_capacity;
    return chunk;
}

}  // namespace

PreparedUpload prepare_upload(const core::ModelTables& model) {
    PreparedUpload out;
    for (const auto& m : model.materials) out.material_textures.push_back(m.texture);
    std::vector<std::function<void()>> packing;
    for (auto& batch : core::build_mesh_batches(model, kChunkMaxTriangles, kChunkMaxVertices)) {
        PreparedMeshChunk chunk;
        chunk.batch = std::move(batch);
        out.meshes.push_back(std::move(chunk));
    }
    for (PreparedMeshChunk& chunk : out.meshes) {
        packing.push_back([&model, &chunk] {
            const core::MeshBatch& batch = chunk.batch;
            chunk.vertices.reserve(batch.vertex_count);
            for (size_t j = 0; j < batch.part_ids.size(); ++j) {
                const auto& part = model.parts[batch.part_ids[j]];
                for (uint32_t v = part.vertex_start; v < part.vertex_end; ++v)
                    chunk.vertices.push_back(pack_vertex(model.vertices[v], batch.colors[j]));
            }
        });
    }
    core::run_tasks(packing, core::default_task_threads());
    for (auto& batch : core::build_line_batches(model, kChunkMaxPoints)) {
        PreparedLineChunk chunk;
        chunk.points.reserve(batch.point_count);
        for (uint32_t id : batch.line_set_ids) {
            const auto& set = model.line_sets[id];
            chunk.points.insert(chunk.points.end(), model.line_points.begin() + set.point_start,
                                model.line_points.begin() + set.point_end);
        }
        chunk.batch = std::move(batch);
        out.lines.push_back(std::move(chunk));
    }
    out.object_count = model.objects.size();
    return out;
}

void Renderer::upload_plan(const core::ModelTables& model, uint32_t limit) {
    begin_upload(prepare_upload(model), model, limit);
    while (!upload_step(std::numeric_limits<std::size_t>::max())) {}
}

void Renderer::begin_upload(PreparedUpload prepared, const core::ModelTables& model, uint32_t limit) {
    pending_upload = PendingUpload{};
    pending_upload->prepared = std::move(prepared);
    pending_upload->texture_groups = material_bind_groups(model.textures, limit, tex_layout, tex_sampler);
    pending_upload->texture_limit = limit;
}

bool Renderer::upload_step(std::size_t byte_budget) {
    if (!pending_upload) return true;
    PendingUpload& p = *pending_upload;
    std::size_t spent = 0;
    // Each chunk's packed copy goes as soon as its buffer holds it.
    while (p.next_mesh < p.prepared.meshes.size() && spent < byte_budget) {
        PreparedMeshChunk& prepared = p.prepared.meshes[p.next_mesh++];
        p.meshes.push_back(
            make_chunk<MeshChunk>(prepared.batch, prepared.vertices, "chunk vb", "chunk ib",
                                  12 * prepared.batch.triangle_count, spent));
    }
    while (p.next_mesh == p.prepared.meshes.size() && p.next_line < p.prepared.lines.size() && spent < byte_budget) {
        PreparedLineChunk& prepared = p.prepared.lines[p.next_line++];
        p.lines.push_back(make_chunk<LineChunk>(prepared.batch, prepared.points, "line vb", "line ib",
                                                4 * prepared.batch.point_count, spent));
    }
    if (p.next_mesh < p.prepared.meshes.size() || p.next_line < p.prepared.lines.size()) return false;

    // Every buffer is made: the new model replaces the old one at once.
    mesh_chunks = std::move(p.meshes);
    line_chunks = std::move(p.lines);
    hl_vb.reset();
    hl_ib.reset();
    hl_lines.reset();
    hl_triangles = 0;
    hl_points = 0;
    ++generation;
    texture_groups = std::move(p.texture_groups);
    texture_limit = p.texture_limit;
    material_textures = std::move(p.prepared.material_textures);
    uploaded_visibility.assign(p.prepared.object_count, 0);
    pending_upload.reset();
    return true;
}

}  // namespace kivoro::app
