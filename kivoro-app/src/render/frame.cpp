/*
 * Plans a frame as a flat list of steps, then replays that list into offscreen OpenGL targets.
 * Planning culls the mesh chunks, holds them to the triangle budget, decides which shadow cascades
 * to record, and lists shadow steps, scene steps and a final resolve. Targets must exist before
 * planning, because the plan takes its size and sample count from them. A picture is drawn either
 * whole in one call or in timed pieces, with its cursor into the steps kept between calls. What
 * finished is remembered with the targets, so that an unchanged frame can be recognised.
 */
#include "kivoro/app/render/frame.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/vec.hpp"

namespace kivoro::app {
namespace {

// Sorts by a float key stay well defined whatever the values.
using core::vec::total_order_key;

}  // namespace

// The result is either 4 or 1: a tier asking for 8 gets 4, and one asking for 2 gets 1, as does a
// device that cannot reach 4.
uint32_t frame_sample_count(const SceneFrame& frame, uint32_t max_samples) {
    return frame.tier.msaa >= 4 && max_samples >= 4 ? 4 : 1;
}

// Each side is points times pixel density times render scale, so 800 points at 1.5 and a scale of
// 0.5 give 600 pixels. The result stays within 1 to 8192, so a collapsed viewport still gets a
// valid texture size.
std::array<uint32_t, 2> frame_target_size(const SceneFrame& frame, float pixels_per_point) {
    const float s = std::clamp(frame.tier.render_scale, 0.25f, 2.0f);
    auto side = [&](float points) -> uint32_t {
        const float v = std::round(points * pixels_per_point * s);
        // Written as a negated comparison so that NaN also ends up as 1 and does not reach the
        // integer cast.
        if (!(v >= 1.0f)) return 1;
        if (v > 8192.0f) return 8192;
        return static_cast<uint32_t>(v);
    };
    return {side(frame.viewport_points[0]), side(frame.viewport_points[1])};
}

float effective_gamma(float gamma) {
    // The clamp alone would let NaN through, so non-finite values are replaced first. The result
    // is at least 1, which lets the caller take its reciprocal.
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
    // With the gradient off both ends carry the top colour, so the sky comes out uniform.
    g.sky_bottom = f.tier.sky_gradient ? f.sky_bottom : f.sky_top;
    g.highlight = f.highlight_color;
    g.edge = f.edge_color;
    g.flags = {f.unlit ? 1.0f : 0.0f, 1.0f / effective_gamma(f.gamma), 0.0f, 0.0f};
    // In this column-major matrix these elements are the xyz part of the w row, which points along
    // the view for a perspective projection. An orthographic one has zeros there; the length test
    // then avoids dividing by zero and leaves cam_fwd at its default.
    const float fx = f.view_proj[3], fy = f.view_proj[7], fz = f.view_proj[11];
    const float len = std::sqrt(fx * fx + fy * fy + fz * fz);
    if (len > 0.0001f) g.cam_fwd = {fx / len, fy / len, fz / len, 0.0f};
    g.cascade_far = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
    return g;
}

// Estimates the on-screen radius of the sphere around the box. The length of the matrix's y row is
// the vertical scale, so a radius of 1 at distance 10 with scale 2 and height 1000 gives 0.5 *
// 1000 * 2 * 1 / 10 = 100 pixels.
float projected_radius_px(const Mat4& m, const Vec3& eye, const core::Aabb& b, uint32_t height) {
    const Vec3 c{(b.min[0] + b.max[0]) * 0.5f, (b.min[1] + b.max[1]) * 0.5f, (b.min[2] + b.max[2]) * 0.5f};
    const float dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
    const float r = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
    const float s = std::sqrt(m[1] * m[1] + m[5] * m[5] + m[9] * m[9]);
    float d = 1.0f;
    // Only a perspective matrix has a w row that depends on position. For an orthographic view the
    // distance stays 1, since size on screen does not shrink with depth there.
    if (m[3] * m[3] + m[7] * m[7] + m[11] * m[11] > 0.000001f) {
        const float ex = c[0] - eye[0], ey = c[1] - eye[1], ez = c[2] - eye[2];
        // The lower bound prevents a division by zero when the eye sits at the centre of the box.
        d = std::max(std::sqrt(ex * ex + ey * ey + ez * ez), 0.001f);
    }
    return 0.5f * static_cast<float>(height) * s * r / d;
}

// Keeps the chunks that look largest until the budget is used up. A chunk that does not fit is
// skipped, but smaller ones after it may still get in: with a budget of 100 and sizes 60, 50 and
// 30 in order of radius, 60 and 30 are kept. When the sum already fits, the list is left
// untouched.
void apply_triangle_budget(std::vector<ChunkDraw>& draws, uint64_t budget, bool back_to_chunk_order) {
    uint64_t sum = 0;
    for (const auto& d : draws) sum += d.triangles;
    if (sum <= budget) return;
    // The stable sort leaves chunks of equal radius in their incoming order, so the same input
    // drops the same chunks.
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

// With 4 samples the scene is drawn into a multisampled texture and later blitted into the resolve
// texture. With 1 sample the scene framebuffer has the resolve texture attached directly, so no
// copy is needed. Depth uses the same texture target and sample count as the colour, as a
// framebuffer with mismatched attachments is incomplete.
FrameTargets make_frame_targets(std::array<uint32_t, 2> size, uint32_t samples) {
    FrameTargets t;
    t.width = size[0];
    t.height = size[1];
    t.samples = samples;
    const GLenum target = samples == 4 ? GL_TEXTURE_2D_MULTISAMPLE : GL_TEXTURE_2D;
    if (samples == 4)
        t.msaa = gl::make_texture(
            "msaa", {.target = target, .format = GL_RGBA8, .width = t.width, .height = t.height, .samples = samples});
    t.depth = gl::make_texture(
        "depth",
        {.target = target, .format = GL_DEPTH_COMPONENT32F, .width = t.width, .height = t.height, .samples = samples});
    t.resolve = gl::make_texture("resolve", {.format = GL_RGBA8, .width = t.width, .height = t.height});
    t.framebuffer = gl::make_framebuffer("scene");
    glNamedFramebufferTexture(t.framebuffer.id(), GL_COLOR_ATTACHMENT0, samples == 4 ? t.msaa.id() : t.resolve.id(), 0);
    glNamedFramebufferTexture(t.framebuffer.id(), GL_DEPTH_ATTACHMENT, t.depth.id(), 0);
    t.resolve_framebuffer = gl::make_framebuffer("resolve");
    glNamedFramebufferTexture(t.resolve_framebuffer.id(), GL_COLOR_ATTACHMENT0, t.resolve.id(), 0);
    return t;
}

// Delays a new size while the window is being dragged, so that targets are not rebuilt on every
// frame. A new size is taken on the third call in a row that asks for it, or on the eighth waiting
// call if it keeps changing. Until then the old targets stay in use. A changed sample count is not
// delayed, because the pipelines have already been prepared for it.
void Renderer::ensure_targets(std::array<uint32_t, 2> size, uint32_t n) {
    if (targets && targets->samples == n) {
        if (targets->width == size[0] && targets->height == size[1]) {
            pending_size = {0, 0};
            stable_frames = 0;
            waited_frames = 0;
            return;
        }
        if (!resize_now) {
            // The pending size of 0 by 0 cannot equal a real request, whose sides are at least 1,
            // so the first call with a new size starts the count at 0.
            stable_frames = size == pending_size ? stable_frames + 1 : 0;
            pending_size = size;
            ++waited_frames;
            if (stable_frames < 2 && waited_frames < 8) return;
        }
    }
    // The new set is built completely before it replaces the old one. The blit group refers to the
    // resolve texture and therefore has to be made again with it.
    FrameTargets t = make_frame_targets(size, n);
    t.blit = gl::make_bind_group("blit", blit_layout, {}, {{t.resolve.id(), blit_sampler.id()}});
    targets = std::move(t);
    pending_size = {0, 0};
    stable_frames = 0;
    waited_frames = 0;
}

namespace {

template <class T>
bool same_bits(const T& a, const T& b) {
    // Comparing bits makes a NaN equal to itself, where == would report a change on every frame.
    // Zero and negative zero count as different, which costs no more than an extra redraw.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_cascades(const ShadowCascades& a, const ShadowCascades& b) {
    // All four slots are compared, including those beyond the cascade count.
    for (size_t k = 0; k < 4; ++k)
        if (!same_bits(a.light_view[k], b.light_view[k]) || !same_bits(a.light_vp[k], b.light_vp[k])) return false;
    return same_bits(a.half_size, b.half_size) && same_bits(a.far, b.far) && same_bits(a.texel, b.texel) &&
           same_bits(a.inv_range, b.inv_range) && a.count == b.count && a.map_size == b.map_size &&
           a.filter == b.filter;
}

// Lists the settings one by one, so a new tier setting that affects the image has to be added
// here, or changing it would not cause a redraw.
bool same_tier(const TierSettings& a, const TierSettings& b) {
    return a.triangle_budget == b.triangle_budget && a.msaa == b.msaa && same_bits(a.render_scale, b.render_scale) &&
           same_bits(a.min_line_px, b.min_line_px) && same_bits(a.min_mesh_px, b.min_mesh_px) &&
           a.texture_limit == b.texture_limit && a.shadow_map == b.shadow_map && a.cascades == b.cascades &&
           a.edges == b.edges && a.transparency == b.transparency && a.sky_gradient == b.sky_gradient && a.pcf == b.pcf;
}

}  // namespace

// Decides whether a finished or half-drawn picture still serves a frame, so each input that
// affects the image belongs in this list. The moving flag is included because a moving view may be
// drawn with older cascades, and the still view after it has to be drawn afresh.
bool same_picture(const SceneFrame& a, const SceneFrame& b) {
    return same_bits(a.view_proj, b.view_proj) && same_bits(a.sky_top, b.sky_top) &&
           same_bits(a.sky_bottom, b.sky_bottom) && same_bits(a.edge_color, b.edge_color) &&
           same_bits(a.highlight_color, b.highlight_color) && same_cascades(a.shadows, b.shadows) &&
           same_bits(a.viewport_points, b.viewport_points) && same_tier(a.tier, b.tier) && same_bits(a.eye, b.eye) &&
           same_bits(a.xray_alpha, b.xray_alpha) && same_bits(a.weld_pulse, b.weld_pulse) &&
           same_bits(a.gamma, b.gamma) && a.unlit == b.unlit && a.highlight_on_top == b.highlight_on_top &&
           a.moving == b.moving;
}

namespace {

// Cuts every draw of more than `most` primitives into consecutive draws of
// at most that many, in the same order (the same picture).
void cut_steps(ScenePicture& pic, uint32_t most) {
    std::vector<PictureStep> out;
    out.reserve(pic.steps.size());
    std::size_t shadow_end = 0;
    for (std::size_t i = 0; i < pic.steps.size(); ++i) {
        const PictureStep& st = pic.steps[i];
        const bool draw = st.kind == PictureStep::Kind::Draw || st.kind == PictureStep::Kind::DrawIndexed;
        // Vertices per primitive: 2 for the line pipes and 3 for triangles. The sky gets 0, which
        // exempts it from cutting.
        const uint32_t per = st.pipe == PictureStep::Pipe::Sky ? 0
                             : st.pipe == PictureStep::Pipe::Lines || st.pipe == PictureStep::Pipe::LineHl ||
                                     st.pipe == PictureStep::Pipe::LineHlTop
                                 ? 2
                                 : 3;
        if (!draw || per == 0 || st.count / per <= most) {
            out.push_back(st);
        } else {
            // Cuts fall on whole primitives. With a limit of 1000 triangles, a draw of 7500
            // indices becomes parts of 3000, 3000 and 1500, starting at offsets 0, 3000 and 6000,
            // with weights 1000, 1000 and 500.
            for (uint32_t at = 0; at < st.count; at += most * per) {
                PictureStep part = st;
                part.first = st.first + at;
                part.count = std::min(most * per, st.count - at);
                part.weight = part.count / per;
                out.push_back(part);
            }
        }
        // The end of the shadow steps is an index into the old list and must move with the cuts;
        // it is taken right after the last shadow step has been copied. If there are no shadow
        // steps it stays 0.
        if (i + 1 == pic.shadow_end) shadow_end = out.size();
    }
    pic.steps = std::move(out);
    pic.shadow_end = shadow_end;
}

}  // namespace

std::vector<ChunkDraw> Renderer::visible_mesh_draws(const SceneFrame& frame, const core::Frustum& frustum,
                                                    uint32_t height) {
    std::vector<ChunkDraw> draws;
    for (size_t i = 0; i < mesh_chunks.size(); ++i) {
        const auto& chunk = mesh_chunks[i];
        // A chunk whose parts are all hidden has no indices and is left out before the costlier
        // tests.
        if (chunk.index_count == 0 || !core::box_in_frustum(frustum, chunk.batch.bounds)) continue;
        const float radius = projected_radius_px(frame.view_proj, frame.eye, chunk.batch.bounds, height);
        if (frame.tier.min_mesh_px > radius) continue;
        // The radius goes along because the triangle budget sorts by it, and the chunk index
        // because later stages look up bounds and buffers through it.
        draws.push_back({i, radius, chunk.index_count / 3});
    }
    apply_triangle_budget(draws, frame.tier.triangle_budget, true);
    return draws;
}

std::array<bool, 4> Renderer::keep_moving_cascades(const SceneFrame& frame, const std::vector<ChunkDraw>& draws,
                                                   ScenePicture& pic, bool& shadow_pass) {
    std::array<bool, 4> keep{};
    // A moving view draws with the cascades recorded last as long as they
    // cover it, and records only those that no longer do.
    const bool unbounded = hl_vb && hl_ib;
    // Receivers are the chunks drawn in this view, while the extent takes in each chunk with
    // visible indices, on screen or not.
    std::vector<core::Aabb> receivers, extent;
    receivers.reserve(draws.size());
    for (const auto& d : draws) receivers.push_back(mesh_chunks[d.chunk].batch.bounds);
    extent.reserve(mesh_chunks.size());
    for (const auto& chunk : mesh_chunks)
        if (chunk.index_count != 0) extent.push_back(chunk.batch.bounds);
    keep = cascades_to_keep(shadow_cache, frame.shadows, generation, receivers, unbounded, extent, frame.view_proj,
                            frame.eye, pic.globals.cam_fwd);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(frame.shadows.count, 4));
    // If any cascade is kept, the kept and new ones are merged; if all are kept, nothing is left
    // to record and the shadow pass is dropped. If none is kept, the plan made by the caller
    // stands.
    bool any = false, all = true;
    for (uint32_t k = 0; k < count; ++k) {
        any = any || keep[k];
        all = all && keep[k];
    }
    if (any) {
        pic.shadows = keep_cascades(frame.shadows, shadow_cache.cascades, keep);
        // The globals must carry the matrices the kept layers were recorded with. With this
        // frame's own matrices the lookups would land in the wrong place of the map.
        pic.globals.light_vp = pic.shadows.light_vp;
        pic.globals.cascade_texel = pic.shadows.texel;
        pic.globals.cascade_inv_range = pic.shadows.inv_range;
        shadow_pass = !all;
    }
    // A cascade recorded while moving holds every caster in its square,
    // so that it serves the views after this one as long as they stay inside it.
    const ShadowReach everywhere = ShadowReach::unbounded();
    for (uint32_t k = 0; k < count; ++k) pic.reach.rect[k] = keep[k] ? shadow_cache.reach.rect[k] : everywhere.rect[k];
    return keep;
}

std::array<bool, 4> Renderer::plan_shadows(const SceneFrame& frame, const std::vector<ChunkDraw>& draws,
                                           ScenePicture& pic, bool& shadow_pass) {
    // The shadow map needs its casters only where these chunks (and the
    // highlights, drawn anywhere) look it up.
    if (hl_vb && hl_ib) {
        // Highlight geometry is not culled and may lie anywhere, so no area of the shadow map can
        // be ruled out.
        pic.reach = ShadowReach::unbounded();
    } else if (frame_has_shadows(frame)) {
        std::vector<core::Aabb> receivers;
        receivers.reserve(draws.size());
        for (const auto& d : draws) receivers.push_back(mesh_chunks[d.chunk].batch.bounds);
        pic.reach = shadow_reach(receivers, frame.shadows, frame.eye, pic.globals.cam_fwd);
    }
    const bool cached = shadow_cache_matches(shadow_cache, frame.shadows, generation);
    prepare_shadows(frame, pic.globals, pic.reach, shadow_pass);
    pic.shadows = frame.shadows;
    // Cascades are reused only if a pass is due, the cache does not match this frame, and the view
    // is moving with shortcuts turned on. Otherwise the all-false result means that no cascade is
    // kept and a due pass records them all.
    if (shadow_pass && !cached && moving_shortcuts && frame.moving)
        return keep_moving_cascades(frame, draws, pic, shadow_pass);
    return {};
}

void Renderer::plan_mesh_steps(const SceneFrame& frame, const std::vector<ChunkDraw>& draws, ScenePicture& pic) {
    using Step = PictureStep;
    using Pipe = Step::Pipe;
    auto& steps = pic.steps;
    // Adds one step for a range of a chunk's index buffer and counts it in the statistics; an
    // empty range adds nothing. The step holds raw buffer ids, so the plan is usable only as long
    // as the chunk's buffers are not replaced.
    auto draw_range = [&](Pipe pipe, const MeshChunk& chunk, uint32_t start, uint32_t end, uint32_t group) {
        if (end <= start) return;
        steps.push_back({.kind = Step::Kind::DrawIndexed,
                         .pipe = pipe,
                         .group = group,
                         .vb = chunk.vb.id(),
                         .ib = chunk.ib.id(),
                         .first = start,
                         .count = end - start,
                         .weight = (end - start) / 3});
        ++pic.draw_calls;
        pic.triangles += (end - start) / 3;
    };
    // Falls back to plain white if the material is out of range, has no texture, or names a
    // texture group that does not exist.
    auto material_group = [&](uint32_t material) -> uint32_t {
        if (material < material_textures.size() && material_textures[material] &&
            *material_textures[material] < texture_groups.size())
            return *material_textures[material];
        return Step::kWhite;
    };

    // The negated test makes a NaN alpha count as x-ray. Values from 0.999 up are treated as fully
    // opaque.
    const bool xray = !(frame.xray_alpha >= 0.999f);
    if (!xray) {
        for (const auto& d : draws) {
            const auto& chunk = mesh_chunks[d.chunk];
            draw_range(Pipe::Opaque, chunk, chunk.lists.opaque.start, chunk.lists.opaque.end, Step::kWhite);
            for (const auto& t : chunk.lists.textured)
                draw_range(Pipe::Opaque, chunk, t.start, t.end, material_group(t.material));
        }
    }

    // X-ray mode sends the opaque and textured ranges through the blending pipe as well. Outside
    // it, a tier without transparency leaves the transparent ranges undrawn.
    if (xray || frame.tier.transparency) {
        auto order = draws;
        // Squared distance to the centre of the chunk's box gives the same order as the distance
        // itself and saves a square root.
        auto distance2 = [&](const ChunkDraw& d) {
            const auto& b = mesh_chunks[d.chunk].batch.bounds;
            float sum = 0.0f;
            for (int a = 0; a < 3; ++a) {
                const float c = (b.min[a] + b.max[a]) * 0.5f - frame.eye[a];
                sum += c * c;
            }
            return sum;
        };
        // Blending needs the farthest chunks first. The order holds between chunks only; triangles
        // within a chunk keep their index order.
        std::stable_sort(order.begin(), order.end(), [&](const ChunkDraw& a, const ChunkDraw& b) {
            return total_order_key(distance2(a)) > total_order_key(distance2(b));
        });
        for (const auto& d : order) {
            const auto& chunk = mesh_chunks[d.chunk];
            if (xray) {
                draw_range(Pipe::Transparent, chunk, chunk.lists.opaque.start, chunk.lists.opaque.end, Step::kWhite);
                // X-ray drops the textures: textured ranges are drawn with the white group.
                for (const auto& t : chunk.lists.textured)
                    draw_range(Pipe::Transparent, chunk, t.start, t.end, Step::kWhite);
            }
            draw_range(Pipe::Transparent, chunk, chunk.lists.transparent.start, chunk.lists.transparent.end,
                       Step::kWhite);
        }
    }
}

void Renderer::plan_line_and_highlight_steps(const SceneFrame& frame, const core::Frustum& frustum, uint32_t height,
                                             ScenePicture& pic) {
    using Step = PictureStep;
    using Pipe = Step::Pipe;
    auto& steps = pic.steps;
    if (frame.tier.edges) {
        for (const auto& chunk : line_chunks) {
            // Lines get the same visibility and size tests as meshes, with their own pixel
            // threshold, but do not count towards the triangle budget.
            if (chunk.index_count == 0 || !core::box_in_frustum(frustum, chunk.batch.bounds)) continue;
            if (frame.tier.min_line_px > projected_radius_px(frame.view_proj, frame.eye, chunk.batch.bounds, height))
                continue;
            steps.push_back({.kind = Step::Kind::DrawIndexed,
                             .pipe = Pipe::Lines,
                             .vb = chunk.vb.id(),
                             .ib = chunk.ib.id(),
                             .count = chunk.index_count,
                             .weight = chunk.index_count / 2});
            ++pic.draw_calls;
        }
    }

    // Highlights come after the rest of the scene's geometry and skip both culling and the budget.
    // Their triangles are not added to the picture's triangle total, though the draw call is
    // counted.
    if (hl_vb && hl_ib) {
        steps.push_back({.kind = Step::Kind::DrawIndexed,
                         .pipe = frame.highlight_on_top ? Pipe::HighlightTop : Pipe::Highlight,
                         .vb = hl_vb.id(),
                         .ib = hl_ib.id(),
                         .count = 3 * hl_triangles,
                         .weight = hl_triangles});
        ++pic.draw_calls;
    }
    // Highlight edges are stored as plain point pairs without an index buffer, hence a non-indexed
    // draw weighted at one line per two points.
    if (hl_lines) {
        steps.push_back({.kind = Step::Kind::Draw,
                         .pipe = frame.highlight_on_top ? Pipe::LineHlTop : Pipe::LineHl,
                         .vb = hl_lines.id(),
                         .count = hl_points,
                         .weight = hl_points / 2});
        ++pic.draw_calls;
    }
}

ScenePicture Renderer::plan_picture(const SceneFrame& frame, uint32_t most) {
    ScenePicture pic;
    pic.frame = frame;
    // The stored copy of the frame gives up its stats handle, so a picture kept over several calls
    // does not hold on to it.
    pic.frame.stats.reset();
    // The size comes from the targets and not from the frame, since the two can differ while a
    // resize is being delayed.
    const uint32_t W = targets->width, H = targets->height;
    pic.size = {W, H};
    pic.samples = targets->samples;
    pic.generation = generation;
    pic.edits = edits;
    pic.globals = frame_globals(frame);

    // Mesh chunks on screen, large enough and within the budget.
    const auto frustum = core::frustum_planes(frame.view_proj);
    const std::vector<ChunkDraw> draws = visible_mesh_draws(frame, frustum, H);
    pic.chunks_drawn = static_cast<uint32_t>(draws.size());

    bool shadow_pass = false;
    // Has to come after the globals and the draws, because it reads the camera direction and the
    // chunks' bounds, and before the shadow steps, which use the cascades it settles on.
    const std::array<bool, 4> keep = plan_shadows(frame, draws, pic, shadow_pass);

    using Step = PictureStep;
    using Pipe = Step::Pipe;
    auto& steps = pic.steps;
    if (shadow_pass) plan_shadow_steps(frame.tier, pic.shadows, pic.reach, keep, steps);
    // Steps before this index belong to the shadow pass. It is 0 when no pass is needed, and the
    // drawing code relies on that.
    pic.shadow_end = steps.size();

    // The scene pass.
    const uint64_t screen_weight = static_cast<uint64_t>(W) * H / 64;
    // Full-screen steps are weighted by area, one unit per 64 pixels, so 1920 by 1080 weighs
    // 32400. Geometry steps are weighted by primitives instead.
    steps.push_back({.kind = Step::Kind::ClearScene, .weight = screen_weight});
    steps.push_back({.kind = Step::Kind::Draw, .pipe = Pipe::Sky, .count = 3, .weight = screen_weight});
    ++pic.draw_calls;
    plan_mesh_steps(frame, draws, pic);
    plan_line_and_highlight_steps(frame, frustum, H, pic);
    // With one sample the resolve copies nothing, so it weighs nothing.
    steps.push_back({.kind = Step::Kind::Resolve, .weight = pic.samples == 4 ? screen_weight : 0});
    if (most > 0) cut_steps(pic, most);
    return pic;
}

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Draws single steps of a picture into the renderer's targets, keeping what
// it bound, so that a run of steps binds only what changes.
class StepDrawer {
public:
    StepDrawer(Renderer& r, const ScenePicture& pic) : r_(r), pic_(pic) {}
    void draw(const PictureStep& st);

private:
    using Step = PictureStep;
    using Pipe = Step::Pipe;
    // Layers count from 0, so the two negative values cannot be mistaken for one. Starting without
    // a target makes the first step bind its framebuffer.
    static constexpr int kNoTarget = -2, kScene = -1;
    // Differs from the white group, so the first scene draw binds a material group even when it
    // wants white.
    static constexpr uint32_t kNoGroup = Step::kWhite - 1;
    void resolve() const;
    void use_target(const Step& st);
    void clear(const Step& st);
    void draw_geometry(const Step& st);
    const gl::Pipeline& pipeline_of(Pipe pipe) const;

    Renderer& r_;
    const ScenePicture& pic_;
    // These fields mirror the GL bindings and hold only while nothing else changes them, which is
    // why a new drawer is made for each run of steps.
    int target_ = kNoTarget;
    const gl::Pipeline* bound_ = nullptr;
    GLuint vb_ = 0, ib_ = 0;
    uint32_t group_ = kNoGroup;
};

void StepDrawer::draw(const Step& st) {
    if (st.kind == Step::Kind::Resolve) {
        resolve();
        return;
    }
    use_target(st);
    if (st.kind == Step::Kind::ClearShadow || st.kind == Step::Kind::ClearScene) {
        clear(st);
        return;
    }
    draw_geometry(st);
}

// The blit averages the samples into the resolve texture, over equal rectangles as a multisample
// blit requires. It names its framebuffers directly, so the drawer's record of the bound target
// stays true. Depth is not read after this, and discarding it spares the driver from keeping it.
void StepDrawer::resolve() const {
    const GLuint scene = r_.targets->framebuffer.id();
    const auto W = static_cast<GLint>(pic_.size[0]), H = static_cast<GLint>(pic_.size[1]);
    if (pic_.samples == 4)
        glBlitNamedFramebuffer(scene, r_.targets->resolve_framebuffer.id(), 0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT,
                               GL_NEAREST);
    const GLenum discard[] = {GL_DEPTH_ATTACHMENT};
    glInvalidateNamedFramebufferData(scene, 1, discard);
}

void StepDrawer::use_target(const Step& st) {
    const int want = st.shadow() ? st.layer : kScene;
    if (want == target_) return;
    target_ = want;
    // Forgetting the pipeline makes the next draw set it again, along with its buffers and, for
    // shadows, the matrix offset of the new layer.
    bound_ = nullptr;
    if (st.shadow()) {
        const auto side = static_cast<GLsizei>(pic_.shadows.map_size);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r_.shadow_map->layer_framebuffers[st.layer].id());
        glViewport(0, 0, side, side);
    } else {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, r_.targets->framebuffer.id());
        glViewport(0, 0, static_cast<GLsizei>(pic_.size[0]), static_cast<GLsizei>(pic_.size[1]));
        // Binds the scene-wide group once per switch to the scene target, then marks the material
        // group unknown so that the next draw binds it again.
        gl::bind(r_.g_group);
        group_ = kNoGroup;
    }
    // A scissor rectangle left on from elsewhere would cut off clears as well as draws.
    glDisable(GL_SCISSOR_TEST);
}

void StepDrawer::clear(const Step& st) {
    // The write masks below override what the last pipeline set, so the next draw has to set its
    // pipeline again.
    bound_ = nullptr;
    // OpenGL clears obey the write masks: with depth writes off, the clear would leave the old
    // depth in place.
    glDepthMask(GL_TRUE);
    if (st.kind == Step::Kind::ClearShadow) {
        const float clear_depth = 1.0f;
        glClearNamedFramebufferfv(r_.shadow_map->layer_framebuffers[st.layer].id(), GL_DEPTH, 0, &clear_depth);
        return;
    }
    const GLuint scene = r_.targets->framebuffer.id();
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    const float clear_color[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    // Scene depth starts at 0 and shadow layers at 1, so the depth tests of the two passes have to
    // run in opposite directions.
    const float clear_depth = 0.0f;
    glClearNamedFramebufferfv(scene, GL_COLOR, 0, clear_color);
    glClearNamedFramebufferfv(scene, GL_DEPTH, 0, &clear_depth);
}

void StepDrawer::draw_geometry(const Step& st) {
    const gl::Pipeline& pipeline = pipeline_of(st.pipe);
    if (&pipeline != bound_) {
        gl::set_pipeline(pipeline);
        bound_ = &pipeline;
        // Buffers are attached per pipeline, so a new pipeline needs both bound again even if
        // their ids are unchanged.
        vb_ = ib_ = 0;
        if (st.shadow()) {
            // Each layer's matrix sits 256 bytes after the previous one; the stride must agree
            // with the writes in begin_steps.
            const uint32_t offset = 256 * st.layer;
            gl::bind(r_.shadow_group, std::span<const uint32_t>(&offset, 1));
        }
    }
    if (!st.shadow() && st.group != group_) {
        // An index outside the texture groups, as for untextured draws, selects the default
        // material.
        gl::bind(st.group < r_.texture_groups.size() ? r_.texture_groups[st.group].group : r_.default_material.group);
        group_ = st.group;
    }
    if (st.vb != vb_) gl::set_vertex_buffer(pipeline, vb_ = st.vb);
    if (st.kind == Step::Kind::DrawIndexed) {
        if (st.ib != ib_) gl::set_index_buffer(pipeline, ib_ = st.ib);
        gl::draw_indexed(pipeline, st.first, st.count);
    } else {
        gl::draw(pipeline, st.first, st.count);
    }
}

const gl::Pipeline& StepDrawer::pipeline_of(Pipe pipe) const {
    const auto& p = *r_.scene_pipelines;
    switch (pipe) {
    case Pipe::Shadow: return r_.shadow_pipeline;
    case Pipe::Sky: return p.sky;
    case Pipe::Opaque: return p.opaque;
    case Pipe::Transparent: return p.transparent;
    case Pipe::Highlight: return p.highlight;
    case Pipe::HighlightTop: return p.highlight_top;
    case Pipe::Lines: return p.lines;
    case Pipe::LineHl: return p.line_hl;
    case Pipe::LineHlTop: return p.line_hl_top;
    }
    // Reached only by a value outside the enum.
    return p.sky;
}

// What every run of a picture's steps starts with: its Globals, the
// offscreen clip, and, while shadow steps are left, the cascades' matrices
// (the cache is stale from the first of them on: its layers are being redrawn).
void begin_steps(Renderer& r, const ScenePicture& pic) {
    // From here on the targets hold a mixture of old and new, so they must not pass for a finished
    // picture until the last step is drawn.
    r.targets->drawn.reset();
    gl::write_buffer(r.globals, 0, sizeof pic.globals, &pic.globals);
    r.last_globals = pic.globals;
    gl::use_offscreen_clip();
    if (pic.next >= pic.shadow_end) return;
    // Only the start of the pass marks the cache stale. A later piece carries on with layers that
    // are already being redrawn.
    if (pic.next == 0) r.shadow_cache.mark_stale();
    const auto& s = pic.shadows;
    for (uint32_t k = 0; k < std::min<uint64_t>(s.count, 4); ++k)
        gl::write_buffer(r.shadow_vp, 256 * k, 64, s.light_vp[k].data());
}

// Once the steps drawn from `first` on complete the shadow map, the cache holds it.
void note_shadow_map(Renderer& r, const ScenePicture& pic, std::size_t first) {
    // Acts when the cursor stands exactly at the end of the shadow steps and this run drew at
    // least one of them. A run that starts after the shadow pass, or a picture without one, leaves
    // the cache as it is.
    if (pic.next != pic.shadow_end || pic.shadow_end <= first) return;
    r.shadow_cache.cascades = pic.shadows;
    r.shadow_cache.reach = pic.reach;
    r.shadow_cache.generation = pic.generation;
    r.shadow_cache.recorded = true;
    r.shadow_recorded = true;
}

// The workers the shadow pass records on, started by the first pass that wants them.
ShadowWorkers* shadow_workers(Renderer& r) {
    // The flag records the attempt, so a failed start is not repeated on every shadow pass.
    if (!r.shadow_workers && !r.shadow_workers_tried) {
        r.shadow_workers_tried = true;
        r.shadow_workers = ShadowWorkers::start(3, shadow_pipeline_desc(r.shadow_module), r.shadow_group);
        auto log = spdlog::get("calvorin_kivoro::app");
        if (!log) log = spdlog::default_logger();
        log->info("the shadow pass records its cascades {}",
                  r.shadow_workers ? "side by side on worker contexts" : "one after another (no shared context)");
    }
    return r.shadow_workers.get();
}

// Draws the whole shadow pass with its cascades side by side: the first here,
// each of the others on a worker of its own, the scene pass then waiting for
// them. False (nothing drawn) for fewer than two cascades or no workers.
bool record_cascades_side_by_side(Renderer& r, ScenePicture& pic, StepDrawer& drawer) {
    // Only a pass that has not begun can be split up; a picture resumed midway goes on in order.
    if (!r.parallel_shadows || pic.next != 0 || pic.shadow_end == 0) return false;
    std::vector<std::span<const PictureStep>> runs;
    // Groups neighbouring steps of the same layer, so layers 0, 0, 1, 1, 1, 2 give runs of 2, 3
    // and 1. The runs point into the picture's steps, which must not change until the workers have
    // finished.
    for (std::size_t i = 0, j = 0; i < pic.shadow_end; i = j) {
        for (j = i + 1; j < pic.shadow_end && pic.steps[j].layer == pic.steps[i].layer;) ++j;
        runs.emplace_back(pic.steps.data() + i, j - i);
    }
    if (runs.size() < 2) return false;
    ShadowWorkers* workers = shadow_workers(r);
    // The calling thread takes one run itself, so the workers need to cover only the rest.
    if (!workers || workers->size() + 1 < runs.size()) return false;
    workers->begin(std::span(runs).subspan(1), r.shadow_map->texture.id(), pic.shadows.map_size);
    for (const PictureStep& st : runs.front()) drawer.draw(st);
    workers->finish();
    // Moves the cursor past the shadow steps, so the caller's loop goes on with the scene and
    // records the finished map in the cache.
    pic.next = pic.shadow_end;
    return true;
}

// The first step of a cost class not timed yet is timed alone, so that the
// piece goes on from what it costs rather than a guess.
void time_step_alone(Renderer& r, StepDrawer& drawer, const PictureStep& st) {
    // Waits for work queued earlier, so that the measured time belongs to this step alone. The
    // second wait is needed because GL calls can return before the drawing is done.
    glFinish();
    const auto t = Clock::now();
    drawer.draw(st);
    glFinish();
    const std::size_t c = st.cost_class();
    // The caller makes sure that the weight is above zero. The limits stop a single odd reading
    // from making a class look free or impossibly dear.
    r.seconds_per_unit[c] = std::clamp(seconds_since(t) / static_cast<double>(st.weight), 1e-10, 1e-4);
    r.units_timed[c] = true;
}

using CostClasses = std::array<bool, std::tuple_size_v<decltype(Renderer::seconds_per_unit)>>;

// Draws steps up to `end` while each is expected to end within `seconds`
// of `start` (at least one), each flushed, so a software rasteriser draws
// it while the next is made; then waits for them and corrects the costs of
// the classes drawn by what they took against what was expected.
void draw_timed_steps(Renderer& r, ScenePicture& pic, std::size_t end, double seconds, Clock::time_point start,
                      StepDrawer& drawer) {
    const std::size_t first = pic.next;
    auto drawn_from = Clock::now();
    double expected = 0.0;
    CostClasses classes{};
    for (; pic.next < end; ++pic.next) {
        note_shadow_map(r, pic, first);
        const PictureStep& st = pic.steps[pic.next];
        const std::size_t c = st.cost_class();
        const double cost = static_cast<double>(st.weight) * r.seconds_per_unit[c];
        // Queued work may not have run yet, so the clock alone reads too low. This adds the
        // expected cost of the queued steps to the time of the last wait: with a limit of 10 ms, 2
        // ms at the last wait, 5 ms queued and 4 ms for the next step, the sum is 11 ms and the
        // loop stops, even if the clock shows 3 ms.
        const double passed = std::chrono::duration<double>(drawn_from - start).count() + expected;
        // The first step is exempt from the limit; otherwise one that costs more than the
        // allowance would block the picture for good.
        if (pic.next > first && std::max(seconds_since(start), passed) + cost > seconds) break;
        const bool draws = st.kind == PictureStep::Kind::Draw || st.kind == PictureStep::Kind::DrawIndexed;
        if (draws && st.weight > 0 && !r.units_timed[c]) {
            time_step_alone(r, drawer, st);
            // The queue is empty after a step timed alone, so the estimate starts over and the
            // final correction covers only the steps after it.
            drawn_from = Clock::now();
            expected = 0.0;
            classes = {};
            continue;
        }
        drawer.draw(st);
        glFlush();
        expected += cost;
        classes[c] = true;
    }
    note_shadow_map(r, pic, first);
    glFinish();
    // Nothing has been queued since the last wait, so there is nothing to correct by.
    if (expected <= 0.0) return;
    // Compares real with expected time: 6 ms against 4 ms gives 1.5, and each class drawn since
    // the last wait gets that much dearer. The limits let one run at most halve or double a rate.
    const double f = std::clamp(seconds_since(drawn_from) / expected, 0.5, 2.0);
    for (std::size_t c = 0; c < classes.size(); ++c)
        if (classes[c]) r.seconds_per_unit[c] = std::clamp(r.seconds_per_unit[c] * f, 1e-10, 1e-4);
}

}  // namespace

void Renderer::draw_picture_steps(ScenePicture& pic, std::size_t end, std::optional<double> seconds,
                                  std::chrono::steady_clock::time_point start) {
    const std::size_t first = pic.next;
    begin_steps(*this, pic);
    StepDrawer drawer(*this, pic);
    if (seconds) {
        draw_timed_steps(*this, pic, end, *seconds, start, drawer);
    } else {
        // Recording side by side draws the whole shadow pass at once, so it is used only without a
        // time limit and when the run covers that pass. If it declines, the loop below draws the
        // same steps in order.
        if (end >= pic.shadow_end) record_cascades_side_by_side(*this, pic, drawer);
        for (; pic.next < end; ++pic.next) {
            note_shadow_map(*this, pic, first);
            drawer.draw(pic.steps[pic.next]);
        }
        note_shadow_map(*this, pic, first);
    }
    // Only a picture drawn to its last step is noted as held by the targets.
    if (pic.next == pic.steps.size()) targets->drawn = DrawnPicture{pic.frame, pic.generation, pic.edits};
}

bool Renderer::holds_picture(const SceneFrame& frame, float pixels_per_point) const {
    // While a picture is in progress in pieces the answer is no, even if the targets still hold an
    // earlier one.
    if (!targets || !targets->drawn || pieced) return false;
    const auto& d = *targets->drawn;
    return d.generation == generation && d.edits == edits &&
           frame_target_size(frame, pixels_per_point) == std::array<uint32_t, 2>{targets->width, targets->height} &&
           frame_sample_count(frame, max_samples) == targets->samples && same_picture(d.frame, frame);
}

void Renderer::finish_picture(const ScenePicture& pic, FrameStats& stats) {
    // All numbers change under one lock, so a reader holding the same mutex does not see a mix of
    // two frames.
    std::lock_guard lock(stats.mutex);
    stats.triangles = pic.triangles;
    stats.width = pic.size[0];
    stats.height = pic.size[1];
    stats.chunks_drawn = pic.chunks_drawn;
    stats.chunks_total = static_cast<uint32_t>(mesh_chunks.size());
    stats.draw_calls = pic.draw_calls;
    stats.samples = pic.samples;
}

void Renderer::render_frame(const SceneFrame& frame, float pixels_per_point, FrameStats& stats) {
    gl::StateGuard guard;
    // Drawing the whole frame overwrites the targets, so a picture left half drawn cannot be
    // continued.
    pieced.reset();
    const uint32_t n = frame_sample_count(frame, max_samples);
    // The order matters: pipelines and targets must agree on the sample count, and planning reads
    // the targets.
    ensure_scene_pipelines(n);
    ensure_targets(frame_target_size(frame, pixels_per_point), n);
    ScenePicture pic = plan_picture(frame);
    draw_picture_steps(pic, pic.steps.size());
    finish_picture(pic, stats);
}

bool Renderer::render_frame_piece(const SceneFrame& frame, float pixels_per_point, FrameStats& stats, double seconds) {
    using Clock = std::chrono::steady_clock;
    // Taken before any setup, so the time spent on pipelines and targets counts against the
    // allowance.
    const auto start = Clock::now();
    gl::StateGuard guard;
    const uint32_t n = frame_sample_count(frame, max_samples);
    ensure_scene_pipelines(n);
    ensure_targets(frame_target_size(frame, pixels_per_point), n);
    const std::array<uint32_t, 2> size{targets->width, targets->height};
    // A started picture is continued only if the view, geometry, highlights, size and samples are
    // unchanged. Any difference starts a new plan, because the old steps may name replaced buffers
    // or mix two views in one image.
    if (!pieced || !same_picture(pieced->frame, frame) || pieced->generation != generation || pieced->edits != edits ||
        pieced->size != size || pieced->samples != targets->samples) {
        // The drawing starts in the next frame: new targets or a new shadow
        // map are filled as they are made, which can take this frame's time.
        pieced = plan_picture(frame, piece_triangles);
        return false;
    }
    ScenePicture& pic = *pieced;
    draw_picture_steps(pic, pic.steps.size(), seconds, start);
    // False asks the caller to come again with the same frame; the cursor in the kept picture
    // marks where to go on.
    if (pic.next < pic.steps.size()) return false;
    finish_picture(pic, stats);
    // With the kept picture released, holds_picture can recognise the result. Another call here
    // would plan the same frame again.
    pieced.reset();
    first_picture_due = false;
    return true;
}

}  // namespace kivoro::app
