// A loaded model on the GPU: mesh and line chunks (one render-plan batch
// each, vertex buffers written once, index buffers sized for any draw list)
// and the material textures, reduced to the tier's limit with full mip chains
// built on the CPU. `prepare_upload` cuts the batches on any thread (and
// `prepare_draw_lists` gives the visibility of their first draw lists); the
// Renderer then makes the buffers a slice at a time, its writers packing each
// slice's vertices and making its draw lists straight into them
// (begin_upload / upload_step, gpu.hpp): on its GL worker's shared context
// while the window draws on, or, where no shared context could be made, on
// the UI thread a slice a frame.
// Nothing here reports failures: GL errors go to the GL debug output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivoro/app/render/gl.hpp"
#include "kivoro/app/render/shaders.hpp"
#include "kivoro/core/model/model.hpp"
#include "kivoro/core/queries/render_plan.hpp"

namespace kivoro::app {

// Upload budgets of the render plan.
inline constexpr uint32_t kChunkMaxTriangles = 120000;
inline constexpr uint32_t kChunkMaxVertices = 300000;
inline constexpr uint32_t kChunkMaxPoints = 300000;

// A chunk keeps no draw list on the CPU: `lists` holds the ranges of the
// last draw-list upload with its `indices` released once they are in `ib`,
// and `index_count` says how many there are.
struct MeshChunk {
    core::MeshBatch batch;
    core::BatchIndexList lists;  // of the last draw-list upload; `indices` empty
    gl::Object vb;               // "chunk vb": vertex_count GpuVertex
    gl::Object ib;               // "chunk ib": u32 indices
    uint32_t ib_capacity = 0;    // bytes
    uint32_t index_count = 0;    // indices in `ib`
};

struct LineChunk {
    core::LineBatch batch;
    gl::Object vb;  // "line vb": point_count x 12 bytes
    gl::Object ib;  // "line ib": u32 point indices
    uint32_t ib_capacity = 0;
    uint32_t index_count = 0;
};

// A "tex" bind group with the "material" texture it samples.
struct MaterialBindGroup {
    gl::Object texture;
    gl::BindGroup group;
};

// An RGBA8 picture, rows top to bottom without padding.
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const Pixels&) const = default;
};

// One chunk's batch.
struct PreparedMeshChunk {
    core::MeshBatch batch;
};
struct PreparedLineChunk {
    core::LineBatch batch;
};
// Everything of a model's upload that needs no GL. Plain data: built on the
// loading thread, moved to the UI thread. With `visibility` set, every
// chunk's list is the draw list of those visibility bytes, and the upload
// leaves the renderer as a draw-list upload of them would; without it the
// index buffers stay empty until the first draw-list upload.
struct PreparedUpload {
    std::vector<PreparedMeshChunk> meshes;
    std::vector<PreparedLineChunk> lines;
    std::vector<std::optional<uint32_t>> material_textures;
    std::size_t object_count = 0;
    std::optional<std::vector<uint8_t>> visibility;
};
PreparedUpload prepare_upload(const core::ModelTables& model);
// The first draw lists are those of `visibility` (one byte per object): the
// upload's writers make each chunk's list straight into its index buffer.
// Any thread; an upload begun early is told with upload_lists_ready.
void prepare_draw_lists(PreparedUpload& upload, std::vector<uint8_t> visibility);

// Each of x, y, z clamped to -1..1, times 127, rounded half away from zero.
int8_t pack_snorm(float v);
GpuVertex pack_vertex(const core::ModelVertex& v, const core::PartColor& color);
GpuVertex pack_vertex(const core::ModelVertex& v, const std::array<uint8_t, 4>& rgba);

// 2 x 2 box filter to (max(w / 2, 1), max(h / 2, 1)); odd last rows/columns unread.
Pixels halve(const Pixels& in);
// Halved until both sides are at most max(limit, 64).
Pixels reduce_to_limit(Pixels pixels, uint32_t limit);
// Level 0 is the input; one more level per halving until 1 x 1.
std::vector<Pixels> mip_chain(Pixels level0);

// `sampler` is a sampler object's name; the bind group refers to it, it does not own it.
// A material's texture: `pixels` (RGBA8) with its whole chain of levels.
gl::Object make_material_texture(Pixels pixels);
MaterialBindGroup create_material_bind_group(const gl::BindGroupLayout& layout, GLuint sampler, Pixels pixels);
std::vector<MaterialBindGroup> material_bind_groups(const std::vector<core::Texture>& textures, uint32_t limit,
                                                    const gl::BindGroupLayout& layout, GLuint sampler);

}  // namespace kivoro::app
