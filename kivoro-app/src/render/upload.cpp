#include "kivoro/app/render/upload.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <future>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/model/geometry.hpp"
#include "kivoro/os/heap.hpp"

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

gl::Object make_material_texture(Pixels pixels) {
    const auto levels = mip_chain(std::move(pixels));
    gl::Object texture = gl::make_texture(
        "material",
        {.width = levels[0].width, .height = levels[0].height, .levels = static_cast<uint32_t>(levels.size())});
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    for (size_t i = 0; i < levels.size(); ++i)
        glTextureSubImage2D(texture.id(), static_cast<GLint>(i), 0, 0, static_cast<GLsizei>(levels[i].width),
                            static_cast<GLsizei>(levels[i].height), GL_RGBA, GL_UNSIGNED_BYTE, levels[i].rgba.data());
    return texture;
}

MaterialBindGroup create_material_bind_group(const gl::BindGroupLayout& layout, GLuint sampler, Pixels pixels) {
    MaterialBindGroup out;
    out.texture = make_material_texture(std::move(pixels));
    out.group = gl::make_bind_group("tex", layout, {}, {{out.texture.id(), sampler}});
    return out;
}

std::vector<MaterialBindGroup> material_bind_groups(const std::vector<core::Texture>& textures, uint32_t limit,
                                                    const gl::BindGroupLayout& layout, GLuint sampler) {
    std::vector<MaterialBindGroup> out;
    out.reserve(textures.size());
    for (const auto& t : textures)
        out.push_back(create_material_bind_group(layout, sampler, reduce_to_limit({t.width, t.height, t.rgba}, limit)));
    return out;
}

void Renderer::sync_materials(const core::ModelTables& model, uint32_t limit) {
    if (limit == texture_limit && model.textures.size() == texture_groups.size()) return;
    texture_limit = limit;
    ++edits;
    texture_groups = material_bind_groups(model.textures, limit, tex_layout, tex_sampler.id());
}

namespace {

// A buffer of `bytes` that a writer fills once, on any thread: mapped for
// the fill and unmapped after it, or (where the driver maps nothing) filled
// into memory and copied in.
struct BufferFill {
    GLuint buffer = 0;
    std::size_t bytes = 0;
    void* mapped = nullptr;
    std::vector<std::byte> scratch;
};

// Maps the first `bytes` of a buffer made with GL_MAP_WRITE_BIT for its fill.
void map_for_fill(GLuint buffer, std::size_t bytes, std::vector<BufferFill>& fills) {
    BufferFill f;
    f.buffer = buffer;
    f.bytes = bytes;
    f.mapped = glMapNamedBufferRange(f.buffer, 0, static_cast<GLsizeiptr>(bytes),
                                     GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
    if (!f.mapped) f.scratch.resize(bytes);
    fills.push_back(std::move(f));
}

gl::Object make_filled_buffer(const char* label, std::size_t bytes, std::vector<BufferFill>& fills,
                              GLbitfield extra_flags = 0) {
    gl::Object buffer = gl::make_buffer(label, static_cast<GLsizeiptr>(bytes), nullptr, GL_MAP_WRITE_BIT | extra_flags);
    map_for_fill(buffer.id(), bytes, fills);
    return buffer;
}

void* fill_target(BufferFill& f) { return f.mapped ? f.mapped : f.scratch.data(); }

// Parts of a mesh batch per packing task, so that a slice of a few chunks
// still spreads over the threads.
constexpr std::size_t kPartsPerTask = 2048;

}  // namespace

// One slice of an upload: its buffers, mapped on the UI thread, and the
// writers that fill them on a task thread (its vertices packed, its draw
// lists made, straight into them). `done` is declared last, so that
// dropping a slice waits for its writers before anything they read or
// write goes.
struct Renderer::UploadSlice {
    std::vector<BufferFill> fills;
    std::vector<std::function<void()>> writers;
    std::future<void> done;

    void start() {
        try {
            done = std::async(std::launch::async, [this] { core::run_tasks(writers, core::default_task_threads()); });
        } catch (const std::system_error&) {  // no thread to be had: the writers run here
            std::promise<void> ran;
            try {
                core::run_tasks(writers, core::default_task_threads());
                ran.set_value();
            } catch (...) { ran.set_exception(std::current_exception()); }
            done = ran.get_future();
        }
    }
    // UI thread, once `done` is ready: every buffer unmapped or copied in;
    // a writer's exception is thrown again here.
    void finish() {
        for (auto& f : fills) {
            if (f.mapped) glUnmapNamedBuffer(f.buffer);
            else glNamedBufferSubData(f.buffer, 0, static_cast<GLsizeiptr>(f.bytes), f.scratch.data());
        }
        done.get();
    }
};

// The pages of a model's given-up arrays under every part and line set a
// batch of the upload copies, counted before any is copied.
struct Renderer::PendingUpload::ArrayPages {
    os::PageCountdown vertices, points;
    ArrayPages(const core::ModelTables& model, const PreparedUpload& prepared)
        // The caller gave these arrays up (ModelArrays::GivenUp): their pages are the upload's to give back.
        : vertices(const_cast<core::ModelVertex*>(model.vertices.data()),
                   model.vertices.size() * sizeof(core::ModelVertex)),
          points(const_cast<Vec3*>(model.line_points.data()), model.line_points.size() * sizeof(Vec3)) {
        for (const PreparedMeshChunk& chunk : prepared.meshes)
            for (uint32_t p : chunk.batch.part_ids) {
                const auto [from, to] = vertex_bytes(model.parts[p]);
                vertices.hold(from, to);
            }
        for (const PreparedLineChunk& chunk : prepared.lines)
            for (uint32_t l : chunk.batch.line_set_ids) {
                const auto [from, to] = point_bytes(model.line_sets[l]);
                points.hold(from, to);
            }
    }
    static std::pair<std::size_t, std::size_t> vertex_bytes(const core::Part& part) {
        return {std::size_t{part.vertex_start} * sizeof(core::ModelVertex),
                std::size_t{part.vertex_end} * sizeof(core::ModelVertex)};
    }
    static std::pair<std::size_t, std::size_t> point_bytes(const core::LineSet& set) {
        return {std::size_t{set.point_start} * sizeof(Vec3), std::size_t{set.point_end} * sizeof(Vec3)};
    }
};

PreparedUpload prepare_upload(const core::ModelTables& model) {
    PreparedUpload out;
    for (const auto& m : model.materials) out.material_textures.push_back(m.texture);
    for (auto& batch : core::build_mesh_batches(model, kChunkMaxTriangles, kChunkMaxVertices)) {
        PreparedMeshChunk chunk;
        chunk.batch = std::move(batch);
        out.meshes.push_back(std::move(chunk));
    }
    for (auto& batch : core::build_line_batches(model, kChunkMaxPoints)) {
        PreparedLineChunk chunk;
        chunk.batch = std::move(batch);
        out.lines.push_back(std::move(chunk));
    }
    out.object_count = model.objects.size();
    return out;
}

void prepare_draw_lists(PreparedUpload& upload, std::vector<uint8_t> visibility) {
    upload.visibility = std::move(visibility);
}

void Renderer::upload_plan(const core::ModelTables& model, uint32_t limit) {
    // The upload ends here, before the caller's model can go: a pointer that owns nothing.
    begin_upload(prepare_upload(model), std::shared_ptr<const core::ModelTables>(std::shared_ptr<void>(), &model),
                 limit);
    while (!upload_step(std::numeric_limits<std::size_t>::max())) wait_upload_slice();
}

namespace {

// What one advance of an upload left it at.
enum class UploadProgress : uint8_t {
    SliceStarted,     // a slice was made and is being filled; there may be room for another
    Filling,          // as many slices as may be are in flight: the oldest is to be waited for
    WaitingForLists,  // every buffer is made; the draw lists are not ready yet
    Complete,         // every buffer is made and filled
};

// Bytes of buffers the GL worker makes a slice: large enough that making
// them keeps ahead of the writers, small enough that two slices in flight
// overlap making with filling. Until a slice is filled, its new storage
// stands beside the arrays it copies: with 256 MiB slices the peak of a
// 10 M-triangle open was 0.4 GB higher, and 64 MiB ones 16 MB higher than
// these, the open no faster (16 MiB ones made it slower).
constexpr std::size_t kWorkerSliceBytes = std::size_t{32} << 20;
constexpr GLuint64 kFenceWaitNanoseconds = 1'000'000'000;

}  // namespace

// An upload made and filled on the GL worker. The worker owns `work` until
// `complete`; the UI thread then takes its buffers (after the fence) and
// drops the rest. Everything below `mutex` is guarded by it.
struct Renderer::WorkerUpload {
    PendingUpload work;
    gl::BindGroupLayout tex_layout;
    GLuint tex_sampler = 0;
    std::mutex mutex;
    std::condition_variable changed;
    bool lists_ready = false;
    bool cancelled = false;
    bool waiting_for_lists = false;
    bool complete = false;
    GLsync fence = nullptr;  // set with `complete`; signalled once every buffer is filled

    ~WorkerUpload() {
        if (fence) glDeleteSync(fence);
    }
    void cancel() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        changed.notify_all();
    }
    void run();
};

Renderer::WorkerUploadHandle& Renderer::WorkerUploadHandle::operator=(WorkerUploadHandle&& other) noexcept {
    if (this != &other) {
        if (job) job->cancel();
        job = std::move(other.job);
    }
    return *this;
}

Renderer::WorkerUploadHandle::~WorkerUploadHandle() {
    if (job) job->cancel();
}

void Renderer::wait_upload_slice() {
    if (!pending_upload) return;
    if (const auto& job = pending_upload->on_worker.job) {
        std::unique_lock lock(job->mutex);
        job->changed.wait(lock, [&] { return job->complete || job->cancelled || job->waiting_for_lists; });
        return;
    }
    for (const auto& slice : pending_upload->slices) slice->done.wait();
}

void Renderer::begin_upload(PreparedUpload prepared, std::shared_ptr<const core::ModelTables> model, uint32_t limit,
                            ModelArrays arrays) {
    begin_upload(std::make_shared<PreparedUpload>(std::move(prepared)), std::move(model), limit, true, arrays);
}

namespace {

// An upload of `prepared` that has made nothing yet (its chunk lists
// reserved, so that a chunk stays put while its slice is filled), with the
// pages of given-up arrays counted when it keeps the geometry mapped.
Renderer::PendingUpload start_pending(std::shared_ptr<PreparedUpload> prepared,
                                      std::shared_ptr<const core::ModelTables> model, uint32_t limit, bool lists_ready,
                                      bool keep_mapped, ModelArrays arrays) {
    Renderer::PendingUpload p;
    p.prepared = std::move(prepared);
    p.lists_ready = lists_ready;
    p.meshes.reserve(p.prepared->meshes.size());
    p.lines.reserve(p.prepared->lines.size());
    p.texture_limit = limit;
    p.model = std::move(model);
    p.keep_mapped = keep_mapped;
    if (keep_mapped && arrays == ModelArrays::GivenUp)
        p.array_pages = std::make_shared<Renderer::PendingUpload::ArrayPages>(*p.model, *p.prepared);
    return p;
}

}  // namespace

void Renderer::begin_upload(std::shared_ptr<PreparedUpload> prepared, std::shared_ptr<const core::ModelTables> model,
                            uint32_t limit, bool lists_ready, ModelArrays arrays) {
    pending_upload.reset();  // a slice in flight is waited for, a worker's upload stopped
    if (!worker) {
        pending_upload = start_pending(std::move(prepared), std::move(model), limit, lists_ready, mapped_geometry,
                                       arrays);
        pending_upload->texture_groups = material_bind_groups(pending_upload->model->textures, limit, tex_layout,
                                                              tex_sampler.id());
        return;
    }
    auto job = std::make_shared<WorkerUpload>();
    job->work = start_pending(prepared, model, limit, lists_ready, mapped_geometry, arrays);
    job->lists_ready = lists_ready;
    job->tex_layout = tex_layout;
    job->tex_sampler = tex_sampler.id();
    pending_upload = PendingUpload{};
    pending_upload->prepared = std::move(prepared);
    pending_upload->lists_ready = lists_ready;
    pending_upload->model = std::move(model);
    pending_upload->texture_limit = limit;
    pending_upload->keep_mapped = mapped_geometry;
    pending_upload->on_worker = WorkerUploadHandle(job);
    worker->post([job] { job->run(); });
}

void Renderer::upload_lists_ready() {
    if (!pending_upload) return;
    pending_upload->lists_ready = true;
    if (const auto& job = pending_upload->on_worker.job) {
        {
            std::lock_guard lock(job->mutex);
            job->lists_ready = true;
            job->waiting_for_lists = false;
        }
        job->changed.notify_all();
    }
}

namespace {

// Takes the slices whose task has filled them, oldest first. The pages of
// given-up arrays whose parts are all packed go back then.
void finish_filled_slices(Renderer::PendingUpload& p) {
    bool finished = false;
    while (!p.slices.empty() && p.slices.front()->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        const std::shared_ptr<Renderer::UploadSlice> slice = std::move(p.slices.front());
        p.slices.pop_front();
        slice->finish();
        finished = true;
    }
    if (finished && p.array_pages) {
        p.array_pages->vertices.give_back_read();
        p.array_pages->points.give_back_read();
    }
}

// Queues the writers that pack the mesh batch's vertices into fill `f`, kPartsPerTask parts each.
// A given-up array's pages go back as the parts on them are packed.
void queue_vertex_writers(Renderer::UploadSlice& slice, const core::ModelTables& model, const core::MeshBatch& batch,
                          std::size_t f, const std::shared_ptr<Renderer::PendingUpload::ArrayPages>& pages) {
    using ArrayPages = Renderer::PendingUpload::ArrayPages;
    auto& fills = slice.fills;
    auto& writers = slice.writers;
    for (std::size_t from = 0; from < batch.part_ids.size(); from += kPartsPerTask) {
        writers.push_back([&model, &batch, &fills, f, from, pages] {
            auto* out = static_cast<GpuVertex*>(fill_target(fills[f]));
            const std::size_t to = std::min(from + kPartsPerTask, batch.part_ids.size());
            for (std::size_t j = from; j < to; ++j) {
                const auto& part = model.parts[batch.part_ids[j]];
                GpuVertex* v = out + batch.vertex_offsets[j];
                for (uint32_t i = part.vertex_start; i < part.vertex_end; ++i)
                    *v++ = pack_vertex(model.vertices[i], batch.colors[j]);
                if (!pages) continue;
                const auto [first, end] = ArrayPages::vertex_bytes(part);
                pages->vertices.release(first, end);
            }
        });
    }
}

// Queues the writer that copies the line batch's points into fill `f`.
void queue_point_writer(Renderer::UploadSlice& slice, const core::ModelTables& model, const core::LineBatch& batch,
                        std::size_t f, const std::shared_ptr<Renderer::PendingUpload::ArrayPages>& pages) {
    using ArrayPages = Renderer::PendingUpload::ArrayPages;
    auto& fills = slice.fills;
    auto& writers = slice.writers;
    writers.push_back([&model, &batch, &fills, f, pages] {
        auto* out = static_cast<Vec3*>(fill_target(fills[f]));
        for (std::size_t j = 0; j < batch.line_set_ids.size(); ++j) {
            const auto& set = model.line_sets[batch.line_set_ids[j]];
            std::copy(model.line_points.begin() + set.point_start, model.line_points.begin() + set.point_end,
                      out + batch.point_offsets[j]);
            if (!pages) continue;
            const auto [first, end] = ArrayPages::point_bytes(set);
            pages->points.release(first, end);
        }
    });
}

// Vertex buffers the CPU reads through a map kept for good once they are filled.
constexpr GLbitfield kKeptMappedStorage = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT;

// A copy of the geometry with the memory it points into, when that is ours
// (buffers read back) rather than the driver's maps.
struct OwnedGeometryCopy {
    core::GeometryCopy copy;
    std::vector<std::vector<std::byte>> read_back;
};

// Maps the filled vertex buffers of the chunks (made with kKeptMappedStorage)
// for reading, for good, and points a copy of the model's geometry into
// them; a buffer that cannot be mapped (or every one, with `read_back`) is
// read back into memory the copy owns instead, so the copy always covers the
// model (whose arrays may be given up already); null when a part or line
// set has no chunk. The maps last as long as the buffers.
std::shared_ptr<const core::GeometryCopy> map_geometry_copy(const core::ModelTables& model,
                                                            const std::vector<MeshChunk>& meshes,
                                                            const std::vector<LineChunk>& lines, bool read_back) {
    auto owned = std::make_shared<OwnedGeometryCopy>();
    core::GeometryCopy& copy = owned->copy;
    copy.layout = {.stride = sizeof(GpuVertex),
                   .normal_offset = offsetof(GpuVertex, normal),
                   .uv_offset = offsetof(GpuVertex, uv),
                   .packed_normals = true};
    copy.parts.assign(model.parts.size(), nullptr);
    copy.line_sets.assign(model.line_sets.size(), nullptr);
    const auto map = [&](const gl::Object& vb, std::size_t bytes) -> const std::byte* {
        void* at = read_back ? nullptr
                             : glMapNamedBufferRange(vb.id(), 0, static_cast<GLsizeiptr>(bytes),
                                                     GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT);
        if (at) return static_cast<const std::byte*>(at);
        std::vector<std::byte>& held = owned->read_back.emplace_back(bytes);
        glGetNamedBufferSubData(vb.id(), 0, static_cast<GLsizeiptr>(bytes), held.data());
        return held.data();
    };
    for (const MeshChunk& chunk : meshes) {
        const std::byte* at = map(chunk.vb, std::max<std::size_t>(chunk.batch.vertex_count, 1) * sizeof(GpuVertex));
        for (std::size_t j = 0; j < chunk.batch.part_ids.size(); ++j)
            copy.parts[chunk.batch.part_ids[j]] = at + std::size_t{chunk.batch.vertex_offsets[j]} * sizeof(GpuVertex);
    }
    for (const LineChunk& chunk : lines) {
        const std::byte* at = map(chunk.vb, std::max<std::size_t>(chunk.batch.point_count, 1) * sizeof(Vec3));
        for (std::size_t j = 0; j < chunk.batch.line_set_ids.size(); ++j)
            copy.line_sets[chunk.batch.line_set_ids[j]] = reinterpret_cast<const Vec3*>(at) +
                                                          chunk.batch.point_offsets[j];
    }
    if (!core::covers(copy, model)) return nullptr;  // every part and line set is in a batch
    return std::shared_ptr<const core::GeometryCopy>(owned, &owned->copy);
}

// One slice being made: the upload it belongs to, the slice, and what it may still take.
struct SliceBuild {
    Renderer::PendingUpload& p;
    PreparedUpload& prepared;
    Renderer::UploadSlice& slice;
    std::size_t byte_budget;
    double seconds;
    std::size_t spent = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    // Room for one more chunk: always the first, then within both budgets.
    bool room() const {
        return spent == 0 ||
               (spent < byte_budget &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds);
    }
};

// Writes a chunk's first draw list for `visible` to `out` (room for any
// list of the chunk) and sets the chunk's count and ranges; on a writer's thread.
using ListWriter = std::function<void(std::span<const uint8_t> visible, uint32_t* out)>;

// A chunk's index buffer of `capacity` bytes (at least 4) and, when the
// visibility of the first draw lists is known, a writer that makes the
// chunk's list straight into it: no list is kept in memory beside the
// model. While that visibility is still coming there is none yet: the
// buffer is made with its list, so that its storage never stands empty.
// Without a visibility the buffer stays empty (count 0) until the first
// draw-list upload.
gl::Object make_index_buffer(SliceBuild& b, const char* label, uint32_t capacity, ListWriter write) {
    const auto bytes = static_cast<GLsizeiptr>(std::max<uint32_t>(capacity, 4));
    if (!b.p.lists_ready) return {};
    if (!b.prepared.visibility) return gl::make_buffer(label, bytes);
    gl::Object ib = gl::make_buffer(label, bytes, nullptr, GL_MAP_WRITE_BIT);
    auto& fills = b.slice.fills;
    map_for_fill(ib.id(), static_cast<std::size_t>(bytes), fills);
    b.slice.writers.push_back(
        [write = std::move(write), visible = std::span<const uint8_t>(*b.prepared.visibility), &fills,
         f = fills.size() - 1] { write(visible, static_cast<uint32_t*>(fill_target(fills[f]))); });
    return ib;
}

gl::Object make_mesh_index_buffer(SliceBuild& b, MeshChunk& chunk) {
    return make_index_buffer(b, "chunk ib", chunk.ib_capacity,
                             [&model = *b.p.model, &chunk](std::span<const uint8_t> visible, uint32_t* out) {
                                 chunk.lists = core::write_batch_index_list(
                                     model, chunk.batch, visible, {out, std::size_t{3} * chunk.batch.triangle_count});
                                 chunk.index_count = core::listed_count(chunk.lists);
                             });
}

gl::Object make_line_index_buffer(SliceBuild& b, LineChunk& chunk) {
    return make_index_buffer(b, "line ib", chunk.ib_capacity,
                             [&model = *b.p.model, &chunk](std::span<const uint8_t> visible, uint32_t* out) {
                                 chunk.index_count = core::write_line_index_list(model, chunk.batch, visible,
                                                                                 {out, chunk.batch.point_count});
                             });
}

// Chunks made before the first draw lists' visibility was known get their index buffers first.
void list_made_chunks(SliceBuild& b) {
    Renderer::PendingUpload& p = b.p;
    while (p.lists_ready && p.listed_meshes < p.next_mesh && b.room()) {
        MeshChunk& chunk = p.meshes[p.listed_meshes++];
        b.spent += chunk.ib_capacity + 1;
        chunk.ib = make_mesh_index_buffer(b, chunk);
    }
    while (p.lists_ready && p.listed_meshes == p.next_mesh && p.listed_lines < p.next_line && b.room()) {
        LineChunk& chunk = p.lines[p.listed_lines++];
        b.spent += chunk.ib_capacity + 1;
        chunk.ib = make_line_index_buffer(b, chunk);
    }
}

// The slice's mesh chunks: each one's buffers made, its vertices queued to be packed into them.
void make_mesh_chunks(SliceBuild& b, const core::ModelTables& model) {
    Renderer::PendingUpload& p = b.p;
    while (p.next_mesh < b.prepared.meshes.size() && b.room()) {
        PreparedMeshChunk& prepared = b.prepared.meshes[p.next_mesh++];
        const std::size_t bytes = std::max<std::size_t>(prepared.batch.vertex_count, 1) * sizeof(GpuVertex);
        p.meshes.emplace_back();
        MeshChunk& chunk = p.meshes.back();  // stays put (reserved in begin_upload) while its writers run
        chunk.batch = std::move(prepared.batch);
        if (p.lists_ready) ++p.listed_meshes;
        chunk.vb = make_filled_buffer("chunk vb", bytes, b.slice.fills, p.keep_mapped ? kKeptMappedStorage : 0);
        const std::size_t f = b.slice.fills.size() - 1;
        chunk.ib_capacity = 12 * chunk.batch.triangle_count;
        chunk.ib = make_mesh_index_buffer(b, chunk);
        b.spent += bytes + (chunk.ib ? chunk.ib_capacity : 0);
        queue_vertex_writers(b.slice, model, chunk.batch, f, p.array_pages);
    }
}

// The slice's line chunks, once every mesh chunk is made.
void make_line_chunks(SliceBuild& b, const core::ModelTables& model) {
    Renderer::PendingUpload& p = b.p;
    while (p.next_mesh == b.prepared.meshes.size() && p.next_line < b.prepared.lines.size() && b.room()) {
        PreparedLineChunk& prepared = b.prepared.lines[p.next_line++];
        const std::size_t bytes = std::max<std::size_t>(prepared.batch.point_count, 1) * sizeof(Vec3);
        p.lines.emplace_back();
        LineChunk& chunk = p.lines.back();
        chunk.batch = std::move(prepared.batch);
        chunk.vb = make_filled_buffer("line vb", bytes, b.slice.fills, p.keep_mapped ? kKeptMappedStorage : 0);
        const std::size_t f = b.slice.fills.size() - 1;
        chunk.ib_capacity = 4 * chunk.batch.point_count;
        if (p.lists_ready) ++p.listed_lines;
        chunk.ib = make_line_index_buffer(b, chunk);
        b.spent += bytes + (chunk.ib ? chunk.ib_capacity : 0);
        queue_point_writer(b.slice, model, chunk.batch, f, p.array_pages);
    }
}

// Makes and maps the next slice's buffers (every chunk buffer of an upload
// is made here) and starts filling them on a task thread while the caller
// goes on: no packed copy of the model is kept beside its buffers, and the
// calling thread copies nothing.
std::shared_ptr<Renderer::UploadSlice> make_upload_slice(Renderer::PendingUpload& p, std::size_t byte_budget,
                                                         double seconds) {
    auto slice = std::make_shared<Renderer::UploadSlice>();
    SliceBuild b{p, *p.prepared, *slice, byte_budget, seconds};
    list_made_chunks(b);
    make_mesh_chunks(b, *p.model);
    make_line_chunks(b, *p.model);
    slice->start();
    return slice;
}

// One step of an upload on the thread whose GL context makes its buffers:
// takes the filled slices, gives freed pages back, and makes the next slice
// when there is room for one.
UploadProgress advance_upload(Renderer::PendingUpload& p, std::size_t byte_budget, double seconds) {
    finish_filled_slices(p);
    const std::size_t mesh_count = p.prepared->meshes.size(), line_count = p.prepared->lines.size();
    const bool buffers_made = p.next_mesh == mesh_count && p.next_line == line_count;
    const bool lists_left = p.lists_ready && (p.listed_meshes < p.next_mesh || p.listed_lines < p.next_line);
    const bool all_made = buffers_made && p.lists_ready && !lists_left;
    // The next slice is made while the one before is filled; no more than two are in flight.
    if (!p.slices.empty() && (all_made || p.slices.size() >= Renderer::kUploadSlicesInFlight))
        return UploadProgress::Filling;
    if (buffers_made && !all_made && !lists_left) return UploadProgress::WaitingForLists;
    if (all_made) return UploadProgress::Complete;
    p.slices.push_back(make_upload_slice(p, byte_budget, seconds));
    return UploadProgress::SliceStarted;
}

}  // namespace

// On the worker: the upload made slice after slice, waiting for each oldest
// slice's writers and for the draw lists as needed, then fenced and handed
// over. A cancelled upload stops between slices.
void Renderer::WorkerUpload::run() {
    work.texture_groups = material_bind_groups(work.model->textures, work.texture_limit, tex_layout, tex_sampler);
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (cancelled) return;
            work.lists_ready = lists_ready;
        }
        const UploadProgress progress = advance_upload(work, kWorkerSliceBytes,
                                                       std::numeric_limits<double>::infinity());
        if (progress == UploadProgress::Filling) {
            work.slices.front()->done.wait();
        } else if (progress == UploadProgress::WaitingForLists) {
            std::unique_lock lock(mutex);
            waiting_for_lists = true;
            changed.notify_all();
            changed.wait(lock, [this] { return lists_ready || cancelled; });
            waiting_for_lists = false;
        } else if (progress == UploadProgress::Complete) {
            break;
        }
    }
    // Waited for here, so that the UI thread finds the fence signalled and never waits on it.
    GLsync done = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    while (glClientWaitSync(done, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNanoseconds) == GL_TIMEOUT_EXPIRED) {}
    {
        std::lock_guard lock(mutex);
        fence = done;
        complete = true;
    }
    changed.notify_all();
}

// Every buffer is made and filled: the new model replaces the old one at once.
void Renderer::adopt_pending_upload() {
    PendingUpload& p = *pending_upload;
    PreparedUpload& prepared_upload = *p.prepared;
    retire_model_buffers();
    if (p.keep_mapped) {
        geometry.copy = map_geometry_copy(*p.model, p.meshes, p.lines, read_back_geometry);
        arrays_pages_given_back = p.array_pages ? p.array_pages->vertices.pages_given_back() +
                                                      p.array_pages->points.pages_given_back()
                                                : 0;
        geometry.model = p.model.get();
    }
    mesh_chunks = std::move(p.meshes);
    line_chunks = std::move(p.lines);
    hl_vb.reset();
    hl_ib.reset();
    hl_lines.reset();
    hl_triangles = 0;
    hl_points = 0;
    ++generation;
    first_picture_due = true;
    texture_groups = std::move(p.texture_groups);
    texture_limit = p.texture_limit;
    material_textures = std::move(prepared_upload.material_textures);
    if (prepared_upload.visibility) uploaded_visibility = std::move(*prepared_upload.visibility);
    else uploaded_visibility.assign(prepared_upload.object_count, 0);
    pending_upload.reset();
}

namespace {

// UI thread: whether the worker's upload is complete and its fence
// signalled here; then its buffers become the pending upload's.
bool take_worker_upload(Renderer::PendingUpload& p) {
    Renderer::WorkerUpload& job = *p.on_worker.job;
    {
        std::lock_guard lock(job.mutex);
        if (!job.complete) return false;
    }
    const GLenum state = glClientWaitSync(job.fence, 0, 0);
    if (state == GL_TIMEOUT_EXPIRED) return false;
    p.meshes = std::move(job.work.meshes);
    p.array_pages = std::move(job.work.array_pages);
    p.lines = std::move(job.work.lines);
    p.texture_groups = std::move(job.work.texture_groups);
    return true;
}

}  // namespace

bool Renderer::upload_step(std::size_t byte_budget, double seconds) {
    if (!pending_upload) return true;
    const bool made = pending_upload->on_worker
                          ? take_worker_upload(*pending_upload)
                          : advance_upload(*pending_upload, byte_budget, seconds) == UploadProgress::Complete;
    if (!made) return false;
    adopt_pending_upload();
    return true;
}

}  // namespace kivoro::app
