// The renderer on llvmpipe (headless EGL, LP_NUM_THREADS fixed at 4 unless
// set): upload_plan time and GPU memory of a generated 1 M-triangle frame,
// upload_draw_lists time, and per tier at 1360 x 860 the CPU time of
// render_frame (culling, budgets, recording) and the wall time of a whole
// frame, against a floor measured in the same run: a bare draw of the same
// buffers with one program and no passes (floor_ratio = frame / floor; the
// same for the CPU time of every thread, process_cpu_ratio).
// The shadow pass per cascade, the shadow passes recorded over frames of a
// still camera (counted, not asserted), and capture latency at 3840 x 2160
// without PNG encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/render/gpu.hpp"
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
    }

    // Every uploaded chunk's triangles into the renderer's own scene target.
    void draw(const Renderer& r, const SceneFrame& frame) const {
        glBindFramebuffer(GL_FRAMEBUFFER, r.targets->framebuffer.id());
        glViewport(0, 0, static_cast<GLsizei>(r.targets->width), static_cast<GLsizei>(r.targets->height));
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_GREATER);
        glClearDepth(0.0);
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glUseProgram(program_);
        glUniformMatrix4fv(0, 1, GL_FALSE, frame.view_proj.data());
        glBindVertexArray(vao_);
        for (const MeshChunk& c : r.mesh_chunks) {
            if (c.lists.indices.empty()) continue;
            glVertexArrayVertexBuffer(vao_, 0, c.vb.id(), 0, sizeof(GpuVertex));
            glVertexArrayElementBuffer(vao_, c.ib.id());
            glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(c.lists.indices.size()), GL_UNSIGNED_INT, nullptr);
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
    GLuint program_ = 0, vao_ = 0;
};

// The context, the renderer and a viewer over the generated frame, made once.
struct Bench {
    std::unique_ptr<HeadlessGl> gl;
    std::optional<Renderer> renderer;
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
            made.viewer.emplace(
                Viewer::create(core::make_synthetic_frame(core::synthetic_options_for_triangles(1'000'000))));
            made.bare.emplace();
            made.upload(tier_settings(3));
            return made;
        }();
        return b;
    }

    void upload(const TierSettings& tier) {
        renderer->upload_plan(*viewer->model_tables, tier.texture_limit);
        upload_lists();
    }
    void upload_lists() {
        DrawListSource source = draw_list_source(*viewer);
        *source.draw_lists_dirty = 1;
        *source.highlights_dirty = 1;
        renderer->upload_draw_lists(source);
        glFinish();
    }
    SceneFrame frame(uint32_t tier, std::array<float, 2> view = kView) const {
        SceneInput input;
        input.tier = tier_settings(tier);
        input.view_points = view;
        SceneFrame f = build_scene_frame(*viewer, input).frame;
        if (!f.stats) f.stats = std::make_shared<FrameStats>();
        return f;
    }
    // Renders until the targets have the frame's size (they follow a resize late).
    void settle(const SceneFrame& f) {
        for (int k = 0; k < 8; ++k) {
            renderer->render_frame(f, 1.0f, *f.stats);
            glFinish();
        }
    }
    double frame_seconds(const SceneFrame& f) {
        const double start = now_seconds();
        renderer->render_frame(f, 1.0f, *f.stats);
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

// range(0): the tier (0 Low .. 3 Ultra).
void BM_RenderFrame(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    const SceneFrame f = b.frame(tier);
    b.settle(f);
    std::vector<double> floor;
    double floor_process_cpu = 0;
    for (int k = 0; k < 5; ++k) {
        const double start = now_seconds();
        const double cpu_start = process_cpu_seconds();
        b.bare->draw(*b.renderer, f);
        floor_process_cpu += process_cpu_seconds() - cpu_start;
        floor.push_back(now_seconds() - start);
    }
    b.settle(f);
    std::vector<double> wall;
    double cpu = 0, process_cpu = 0;
    uint64_t shadow_passes = 0;
    for (auto _ : state) {
        b.renderer->shadow_recorded = false;  // as the paint callback does each frame
        const double start = now_seconds();
        const double process_start = process_cpu_seconds();
        const double cpu_start = thread_cpu_seconds();
        b.renderer->render_frame(f, 1.0f, *f.stats);
        cpu += thread_cpu_seconds() - cpu_start;
        shadow_passes += b.renderer->shadow_recorded ? 1 : 0;
        glFinish();
        process_cpu += process_cpu_seconds() - process_start;
        wall.push_back(now_seconds() - start);
    }
    const double n = static_cast<double>(wall.size());
    state.counters["process_cpu_ms"] = process_cpu / n * 1e3;
    state.counters["floor_process_cpu_ms"] = floor_process_cpu / 5 * 1e3;
    state.counters["process_cpu_ratio"] = (process_cpu / n) / (floor_process_cpu / 5);
    state.counters["cpu_ms"] = cpu / n * 1e3;
    state.counters["wall_ms"] = median(wall) * 1e3;
    state.counters["floor_ms"] = median(floor) * 1e3;
    state.counters["floor_ratio"] = median(wall) / median(floor);
    state.counters["shadow_passes"] = static_cast<double>(shadow_passes);
    state.counters["still_frames"] = n;
    std::lock_guard<std::mutex> lock(f.stats->mutex);
    state.counters["triangles_drawn"] = static_cast<double>(f.stats->triangles);
    state.counters["draw_calls"] = f.stats->draw_calls;
    state.counters["samples"] = f.stats->samples;
}

// The shadow pass forced every frame, less a still frame, per cascade.
void BM_ShadowPass(benchmark::State& state) {
    Bench& b = Bench::get();
    if (!ready(state, b)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    const SceneFrame f = b.frame(tier);
    const uint64_t cascades = f.shadows.count;
    if (cascades == 0 || f.shadows.filter == 2) {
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
BENCHMARK(BM_RenderFrame)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ShadowPass)->DenseRange(2, 3)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Capture4K)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
