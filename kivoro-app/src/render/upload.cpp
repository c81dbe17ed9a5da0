#include "kivoro/app/render/upload.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/render/gpu.hpp"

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

void Renderer::upload_plan(const core::ModelTables& model, uint32_t limit) {
    mesh_chunks.clear();
    line_chunks.clear();
    hl_vb.reset();
    hl_ib.reset();
    hl_lines.reset();
    hl_triangles = 0;
    hl_points = 0;
    ++generation;

    texture_limit = 0;
    sync_materials(model, limit);

    material_textures.clear();
    for (const auto& m : model.materials) material_textures.push_back(m.texture);

    for (auto& batch : core::build_mesh_batches(model, kChunkMaxTriangles, kChunkMaxVertices)) {
        std::vector<GpuVertex> vertices;
        vertices.reserve(batch.vertex_count);
        for (size_t j = 0; j < batch.part_ids.size(); ++j) {
            const auto& part = model.parts[batch.part_ids[j]];
            for (uint32_t v = part.vertex_start; v < part.vertex_end; ++v)
                vertices.push_back(pack_vertex(model.vertices[v], batch.colors[j]));
        }
        MeshChunk chunk;
        chunk.vb = gl::make_buffer("chunk vb",
                                   static_cast<GLsizeiptr>(std::max<size_t>(vertices.size(), 1) * sizeof(GpuVertex)),
                                   vertices.empty() ? nullptr : vertices.data());
        chunk.ib_capacity = 12 * batch.triangle_count;
        chunk.ib = gl::make_buffer("chunk ib", std::max<uint32_t>(chunk.ib_capacity, 4));
        chunk.batch = std::move(batch);
        mesh_chunks.push_back(std::move(chunk));
    }

    for (auto& batch : core::build_line_batches(model, kChunkMaxPoints)) {
        std::vector<Vec3> points;
        points.reserve(batch.point_count);
        for (uint32_t id : batch.line_set_ids) {
            const auto& set = model.line_sets[id];
            points.insert(points.end(), model.line_points.begin() + set.point_start,
                          model.line_points.begin() + set.point_end);
        }
        LineChunk chunk;
        chunk.vb = gl::make_buffer("line vb",
                                   static_cast<GLsizeiptr>(std::max<size_t>(points.size(), 1) * sizeof(Vec3)),
                                   points.empty() ? nullptr : points.data());
        chunk.ib_capacity = 4 * batch.point_count;
        chunk.ib = gl::make_buffer("line ib", std::max<uint32_t>(chunk.ib_capacity, 4));
        chunk.batch = std::move(batch);
        line_chunks.push_back(std::move(chunk));
    }

    uploaded_visibility.assign(model.objects.size(), 0);
}

}  // namespace kivoro::app
