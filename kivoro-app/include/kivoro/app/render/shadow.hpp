// The renderer's side of the sun's cascaded shadow map: whether a frame has
// shadows, the depth array texture it keeps, the shadow members of Globals,
// the cache that skips the depth pass while nothing that shapes it changed,
// and the workers that record cascades side by side.
// UI thread with the GL context current for the texture and the workers; the
// rest are pure functions. Nothing fails: workers that cannot be had are none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/gl.hpp"

namespace kivoro::app {

struct ShadowMap {
    gl::Object texture;  // "shadow map": 2-D array, Depth32Float
    uint32_t map_size = 0;
    uint32_t layers = 0;
    std::vector<gl::Object> layer_framebuffers;  // "shadow": one per layer, depth only
};
// A map of `layers` layers of `map_size` texels a side, with this context's framebuffers.
ShadowMap new_shadow_map(uint32_t map_size, uint32_t layers);

// Per cascade, the light-space x/y rectangle (min x, min y, max x, max y,
// light_view units) the scene's shadow lookups can read: casters outside it
// change no pixel. Empty by default; `unbounded` covers the whole plane.
struct ShadowReach {
    std::array<std::array<float, 4>, 4> rect{};
    ShadowReach();
    static ShadowReach unbounded();
    bool covers(const ShadowReach& other) const;
    void add(const ShadowReach& other);
    // Whether a box's light-space footprint in cascade `k` meets the rectangle.
    bool meets(const ShadowCascades& cascades, uint32_t k, const core::Aabb& box) const;
};
// Where the lookups of fragments inside `receivers` (boxes of the meshes the
// scene pass draws) can read, each receiver in the cascades its view depth
// (along `forward` from `eye`) falls in, widened by the normal offset and
// the filter's reach.
ShadowReach shadow_reach(std::span<const core::Aabb> receivers, const ShadowCascades& cascades, const Vec3& eye,
                         const Vec4& forward);

// What the shadow map was last rendered from; stale until a map is recorded.
struct ShadowCache {
    ShadowCascades cascades;
    ShadowReach reach;  // where its layers hold every caster
    uint64_t generation = 0;
    bool recorded = false;  // the map holds `cascades`; cleared by mark_stale
    bool stale() const { return !recorded; }
    void mark_stale() { recorded = false; }
};

bool frame_has_shadows(const SceneFrame& frame);
// Globals shadow members: the frame's cascades, or zeros and far = f32 max without shadows.
void fill_shadow_globals(Globals& g, const SceneFrame& frame, bool shadows);
// True when the cache still holds this frame's depth maps (count, size,
// filter, the four light_vp, far and the generation all equal); whether it
// covers a frame's reach is `ShadowCache::reach.covers`.
bool shadow_cache_matches(const ShadowCache& cache, const ShadowCascades& cascades, uint64_t generation);
// Whether a matching cache's layers hold every caster `reach` (of the frame's
// `cascades`) looks up: its reach covers it, or the frame's light_view
// differs, so that the reaches cannot be compared and the map stands.
bool shadow_cache_covers(const ShadowCache& cache, const ShadowCascades& cascades, const ShadowReach& reach);

// While the view moves, on a software rasteriser: which cascades of the map
// last recorded (`cache`) a frame wanting `wanted` can draw with instead of
// its own. Cascade k is kept when the view's slice of it (the part of the
// view between `wanted.far[k - 1]` and `wanted.far[k]` in which the boxes
// `extent` lie, corners through `view_proj`) stays inside the cached
// cascade's square, and the casters its lookups read there (those of
// `receivers`, or of anything with `unbounded`) are in the cached reach.
// None are kept unless the cache holds a map of the same count, size,
// filter and `generation`.
std::array<bool, 4> cascades_to_keep(const ShadowCache& cache, const ShadowCascades& wanted, uint64_t generation,
                                     std::span<const core::Aabb> receivers, bool unbounded,
                                     std::span<const core::Aabb> extent, const Mat4& view_proj, const Vec3& eye,
                                     const Vec4& forward);
// `wanted` with the kept cascades' matrices, sizes, texels and ranges taken
// from `cached`; the slices' far ends stay the wanted ones.
ShadowCascades keep_cascades(const ShadowCascades& wanted, const ShadowCascades& cached,
                             const std::array<bool, 4>& keep);

// One cascade's chunk choice input: a chunk's bounds and its shadow triangles.
struct ShadowChunkInfo {
    core::Aabb bounds;
    bool empty = true;       // its index list is empty
    uint32_t triangles = 0;  // opaque + textured, transparent left out
};
// The chunks a cascade draws: inside its square, large enough, within the
// budget, and (after the budget, so the choice is the same) meeting `reach`.
std::vector<ChunkDraw> cascade_chunks(std::span<const ShadowChunkInfo> chunks, const ShadowCascades& cascades,
                                      uint32_t cascade, const TierSettings& tier,
                                      const ShadowReach& reach = ShadowReach::unbounded());

// The depth pass's pipeline: casters' positions only (the first 12 bytes of
// each 28-byte mesh vertex), no fragment stage, depth written with "less".
gl::PipelineDesc shadow_pipeline_desc(const gl::ShaderModule& shadow_module);

struct PictureStep;

// Threads that record shadow cascades side by side, each with a GL context
// shared with the UI thread's and a framebuffer and vertex array of its own
// (neither is shared between contexts). On a software rasteriser each
// context's vertex work runs on the thread that submits it.
class ShadowWorkers {
public:
    // `count` workers drawing with `pipeline` (linked again in each context)
    // and `shadow_group` bound at each cascade's 256-byte slot; nullptr when a
    // shared context cannot be made or the pipeline does not link in it.
    static std::unique_ptr<ShadowWorkers> start(uint32_t count, const gl::PipelineDesc& pipeline,
                                                const gl::BindGroup& shadow_group);
    ~ShadowWorkers();
    ShadowWorkers(const ShadowWorkers&) = delete;
    ShadowWorkers& operator=(const ShadowWorkers&) = delete;
    uint32_t size() const { return static_cast<uint32_t>(workers_.size()); }
    // Hands each run of one cascade's steps (its clear, then its draws; at
    // most size() runs, the steps kept alive until finish) to a worker of its
    // own, which draws them into that layer of `texture` (`map_size` square)
    // after the GL work submitted on this thread so far.
    void begin(std::span<const std::span<const PictureStep>> runs, GLuint texture, uint32_t map_size);
    // Waits until every run is submitted; this context's later work then
    // waits on the GL side for them to be drawn.
    void finish();

    struct Worker;

private:
    ShadowWorkers() = default;
    std::vector<std::unique_ptr<Worker>> workers_;
    uint32_t busy_ = 0;
    GLsync ready_ = nullptr;
};

}  // namespace kivoro::app
