// The Renderer: everything the program keeps on the GPU (shader modules,
// uniforms, samplers, pipelines, the uploaded model, highlight buffers,
// offscreen targets and shadow map) and the operations over it. Built once by
// Renderer::create with the GUI's GL context current; it then lives in the
// window shell's paint-callback resources and is used on the UI thread only
// (its GL worker, when it has one, runs what it hands it on a thread and
// context of its own). Every call needs the window's context current.
// Nothing here reports failures: GL errors go to the GL debug output, shader
// errors to the log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/app/render/capture.hpp"
#include "kivoro/app/render/draw_lists.hpp"
#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/frame_targets.hpp"
#include "kivoro/app/render/gl.hpp"
#include "kivoro/app/render/gl_worker.hpp"
#include "kivoro/app/render/shadow.hpp"
#include "kivoro/app/render/shaders.hpp"
#include "kivoro/app/render/upload.hpp"
#include "kivoro/app/render/warm_up.hpp"
#include "kivoro/core/model/geometry.hpp"

namespace kivoro::app {

// What the renderer needs of the GUI's GL render state.
struct RenderState {
    GLenum target_format = GL_RGBA8;  // colour format of the GUI's target
    // Whether the adapter can multisample `format` with `samples` samples; the
    // default asks GL (glGetInternalformativ). Tests replace it to force 1.
    std::function<bool(GLenum format, uint32_t samples)> supports_samples;
    // The GL renderer's name; empty asks GL (GL_RENDERER). A software
    // rasteriser is capped at one sample, where 4x multisampling costs most of a frame.
    std::string gl_renderer;
};

// Asks GL which sample counts a 2-D multisample texture of `format` supports.
bool gl_supports_samples(GLenum format, uint32_t samples);
// True when a GL renderer name is a software rasteriser (llvmpipe, softpipe, swrast), any case.
bool is_software_rasterizer(std::string_view gl_renderer);

// The samplers of the shadow map (a comparison) and of material textures.
gl::SamplerDesc shadow_sampler_desc();
gl::SamplerDesc material_sampler_desc();

// The four shader modules, compiled from their sources (GL context current).
struct ShaderModules {
    gl::ShaderModule scene, shadow, blit, loupe;
};
ShaderModules compile_shader_modules();
// Every pipeline over `m`, in this order: shadow, blit, loupe, then the eight
// of the scene (ScenePipelines' order) for `samples` samples.
std::vector<gl::PipelineDesc> pipeline_descs(const ShaderModules& m, uint32_t samples);

// The eight pipelines of the scene pass, made for one sample count.
struct ScenePipelines {
    gl::Pipeline sky, opaque, transparent, highlight, highlight_top, lines, line_hl, line_hl_top;
};

// One GL step of a scene picture, in drawing order: a clear, a draw, or the
// closing resolve. Every step names all the state it draws with, so a run of
// steps can start anywhere and the picture is the same however it is split.
struct PictureStep {
    enum class Kind : uint8_t { ClearShadow, ClearScene, Draw, DrawIndexed, Resolve };
    enum class Pipe : uint8_t { Shadow, Sky, Opaque, Transparent, Highlight, HighlightTop, Lines, LineHl, LineHlTop };
    static constexpr uint32_t kWhite = std::numeric_limits<uint32_t>::max();
    Kind kind = Kind::Draw;
    Pipe pipe = Pipe::Sky;
    uint8_t layer = 0;        // the shadow cascade of a shadow step
    uint32_t group = kWhite;  // texture group drawn with; kWhite the white default
    GLuint vb = 0, ib = 0;
    uint32_t first = 0, count = 0;
    uint64_t weight = 0;  // cost units: triangles, line segments, pixels / 64 of a clear
    bool shadow() const { return pipe == Pipe::Shadow; }
    // Steps of one class cost alike per unit: each cascade, the scene pass.
    std::size_t cost_class() const { return shadow() ? layer : 4; }
};

// A scene picture planned from one frame: its steps and where drawing them stands.
struct ScenePicture {
    SceneFrame frame;  // without its stats handle
    std::array<uint32_t, 2> size{};
    uint32_t samples = 1;
    uint64_t generation = 0, edits = 0;
    Globals globals;
    std::vector<PictureStep> steps;
    std::size_t shadow_end = 0;  // steps before it draw the shadow map
    ShadowReach reach;           // where the shadow map is looked up
    ShadowCascades shadows;      // drawn with: the frame's, or while moving some kept from the map
    std::size_t next = 0;
    uint64_t triangles = 0;
    uint32_t chunks_drawn = 0, draw_calls = 0;
};

// Whether two frames give the same picture (every member but the stats
// handle, floats compared bit for bit).
bool same_picture(const SceneFrame& a, const SceneFrame& b);

// What an upload may do with the model's vertex and line point arrays.
// GivenUp: the caller gives them to the upload, and on a renderer that keeps
// the geometry mapped each page goes back to the system once it is in the
// buffers; the model may then be read again only through the renderer's
// copy (`geometry`, core::keep_geometry_in once the upload is adopted), and
// an upload dropped before that leaves it unusable.
enum class ModelArrays : uint8_t { Kept, GivenUp };

struct Renderer {
    static Renderer create(const RenderState& state);

    // Uniforms.
    gl::Object globals;    // "globals", 528 bytes
    gl::Object shadow_vp;  // "shadow vp", four 256-byte slots
    gl::Object loupe;      // "loupe", 16 bytes
    // Shared state objects.
    gl::ShaderModule scene_module, shadow_module, blit_module, loupe_module;
    gl::BindGroupLayout g_layout, tex_layout, shadow_layout, blit_layout, loupe_layout;
    gl::BindGroup g_group;  // "g": globals, shadow map (or dummy), comparison sampler
    gl::Object shadow_sampler, tex_sampler, blit_sampler;
    gl::Object shadow_dummy;  // "shadow dummy": 1 x 1, 2 layers
    gl::Pipeline shadow_pipeline, blit_pipeline, loupe_pipeline;
    gl::BindGroup shadow_group, loupe_group;
    GLenum target_format = GL_RGBA8;
    uint32_t max_samples = 1;
    bool software = false;  // GL names a software rasteriser
    // A moving view may keep the shadow cascades recorded last while they
    // cover it (a software rasteriser's shortcut; tests switch it off).
    bool moving_shortcuts = false;
    // Whether an upload keeps the model's vertex buffers mapped for the CPU
    // to read in place of the model's own arrays (`geometry`): on a
    // software rasteriser, whose buffers are process memory, not on a GPU,
    // whose mapped memory is slow to read. Taken by begin_upload; tests set it either way.
    bool mapped_geometry = false;
    // Whether the CPU's view of those buffers is a read-back copy, as when a
    // map fails, in place of the maps (tests take that path with it).
    bool read_back_geometry = false;
    // Pages of the last adopted upload's given-up arrays that went back to the system.
    std::size_t arrays_pages_given_back = 0;
    // The GL worker (use_worker): programs are linked and models uploaded
    // there. Declared before what it works on, so that those go first (and
    // stop its jobs) when the renderer goes, and it joins last.
    std::shared_ptr<GlWorker> worker;
    // Building the pipelines' code ahead (use_worker), on its own thread,
    // which the renderer stops and joins as it goes; `warmed` is what it
    // did once it has ended and gone (end_warm_up).
    std::unique_ptr<PipelineWarmUp> warm_up;
    std::optional<PipelineWarmUp::Outcome> warmed;
    struct ProgramsAhead;
    std::shared_ptr<ProgramsAhead> programs_ahead;  // linked on the worker, until make_programs takes them

    std::optional<ScenePipelines> scene_pipelines;
    uint32_t scene_samples = 0;

    // The uploaded model.
    std::vector<MeshChunk> mesh_chunks;
    std::vector<LineChunk> line_chunks;
    std::vector<MaterialBindGroup> texture_groups;
    std::vector<std::optional<uint32_t>> material_textures;
    MaterialBindGroup default_material;
    uint32_t texture_limit = 0;
    std::vector<uint8_t> uploaded_visibility;
    uint64_t generation = 0;
    // With `mapped_geometry`: the uploaded model's vertices and line points in
    // its mapped chunk buffers (`copy`, null when they could not be mapped),
    // for `model` (core::keep_geometry_in, on the UI thread). The buffers stay
    // while any holder but this one has the copy: a model let go while a task
    // still reads it parks them in `retired`, dropped by a later upload,
    // draw-list upload or release once the copy is free. Going, it waits
    // (kGeometryReadersWait at most) for such tasks, before the buffers and
    // the GL context go; declared after the chunks, it goes before them.
    struct RetiredBuffers {
        std::shared_ptr<const core::GeometryCopy> copy;
        std::vector<gl::Object> buffers;
    };
    struct MappedGeometry {
        std::shared_ptr<const core::GeometryCopy> copy;
        const core::ModelTables* model = nullptr;
        std::vector<RetiredBuffers> retired;
        MappedGeometry() = default;
        MappedGeometry(MappedGeometry&&) = default;
        MappedGeometry& operator=(MappedGeometry&&) = default;
        ~MappedGeometry();
    };
    static constexpr std::chrono::seconds kGeometryReadersWait{20};
    MappedGeometry geometry;

    // Highlight buffers; absent while nothing is highlighted.
    gl::Object hl_vb, hl_ib, hl_lines;
    uint32_t hl_triangles = 0;
    uint32_t hl_points = 0;

    // Frame state.
    std::optional<FrameTargets> targets;
    std::optional<FrameTargets> loupe_targets;
    std::array<uint32_t, 2> pending_size{};
    uint32_t stable_frames = 0;
    uint32_t waited_frames = 0;
    bool resize_now = false;
    std::optional<ShadowMap> shadow_map;
    ShadowCache shadow_cache;
    bool shadow_recorded = false;
    // When switched on, the shadow pass records its cascades side by side on
    // these workers (started by the first pass of two or more; none where
    // shared contexts cannot be made, and then one after another). Off by
    // default, so cascades are recorded one after another: on llvmpipe a
    // worker's draw now and then ended the program inside the driver (about
    // one touch end-to-end test in a hundred on a loaded machine), which no
    // change of ours has been shown to prevent. A test switches it on.
    bool parallel_shadows = false;
    bool shadow_workers_tried = false;
    std::unique_ptr<ShadowWorkers> shadow_workers;
    std::optional<SceneFrame> last_frame;  // without its stats handle
    // Pieced pictures: the one under way, whether the uploaded model still
    // waits for its first, what a cost unit took (seconds; each shadow
    // cascade, then the scene pass), the GL work a piece is sized to (kept
    // well inside a 100 ms frame with the UI's own work), and a
    // count of highlight and material changes.
    std::optional<ScenePicture> pieced;
    bool first_picture_due = false;
    std::array<double, 5> seconds_per_unit{2e-7, 2e-7, 2e-7, 2e-7, 2e-7};
    std::array<bool, 5> units_timed{};  // which classes' costs were measured, not guessed
    double piece_seconds = 0.04;
    uint32_t piece_triangles = 32768;  // the most one step of a pieced picture draws
    uint64_t edits = 0;
    std::optional<Globals> last_globals;
    bool loupe_ready = false;

    // An upload under way: the buffers made so far, the slices being filled,
    // oldest first (dropped first, which waits for their writers), and what is left.
    struct UploadSlice;
    static constexpr std::size_t kUploadSlicesInFlight = 2;
    // An upload the GL worker makes; its handle stops it (and lets its
    // buffers go) when dropped.
    struct WorkerUpload;
    struct WorkerUploadHandle {
        std::shared_ptr<WorkerUpload> job;
        WorkerUploadHandle() = default;
        explicit WorkerUploadHandle(std::shared_ptr<WorkerUpload> j) : job(std::move(j)) {}
        WorkerUploadHandle(WorkerUploadHandle&&) noexcept = default;
        WorkerUploadHandle& operator=(WorkerUploadHandle&& other) noexcept;
        ~WorkerUploadHandle();
        explicit operator bool() const { return job != nullptr; }
    };
    struct PendingUpload {
        // Its chunks' batches move into the chunks as they are made; its
        // `visibility` may still be written by the loading thread until `lists_ready`.
        std::shared_ptr<PreparedUpload> prepared;
        bool lists_ready = true;
        std::shared_ptr<const core::ModelTables> model;
        std::size_t next_mesh = 0, next_line = 0;
        std::size_t listed_meshes = 0, listed_lines = 0;  // chunks made whose index buffers have their lists
        std::vector<MeshChunk> meshes;
        std::vector<LineChunk> lines;
        std::vector<MaterialBindGroup> texture_groups;
        uint32_t texture_limit = 0;
        std::deque<std::shared_ptr<UploadSlice>> slices;
        bool keep_mapped = false;  // `mapped_geometry` when it began
        // With keep_mapped and a model whose arrays were given up (ModelArrays):
        // their pages, each given back once every part or line set on it is in its buffer.
        struct ArrayPages;
        std::shared_ptr<ArrayPages> array_pages;
        // Set when the worker makes the buffers; the members above then stay
        // empty until its upload arrives.
        WorkerUploadHandle on_worker;
    };
    std::optional<PendingUpload> pending_upload;

    // Links every program on `worker` now, and makes and fills the buffers
    // of each later upload there (begin_upload); without a worker both happen
    // on this thread, the upload a slice at a time. With a `warm` context
    // (shared with this one, for a thread of its own) the pipelines' code is
    // built ahead there (PipelineWarmUp). UI thread, once.
    void use_worker(std::shared_ptr<GlWorker> gl_worker, GlWorkerContext warm = {});
    // Whether no warm-up runs any longer: one whose thread has ended goes,
    // its outcome kept in `warmed`; its context can then go too.
    bool end_warm_up();
    // Replaces the whole uploaded model at once; `texture_limit` is the tier's.
    void upload_plan(const core::ModelTables& model, uint32_t texture_limit);
    // Starts replacing the uploaded model by `prepared` (of `model`; the
    // material textures are made here). Until upload_step finishes it, the
    // old model stays in place and is drawn.
    void begin_upload(PreparedUpload prepared, std::shared_ptr<const core::ModelTables> model, uint32_t texture_limit,
                      ModelArrays arrays = ModelArrays::Kept);
    // The same, before the draw lists' visibility is known (`lists_ready`
    // false): the vertex buffers are made and filled, and the index buffers
    // are made with their lists once upload_lists_ready says the loading
    // thread is done with `prepared`; until then the upload reads only its batches.
    void begin_upload(std::shared_ptr<PreparedUpload> prepared, std::shared_ptr<const core::ModelTables> model,
                      uint32_t texture_limit, bool lists_ready, ModelArrays arrays = ModelArrays::Kept);
    void upload_lists_ready();
    // Never waits: unmaps the slices in flight that are filled, then (while
    // fewer than two are in flight) makes and maps the buffers of the next
    // one, about `byte_budget` bytes or what it makes in about `seconds` (at
    // least one chunk), and starts filling them on a task thread; when none
    // are left, puts the new model in place. With a GL worker the worker
    // does all that and this only puts the model in place once the worker's
    // fence says every buffer is filled. Whether no upload is pending any more.
    bool upload_step(std::size_t byte_budget, double seconds = std::numeric_limits<double>::infinity());
    // Waits until the slices in flight (if any) are filled; with a GL worker,
    // until its upload is complete or waits for the draw lists.
    void wait_upload_slice();
    // Lets go of the uploaded model and what was drawn of it: its chunks'
    // buffers, material textures, highlight buffers, the offscreen targets
    // and the shadow map (all made again by the next frame that draws). An
    // upload under way stays. The start screens draw no scene.
    void release_model();
    // GL buffers and textures the uploaded model holds: chunks, materials, highlights.
    std::size_t model_objects() const;
    // Rebuilds the texture groups when the limit or the texture count changed.
    void sync_materials(const core::ModelTables& model, uint32_t texture_limit);
    // Does the work of the source's set dirty flags and clears them.
    void upload_draw_lists(const DrawListSource& source);
    // Draws `frame` into `targets` (the GL state is restored afterwards) and fills `stats`.
    void render_frame(const SceneFrame& frame, float pixels_per_point, FrameStats& stats);
    // Draws the next piece of `frame`'s picture into `targets`, about
    // `seconds` of GL work as measured on the pieces before (at least one
    // step), waiting for it; a frame that differs from the one being pieced,
    // or a change of the model, its lists or highlights, starts again (the
    // call that plans a picture draws none of it). True
    // (and `stats` filled) once the picture is complete: the same picture
    // render_frame draws. The GL state is restored afterwards.
    bool render_frame_piece(const SceneFrame& frame, float pixels_per_point, FrameStats& stats, double seconds);
    // The first picture of a newly uploaded model is drawn in pieces on a
    // software rasteriser, where one frame of it would block the window.
    bool picture_pending() const { return software && first_picture_due; }
    // A picture being pieced, not yet complete (its targets are not to be shown).
    bool picture_in_pieces() const { return pieced.has_value(); }
    // Whether `targets` already hold `frame`'s complete picture (same frame,
    // model, lists, highlights and target size), so it need not be drawn again.
    bool holds_picture(const SceneFrame& frame, float pixels_per_point) const;
    // Compiles and links every program now (the scene programs serve every
    // sample count); create compiles none, so the first screen does not wait
    // for them, and the first render makes them if this has not run. The
    // window calls it behind its first frame, while a model loads. With a
    // GL worker the programs are linked there: this takes them once they
    // are, and does nothing before.
    void warm_scene_programs();
    // Makes the shadow map a tier draws `cascades` cascades of `map_size`
    // into, unless it is there (nothing without shadows). A frame's shadow
    // pass makes it too; made ahead, in an otherwise light frame, it spares
    // a model's first picture the zeroing of its layers.
    void make_shadow_map(uint32_t map_size, uint32_t cascades);
    // The same, called each frame while a model loads: with a GL worker its
    // texture is made (and zeroed by a software GL) there, and a later call
    // puts it in place once the worker's fence is signalled; without one it
    // is make_shadow_map. UI thread; never waits.
    void make_shadow_map_ahead(uint32_t map_size, uint32_t cascades);
    struct ShadowMapAhead;
    std::shared_ptr<ShadowMapAhead> shadow_map_ahead;  // on the worker until taken
    // Renders `last_frame` again at full quality (render scale `scale`) and starts its read-back.
    std::optional<PendingCapture> capture(float pixels_per_point, uint32_t scale);

private:
    void ensure_scene_pipelines(uint32_t samples);
    // Every program and pipeline (the scene's for `samples`), from what the
    // worker linked ahead when it has (waiting for it), else here.
    void make_programs(uint32_t samples);
    // upload_step's last: puts the pending upload's buffers in place of the model shown, then drops it.
    void adopt_pending_upload();
    // Before the uploaded model's buffers go: parks its vertex buffers while
    // another holder still reads its geometry copy, and drops the copy.
    void retire_model_buffers();
    // Drops the parked buffers whose copy nobody else holds any more.
    void drop_unread_buffers();
    void ensure_targets(std::array<uint32_t, 2> size, uint32_t samples);
    // Shadow step of render_frame: map, Globals members, and the pass when due
    // (then `reach` is where the pass draws casters: the frame's, and the
    // cached map's too when only its reach falls short).
    void prepare_shadows(const SceneFrame& frame, Globals& g, ShadowReach& reach, bool& record_pass);
    // The shadow pass's steps, one cascade after another but the `kept` ones, casters meeting `reach` only.
    void plan_shadow_steps(const TierSettings& tier, const ShadowCascades& cascades, const ShadowReach& reach,
                           const std::array<bool, 4>& kept, std::vector<PictureStep>& steps) const;
    // Pieces of plan_picture, in its order: mesh chunks in the frustum, large
    // enough and within the triangle budget; the shadow reach and map (and
    // the pass when due), returning the cascades a moving view keeps; the
    // cascades a moving view keeps from the cache; the scene's mesh draws
    // (opaque, then back to front); its edges and highlights.
    std::vector<ChunkDraw> visible_mesh_draws(const SceneFrame& frame, const core::Frustum& frustum, uint32_t height);
    std::array<bool, 4> plan_shadows(const SceneFrame& frame, const std::vector<ChunkDraw>& draws, ScenePicture& pic,
                                     bool& shadow_pass);
    std::array<bool, 4> keep_moving_cascades(const SceneFrame& frame, const std::vector<ChunkDraw>& draws,
                                             ScenePicture& pic, bool& shadow_pass);
    void plan_mesh_steps(const SceneFrame& frame, const std::vector<ChunkDraw>& draws, ScenePicture& pic);
    void plan_line_and_highlight_steps(const SceneFrame& frame, const core::Frustum& frustum, uint32_t height,
                                       ScenePicture& pic);
    // `most` > 0 cuts draws of more triangles (or line segments) than that into several.
    ScenePicture plan_picture(const SceneFrame& frame, uint32_t most = 0);
    // Draws steps [picture.next, end) and moves `next` on. With `seconds`,
    // waits for each step, learns what a unit costs and stops before the
    // step that would end past `seconds` after `start` (drawing at least one);
    // without, a whole shadow pass of two or more cascades is recorded side
    // by side on the shadow workers.
    void draw_picture_steps(ScenePicture& picture, std::size_t end, std::optional<double> seconds = std::nullopt,
                            std::chrono::steady_clock::time_point start = {});
    void finish_picture(const ScenePicture& picture, FrameStats& stats);
    void remake_g_group();
};

// A shadow map's texture the GL worker makes (make_shadow_map_ahead): the
// worker sets it with its fence and `made` under `mutex`.
struct Renderer::ShadowMapAhead {
    uint32_t map_size = 0, layers = 0;
    std::mutex mutex;
    gl::Object texture;
    GLsync fence = nullptr;
    bool made = false;
    ~ShadowMapAhead();
    // Whether the texture is made and fenced as seen from the calling context.
    bool ready();
    // The texture, once ready.
    std::optional<gl::Object> take();
};

}  // namespace kivoro::app
