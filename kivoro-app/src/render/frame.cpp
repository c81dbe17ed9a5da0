#include "kivoro/app/render/frame.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/vec.hpp"

namespace kivoro::app {
namespace {

// Sorts by a float key stay well defined whatever the values.
using core::vec::total_order_key;

}  // namespace

uint32_t frame_sample_count(const SceneFrame& frame, uint32_t max_samples) {
    return frame.tier.msaa >= 4 && max_samples >= 4 ? 4 : 1;
}

std::array<uint32_t, 2> frame_target_size(const SceneFrame& frame, float pixels_per_point) {
    const float s = std::clamp(frame.tier.render_scale, 0.25f, 2.0f);
    auto side = [&](float points) -> uint32_t {
        const float v = std::round(points * pixels_per_point * s);
        if (!(v >= 1.0f)) return 1;
        if (v > 8192.0f) return 8192;
        return static_cast<uint32_t>(v);
    };
    return {side(frame.viewport_points[0]), side(frame.viewport_points[1])};
}

float effective_gamma(float gamma) {
    if (!std::isfinite(gamma)) gamma = 1.4f;
    return std::clamp(gamma, 1.0f, 2.2f);
}

Globals frame_globals(const SceneFrame& f) {
    Globals g;
    g.view_proj = f.view_proj;
    g.eye = {f.eye[0], f.eye[1], f.eye[2], 1.0f};
    g.light = kSunDirection;
    g.params = {f.xray_alpha, 0.78f, f.tier.sky_gradient ? 1.0f : 0.0f, f.weld_pulse};
    g.sky_top = f.sky_top;
    g.sky_bottom = f.tier.sky_gradient ? f.sky_bottom : f.sky_top;
    g.highlight = f.highlight_color;
    g.edge = f.edge_color;
    g.flags = {f.unlit ? 1.0f : 0.0f, 1.0f / effective_gamma(f.gamma), 0.0f, 0.0f};
    const float fx = f.view_proj[3], fy = f.view_proj[7], fz = f.view_proj[11];
    const float len = std::sqrt(fx * fx + fy * fy + fz * fz);
    if (len > 0.0001f) g.cam_fwd = {fx / len, fy / len, fz / len, 0.0f};
    g.cascade_far = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
    return g;
}

float projected_radius_px(const Mat4& m, const Vec3& eye, const core::Aabb& b, uint32_t height) {
    const Vec3 c{(b.min[0] + b.max[0]) * 0.5f, (b.min[1] + b.max[1]) * 0.5f, (b.min[2] + b.max[2]) * 0.5f};
    const float dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
    const float r = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
    const float s = std::sqrt(m[1] * m[1] + m[5] * m[5] + m[9] * m[9]);
    float d = 1.0f;
    if (m[3] * m[3] + m[7] * m[7] + m[11] * m[11] > 0.000001f) {
        const float ex = c[0] - eye[0], ey = c[1] - eye[1], ez = c[2] - eye[2];
        d = std::max(std::sqrt(ex * ex + ey * ey + ez * ez), 0.001f);
    }
    return 0.5f * static_cast<float>(height) * s * r / d;
}

void apply_triangle_budget(std::vector<ChunkDraw>& draws, uint64_t budget, bool back_to_chunk_order) {
    uint64_t sum = 0;
    for (const auto& d : draws) sum += d.triangles;
    if (sum <= budget) return;
    std::stable_sort(draws.begin(), draws.end(), [](const ChunkDraw& a, const ChunkDraw& b) {
        return total_order_key(a.radius_px) > total_order_key(b.radius_px);
    });
    std::vector<ChunkDraw> kept;
    uint64_t total = 0;
    for (const auto& d : draws) {
        if (total + d.triangles <= budget) {
            total += d.triangles;
            kept.push_back(d);
        }
    }
    if (back_to_chunk_order)
        std::stable_sort(kept.begin(), kept.end(),
                         [](const ChunkDraw& a, const ChunkDraw& b) { return a.chunk < b.chunk; });
    draws = std::move(kept);
}

void Renderer::ensure_targets(std::array<uint32_t, 2> size, uint32_t n) {
    if (targets && targets->samples == n) {
        if (targets->width == size[0] && targets->height == size[1]) {
            pending_size = {0, 0};
            stable_frames = 0;
            waited_frames = 0;
            return;
        }
        if (!resize_now) {
            stable_frames = size == pending_size ? stable_frames + 1 : 0;
            pending_size = size;
            ++waited_frames;
            if (stable_frames < 2 && waited_frames < 8) return;
        }
    }
    FrameTargets t;
    t.width = size[0];
    t.height = size[1];
    t.samples = n;
    const GLenum target = n == 4 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    if (n == 4)
        t.msaa = gl::make_texture(
            "msaa", {.target = target, .format = GL_RGBA8, .width = t.width, .height = t.height, .samples = n});
    t.depth = gl::make_texture(
        "depth",
        {.target = target, .format = GL_DEPTH_COMPONENT32F, .width = t.width, .height = t.height, .samples = n});
    t.resolve = gl::make_texture("resolve", {.format = GL_RGBA8, .width = t.width, .height = t.height});
    t.framebuffer = gl::make_framebuffer("scene");
    glNamedFramebufferTexture(t.framebuffer.id(), GL_COLOR_ATTACHMENT0, n == 4 ? t.msaa.id() : t.resolve.id(), 0);
    glNamedFramebufferTexture(t.framebuffer.id(), GL_DEPTH_ATTACHMENT, t.depth.id(), 0);
    t.resolve_framebuffer = gl::make_framebuffer("resolve");
    glNamedFramebufferTexture(t.resolve_framebuffer.id(), GL_COLOR_ATTACHMENT0, t.resolve.id(), 0);
    t.blit = gl::make_bind_group("blit", blit_layout, {}, {{t.resolve.id(), blit_sampler.id()}});
    targets = std::move(t);
    pending_size = {0, 0};
    stable_frames = 0;
    waited_frames = 0;
}

void Renderer::render_frame(const SceneFrame& frame, float pixels_per_point, FrameStats& stats) {
    gl::StateGuard guard;
    const uint32_t n = frame_sample_count(frame, max_samples);
    ensure_scene_pipelines(n);
    ensure_targets(frame_target_size(frame, pixels_per_point), n);
    const uint32_t W = targets->width, H = targets->height;

    Globals g = frame_globals(frame);
    bool shadow_pass = false;
    prepare_shadows(frame, g, shadow_pass);
    gl::write_buffer(globals, 0, sizeof g, &g);
    last_globals = g;

    gl::use_offscreen_clip();
    if (shadow_pass) record_shadow_pass(frame);

    // Mesh chunks on screen, large enough and within the budget.
    const auto frustum = core::frustum_planes(frame.view_proj);
    std::vector<ChunkDraw> draws;
    for (size_t i = 0; i < mesh_chunks.size(); ++i) {
        const auto& chunk = mesh_chunks[i];
        if (chunk.lists.indices.empty() || !core::box_in_frustum(frustum, chunk.batch.bounds)) continue;
        const float radius = projected_radius_px(frame.view_proj, frame.eye, chunk.batch.bounds, H);
        if (frame.tier.min_mesh_px > radius) continue;
        draws.push_back({i, radius, static_cast<uint32_t>(chunk.lists.indices.size() / 3)});
    }
    apply_triangle_budget(draws, frame.tier.triangle_budget, true);

    // The scene pass.
    const auto& p = *scene_pipelines;
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets->framebuffer.id());
    glViewport(0, 0, static_cast<GLsizei>(W), static_cast<GLsizei>(H));
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    const float clear_color[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    const float clear_depth = 0.0f;
    glClearNamedFramebufferfv(targets->framebuffer.id(), GL_COLOR, 0, clear_color);
    glClearNamedFramebufferfv(targets->framebuffer.id(), GL_DEPTH, 0, &clear_depth);
    gl::bind(g_group);
    gl::bind(default_material.group);

    uint32_t draw_calls = 0;
    uint64_t triangles = 0;
    auto draw_range = [&](const gl::Pipeline& pipeline, uint32_t start, uint32_t end, const gl::BindGroup& material) {
        if (end <= start) return;
        gl::bind(material);
        gl::draw_indexed(pipeline, start, end - start);
        ++draw_calls;
        triangles += (end - start) / 3;
    };
    auto material_group = [&](uint32_t material) -> const gl::BindGroup& {
        if (material < material_textures.size() && material_textures[material] &&
            *material_textures[material] < texture_groups.size())
            return texture_groups[*material_textures[material]].group;
        return default_material.group;
    };
    auto bind_chunk = [&](const gl::Pipeline& pipeline, const MeshChunk& chunk) {
        gl::set_vertex_buffer(pipeline, chunk.vb.id());
        gl::set_index_buffer(pipeline, chunk.ib.id());
    };

    gl::set_pipeline(p.sky);
    gl::draw(p.sky, 0, 3);
    ++draw_calls;

    const bool xray = !(frame.xray_alpha >= 0.999f);
    if (!xray) {
        gl::set_pipeline(p.opaque);
        for (const auto& d : draws) {
            const auto& chunk = mesh_chunks[d.chunk];
            bind_chunk(p.opaque, chunk);
            draw_range(p.opaque, chunk.lists.opaque.start, chunk.lists.opaque.end, default_material.group);
            for (const auto& t : chunk.lists.textured) draw_range(p.opaque, t.start, t.end, material_group(t.material));
        }
    }

    if (xray || frame.tier.transparency) {
        auto order = draws;
        auto distance2 = [&](const ChunkDraw& d) {
            const auto& b = mesh_chunks[d.chunk].batch.bounds;
            float sum = 0.0f;
            for (int a = 0; a < 3; ++a) {
                const float c = (b.min[a] + b.max[a]) * 0.5f - frame.eye[a];
                sum += c * c;
            }
            return sum;
        };
        std::stable_sort(order.begin(), order.end(), [&](const ChunkDraw& a, const ChunkDraw& b) {
            return total_order_key(distance2(a)) > total_order_key(distance2(b));
        });
        gl::set_pipeline(p.transparent);
        for (const auto& d : order) {
            const auto& chunk = mesh_chunks[d.chunk];
            bind_chunk(p.transparent, chunk);
            const auto& white = default_material.group;
            if (xray) {
                draw_range(p.transparent, chunk.lists.opaque.start, chunk.lists.opaque.end, white);
                for (const auto& t : chunk.lists.textured) draw_range(p.transparent, t.start, t.end, white);
            }
            draw_range(p.transparent, chunk.lists.transparent.start, chunk.lists.transparent.end, white);
        }
        gl::bind(default_material.group);
    }

    if (frame.tier.edges) {
        gl::set_pipeline(p.lines);
        for (const auto& chunk : line_chunks) {
            if (chunk.index_count == 0 || !core::box_in_frustum(frustum, chunk.batch.bounds)) continue;
            if (frame.tier.min_line_px > projected_radius_px(frame.view_proj, frame.eye, chunk.batch.bounds, H))
                continue;
            gl::set_vertex_buffer(p.lines, chunk.vb.id());
            gl::set_index_buffer(p.lines, chunk.ib.id());
            gl::draw_indexed(p.lines, 0, chunk.index_count);
            ++draw_calls;
        }
    }

    if (hl_vb && hl_ib) {
        const auto& hp = frame.highlight_on_top ? p.highlight_top : p.highlight;
        gl::set_pipeline(hp);
        gl::bind(default_material.group);
        gl::set_vertex_buffer(hp, hl_vb.id());
        gl::set_index_buffer(hp, hl_ib.id());
        gl::draw_indexed(hp, 0, 3 * hl_triangles);
        ++draw_calls;
    }
    if (hl_lines) {
        const auto& lp = frame.highlight_on_top ? p.line_hl_top : p.line_hl;
        gl::set_pipeline(lp);
        gl::set_vertex_buffer(lp, hl_lines.id());
        gl::draw(lp, 0, hl_points);
        ++draw_calls;
    }

    if (n == 4)
        glBlitNamedFramebuffer(targets->framebuffer.id(), targets->resolve_framebuffer.id(), 0, 0,
                               static_cast<GLint>(W), static_cast<GLint>(H), 0, 0, static_cast<GLint>(W),
                               static_cast<GLint>(H), GL_COLOR_BUFFER_BIT, GL_NEAREST);
    const GLenum discard[] = {GL_DEPTH_ATTACHMENT};
    glInvalidateNamedFramebufferData(targets->framebuffer.id(), 1, discard);

    std::lock_guard lock(stats.mutex);
    stats.triangles = triangles;
    stats.width = W;
    stats.height = H;
    stats.chunks_drawn = static_cast<uint32_t>(draws.size());
    stats.chunks_total = static_cast<uint32_t>(mesh_chunks.size());
    stats.draw_calls = draw_calls;
    stats.samples = n;
}

}  // namespace kivoro::app
