/*
 * Decides which shadow cascades must be redrawn, which mesh chunks go into them and on which
 * OpenGL context that happens. Reaches, rectangles in light space, say where lookups can read;
 * comparing a wanted reach with the cached one tells whether a drawn map still serves. The plan is
 * a list of clear and draw steps, which ShadowWorkers can replay on threads with shared contexts,
 * ordered against the UI thread by fences. The map texture and the cache belong together: whatever
 * replaces or drops the texture must mark the cache stale.
 */
#include "kivoro/app/render/shadow.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/worker_context.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace {

// The Globals and the "shadow vp" buffer hold four cascades.
uint32_t cascade_count(const ShadowCascades& c) { return static_cast<uint32_t>(std::min<uint64_t>(c.count, 4)); }

// A reversed range counts as empty; the plain unsigned subtraction would wrap to a huge count.
uint32_t range_length(uint32_t start, uint32_t end) { return end < start ? 0 : end - start; }

// A box's light-space x/y extent in cascade `k`: min x, min y, max x, max y.
std::array<float, 4> light_footprint(const ShadowCascades& s, uint32_t k, const core::Aabb& b) {
    // Projects the centre and adds the half sizes times the absolute matrix entries, which bounds
    // the turned box without visiting its corners. A box from -1 to 1 in x and y under a row (0.6,
    // 0.8, 0) reaches 0.6 + 0.8 = 1.4 to either side.
    const Mat4& m = s.light_view[k];
    std::array<float, 4> out{};
    for (int a = 0; a < 2; ++a) {
        float centre = m[12 + a], reach = 0.0f;
        for (int i = 0; i < 3; ++i) {
            centre += m[4 * i + a] * (b.min[i] + b.max[i]) * 0.5f;
            reach += std::fabs(m[4 * i + a]) * (b.max[i] - b.min[i]) * 0.5f;
        }
        out[a] = centre - reach;
        out[2 + a] = centre + reach;
    }
    return out;
}

// Texels past a receiver's footprint its lookups can read: the normal offset
// (1.5), the 3 x 3 filter (1), the comparison's bilinear taps (1), and room
// for rounding.
constexpr float kReachTexels = 6.0f;

}  // namespace

// Starts as inverted rectangles, which mean empty. The first min and max then replace the bounds,
// so growing a reach needs no special case.
ShadowReach::ShadowReach() {
    for (auto& r : rect) r = {kFloatMax, kFloatMax, -kFloatMax, -kFloatMax};
}

// Used when the receivers are not measured. meets recognises these exact values and skips the box
// projection.
ShadowReach ShadowReach::unbounded() {
    ShadowReach out;
    for (auto& r : out.rect) r = {-kFloatMax, -kFloatMax, kFloatMax, kFloatMax};
    return out;
}

// Compared cascade by cascade. The negated test makes a NaN edge count as not covered, which leads
// to a redraw and not to a wrong reuse.
bool ShadowReach::covers(const ShadowReach& o) const {
    for (size_t k = 0; k < rect.size(); ++k) {
        const auto &a = rect[k], &b = o.rect[k];
        if (b[0] > b[2] || b[1] > b[3]) continue;  // nothing to cover
        if (!(a[0] <= b[0] && a[1] <= b[1] && a[2] >= b[2] && a[3] >= b[3])) return false;
    }
    return true;
}

// The result is the bounding rectangle of both, which may hold ground neither had: 0 to 1 joined
// with 5 to 6 becomes 0 to 6. Empty rectangles add nothing.
void ShadowReach::add(const ShadowReach& o) {
    for (size_t k = 0; k < rect.size(); ++k)
        for (int a = 0; a < 2; ++a) {
            rect[k][a] = std::min(rect[k][a], o.rect[k][a]);
            rect[k][2 + a] = std::max(rect[k][2 + a], o.rect[k][2 + a]);
        }
}

bool ShadowReach::meets(const ShadowCascades& s, uint32_t k, const core::Aabb& box) const {
    const auto& r = rect[k];
    // An empty rectangle meets nothing, and must be caught before the overlap test.
    if (r[0] > r[2] || r[1] > r[3]) return false;
    if (r[0] == -kFloatMax && r[1] == -kFloatMax && r[2] == kFloatMax && r[3] == kFloatMax) return true;
    const auto f = light_footprint(s, k, box);
    // Touching edges count as meeting, so a caster exactly on the border is still drawn.
    return f[0] <= r[2] && f[1] <= r[3] && f[2] >= r[0] && f[3] >= r[1];
}

// Collects, per cascade, the light-space rectangle that shadow lookups on the receivers can read.
// Cascades without a receiver in their depth range stay empty, and so does the whole result when
// there are no cascades.
ShadowReach shadow_reach(std::span<const core::Aabb> receivers, const ShadowCascades& s, const Vec3& eye,
                         const Vec4& forward) {
    ShadowReach out;
    const uint32_t count = cascade_count(s);
    if (count == 0) return out;
    for (const auto& b : receivers) {
        if (b.is_empty()) continue;
        // The box's view depth range, as the fragment stage measures it.
        float near = kFloatMax, far = -kFloatMax;
        // The three bits of `corner` choose between min and max per axis: corner 5, binary 101,
        // takes max x, min y and max z.
        for (int corner = 0; corner < 8; ++corner) {
            float d = 0.0f;
            for (int i = 0; i < 3; ++i) d += (((corner >> i) & 1 ? b.max[i] : b.min[i]) - eye[i]) * forward[i];
            near = std::min(near, d);
            far = std::max(far, d);
        }
        // Rounding grows with distance, so the tolerance does too: at depth 100 it is 0.001 + 0.01
        // = 0.011. Without it a box on a cascade border could be missing from the cascade that the
        // fragment stage picks.
        const float slack = 1e-3f + 1e-4f * std::max(std::fabs(near), std::fabs(far));
        for (uint32_t k = 0; k < count; ++k) {
            // A fragment takes the first cascade whose far end it does not pass; none past the last.
            const float from = k == 0 ? -kFloatMax : s.far[k - 1];
            // A box across a border goes into both cascades: with far ends 10 and 40, depths 8 to
            // 12 count for the first and the second.
            if (far < from - slack || near > s.far[k] + slack) continue;
            const auto f = light_footprint(s, k, b);
            // Six texels for what a lookup reads around its point, plus a relative share for
            // rounding in large coordinates. With a texel of 0.05 the first part is 0.3.
            const float widen = kReachTexels * s.texel[k] +
                                1e-4f * std::max({std::fabs(f[0]), std::fabs(f[1]), std::fabs(f[2]), std::fabs(f[3])});
            auto& r = out.rect[k];
            r = {std::min(r[0], f[0] - widen), std::min(r[1], f[1] - widen), std::max(r[2], f[2] + widen),
                 std::max(r[3], f[3] + widen)};
        }
    }
    return out;
}

namespace {

// The point on the screen corner (x, y) in normalised device coordinates at
// view depth `depth` (along `forward` from `eye`): the clip rows x and y
// against w, and the depth plane, solved together.
std::optional<Vec3> corner_at_depth(const Mat4& m, float x, float y, const Vec3& eye, const Vec4& forward,
                                    float depth) {
    // The first two rows are clip x = x * w and clip y = y * w with the position's terms gathered
    // on the left; the third fixes the distance along `forward`.
    const float a[3][3] = {{m[0] - x * m[3], m[4] - x * m[7], m[8] - x * m[11]},
                           {m[1] - y * m[3], m[5] - y * m[7], m[9] - y * m[11]},
                           {forward[0], forward[1], forward[2]}};
    const float b[3] = {x * m[15] - m[12], y * m[15] - m[13],
                        depth + forward[0] * eye[0] + forward[1] * eye[1] + forward[2] * eye[2]};
    auto det3 = [](const float(&q)[3][3]) {
        return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) - q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
               q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
    };
    const float det = det3(a);
    // Near zero the three planes have no single common point. The negated comparison also turns
    // away a NaN determinant.
    if (!(std::fabs(det) > 1e-12f)) return std::nullopt;
    Vec3 out{};
    for (int c = 0; c < 3; ++c) {
        float q[3][3];
        // Cramer's rule: column `c` is replaced by the right-hand side, and the ratio of
        // determinants is that coordinate.
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 3; ++i) q[r][i] = i == c ? b[r] : a[r][i];
        out[c] = det3(q) / det;
    }
    return out;
}

// The view depths anything drawn can have: [lo, hi] over the corners of
// `extent`'s boxes along `forward` from `eye` (lo at least 1e-3 in perspective).
std::array<float, 2> drawn_depths(std::span<const core::Aabb> extent, const Vec3& eye, const Vec4& forward,
                                  bool perspective) {
    // If no box has content, lo stays above hi, and cascades_to_keep then finds nothing drawn in
    // any slice.
    float lo = kFloatMax, hi = -kFloatMax;
    for (const auto& b : extent) {
        if (b.is_empty()) continue;
        for (int corner = 0; corner < 8; ++corner) {
            float d = 0.0f;
            for (int i = 0; i < 3; ++i) d += (((corner >> i) & 1 ? b.max[i] : b.min[i]) - eye[i]) * forward[i];
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    }
    // At or behind the eye a perspective projection has no usable screen corners, so the range
    // starts just in front of it.
    if (perspective) lo = std::max(lo, 1e-3f);
    return {lo, hi};
}

// The light-space rectangle (x0, y0, x1, y1) under `light_view` of the view
// slice between depths `from` and `to`; none when a corner cannot be solved.
std::optional<std::array<float, 4>> slice_in_light(const Mat4& view_proj, const Vec3& eye, const Vec4& forward,
                                                   float from, float to, const Mat4& light_view) {
    std::array<float, 4> slice{kFloatMax, kFloatMax, -kFloatMax, -kFloatMax};
    // One unsolved corner rejects the whole slice, because a rectangle from the remaining corners
    // would be too small and could keep a cascade that does not reach far enough.
    bool solved = true;
    for (const float depth : {from, to})
        for (const auto& xy : {std::array<float, 2>{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
            const auto p = corner_at_depth(view_proj, xy[0], xy[1], eye, forward, depth);
            if (!p) {
                solved = false;
                continue;
            }
            for (int a = 0; a < 2; ++a) {
                const float v = light_view[a] * (*p)[0] + light_view[4 + a] * (*p)[1] + light_view[8 + a] * (*p)[2] +
                                light_view[12 + a];
                slice[a] = std::min(slice[a], v);
                slice[2 + a] = std::max(slice[2 + a], v);
            }
        }
    if (!solved) return std::nullopt;
    return slice;
}

}  // namespace

// A cached cascade can serve a moved view if its square still contains the view's slice and the
// casters needed there were drawn into it. Each cascade is judged alone, so some can be kept while
// others are redrawn. In doubt the answer is false, which costs a redraw but not a wrong shadow.
std::array<bool, 4> cascades_to_keep(const ShadowCache& cache, const ShadowCascades& wanted, uint64_t generation,
                                     std::span<const core::Aabb> receivers, bool unbounded,
                                     std::span<const core::Aabb> extent, const Mat4& view_proj, const Vec3& eye,
                                     const Vec4& forward) {
    std::array<bool, 4> keep{};
    const auto& c = cache.cascades;
    // These settings belong to the whole map, so a difference in one of them rules out the four
    // cascades together.
    if (cache.stale() || cache.generation != generation || c.count != wanted.count || c.map_size != wanted.map_size ||
        c.filter != wanted.filter)
        return keep;
    const uint32_t count = cascade_count(wanted);
    // In an orthographic matrix these three entries are zero, since w does not depend on the
    // position.
    const bool perspective = view_proj[3] * view_proj[3] + view_proj[7] * view_proj[7] + view_proj[11] * view_proj[11] >
                             0.000001f;
    const auto [lo, hi] = drawn_depths(extent, eye, forward, perspective);
    // Under the cached cascades with the wanted slices, where the lookups read.
    ShadowCascades under = keep_cascades(wanted, c, {true, true, true, true});
    // Measured in the cached light views because the cached reach is too; rectangles from
    // different light views cannot be compared.
    const ShadowReach reach = unbounded ? ShadowReach::unbounded() : shadow_reach(receivers, under, eye, forward);
    for (uint32_t k = 0; k < count; ++k) {
        // Cuts the cascade's depth range to what is drawn. With far ends 10 and 40 and content
        // from 15 to 30, cascade 0 runs from 15 to 10 and is empty, and cascade 1 runs from 15 to
        // 30.
        const float from = std::max(k == 0 ? -kFloatMax : wanted.far[k - 1], lo);
        const float to = std::min(wanted.far[k], hi);
        if (!(from <= to)) {  // nothing drawn in this slice
            keep[k] = true;
            continue;
        }
        // The slice's light-space rectangle, widened below by what a lookup reaches past its point.
        const auto solved = slice_in_light(view_proj, eye, forward, from, to, c.light_view[k]);
        if (!solved) continue;
        std::array<float, 4> slice = *solved;
        // Inside the square as the cascade fitted to it is (its lookups then
        // fall outside the map exactly where the fitted one's would).
        const float half = c.half_size[k];
        if (!(slice[0] >= -half && slice[1] >= -half && slice[2] <= half && slice[3] <= half)) continue;
        const float widen = kReachTexels * c.texel[k];
        for (int a = 0; a < 2; ++a) {
            slice[a] -= widen;
            slice[2 + a] += widen;
        }
        // The casters wanted there must all be in the map.
        const auto& r = reach.rect[k];
        // The overlap of what receivers read and what the view shows. If the two do not meet, the
        // rectangle comes out inverted, which covers treats as nothing needed, and the cascade is
        // kept.
        const std::array<float, 4> need{std::max(r[0], slice[0]), std::max(r[1], slice[1]), std::min(r[2], slice[2]),
                                        std::min(r[3], slice[3])};
        // The other cascades stay empty in both reaches, so covers tests cascade k alone.
        ShadowReach needed;
        needed.rect[k] = need;
        ShadowReach held;
        held.rect[k] = cache.reach.rect[k];
        keep[k] = held.covers(needed);
    }
    return keep;
}

// Takes over where a kept cascade lies and how fine it is, but not its far end: the slices follow
// the wanted view, while the drawn map stays where it was. cascades_to_keep also uses it with four
// trues to see the new slices under the old map.
ShadowCascades keep_cascades(const ShadowCascades& wanted, const ShadowCascades& cached,
                             const std::array<bool, 4>& keep) {
    ShadowCascades out = wanted;
    for (size_t k = 0; k < 4; ++k) {
        if (!keep[k]) continue;
        out.light_view[k] = cached.light_view[k];
        out.light_vp[k] = cached.light_vp[k];
        out.half_size[k] = cached.half_size[k];
        out.texel[k] = cached.texel[k];
        out.inv_range[k] = cached.inv_range[k];
    }
    return out;
}

// Unlit and see-through views get no shadows, however the cascades are set.
bool frame_has_shadows(const SceneFrame& f) {
    return f.shadows.filter != ShadowFilter::Off && f.shadows.count != 0 && f.unlit == 0 && f.xray_alpha >= 0.999f;
}

void fill_shadow_globals(Globals& g, const SceneFrame& f, bool shadows) {
    // A zero count makes sun_visibility return full light before reading the other values, and
    // makes shade use its weights for unshadowed scenes.
    if (!shadows) {
        g.light_vp = {};
        g.cascade_far = {kFloatMax, kFloatMax, kFloatMax, kFloatMax};
        g.cascade_texel = {};
        g.cascade_inv_range = {};
        g.shadow = {};
        return;
    }
    const auto& s = f.shadows;
    g.light_vp = s.light_vp;
    g.cascade_far = s.far;
    g.cascade_texel = s.texel;
    g.cascade_inv_range = s.inv_range;
    // Order as the shaders read it: cascade count, filter radius, texel size. Pcf gives radius 1,
    // which means 3 x 3 lookups; the last is 1 / 2048 for a map of 2048. The map size must not be
    // zero here.
    g.shadow = {static_cast<float>(s.count), s.filter == ShadowFilter::Pcf ? 1.0f : 0.0f,
                1.0f / static_cast<float>(s.map_size), 0.0f};
}

// Compares exactly, so the smallest change of a matrix asks for a redraw; a NaN does too, as it
// equals nothing. Cascades taken over by keep_cascades are copies and so compare equal. The far
// ends count as well, although keep_cascades leaves them to the wanted view.
bool shadow_cache_matches(const ShadowCache& cache, const ShadowCascades& s, uint64_t generation) {
    const auto& c = cache.cascades;
    if (cache.stale() || c.count != s.count || c.map_size != s.map_size || c.filter != s.filter) return false;
    for (size_t k = 0; k < 4; ++k) {
        for (size_t i = 0; i < 16; ++i)
            if (!(c.light_vp[k][i] == s.light_vp[k][i])) return false;
        if (!(c.far[k] == s.far[k])) return false;
    }
    return cache.generation == generation;
}

bool shadow_cache_covers(const ShadowCache& cache, const ShadowCascades& s, const ShadowReach& reach) {
    // A reach is measured in its light_view; another light_view over the same
    // light_vp is the same map, kept as it is.
    for (size_t k = 0; k < 4; ++k)
        for (size_t i = 0; i < 16; ++i)
            if (!(cache.cascades.light_view[k][i] == s.light_view[k][i])) return true;
    // Reached when the light views are equal entry for entry, so both reaches are in the same
    // coordinates.
    return cache.reach.covers(reach);
}

// Picks the casters of one cascade in four stages: inside its square, large enough in the map,
// within the triangle budget, and within the reach. The returned chunk numbers index `chunks`.
std::vector<ChunkDraw> cascade_chunks(std::span<const ShadowChunkInfo> chunks, const ShadowCascades& s, uint32_t k,
                                      const TierSettings& tier, const ShadowReach& reach) {
    std::vector<ChunkDraw> out;
    const Mat4& m = s.light_view[k];
    const float half = s.half_size[k];
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto& ch = chunks[i];
        if (ch.empty) continue;
        const auto& b = ch.bounds;
        const float c[3] = {(b.min[0] + b.max[0]) * 0.5f, (b.min[1] + b.max[1]) * 0.5f, (b.min[2] + b.max[2]) * 0.5f};
        const float dx = b.max[0] - b.min[0], dy = b.max[1] - b.min[1], dz = b.max[2] - b.min[2];
        // Radius of the sphere around the box: sides 2, 3 and 6 have a diagonal of 7, so 3.5. A
        // sphere looks the same from any light direction, so one radius serves both axes.
        const float r = 0.5f * std::sqrt(dx * dx + dy * dy + dz * dz);
        const float x = m[0] * c[0] + m[4] * c[1] + m[8] * c[2] + m[12];
        const float y = m[1] * c[0] + m[5] * c[1] + m[9] * c[2] + m[13];
        // Written negated so that a chunk with NaN bounds is dropped. Depth is not tested: a
        // caster outside the view can still throw its shadow into it.
        if (!(std::fabs(x) <= r + half) || !(std::fabs(y) <= r + half)) continue;
        // The radius in texels, as `half` spans half of the map: size 2048, half 50 and r 0.5 give
        // 1024 * 0.5 / 50 = 10.24.
        const float radius = 0.5f * static_cast<float>(s.map_size) * r / std::max(half, 0.0001f);
        // min_mesh_px is a width across, so half of it is compared with the radius: a limit of 4
        // drops casters under 2 texels.
        if (tier.min_mesh_px * 0.5f > radius) continue;
        out.push_back({i, radius, ch.triangles});
    }
    // The budget is spent before the reach is applied, so which chunks it drops does not depend on
    // the reach. Otherwise a wider reach could push out a chunk that a narrower one had kept, and
    // a covering map would not hold the same casters.
    apply_triangle_budget(out, tier.triangle_budget, false);
    std::erase_if(out, [&](const ChunkDraw& d) { return !reach.meets(s, k, chunks[d.chunk].bounds); });
    return out;
}

// Sets `record_pass` when the cached map cannot serve this frame. `reach` goes both ways: it comes
// in as what the frame needs and may leave larger, as what the pass has to draw.
void Renderer::prepare_shadows(const SceneFrame& frame, Globals& g, ShadowReach& reach, bool& record_pass) {
    record_pass = false;
    if (!frame_has_shadows(frame)) {
        // Turning shadows off drops the map. The group is remade after the reset so that it does
        // not go on referring to the old texture, and the cache goes stale because its drawn map
        // is gone.
        if (shadow_map) {
            shadow_map.reset();
            remake_g_group();
            shadow_cache.mark_stale();
        }
        fill_shadow_globals(g, frame, false);
        return;
    }
    const auto& s = frame.shadows;
    // Must come before the cache is compared: a new map marks the cache stale, and the comparison
    // then asks for the pass that fills it.
    make_shadow_map(s.map_size, cascade_count(s));
    fill_shadow_globals(g, frame, true);
    if (!shadow_cache_matches(shadow_cache, s, generation)) {
        record_pass = true;
    } else if (!shadow_cache_covers(shadow_cache, s, reach)) {
        // The same map is wanted further out (another view of the same
        // cascades, as the loupe's): drawn again for both, so that neither
        // view draws it each time the other has.
        record_pass = true;
        reach.add(shadow_cache.reach);
    }
}

namespace {

// The layers a shadow map of `cascades` cascades has: 2 to 4.
uint32_t shadow_layers(uint32_t cascades) { return std::max<uint32_t>(std::min<uint32_t>(cascades, 4), 2); }

// Makes the texture without framebuffers, because contexts can share textures but not
// framebuffers. This is what lets a worker thread prepare it.
gl::Object make_shadow_texture(uint32_t map_size, uint32_t layers) {
    return gl::make_texture("shadow map", {.target = GL_TEXTURE_2D_ARRAY,
                                           .format = GL_DEPTH_COMPONENT32F,
                                           .width = map_size,
                                           .height = map_size,
                                           .layers = layers});
}

// A map over `texture`, with this context's framebuffer for each layer.
ShadowMap shadow_map_over(gl::Object texture, uint32_t map_size, uint32_t layers) {
    ShadowMap map;
    map.map_size = map_size;
    map.layers = layers;
    map.texture = std::move(texture);
    for (uint32_t layer = 0; layer < map.layers; ++layer) {
        auto fb = gl::make_framebuffer("shadow");
        glNamedFramebufferTextureLayer(fb.id(), GL_DEPTH_ATTACHMENT, map.texture.id(), 0, static_cast<GLint>(layer));
        // There is no colour attachment, so drawing and reading colour are both switched off.
        glNamedFramebufferDrawBuffer(fb.id(), GL_NONE);
        glNamedFramebufferReadBuffer(fb.id(), GL_NONE);
        map.layer_framebuffers.push_back(std::move(fb));
    }
    return map;
}

// The size has to be equal, but spare layers do no harm, so dropping from four cascades to three
// keeps the map.
bool map_fits(const std::optional<ShadowMap>& map, uint32_t map_size, uint32_t cascades) {
    return map && map->map_size == map_size && map->layers >= std::min<uint32_t>(cascades, 4);
}

}  // namespace

ShadowMap new_shadow_map(uint32_t map_size, uint32_t layers) {
    return shadow_map_over(make_shadow_texture(map_size, layers), map_size, layers);
}

// The fence is null if the job did not run. Both the renderer and the job hold this object, so
// whichever lets go last deletes the fence and needs a context of the share group current.
Renderer::ShadowMapAhead::~ShadowMapAhead() {
    if (fence) glDeleteSync(fence);
}

// Polls with a zero timeout, so the UI thread does not block. `made` is tested first because until
// then there is no fence to ask about.
bool Renderer::ShadowMapAhead::ready() {
    std::lock_guard lock(mutex);
    return made && glClientWaitSync(fence, 0, 0) != GL_TIMEOUT_EXPIRED;
}

std::optional<gl::Object> Renderer::ShadowMapAhead::take() {
    // ready locks the same mutex, which cannot be locked twice by one thread, so it is called
    // before the lock is taken. A successful take moves the texture out, and the caller has to
    // drop the job afterwards.
    if (!ready()) return std::nullopt;
    std::lock_guard lock(mutex);
    return std::move(texture);
}

void Renderer::make_shadow_map(uint32_t map_size, uint32_t cascades) {
    if (map_size == 0 || cascades == 0 || map_fits(shadow_map, map_size, cascades)) return;
    const uint32_t layers = shadow_layers(cascades);
    std::optional<gl::Object> ahead;
    // A texture made ahead is used if both size and layer count are exactly right and it is
    // finished.
    if (shadow_map_ahead && shadow_map_ahead->map_size == map_size && shadow_map_ahead->layers == layers)
        ahead = shadow_map_ahead->take();  // else made here, and the worker's dropped
    shadow_map_ahead.reset();
    // The framebuffers are made here, in the calling context, even for a texture that came from
    // the worker.
    shadow_map = shadow_map_over(ahead ? std::move(*ahead) : make_shadow_texture(map_size, layers), map_size, layers);
    remake_g_group();
    // The new texture holds no drawn cascade yet.
    shadow_cache.mark_stale();
}

// Meant to be called repeatedly: the first call posts the job, later ones poll it, and the call
// that finds it ready installs the map. A wish for another size replaces the pending job. With no
// worker the map is made on the spot.
void Renderer::make_shadow_map_ahead(uint32_t map_size, uint32_t cascades) {
    if (!worker) return make_shadow_map(map_size, cascades);
    if (map_size == 0 || cascades == 0 || map_fits(shadow_map, map_size, cascades)) return;
    const uint32_t layers = shadow_layers(cascades);
    if (shadow_map_ahead && shadow_map_ahead->map_size == map_size && shadow_map_ahead->layers == layers) {
        if (shadow_map_ahead->ready()) make_shadow_map(map_size, cascades);  // takes it
        return;
    }
    auto job = std::make_shared<ShadowMapAhead>();
    job->map_size = map_size;
    job->layers = layers;
    // The job and the renderer share ownership, so replacing this pointer later does not pull the
    // object away from a running worker.
    shadow_map_ahead = job;
    worker->post([job] {
        gl::Object texture = make_shadow_texture(job->map_size, job->layers);
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // Without the flush the fence could stay in this context's queue, and the UI thread's
        // polling would not see it signal.
        glFlush();
        // Texture, fence and flag are published together, so ready cannot see one without the
        // others.
        std::lock_guard lock(job->mutex);
        job->texture = std::move(texture);
        job->fence = fence;
        job->made = true;
    });
}

// Turns the cascades that are not kept into steps: a clear of the layer, then its casters. Steps
// of one layer stay next to each other and begin with the clear, which record_run depends on.
void Renderer::plan_shadow_steps(const TierSettings& tier, const ShadowCascades& s, const ShadowReach& reach,
                                 const std::array<bool, 4>& kept, std::vector<PictureStep>& steps) const {
    const uint32_t count = cascade_count(s);
    std::vector<ShadowChunkInfo> infos;
    infos.reserve(mesh_chunks.size());
    for (const auto& chunk : mesh_chunks) {
        uint32_t indices = range_length(chunk.lists.opaque.start, chunk.lists.opaque.end);
        for (const auto& t : chunk.lists.textured) indices += range_length(t.start, t.end);
        // One entry per mesh chunk, including empty ones, so that the numbers returned by
        // cascade_chunks index mesh_chunks too.
        infos.push_back({chunk.batch.bounds, chunk.index_count == 0, indices / 3});
    }
    using Step = PictureStep;
    // Puts clears on the same scale as draws, which weigh one per triangle: 64 texels count as
    // one, so a map of 2048 weighs 65536. The cast comes first so the product is made in 64 bits.
    const uint64_t clear_weight = static_cast<uint64_t>(s.map_size) * s.map_size / 64;
    for (uint32_t k = 0; k < count; ++k) {
        if (kept[k]) continue;
        const auto layer = static_cast<uint8_t>(k);
        steps.push_back(
            {.kind = Step::Kind::ClearShadow, .pipe = Step::Pipe::Shadow, .layer = layer, .weight = clear_weight});
        for (const auto& d : cascade_chunks(infos, s, k, tier, reach)) {
            const auto& chunk = mesh_chunks[d.chunk];
            // Empty and reversed ranges yield no step. Opaque and textured parts are drawn alike,
            // as both block the light.
            auto draw_range = [&](uint32_t start, uint32_t end) {
                if (end > start)
                    steps.push_back({.kind = Step::Kind::DrawIndexed,
                                     .pipe = Step::Pipe::Shadow,
                                     .layer = layer,
                                     .vb = chunk.vb.id(),
                                     .ib = chunk.ib.id(),
                                     .first = start,
                                     .count = end - start,
                                     .weight = (end - start) / 3});
            };
            draw_range(chunk.lists.opaque.start, chunk.lists.opaque.end);
            for (const auto& t : chunk.lists.textured) draw_range(t.start, t.end);
        }
    }
}

// Reads the position alone. Smaller depth is nearer here and the layers are cleared to 1, so the
// caster closest to the sun stays; the scene itself uses reverse depth.
gl::PipelineDesc shadow_pipeline_desc(const gl::ShaderModule& shadow_module) {
    return {.label = "shadow",
            .module = &shadow_module,
            .vertex_entry = "vs_shadow",
            .vertex_layout = {28, {{0, 3, GL_FLOAT, false, 0}}},
            .depth_write = true,
            .depth_func = GL_LESS};
}

// What the UI thread shares with one worker. The state goes from Starting to Idle or Failed; after
// that begin sets Given, the worker sets Submitted and finish returns it to Idle. The side whose
// turn it is owns the run's fields.
struct ShadowWorkers::Worker {
    enum class State : uint8_t { Starting, Failed, Idle, Given, Submitted };
    std::unique_ptr<SharedGlContext> context;
    std::optional<os::NamedThread> thread;
    std::mutex mutex;
    std::condition_variable changed;
    // Under `mutex`: the state, and the run while Given (its fence once Submitted).
    State state = State::Starting;
    bool quit = false;
    // A view, not a copy: the caller's steps must stay alive and unchanged until finish has
    // returned.
    std::span<const PictureStep> steps;
    GLuint texture = 0;
    uint32_t map_size = 0;
    // `after` belongs to ShadowWorkers and is shared by the busy workers. `drawn` is made by the
    // worker and deleted in finish.
    GLsync after = nullptr, drawn = nullptr;
};

namespace {

using Worker = ShadowWorkers::Worker;

void set_state(Worker& w, Worker::State state) {
    {
        std::lock_guard lock(w.mutex);
        w.state = state;
    }
    w.changed.notify_all();
}

// One cascade's steps into the worker's framebuffer on that layer, as the UI
// thread draws them: a clear with depth writes on, then the draws.
void record_run(const Worker& w, const gl::Pipeline& pipeline, const gl::BindGroup& group, GLuint framebuffer) {
    // The wait happens on the GPU, so this thread goes on recording while its commands stay behind
    // what the UI thread issued before begin.
    glWaitSync(w.after, 0, GL_TIMEOUT_IGNORED);
    // A run must not be empty and must stay on one layer, since the first step decides the layer
    // and the matrix for the whole run.
    const uint32_t layer = w.steps.front().layer;
    glNamedFramebufferTextureLayer(framebuffer, GL_DEPTH_ATTACHMENT, w.texture, 0, static_cast<GLint>(layer));
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    glViewport(0, 0, static_cast<GLsizei>(w.map_size), static_cast<GLsizei>(w.map_size));
    // The cascades' matrices lie 256 bytes apart in the uniform buffer: layer 2 reads from byte
    // 512.
    const uint32_t offset = 256 * layer;
    bool bound = false;
    GLuint vb = 0, ib = 0;
    for (const PictureStep& st : w.steps) {
        if (st.kind == PictureStep::Kind::ClearShadow) {
            const float clear_depth = 1.0f;
            // A clear obeys the depth mask, so with writes off it would leave the old depths.
            // `bound` is dropped afterwards because this changes state behind the pipeline's back.
            glDepthMask(GL_TRUE);
            glClearNamedFramebufferfv(framebuffer, GL_DEPTH, 0, &clear_depth);
            bound = false;
            continue;
        }
        if (!bound) {
            gl::set_pipeline(pipeline);
            gl::bind(group, std::span<const uint32_t>(&offset, 1));
            bound = true;
            // No buffer has the name 0, so the next step binds its buffers again after the
            // pipeline was set.
            vb = ib = 0;
        }
        if (st.vb != vb) gl::set_vertex_buffer(pipeline, vb = st.vb);
        if (st.kind != PictureStep::Kind::DrawIndexed) {
            gl::draw(pipeline, st.first, st.count);
            continue;
        }
        if (st.ib != ib) gl::set_index_buffer(pipeline, ib = st.ib);
        gl::draw_indexed(pipeline, st.first, st.count);
    }
}

// A worker's thread: its context, pipeline and framebuffer, then each run it
// is given until it is told to quit; what it made is deleted in its context.
void work(Worker& w, gl::PipelineDesc desc, gl::BindGroup group) {
    // A context is current per thread, so this has to happen here and not where the worker was
    // started.
    if (!w.context->make_current()) {
        set_state(w, Worker::State::Failed);
        return;
    }
    {
        // Pipeline and framebuffer live in an inner scope, so they are deleted while the context
        // is still current.
        gl::Pipeline pipeline = gl::make_pipeline(desc);
        gl::Object framebuffer = gl::make_framebuffer("shadow worker");
        glNamedFramebufferDrawBuffer(framebuffer.id(), GL_NONE);
        glNamedFramebufferReadBuffer(framebuffer.id(), GL_NONE);
        gl::use_offscreen_clip();
        // Clears obey the scissor test, and a run has to clear its whole layer.
        glDisable(GL_SCISSOR_TEST);
        // A worker whose pipeline did not link still enters the loop, where it waits for the quit
        // from the destructor.
        set_state(w, pipeline.linked ? Worker::State::Idle : Worker::State::Failed);
        for (;;) {
            std::unique_lock lock(w.mutex);
            w.changed.wait(lock, [&] { return w.quit || w.state == Worker::State::Given; });
            if (w.quit) break;
            // Drawing runs without the lock. This holds because begin and finish leave the run's
            // fields alone until the state is Submitted.
            lock.unlock();
            record_run(w, pipeline, group, framebuffer.id());
            GLsync drawn = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            // Pushes the fence out to the GPU; a wait for it from the UI thread's context could
            // otherwise hang.
            glFlush();
            lock.lock();
            w.drawn = drawn;
            w.state = Worker::State::Submitted;
            lock.unlock();
            w.changed.notify_all();
        }
    }
    w.context->release_current();
}

}  // namespace

// Must be called with the UI's context current, as the workers share with it. It gives either a
// full set of ready workers or null; on failure the destructor of `out` stops the ones already
// running.
std::unique_ptr<ShadowWorkers> ShadowWorkers::start(uint32_t count, const gl::PipelineDesc& pipeline,
                                                    const gl::BindGroup& shadow_group) {
    std::unique_ptr<ShadowWorkers> out(new ShadowWorkers());
    for (uint32_t i = 0; i < count; ++i) {
        auto w = std::make_unique<Worker>();
        w->context = SharedGlContext::share_current();
        if (!w->context) return nullptr;
        // The thread keeps this reference. Moving the unique_ptr into the vector leaves the Worker
        // at its address.
        Worker& worker = *w;
        auto started = os::NamedThread::start(
            "kivoro-shadow", 0, [&worker, pipeline, shadow_group] { work(worker, pipeline, shadow_group); });
        if (!std::holds_alternative<os::NamedThread>(started)) return nullptr;
        w->thread = std::move(std::get<os::NamedThread>(started));
        out->workers_.push_back(std::move(w));
    }
    // The pipeline's module is read while the workers link, so they are waited for here.
    bool all = true;
    for (auto& w : out->workers_) {
        std::unique_lock lock(w->mutex);
        w->changed.wait(lock, [&] { return w->state != Worker::State::Starting; });
        // The loop goes on after a failure, because the other workers may still be reading the
        // module.
        all = all && w->state == Worker::State::Idle;
    }
    if (!all) return nullptr;
    return out;
}

ShadowWorkers::~ShadowWorkers() {
    // Collects a run still under way first, so that its fences are deleted and no worker is left
    // drawing.
    if (busy_ > 0) finish();
    for (auto& w : workers_) {
        {
            std::lock_guard lock(w->mutex);
            // Everyone is told to quit before the first join, so the threads wind down at the same
            // time.
            w->quit = true;
        }
        w->changed.notify_all();
    }
    for (auto& w : workers_)
        if (w->thread && w->thread->joinable()) w->thread->join();
}

// Hands one run to each worker, up to the number of workers: three workers given four runs take
// the first three, and busy_ is 3. A finish has to come before the next begin, as `ready_` and the
// workers' fields are overwritten here.
void ShadowWorkers::begin(std::span<const std::span<const PictureStep>> runs, GLuint texture, uint32_t map_size) {
    // Marks the end of the UI thread's work so far, such as buffer uploads. The flush makes the
    // fence visible to the workers' contexts.
    ready_ = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    busy_ = static_cast<uint32_t>(std::min<std::size_t>(runs.size(), workers_.size()));
    for (uint32_t i = 0; i < busy_; ++i) {
        Worker& w = *workers_[i];
        {
            std::lock_guard lock(w.mutex);
            w.steps = runs[i];
            w.texture = texture;
            w.map_size = map_size;
            w.after = ready_;
            w.state = Worker::State::Given;
        }
        w.changed.notify_all();
    }
}

void ShadowWorkers::finish() {
    for (uint32_t i = 0; i < busy_; ++i) {
        Worker& w = *workers_[i];
        std::unique_lock lock(w.mutex);
        // Submitted means the commands were sent, not that the GPU is done; the CPU waits just
        // that long.
        w.changed.wait(lock, [&] { return w.state == Worker::State::Submitted; });
        // Makes the UI context's later commands wait on the GPU for the cascade, so the scene
        // cannot sample it half drawn. Deleting the fence right after is allowed, since OpenGL
        // keeps it until pending waits are over.
        glWaitSync(w.drawn, 0, GL_TIMEOUT_IGNORED);
        glDeleteSync(w.drawn);
        w.drawn = nullptr;
        w.state = Worker::State::Idle;
    }
    busy_ = 0;
    // By now the busy workers have issued their waits on this fence, so none will use its name
    // again.
    glDeleteSync(ready_);
    ready_ = nullptr;
}

}  // namespace kivoro::app
