// The viewer on the one-million-triangle synthetic frame: snap latency under
// the cursor against the pick and snap query it is built on (with and without
// the axis lock), the orbit-pivot ring search when every ray misses, creation
// and visibility refresh against their core parts, the per-frame Markout
// checks against one uncached Markout run, and building both frame records.
// Then the host and panel per frame at 1360 x 860, on the CPU alone and on a
// headless GL context (llvmpipe, LP_NUM_THREADS fixed at 4 unless set): the
// whole frame of a scripted orbit per tier against the renderer alone on the
// same recorded scene frames, the shadow passes over still repaints, and a
// still hover with the dimension tool on against off.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <deque>
#include <memory>
#include <optional>

#include "kivoro/app/render/draw_lists.hpp"
#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/app/viewer_panel/viewer_host.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "kivoro/core/queries/markout.hpp"
#include "kivoro/core/queries/measure.hpp"
#include "kivoro/core/queries/pick.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::app {
namespace {

using Clock = std::chrono::steady_clock;

const core::ModelTables& model() {
    static const core::ModelTables m = core::make_synthetic_frame(core::synthetic_options_for_triangles(1'000'000));
    return m;
}

Viewer& viewer() {
    static Viewer v = [] {
        Viewer made = Viewer::create(model());
        made.view_aspect = 1280.0f / 720;
        made.apply_scene_camera();
        (void)made.snap_index();
        return made;
    }();
    return v;
}

// 200 cursor positions along a diagonal sweep across the view.
std::vector<Ndc> path() {
    std::vector<Ndc> p;
    for (int i = 0; i < 200; ++i) {
        const float t = static_cast<float>(i) / 199;
        p.push_back({-0.9f + 1.8f * t, -0.6f + 1.2f * t * t});
    }
    return p;
}

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

template <class F>
double micros(F&& f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_SnapLatency(benchmark::State& state) {
    Viewer& v = viewer();
    const bool lock = state.range(0) != 0;
    const auto points = path();
    const float height = 720;
    std::vector<double> snap, base;
    for (auto _ : state) {
        snap.clear();
        base.clear();
        v.pending_point.reset();
        v.axis_lock.reset();
        if (lock) {
            v.pending_point = v.snap_search(0, 0, v.view_aspect, height);
            v.axis_lock = core::Axis::X;
        }
        for (const Ndc& p : points) {
            snap.push_back(micros([&] { benchmark::DoNotOptimize(v.snap_search(p[0], p[1], v.view_aspect, height)); }));
            base.push_back(micros([&] {
                const CameraRay ray = v.camera.screen_ray(p[0], p[1], v.view_aspect);
                benchmark::DoNotOptimize(v.cast(ray.origin, ray.direction));
                core::SnapQuery q{v.camera.view_projection(v.view_aspect, v.model_radius),
                                  {p[0], p[1]},
                                  {v.view_aspect * height, height},
                                  16};
                benchmark::DoNotOptimize(core::snap_query(v.snap_index(), v.object_visible, q));
            }));
        }
    }
    v.pending_point.reset();
    v.axis_lock.reset();
    state.counters["snap_median_us"] = percentile(snap, 0.5);
    state.counters["snap_p95_us"] = percentile(snap, 0.95);
    state.counters["pick_query_median_us"] = percentile(base, 0.5);
    state.counters["pick_query_p95_us"] = percentile(base, 0.95);
    state.counters["ratio_median"] = percentile(snap, 0.5) / std::max(percentile(base, 0.5), 1e-9);
    state.counters["ratio_p95"] = percentile(snap, 0.95) / std::max(percentile(base, 0.95), 1e-9);
}
BENCHMARK(BM_SnapLatency)->Arg(0)->Arg(1)->ArgName("axis_lock")->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PivotSearchEveryRayMissing(benchmark::State& state) {
    Viewer& v = viewer();
    const Camera saved = v.camera;
    v.camera.target = v.camera.eye;
    v.camera.target[2] += 10;  // looking straight up into the sky
    v.camera.up = {0, 1, 0};
    v.camera.normalize();
    double pivot = 0, pick = 0;
    for (auto _ : state) {
        pivot = micros([&] { benchmark::DoNotOptimize(v.orbit_pivot_at(0.2f, 0.1f)); });
        pick = micros([&] { benchmark::DoNotOptimize(v.pick_at(0.2f, 0.1f, v.view_aspect)); });
    }
    v.camera = saved;
    state.counters["pivot_us"] = pivot;
    state.counters["one_pick_us"] = pick;
    state.counters["ratio"] = pivot / std::max(pick, 1e-9);
}
BENCHMARK(BM_PivotSearchEveryRayMissing)->Unit(benchmark::kMillisecond);

void BM_CreateViewer(benchmark::State& state) {
    const auto shared = std::make_shared<const core::ModelTables>(model());
    for (auto _ : state) benchmark::DoNotOptimize(Viewer::create(shared));
}
BENCHMARK(BM_CreateViewer)->Unit(benchmark::kMillisecond);

void BM_BuildPartBvh(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(core::build_part_bvh(model()));
}
BENCHMARK(BM_BuildPartBvh)->Unit(benchmark::kMillisecond);

void BM_RefreshVisibility(benchmark::State& state) {
    Viewer& v = viewer();
    for (auto _ : state) {
        v.refresh_visibility();
        benchmark::DoNotOptimize(v.object_visible.data());
    }
}
BENCHMARK(BM_RefreshVisibility)->Unit(benchmark::kMicrosecond);

void BM_ObjectAndDimensionVisibility(benchmark::State& state) {
    const Viewer& v = viewer();
    core::VisibilityFilter f = v.visibility_filter;
    for (auto _ : state) {
        auto objects = core::object_visibility(model(), f);
        benchmark::DoNotOptimize(core::dimension_visibility(model(), objects, f));
    }
}
BENCHMARK(BM_ObjectAndDimensionVisibility)->Unit(benchmark::kMicrosecond);

// With Markout on every member and a column focused.
Viewer& markout_viewer() {
    static Viewer v = [] {
        Viewer made = Viewer::create(model());
        made.apply_markout();
        for (uint32_t i = 0; i < made.model().objects.size(); ++i)
            if (made.model().objects[i].member && core::member_kind(made.model(), i) == core::MemberKind::Column) {
                made.select_object(i);
                break;
            }
        return made;
    }();
    return v;
}

void BM_MarkoutChecksPerFrame(benchmark::State& state) {
    Viewer& v = markout_viewer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(v.markout_applied());
        benchmark::DoNotOptimize(v.has_grid_dimension());
        benchmark::DoNotOptimize(v.has_top_hole_dimension());
    }
    state.counters["dimensions"] = static_cast<double>(v.dimensions.size());
}
BENCHMARK(BM_MarkoutChecksPerFrame)->Unit(benchmark::kMicrosecond);

void BM_MarkoutApplied(benchmark::State& state) {
    Viewer& v = markout_viewer();
    for (auto _ : state) benchmark::DoNotOptimize(v.markout_applied());
}
BENCHMARK(BM_MarkoutApplied)->Unit(benchmark::kMicrosecond);

void BM_HasGridDimension(benchmark::State& state) {
    Viewer& v = markout_viewer();
    for (auto _ : state) benchmark::DoNotOptimize(v.has_grid_dimension());
}
BENCHMARK(BM_HasGridDimension)->Unit(benchmark::kMicrosecond);

void BM_RunMarkoutUncached(benchmark::State& state) {
    const Viewer& v = markout_viewer();
    const core::MarkoutRefs refs = v.markout_refs();
    for (auto _ : state) benchmark::DoNotOptimize(core::run_markout(model(), refs));
}
BENCHMARK(BM_RunMarkoutUncached)->Unit(benchmark::kMillisecond);

void BM_FrameRecordsFourCascades(benchmark::State& state) {
    Viewer& v = viewer();
    SceneInput in;
    in.tier = tier_settings(Tier::Ultra);
    in.view_points = {1280, 720};
    uint64_t cascades = 0;
    for (auto _ : state) {
        in.time += 0.016;
        const BuiltFrame b = build_scene_frame(v, in);
        cascades = b.frame.shadows.count;
        benchmark::DoNotOptimize(draw_list_source(v));
    }
    state.counters["cascades"] = static_cast<double>(cascades);
}
BENCHMARK(BM_FrameRecordsFourCascades)->Unit(benchmark::kMicrosecond);


// ---- The viewer host and panel at 1360 x 860 ----
// Without a GPU the scene frame is built and handed to a callback list that
// is never drawn, so these are the host's and panel's CPU costs per frame.
// With one, the frame is the window's: the GUI rendered into an offscreen
// target of the window's size with the scene callback run, then glFinish.

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) { return v.empty() ? 0 : percentile(std::move(v), 0.5); }

// The process's one headless context, or why there is none.
HeadlessGl* gpu_context(std::string& failure) {
    static std::string why;
    static std::unique_ptr<HeadlessGl> gl = [] {
        setenv("LP_NUM_THREADS", "4", 0);
        auto made = HeadlessGl::create();
        if (auto* e = std::get_if<std::string>(&made)) {
            why = *e;
            return std::unique_ptr<HeadlessGl>{};
        }
        return std::move(std::get<std::unique_ptr<HeadlessGl>>(made));
    }();
    failure = why;
    return gl.get();
}

class HostFrames {
public:
    // `gpu`: a renderer with the model uploaded draws every frame (the context must exist).
    explicit HostFrames(bool gpu = false, uint32_t tier = 2)
        : gpu_(gpu), gui_({.fonts = gpu ? &build_fonts : nullptr, .gl_backend = gpu}) {
        if (gpu_) {
            target_.emplace(1360, 860);
            resources.write([&](TypeMap& map) {
                map.insert(Renderer::create(RenderState{}));
                map.get<Renderer>()->upload_plan(model(), tier_settings(tier_from_stored(tier)).texture_limit);
                return 0;
            });
            glFinish();
        }
        input.screen_points = {1360, 860};
        static const auto shared = std::make_shared<const core::ModelTables>(model());
        panel = std::make_unique<ViewerPanel>(shared);
        env.viewer = panel.get();
        env.settings = &settings;
        env.max = {1360, 860};
        env.tier_index = tier_from_stored(tier);
        env.tier = tier_settings(tier_from_stored(tier));
    }
    ~HostFrames() {
        panel.reset();
        if (gpu_) {
            resources.write([](TypeMap& m) {
                m.remove<Renderer>();
                return 0;
            });
        }
    }
    HostFrames(const HostFrames&) = delete;
    HostFrames& operator=(const HostFrames&) = delete;
    Viewer& viewer() { return panel->viewer(); }
    void push(InputEvent e) { queue.push_back(std::move(e)); }
    void move(float x, float y) {
        InputEvent e;
        e.type = InputEvent::Type::PointerMove;
        e.position = {x, y};
        push(e);
    }
    bool frame(double dt = 1.0 / 60) {
        input.time += dt;
        input.delta = static_cast<float>(dt);
        input.events = take_frame_events(queue);
        apply_held_state(input, held);
        feed_imgui(input, ImGui::GetIO());
        if (gpu_) ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1360, 860));
        ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        PaintCallbacks callbacks(resources);
        ShellFrame f{input, repaint, &resources, &callbacks, &window};
        env.frame = &f;
        const double cpu_start = thread_cpu_seconds();
        const bool moved = viewer_host(env);
        host_cpu_seconds = thread_cpu_seconds() - cpu_start;
        env.frame = nullptr;
        ImGui::End();
        if (!gpu_) {
            ImGui::EndFrame();
            return moved;
        }
        ImGui::Render();
        ScreenDescriptor screen;
        screen.size_in_pixels = {target_->width(), target_->height()};
        callbacks.prepare(screen);
        target_->bind();
        glViewport(0, 0, static_cast<GLsizei>(target_->width()), static_cast<GLsizei>(target_->height()));
        glDisable(GL_SCISSOR_TEST);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        callbacks.clear();
        glFinish();
        return moved;
    }
    // Runs `f(Renderer&)` on the uploaded renderer (GPU frames only).
    template <class F>
    void with_renderer(F&& f) {
        resources.write([&](TypeMap& map) {
            f(*map.get<Renderer>());
            return 0;
        });
    }
    // Whether the frame asked for another at once, and the deadline it set (seconds from now).
    std::pair<bool, std::optional<double>> asked() {
        const bool now = repaint.take_request();
        const auto d = repaint.deadline();
        std::optional<double> after;
        if (d) after = std::chrono::duration<double>(*d - RepaintHandle::Clock::now()).count();
        (void)repaint.take_deadline_due(RepaintHandle::Clock::now() + std::chrono::hours(1));
        return {now, after};
    }

    bool gpu_ = false;
    kivoro::testing::GuiContext gui_;  // without the GPU: ImGui's own font
    std::optional<OffscreenTarget> target_;
    double host_cpu_seconds = 0;  // the last frame's viewer_host call, this thread
    std::unique_ptr<ViewerPanel> panel;
    Settings settings = Settings::defaults();
    ViewerHostEnv env;
    FrameInput input;
    std::deque<InputEvent> queue;
    std::array<bool, static_cast<size_t>(Key::Count)> held{};
    RepaintHandle repaint;
    PaintCallbackResources resources;
    RecordingWindow window;
};

// The pointer over the view's centre with the middle button down: the next moves orbit.
void start_orbit(HostFrames& h) {
    h.frame();
    h.move(680, 430);
    h.frame();
    InputEvent press;
    press.type = InputEvent::Type::PointerButton;
    press.button = PointerButton::Middle;
    press.pressed = true;
    press.position = {680, 430};
    h.push(press);
    h.frame();
}
// One orbit step of 3 points along the view's middle row.
bool orbit_step(HostFrames& h, float& x) {
    x += 3;
    if (x > 1200) x = 200;
    h.move(x, 430);
    return h.frame();
}

// A middle-button orbit, one frame per iteration: the host's and panel's CPU time.
void BM_HostOrbitFrame(benchmark::State& state) {
    HostFrames h;
    start_orbit(h);
    float x = 680;
    int moved = 0;
    for (auto _ : state) moved += orbit_step(h, x) ? 1 : 0;
    state.counters["frames_moved"] = moved;
}
BENCHMARK(BM_HostOrbitFrame)->Unit(benchmark::kMillisecond);

bool gpu_ready(benchmark::State& state) {
    std::string why;
    if (gpu_context(why)) return true;
    state.SkipWithError(("no headless OpenGL 4.5 context: " + why).c_str());
    return false;
}

// range(0): the tier (0 Low .. 3 Ultra). Each iteration is one whole frame of
// a middle-button orbit; its scene frame is recorded, and afterwards the
// renderer alone draws the recorded frames again in the same order.
void BM_WholeOrbitFrame(benchmark::State& state) {
    if (!gpu_ready(state)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    HostFrames h(true, tier);
    start_orbit(h);
    float x = 680;
    for (int k = 0; k < 10; ++k) orbit_step(h, x);  // the targets settle at the view's size
    std::vector<double> whole, host_cpu;
    std::vector<SceneFrame> recorded;
    int moved = 0, whole_shadows = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        moved += orbit_step(h, x) ? 1 : 0;
        whole.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        host_cpu.push_back(h.host_cpu_seconds);
        h.with_renderer([&](Renderer& r) {
            whole_shadows += r.shadow_recorded ? 1 : 0;
            if (r.last_frame) recorded.push_back(*r.last_frame);
        });
    }
    std::vector<double> alone;
    int alone_shadows = 0;
    h.with_renderer([&](Renderer& r) {
        FrameStats stats;
        for (const SceneFrame& f : recorded) {
            r.shadow_recorded = false;  // as the paint callback does each frame
            const auto start = Clock::now();
            r.render_frame(f, 1.0f, stats);
            glFinish();
            alone.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            alone_shadows += r.shadow_recorded ? 1 : 0;
        }
    });
    state.counters["whole_frame_ms"] = median(whole) * 1e3;
    state.counters["render_frame_ms"] = median(alone) * 1e3;
    state.counters["ratio"] = median(whole) / std::max(median(alone), 1e-9);
    state.counters["host_panel_cpu_ms"] = median(host_cpu) * 1e3;
    state.counters["frames_moved"] = moved;
    state.counters["shadow_passes_whole"] = whole_shadows;
    state.counters["shadow_passes_alone"] = alone_shadows;
}
BENCHMARK(BM_WholeOrbitFrame)->DenseRange(0, 3)->ArgName("tier")->Unit(benchmark::kMillisecond)->Iterations(60);

// range(0): the tier. After an orbit stops, the still camera is repainted 120
// times: the shadow passes recorded, the frames asked for at once, and the
// time of a whole still frame.
void BM_StillRepaintShadowPasses(benchmark::State& state) {
    if (!gpu_ready(state)) return;
    const uint32_t tier = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        HostFrames h(true, tier);
        start_orbit(h);
        float x = 680;
        for (int k = 0; k < 10; ++k) orbit_step(h, x);
        InputEvent release;
        release.type = InputEvent::Type::PointerButton;
        release.button = PointerButton::Middle;
        release.pressed = false;
        release.position = {x, 430};
        h.push(release);
        for (int k = 0; k < 60; ++k) h.frame();  // the fly ramp and any easing run out
        h.asked();
        state.ResumeTiming();
        int shadow_passes = 0, asked_now = 0;
        std::vector<double> still;
        for (int k = 0; k < 120; ++k) {
            const auto start = Clock::now();
            h.frame();
            still.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            h.with_renderer([&](Renderer& r) { shadow_passes += r.shadow_recorded ? 1 : 0; });
            asked_now += h.asked().first ? 1 : 0;
        }
        h.with_renderer([&](Renderer& r) {
            state.counters["cascades"] = r.last_frame ? static_cast<double>(r.last_frame->shadows.count) : 0;
        });
        state.counters["still_repaints"] = 120;
        state.counters["shadow_passes"] = shadow_passes;
        state.counters["frames_asked_at_once"] = asked_now;
        state.counters["still_frame_ms"] = median(still) * 1e3;
    }
}
BENCHMARK(BM_StillRepaintShadowPasses)->DenseRange(0, 3)->ArgName("tier")->Unit(benchmark::kMillisecond)->Iterations(1);

// A still pointer over the model with the dimension tool off (0) or on (1, a snap search each frame).
void BM_HostHoverFrame(benchmark::State& state) {
    HostFrames h;
    h.frame();
    h.move(680, 430);
    h.frame();
    h.viewer().dimension_tool = state.range(0) != 0;
    h.frame();  // the snap index is built once, on the first search
    for (auto _ : state) h.frame();
    state.counters["snapping"] = h.viewer().hover_snap ? 1 : 0;
}
BENCHMARK(BM_HostHoverFrame)->Arg(0)->Arg(1)->ArgName("dimension_tool")->Unit(benchmark::kMillisecond);

// range(0): the tier. The same still hover as whole GPU frames, the tool off
// and on in turn within each iteration (30 frames each after one to settle):
// the median frame each way and their ratio.
void BM_WholeHoverFrame(benchmark::State& state) {
    if (!gpu_ready(state)) return;
    HostFrames h(true, static_cast<uint32_t>(state.range(0)));
    h.frame();
    h.move(680, 430);
    for (int k = 0; k < 10; ++k) h.frame();  // the targets settle at the view's size
    std::vector<double> off, on, off_cpu, on_cpu;
    bool snapping = false;
    for (auto _ : state) {
        for (const bool tool : {false, true}) {
            h.viewer().dimension_tool = tool;
            h.frame();  // the first search builds the snap index
            for (int k = 0; k < 30; ++k) {
                const auto start = Clock::now();
                h.frame();
                (tool ? on : off).push_back(std::chrono::duration<double>(Clock::now() - start).count());
                (tool ? on_cpu : off_cpu).push_back(h.host_cpu_seconds);
            }
            if (tool) snapping = h.viewer().hover_snap.has_value();
        }
    }
    state.counters["tool_off_ms"] = median(off) * 1e3;
    state.counters["tool_on_ms"] = median(on) * 1e3;
    state.counters["ratio"] = median(on) / std::max(median(off), 1e-9);
    state.counters["host_panel_cpu_off_ms"] = median(off_cpu) * 1e3;
    state.counters["host_panel_cpu_on_ms"] = median(on_cpu) * 1e3;
    state.counters["snapping"] = snapping ? 1 : 0;
}
BENCHMARK(BM_WholeHoverFrame)->DenseRange(0, 3)->ArgName("tier")->Unit(benchmark::kMillisecond)->Iterations(3);

// 10 s of a still camera and pointer at 60 frames a second: frames asked for (0 expected).
void BM_HostIdleTenSeconds(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        HostFrames h;
        h.move(680, 430);
        h.frame();
        h.frame();
        h.asked();
        state.ResumeTiming();
        int asked_now = 0, asked_later = 0;
        for (int i = 0; i < 600; ++i) {
            h.frame();
            const auto [now, after] = h.asked();
            asked_now += now ? 1 : 0;
            asked_later += after ? 1 : 0;
        }
        state.counters["frames_asked_at_once"] = asked_now;
        state.counters["frames_asked_later"] = asked_later;
    }
}
BENCHMARK(BM_HostIdleTenSeconds)->Unit(benchmark::kMillisecond)->Iterations(1);

// Unfinished field welds shown (1) or a waiting comment under a still pointer (0): the frame rate the view asks for.
void BM_HostAskedFrameRate(benchmark::State& state) {
    HostFrames h;
    h.move(680, 430);
    h.frame();
    if (state.range(0) != 0) h.viewer().toggle_field_welds_shown();
    else h.viewer().comment_to_place = "Check the splice";
    h.frame();
    h.asked();
    double rate = 0;
    int at_once = 0;
    for (auto _ : state) {
        h.frame();
        const auto [now, after] = h.asked();
        at_once += now ? 1 : 0;
        rate = after && *after > 0 ? 1.0 / *after : 0.0;
    }
    state.counters["asked_fps"] = rate;
    state.counters["frames_asked_at_once"] = at_once;
}
BENCHMARK(BM_HostAskedFrameRate)->Arg(1)->Arg(0)->ArgName("welds")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivoro::app

BENCHMARK_MAIN();
