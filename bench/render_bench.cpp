// The renderer on llvmpipe (headless EGL, LP_NUM_THREADS fixed at 4 unless
// set): upload_plan time and GPU memory of a generated 1 M-triangle frame,
// upload_draw_lists time, and per tier at 1360 x 860, with a still camera
// and while orbiting, the CPU time of render_frame (culling, budgets,
// recording) and the wall time of a whole frame, against a floor measured in
// the same run, frame by frame in turn with it: a bare one-sample draw, with
// one program and no other pass, of the chunks in the same view
// (floor_ratio = median frame / median floor; process_cpu_ratio the same for
// the CPU time of every thread). Each tier runs on the path this context
// gets (software: one sample) and on the hardware path forced onto it
// (path 1: four samples at High and Ultra, as before the software choices).
// KIVORO_RENDER_BENCH_TRIANGLES changes the model's size.
// The orbit rate at 1 M triangles with default settings (High, automatic
// quality on, fed the measured frame times).
// The shadow pass per cascade, the shadow passes recorded over frames of a
// still camera (counted, not asserted), a first picture drawn in pieces
// against the same picture in one call, and capture latency at 3840 x 2160
// without PNG encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {
using namespace kivoro;
using namespace kivoro::app;

constexpr std::array<float, 2> kView{1360, 860};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
// Every thread's, llvmpipe's rasterizer threads included: steadier than wall
// time on a loaded machine.
double process_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One program that draws positions in one colour: the floor's only state.
class BareDraw {
public:
    BareDraw() {
        const char* vs =
            "#version 450 core\n"
            "layout(location = 0) in vec3 pos;\n"
            "layout(location = 0) uniform mat4 vp;\n"
            "void main() { gl_Position = vp * vec4(pos, 1.0); }\n";
        const char* fs =
            "#version 450 core\n"
            "layout(location = 0) out vec4 color;\n"
            "void main() { color = vec4(0.6, 0.6, 0.65, 1.0); }\n";
        program_ = glCreateProgram();
        for (auto [type, text] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
            const GLuint s = glCreateShader(type);
            glShaderSource(s, 1, &text, nullptr);
            glCompileShader(s);
            glAttachShader(program_, s);
            glDeleteShader(s);
        }
        glLinkProgram(program_);
        glCreateVertexArrays(1, &vao_);
        glVertexArrayAttribFormat(vao_, 0, 3, GL_FLOAT, GL_FALSE, 0);
        glVertexArrayAttribBinding(vao_, 0, 0);
        glEnableVertexArrayAttrib(vao_, 0);
    }
    ~BareDraw() {
        glDeleteVertexArrays(1, &vao_);
        glDeleteProgram(program_);
        drop_target();
    }

    // The visible triangles of every chunk inside the frame's view, into a
    // one-sample target of the renderer's size.
    void draw(const Renderer& r, const SceneFrame& frame) {
        const uint32_t w = r.targets->width, h = r.targets->height;
        if (w != width_ || h != height_) make_target(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
        glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_GREATER);
        glClearDepth(0.0);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUseProgram(program_);
        glUniformMatrix4fv(0, 1, GL_FALSE, frame.view_proj.data());
        glBindVertexArray(vao_);
        const auto frustum = core::frustum_planes(frame.view_proj);
        for (const MeshChunk& c : r.mesh_chunks) {
            if (c.index_count == 0 || !core::box_in_frustum(frustum, c.batch.bounds)) continue;
            glVertexArrayVertexBuffer(vao_, 0, c.vb.id(), 0, sizeof(GpuVertex));
            glVertexArrayElementBuffer(vao_, c.ib.id());
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(c.index_count), GL_UNSIGNED_INT, nullptr);
        }
        glBindVertexArray(0);
        glUseProgram(0);
        glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        glDepthFunc(GL_LESS);
        glClearDepth(1.0);
        glDisable(GL_DEPTH_TEST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glFinish();
    }

private:
    void drop_target() {
        glDeleteFramebuffers(1, &framebuffer_);
        glDeleteTextures(1, &colour_);
        glDeleteTextures(1, &depth_);
        framebuffer_ = colour_ = depth_ = 0;
    }
    void make_target(uint32_t w, uint32_t h) {
        drop_target();
        width_ = w;
        height_ = h;
        glCreateTextures(GL_TEXTURE_2D, 1, &colour_);
        glTextureStorage2D(colour_, 1, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        glCreateTextures(GL_TEXTURE_2D, 1, &depth_);
        glTextureStorage2D(depth_, 1, GL_DEPTH_COMPONENT32F, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        glCreateFramebuffers(1, &framebuffer_);
        glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, colour_, 0);
        glNamedFramebufferTexture(framebuffer_, GL_DEPTH_ATTACHMENT, depth_, 0);
    }
    GLuint program_ = 0, vao_ = 0;
    GLuint framebuffer_ = 0, colour_ = 0, depth_ = 0;
    uint32_t width_ = 0, height_ = 0;
};

// The generated frame's size: 1 M triangles, or KIVORO_RENDER_BENCH_TRIANGLES.
int64_t triangles() {
    const char* t = std::getenv("KIVORO_RENDER_BENCH_TRIANGLES");
    return t && std::atoll(t) > 0 ? std::atoll(t) : 1'000'000;
}

// The context, the renderer and a viewer over the generated frame, made once.
struct Bench {
    std::unique_ptr<HeadlessGl> gl;
    std::optional<Renderer> renderer;   // the choices this context gets (software: one sample)
    std::optional<Renderer> full_path;  // the hardware path forced onto this context
    std::optional<Viewer> viewer;
    std::optional<BareDraw> bare;
    std::string failure;

    static Bench& get() {
        static Bench b = [] {
            Bench made;
            setenv("LP_NUM_THREADS", "4", 0);
            auto context = HeadlessGl::create();
            if (auto* why = std::get_if<std::string>(&context)) {
                made.failure = *why;
                return made;
            }
            made.gl = std::move(std::get<std::unique_ptr<HeadlessGl>>(context));
            made.renderer.emplace(Renderer::create(RenderState{}));
            RenderState hardware;
            hardware.gl_renderer = "hardware path forced by the benchmark";
            made.full_path.emplace(Renderer::create(hardware));
            made.viewer.emplace(
                Viewer::create(core::make_synthetic_frame(core::synthetic_options_for_triangles(triangles()))));
            made.bare.emplace();
            made.upload(tier_settings(Tier::Ultra));
            return made;
        }();
        return b;
    }

    Renderer& path(int p) { return p == 1 ? *full_path : *renderer; }
    void upload(const TierSettings& tier) {
        renderer->upload_plan(*viewer->model_tables, tier.texture_limit);
        full_path->upload_plan(*viewer->model_tables, tier.texture_limit);
        upload_lists();
    }
    void upload_lists() {
        for (Renderer* r : {&*renderer, &*full_path}) {
            DrawListSource source = draw_list_source(*viewer);
            *source.draw_lists_dirty = 1;
            *source.highlights_dirty = 1;
            r->upload_draw_lists(source);
        }
        glFinish();
    }
    SceneFrame frame(uint32_t tier, std::array<float, 2> view = kView) const {
        SceneInput input;
        input.tier = tier_settings(tier_from_stored(tier));
        input.view_points = view;
        SceneFrame f = build_scene_frame(*viewer, input).frame;
        if (!f.stats) f.stats = std::make_shared<FrameStats>();
        return f;
    }
    // Renders until the targets have the frame's size (they follow a resize late).
    void settle(const SceneFrame& f, int p = 0) {
        for (int k = 0; k < 8; ++k) {
            path(p).render_frame(f, 1.0f, *f.stats);
            glFinish();
        }
    }
    double frame_seconds(const SceneFrame& f, int p = 0) {
        const double start = now_seconds();
        path(p).render_frame(f, 1.0f, *f.stats);
        glFinish();
        return now_seconds() - start;
    }
};

bool ready(benchmark::State& state, Bench& b) {
    if (b.gl) return true;
    state.SkipWithError(("no headless OpenGL 4.5 context: " + b.failure).c_str());
    return false;
}

uint64_t buffer_bytes(const gl::Object& buffer) {
    if (!buffer.id()) return 0;
    GLint64 size = 0;
    glGetNamedBufferParameteri64v(buffer.id(), GL_BUFFER_SIZE, &size);
    return static_cast<uint64_t>(size);
}

void BM_UploadPlan(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    for (auto _ : state) {
        b.renderer->upload_plan(*b.viewer->model_tables, 4096);
        glFinish();
    }
    b.upload_lists();
    uint64_t bytes = 0;
    for (const MeshChunk& c : b.renderer->mesh_chunks) bytes += buffer_bytes(c.vb) + buffer_bytes(c.ib);
    for (const LineChunk& c : b.renderer->line_chunks) bytes += buffer_bytes(c.vb) + buffer_bytes(c.ib);
    state.counters["gpu_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["triangles"] = static_cast<double>(b.viewer->model_tables->indices.size() / 3);
    state.counters["mesh_chunks"] = static_cast<double>(b.renderer->mesh_chunks.size());
}

void BM_UploadDrawLists(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    for (auto _ : state) b.upload_lists();
}

// range(0): the tier (0 Low .. 3 Ultra); range(1): 0 still, 1 orbiting (the
// camera turns 0.02 rad about its target before every frame, so the cascades
// follow it); range(2): the renderer's path, 0 this context's, 1 the hardware
// path. The floor draws the same views, one frame of it before each frame.
void BM_RenderFrame(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    const bool orbit = state.range(1) != 0;
    const int p = static_cast<int>(state.range(2));
    Renderer& r = b.path(p);
    const Camera home = b.viewer->camera;
    b.settle(b.frame(tier), p);
    std::vector<double> wall, floor;
    double cpu = 0, process_cpu = 0, floor_process_cpu = 0;
    uint64_t shadow_passes = 0;
    SceneFrame f = b.frame(tier);
    for (auto _ : state) {
        if (orbit) {
            b.viewer->camera.orbit_target(0.02f, 0.0f);
            f = b.frame(tier);
        }
        const double floor_start = now_seconds();
        const double floor_cpu_start = process_cpu_seconds();
        b.bare->draw(r, f);
        floor_process_cpu += process_cpu_seconds() - floor_cpu_start;
        floor.push_back(now_seconds() - floor_start);

        r.shadow_recorded = false;  // as the paint callback does each frame
        const double start = now_seconds();
        const double process_start = process_cpu_seconds();
        const double cpu_start = thread_cpu_seconds();
        r.render_frame(f, 1.0f, *f.stats);
        cpu += thread_cpu_seconds() - cpu_start;
        shadow_passes += r.shadow_recorded ? 1 : 0;
        glFinish();
        process_cpu += process_cpu_seconds() - process_start;
        wall.push_back(now_seconds() - start);
    }
    b.viewer->camera = home;
    const double n = static_cast<double>(wall.size());
    state.counters["process_cpu_ms"] = process_cpu / n * 1e3;
    state.counters["floor_process_cpu_ms"] = floor_process_cpu / n * 1e3;
    state.counters["process_cpu_ratio"] = process_cpu / floor_process_cpu;
    state.counters["cpu_ms"] = cpu / n * 1e3;
    state.counters["wall_ms"] = median(wall) * 1e3;
    state.counters["floor_ms"] = median(floor) * 1e3;
    state.counters["floor_ratio"] = median(wall) / median(floor);
    state.counters["shadow_passes"] = static_cast<double>(shadow_passes);
    state.counters["frames"] = n;
    std::lock_guard<std::mutex> lock(f.stats->mutex);
    state.counters["triangles_drawn"] = static_cast<double>(f.stats->triangles);
    state.counters["chunks_drawn"] = f.stats->chunks_drawn;
    state.counters["draw_calls"] = f.stats->draw_calls;
    state.counters["samples"] = f.stats->samples;
}

// Orbiting the 1 M frame with default settings: High, automatic quality on
// and fed each frame's measured time, as the viewer host does while the
// camera moves. Reports the tier it settles at and the orbit rate over the
// last 20 frames (median frame time), on this context's path.
void BM_OrbitDefaultSettings(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const Camera home = b.viewer->camera;
    std::optional<Tier> tier;  // the default: unset
    std::vector<double> last;
    uint64_t changes = 0;
    for (auto _ : state) {
        AutoQuality q = auto_quality_start(tier);
        std::optional<Tier> t = q.tier_index;
        last.clear();
        for (int k = 0; k < 80; ++k) {
            b.viewer->camera.orbit_target(0.02f, 0.0f);
            const SceneFrame f = b.frame(static_cast<uint32_t>(tier_number(*t)));
            b.renderer->shadow_recorded = false;
            const double dt = b.frame_seconds(f);
            changes += auto_quality_step(q, t, true, dt) ? 1 : 0;
            if (k >= 60) last.push_back(dt);
        }
        tier = t;
    }
    b.viewer->camera = home;
    state.counters["settled_tier"] = static_cast<double>(tier_number(tier.value_or(Tier::High)));
    state.counters["tier_changes"] = static_cast<double>(changes);
    state.counters["orbit_fps"] = 1.0 / median(last);
    state.counters["frame_ms"] = median(last) * 1e3;
}

// Where a still frame's time goes, per tier on this context's path: the
// whole frame, the same without edge lines, without shadow sampling (filter 2,
// so no shadow map is read), and the floor, in turn frame by frame (medians).
void BM_FrameParts(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    const SceneFrame whole = b.frame(tier);
    SceneFrame no_edges = whole;
    no_edges.tier.edges = 0;
    SceneFrame no_shadows = whole;
    no_shadows.shadows.filter = ShadowFilter::Off;
    b.settle(whole);
    std::vector<double> t_whole, t_edges, t_shadows, t_floor;
    for (auto _ : state) {
        t_whole.push_back(b.frame_seconds(whole));
        t_edges.push_back(b.frame_seconds(no_edges));
        t_shadows.push_back(b.frame_seconds(no_shadows));
        b.frame_seconds(whole);  // the shadow map back, so the next frame draws no shadow pass
        const double start = now_seconds();
        b.bare->draw(*b.renderer, whole);
        t_floor.push_back(now_seconds() - start);
    }
    state.counters["frame_ms"] = median(t_whole) * 1e3;
    state.counters["edges_ms"] = (median(t_whole) - median(t_edges)) * 1e3;
    state.counters["shadow_sampling_ms"] = (median(t_whole) - median(t_shadows)) * 1e3;
    state.counters["floor_ms"] = median(t_floor) * 1e3;
}

// The shadow pass forced every frame, less a still frame, per cascade.
void BM_ShadowPass(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    const SceneFrame f = b.frame(tier);
    const uint64_t cascades = f.shadows.count;
    if (cascades == 0 || f.shadows.filter == ShadowFilter::Off) {
        state.SkipWithError("this tier draws no shadows");
        return;
    }
    b.settle(f);
    std::vector<double> still;
    for (int k = 0; k < 5; ++k) still.push_back(b.frame_seconds(f));
    std::vector<double> forced;
    for (auto _ : state) {
        b.renderer->shadow_cache.mark_stale();
        forced.push_back(b.frame_seconds(f));
    }
    state.counters["cascades"] = static_cast<double>(cascades);
    state.counters["shadow_ms_per_cascade"] = (median(forced) - median(still)) * 1e3 / static_cast<double>(cascades);
    state.counters["still_frame_ms"] = median(still) * 1e3;
}

// A model's first picture at High (shadow pass included) drawn in pieces of
// the program's size, one piece a call as the frames draw them, against the
// same picture drawn in one call, in turn (medians of the rounds): the
// longest piece, the pieces and their sum over the one-call picture.
void BM_PiecedFirstPicture(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const SceneFrame f = b.frame(2);
    b.settle(f);
    Renderer& r = *b.renderer;
    std::vector<double> whole, total, longest, pieces;
    for (auto _ : state) {
        r.shadow_cache.mark_stale();
        whole.push_back(b.frame_seconds(f));
        r.shadow_cache.mark_stale();
        double sum = 0, most = 0;
        int n = 0;
        for (bool done = false; !done && n < 100000; ++n) {
            const double start = now_seconds();
            done = r.render_frame_piece(f, 1.0f, *f.stats, r.piece_seconds);
            glFinish();
            const double took = now_seconds() - start;
            sum += took;
            most = std::max(most, took);
        }
        total.push_back(sum);
        longest.push_back(most);
        pieces.push_back(n);
    }
    state.counters["one_call_ms"] = median(whole) * 1e3;
    state.counters["pieced_sum_ms"] = median(total) * 1e3;
    state.counters["pieced_over_one_call"] = median(total) / median(whole);
    state.counters["longest_piece_ms"] = median(longest) * 1e3;
    state.counters["piece_budget_ms"] = r.piece_seconds * 1e3;
    state.counters["pieces"] = median(pieces);
}

// From the capture call to the bytes in memory, at 3840 x 2160 (a 1920 x 1080
// view captured at scale 2); PNG encoding is not part of it.
void BM_Capture4K(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const SceneFrame f = b.frame(3, {1920, 1080});
    b.settle(f);
    b.renderer->last_frame = f;  // what the paint callback keeps for a capture
    b.renderer->last_frame->stats.reset();
    uint32_t width = 0, height = 0;
    for (auto _ : state) {
        std::optional<PendingCapture> pending = b.renderer->capture(1.0f, 2);
        if (!pending) {
            state.SkipWithError("the capture did not start");
            return;
        }
        width = pending->width;
        height = pending->height;
        std::optional<std::vector<uint8_t>> bytes;
        for (int tries = 0; !bytes && tries < 100; ++tries) bytes = read_capture_buffer(*pending);
        if (!bytes) {
            state.SkipWithError("the read-back failed");
            return;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    state.counters["width"] = width;
    state.counters["height"] = height;
}

BENCHMARK(BM_UploadPlan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UploadDrawLists)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RenderFrame)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {0, 1}})
    ->ArgNames({"tier", "orbit", "path"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_FrameParts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_OrbitDefaultSettings)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ShadowPass)->DenseRange(2, 3)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PiecedFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Capture4K)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
