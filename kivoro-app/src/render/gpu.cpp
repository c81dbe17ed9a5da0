/*
 * Sets up the renderer's long-lived GL resources, builds its shader programs and lets go of a
 * model's GPU data. Renderer::create makes buffers, samplers and groups but no programs. Those
 * come later through ensure_scene_pipelines, either compiled on the spot or taken from a GlWorker
 * job started by use_worker. Vertex buffers whose geometry copy is still held elsewhere are parked
 * until the last outside holder lets go.
 */
#include "kivoro/app/render/gpu.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "kivoro/core/base/text.hpp"

namespace kivoro::app {
namespace {

// Offsets and stride must match the packed vertex: 12 bytes of floats, 4 signed bytes at 12, two
// floats at 16 and 4 unsigned bytes at 24, 28 in total. The byte attributes are normalised, so an
// unsigned 255 reaches the shader as 1.0.
gl::VertexLayout gpu_vertex_layout() {
    return {28,
            {{0, 3, GL_FLOAT, false, 0},
             {1, 4, GL_BYTE, true, 12},
             {2, 2, GL_FLOAT, false, 16},
             {3, 4, GL_UNSIGNED_BYTE, true, 24}}};
}

gl::VertexLayout line_point_layout() { return {12, {{0, 3, GL_FLOAT, false, 0}}}; }

}  // namespace

// Asks first how many sample counts the format has, then fetches the list at that size. The match
// is exact: a list of 8, 4, 2 accepts 4 but not 3.
bool gl_supports_samples(GLenum format, uint32_t samples) {
    GLint count = 0;
    glGetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, format, GL_NUM_SAMPLE_COUNTS, 1, &count);
    if (count <= 0) return false;
    std::vector<GLint> counts(static_cast<size_t>(count));
    glGetInternalformativ(GL_TEXTURE_2D_MULTISAMPLE, format, GL_SAMPLES, count, counts.data());
    return std::find(counts.begin(), counts.end(), static_cast<GLint>(samples)) != counts.end();
}

// Matches Mesa's software drivers by substring and without regard to case, because the renderer
// string carries further details after the driver name.
bool is_software_rasterizer(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    for (std::string_view soft : {"llvmpipe", "softpipe", "swrast"})
        if (lower.find(soft) != std::string::npos) return true;
    return false;
}

// A lookup passes where the reference depth is less than or equal to the stored one.
gl::SamplerDesc shadow_sampler_desc() { return {.compare = GL_LEQUAL}; }

gl::SamplerDesc material_sampler_desc() {
    return {.wrap_s = GL_REPEAT, .wrap_t = GL_REPEAT, .min = GL_LINEAR_MIPMAP_LINEAR, .max_anisotropy = 4.0f};
}

// Needs a current GL context. The order matters: remake_g_group reads the ids of the globals
// buffer, the sampler and the dummy texture, and the default material needs its layout and sampler
// first.
Renderer Renderer::create(const RenderState& state) {
    Renderer r;
    r.target_format = state.target_format;

    // 1. Globals (the scene module is compiled with the programs).
    r.globals = gl::make_buffer("globals", sizeof(Globals));

    // 2. "g" layout, comparison sampler, dummy shadow map, "g" group.
    r.g_layout = {"g", {slot::globals}, {slot::shadow_tex}};
    r.shadow_sampler = gl::make_sampler("shadow", shadow_sampler_desc());
    r.shadow_dummy = gl::make_texture("shadow dummy",
                                      {.target = GL_TEXTURE_2D_ARRAY, .format = GL_DEPTH_COMPONENT32F, .layers = 2});
    // Both layers of the dummy hold depth 1. With the less-or-equal comparison any reference from
    // 0 to 1 passes, so the scene appears unshadowed while no shadow map exists.
    const float ones[2] = {1.0f, 1.0f};
    glTextureSubImage3D(r.shadow_dummy.id(), 0, 0, 0, 0, 1, 1, 2, GL_DEPTH_COMPONENT, GL_FLOAT, ones);
    r.remake_g_group();

    // 3. Shadow layout, uniform and group.
    r.shadow_layout = {"shadow", {slot::shadow_vp}, {}};
    r.shadow_vp = gl::make_buffer("shadow vp", 1024);
    // The group shows 64 bytes at a time and is dynamic, so bind picks the window: an offset of
    // 256 exposes bytes 256 to 319 of the 1024.
    r.shadow_group = gl::make_bind_group("shadow", r.shadow_layout, {{r.shadow_vp.id(), 0, 64, true}}, {});

    // 4. Material layout and sampler, the white default material.
    r.tex_layout = {"tex", {}, {slot::material}};
    r.tex_sampler = gl::make_sampler("tex", material_sampler_desc());
    r.default_material = create_material_bind_group(r.tex_layout, r.tex_sampler.id(),
                                                    Pixels{1, 1, {255, 255, 255, 255}});

    // 5. Blit.
    r.blit_layout = {"blit", {}, {slot::blit_src}};
    r.blit_sampler = gl::make_sampler("", {});  // the blit sampler has no label

    // 6. Loupe.
    r.loupe_layout = {"loupe", {slot::loupe}, {}};
    r.loupe = gl::make_buffer("loupe", sizeof(LoupeUniform));
    // Uploading the default values gives the loupe group defined contents before the first real
    // update.
    const LoupeUniform identity;
    gl::write_buffer(r.loupe, 0, sizeof identity, &identity);
    r.loupe_group = gl::make_bind_group("loupe", r.loupe_layout, {{r.loupe.id(), 0, sizeof(LoupeUniform), false}}, {});

    // 7. Largest sample count both scene formats allow; one on a software rasteriser.
    const auto supports = state.supports_samples ? state.supports_samples : gl_supports_samples;
    std::string name = state.gl_renderer;
    if (name.empty())
        if (const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) name = text;
    r.software = is_software_rasterizer(name);
    r.moving_shortcuts = r.software;
    r.mapped_geometry = r.software;
    // Colour and depth are attached together and must have the same sample count, so both formats
    // have to allow 4. A software rasteriser gets 1 without the formats being queried.
    r.max_samples = !r.software && supports(GL_RGBA8, 4) && supports(GL_DEPTH_COMPONENT32F, 4) ? 4 : 1;

    // 8. Everything else starts empty.
    r.shadow_cache.mark_stale();
    return r;
}

// Must run while the chunks still own their vertex buffers. If someone else holds the geometry
// copy, the buffers move into a parked entry beside it and outlive the chunks; otherwise they stay
// in the chunks and go with them. Index buffers are not parked.
void Renderer::retire_model_buffers() {
    // Nobody else can take a copy whose only holder is this one, so a count of one stays one.
    if (geometry.copy && geometry.copy.use_count() > 1) {
        RetiredBuffers parked{std::move(geometry.copy), {}};
        for (MeshChunk& chunk : mesh_chunks) parked.buffers.push_back(std::move(chunk.vb));
        for (LineChunk& chunk : line_chunks) parked.buffers.push_back(std::move(chunk.vb));
        geometry.retired.push_back(std::move(parked));
    }
    geometry.copy.reset();
    geometry.model = nullptr;
    drop_unread_buffers();
}

// Holds destruction back while others still use the current or a parked copy, polling every 5 ms.
// The body runs before the members are destroyed, so the parked buffers exist throughout the wait.
// The wait is bounded: after kGeometryReadersWait destruction proceeds regardless.
Renderer::MappedGeometry::~MappedGeometry() {
    const auto read_elsewhere = [this] {
        return (copy && copy.use_count() > 1) ||
               std::any_of(retired.begin(), retired.end(),
                           [](const RetiredBuffers& r) { return r.copy.use_count() > 1; });
    };
    const auto until = std::chrono::steady_clock::now() + kGeometryReadersWait;
    while (read_elsewhere() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A count of one means the parked entry is the sole holder, so erasing it frees its buffers too.
// GL must be current here.
void Renderer::drop_unread_buffers() {
    std::erase_if(geometry.retired, [](const RetiredBuffers& r) { return r.copy.use_count() == 1; });
}

void Renderer::release_model() {
    const auto drop = [](auto& v) { std::decay_t<decltype(v)>().swap(v); };  // their storage too
    // Comes before the chunks are dropped, since dropping them first would delete vertex buffers
    // that a reader may still be using.
    retire_model_buffers();
    drop(mesh_chunks);
    drop(line_chunks);
    drop(texture_groups);
    drop(material_textures);
    drop(uploaded_visibility);
    hl_vb.reset();
    hl_ib.reset();
    hl_lines.reset();
    hl_triangles = 0;
    hl_points = 0;
    pieced.reset();
    last_frame.reset();
    last_globals.reset();
    first_picture_due = false;
    targets.reset();
    loupe_targets.reset();
    loupe_ready = false;
    // The g group stores the shadow texture's plain id. Rebuilding it after the reset points it
    // back to the dummy instead of a deleted texture.
    if (shadow_map) {
        shadow_map.reset();
        remake_g_group();
    }
    shadow_cache.mark_stale();
    shadow_recorded = false;
    ++generation;
    ++edits;
}

// Counts handles that hold a GL object: a mesh chunk with vertex and index buffers plus one
// textured group gives 3. Buffers parked in geometry.retired are left out.
std::size_t Renderer::model_objects() const {
    std::size_t n = 0;
    for (const auto& c : mesh_chunks) n += (c.vb ? 1 : 0) + (c.ib ? 1 : 0);
    for (const auto& c : line_chunks) n += (c.vb ? 1 : 0) + (c.ib ? 1 : 0);
    for (const auto& g : texture_groups) n += g.texture ? 1 : 0;
    for (const gl::Object* b : {&hl_vb, &hl_ib, &hl_lines}) n += *b ? 1 : 0;
    return n;
}

// Entry names have to match functions in the shader sources and the names used in pipeline_descs;
// a mismatch surfaces as a logged compile or link error. The shadow module has no fragment entries
// here.
ShaderModules compile_shader_modules() {
    constexpr std::string_view kSceneVs[] = {"vs_sky", "vs_main", "vs_highlight", "vs_line", "vs_line_highlight"};
    constexpr std::string_view kSceneFs[] = {"fs_sky", "fs_main", "fs_highlight", "fs_line", "fs_line_highlight"};
    constexpr std::string_view kShadowVs[] = {"vs_shadow"};
    constexpr std::string_view kBlitVs[] = {"vs_blit"};
    constexpr std::string_view kBlitFs[] = {"fs_blit"};
    constexpr std::string_view kLoupeVs[] = {"vs_loupe"};
    constexpr std::string_view kLoupeFs[] = {"fs_loupe"};
    return {gl::make_shader_module("scene", scene_shader_source(), kSceneVs, kSceneFs),
            gl::make_shader_module("shadow", shadow_shader_source(), kShadowVs, {}),
            gl::make_shader_module("blit", blit_shader_source(), kBlitVs, kBlitFs),
            gl::make_shader_module("loupe", loupe_shader_source(), kLoupeVs, kLoupeFs)};
}

// The order is a contract with make_programs, which picks pipelines by index: 0 shadow, 1 blit, 2
// loupe, then the eight scene pipelines at 3 to 10. The descriptions point into m, so the modules
// must stay in place while these are used.
std::vector<gl::PipelineDesc> pipeline_descs(const ShaderModules& m, uint32_t samples) {
    std::vector<gl::PipelineDesc> out{
        shadow_pipeline_desc(m.shadow),
        {.label = "blit", .module = &m.blit, .vertex_entry = "vs_blit", .fragment_entry = "fs_blit", .depth = false},
        {.label = "loupe",
         .module = &m.loupe,
         .vertex_entry = "vs_loupe",
         .fragment_entry = "fs_loupe",
         .depth = false,
         .blend = gl::Blend::Premultiplied},
    };
    auto scene = [&](std::string_view label, std::string_view vs, std::string_view fs, gl::VertexLayout layout,
                     GLenum topology, bool write, GLenum func, gl::Blend blend) {
        out.push_back({.label = label,
                       .module = &m.scene,
                       .vertex_entry = vs,
                       .fragment_entry = fs,
                       .vertex_layout = std::move(layout),
                       .topology = topology,
                       .depth_write = write,
                       .depth_func = func,
                       .blend = blend,
                       .samples = samples});
    };
    using gl::Blend;
    scene("sky", "vs_sky", "fs_sky", {}, GL_TRIANGLES, false, GL_ALWAYS, Blend::None);
    // Greater depth wins, so nearer surfaces need larger depth values and the depth buffer must be
    // cleared to its low end.
    scene("opaque", "vs_main", "fs_main", gpu_vertex_layout(), GL_TRIANGLES, true, GL_GREATER, Blend::None);
    // Depth is tested but not written, so a transparent surface does not hide another one drawn
    // after it.
    scene("transparent", "vs_main", "fs_main", gpu_vertex_layout(), GL_TRIANGLES, false, GL_GREATER, Blend::Alpha);
    // Equality has to pass because a highlight redraws triangles at the depth the opaque pass
    // already stored; the _top variant below ignores depth and shows through geometry.
    scene("highlight", "vs_highlight", "fs_highlight", gpu_vertex_layout(), GL_TRIANGLES, false, GL_GEQUAL,
          Blend::Alpha);
    scene("highlight_top", "vs_highlight", "fs_highlight", gpu_vertex_layout(), GL_TRIANGLES, false, GL_ALWAYS,
          Blend::Alpha);
    scene("lines", "vs_line", "fs_line", line_point_layout(), GL_LINES, false, GL_GREATER, Blend::None);
    scene("line_hl", "vs_line_highlight", "fs_line_highlight", line_point_layout(), GL_LINES, false, GL_GEQUAL,
          Blend::None);
    scene("line_hl_top", "vs_line_highlight", "fs_line_highlight", line_point_layout(), GL_LINES, false, GL_ALWAYS,
          Blend::None);
    return out;
}

namespace {

// Keeps one result per description in the same order, failed links included, so indices stay
// aligned.
std::vector<gl::LinkedProgram> link_programs(const std::vector<gl::PipelineDesc>& descs) {
    std::vector<gl::LinkedProgram> out;
    out.reserve(descs.size());
    for (const auto& d : descs) out.push_back(gl::link_program(d));
    return out;
}

}  // namespace

// The programs the GL worker links at start: set `done` (with its fence,
// signalled once they are linked) under `mutex`.
struct Renderer::ProgramsAhead {
    // The worker fills modules and programs without the lock. That is sound because readers touch
    // them only after seeing done under the mutex, which the worker sets last.
    ShaderModules modules;
    std::vector<gl::LinkedProgram> programs;
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    GLsync fence = nullptr;

    ~ProgramsAhead() {
        if (fence) glDeleteSync(fence);
    }
    bool ready() {
        std::lock_guard lock(mutex);
        return done;
    }
};

// Does nothing further without a worker or once pipelines exist. The job shares ownership of its
// results and captures nothing of the renderer, so it can finish even if the renderer is moved or
// destroyed meanwhile.
void Renderer::use_worker(std::shared_ptr<GlWorker> gl_worker, GlWorkerContext warm) {
    worker = std::move(gl_worker);
    if (!worker || scene_pipelines) return;
    warm_up = PipelineWarmUp::start(std::move(warm), max_samples);
    auto ahead = std::make_shared<ProgramsAhead>();
    programs_ahead = ahead;
    worker->post([ahead] {
        ahead->modules = compile_shader_modules();
        // The count of 1 is a placeholder: linking ignores it, and make_programs builds fresh
        // descriptions with the real count.
        ahead->programs = link_programs(pipeline_descs(ahead->modules, 1));
        GLsync linked = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        // The flush submits the fence to the GPU, without which another context could wait on it
        // forever. The wait lasts at most one second and its result is not used; make_programs
        // waits on the fence again.
        glClientWaitSync(linked, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
        {
            std::lock_guard lock(ahead->mutex);
            ahead->fence = linked;
            ahead->done = true;
        }
        ahead->changed.notify_all();
    });
}

// Returns true when no warm-up is running or it has just finished, and false while its outcome is
// still pending, so it can be polled.
bool Renderer::end_warm_up() {
    if (!warm_up) return true;
    warmed = warm_up->outcome();
    if (!warmed) return false;
    warm_up.reset();
    return true;
}

// Blocks until the worker's job is done if one was started, then takes its results; otherwise
// compiles here. Vertex arrays are created on this thread in both cases.
void Renderer::make_programs(uint32_t samples) {
    ShaderModules modules;
    std::vector<gl::LinkedProgram> programs;
    // The exchange empties programs_ahead, so the worker's results are consumed once.
    if (const std::shared_ptr<ProgramsAhead> ahead = std::exchange(programs_ahead, nullptr)) {
        std::unique_lock lock(ahead->mutex);
        ahead->changed.wait(lock, [&] { return ahead->done; });
        // Makes this context's GPU queue wait for the worker's commands without blocking the CPU.
        glWaitSync(ahead->fence, 0, GL_TIMEOUT_IGNORED);
        modules = std::move(ahead->modules);
        programs = std::move(ahead->programs);
    } else {
        modules = compile_shader_modules();
    }
    const std::vector<gl::PipelineDesc> descs = pipeline_descs(modules, samples);
    // When nothing came from the worker the list is empty, 0 against 11 descriptions, and the
    // programs are linked here.
    if (programs.size() != descs.size()) programs = link_programs(descs);
    std::vector<gl::Pipeline> made;
    for (std::size_t i = 0; i < descs.size(); ++i) made.push_back(gl::make_pipeline(descs[i], std::move(programs[i])));
    shadow_pipeline = std::move(made[0]);
    blit_pipeline = std::move(made[1]);
    loupe_pipeline = std::move(made[2]);
    scene_pipelines = ScenePipelines{std::move(made[3]), std::move(made[4]), std::move(made[5]), std::move(made[6]),
                                     std::move(made[7]), std::move(made[8]), std::move(made[9]), std::move(made[10])};
    // The modules move last, because the descriptions used above point into the local copy.
    scene_module = std::move(modules.scene);
    shadow_module = std::move(modules.shadow);
    blit_module = std::move(modules.blit);
    loupe_module = std::move(modules.loupe);
    scene_samples = samples;
}

void Renderer::remake_g_group() {
    const GLuint depth = shadow_map ? shadow_map->texture.id() : shadow_dummy.id();
    g_group = gl::make_bind_group("g", g_layout, {{globals.id(), 0, sizeof(Globals), false}},
                                  {{depth, shadow_sampler.id()}});
}

// Avoids the blocking wait in make_programs by returning while the worker is busy. Existing
// pipelines keep their sample count, which makes the call a no-op; otherwise they are built for
// max_samples.
void Renderer::warm_scene_programs() {
    if (programs_ahead && !programs_ahead->ready()) return;  // the worker is linking them
    ensure_scene_pipelines(scene_pipelines ? scene_samples : max_samples);
}

// Unlike warm_scene_programs, this may block on the worker, since the caller needs the pipelines
// on return. A changed count costs no relinking.
void Renderer::ensure_scene_pipelines(uint32_t samples) {
    if (scene_pipelines && scene_samples == samples) return;
    if (!scene_pipelines) return make_programs(samples);
    // A GL program does not depend on the target's sample count: the
    // pipelines take the new count and keep their linked programs.
    auto& p = *scene_pipelines;
    for (gl::Pipeline* pipe :
         {&p.sky, &p.opaque, &p.transparent, &p.highlight, &p.highlight_top, &p.lines, &p.line_hl, &p.line_hl_top})
        pipe->samples = samples;
    scene_samples = samples;
}

}  // namespace kivoro::app
