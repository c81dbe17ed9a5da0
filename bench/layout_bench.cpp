// Frame UI time of the desktop layout with the sample open (tool bar, side
// panels, the viewer drawing the model into a 1360 × 860 offscreen target on
// a headless GL context), against the same frame with an empty central panel
// (the same App and panels, a view that draws nothing), in one run: the
// ratio is counted as `ratio_to_empty` on the first.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace {
using namespace kivoro;
using namespace kivoro::app;
namespace fs = std::filesystem;

// A view of the model that draws nothing: the central panel stays empty.
class EmptyView : public ShellViewer {
public:
    // Shares ownership of the tables with the view it stands in for, so the rest of the App still
    // sees the same model.
    explicit EmptyView(std::shared_ptr<const core::ModelTables> model) : model_(std::move(model)) {}
    const core::ModelTables& model() const override { return *model_; }
    std::shared_ptr<const core::ModelTables> shared_model() const override { return model_; }
    bool draw(const ViewerDrawArgs&) override { return false; }

private:
    std::shared_ptr<const core::ModelTables> model_;
};

// The App with everything it needs to draw offscreen, opened on the sample and shared by both
// benchmarks. `error` is empty when the constructor succeeded; the benchmarks must look at it
// before drawing, since an early return leaves `app` null. `gl` is declared first so that it is
// destroyed last, after the members that use the context.
struct Harness {
    std::unique_ptr<HeadlessGl> gl;
    std::unique_ptr<OffscreenTarget> target;
    std::optional<kivoro::testing::GuiContext> gui;
    PaintCallbackResources resources;
    RepaintHandle repaint;
    FrameInput input;
    fs::path root;
    std::unique_ptr<App> app;
    std::string error;

    Harness() {
        auto made = HeadlessGl::create();
        if (auto* e = std::get_if<std::string>(&made)) {
            error = *e;
            return;
        }
        gl = std::move(std::get<std::unique_ptr<HeadlessGl>>(made));
        target = std::make_unique<OffscreenTarget>(1360, 860);
        // Made after the GL context because its OpenGL backend needs one.
        gui.emplace(kivoro::testing::GuiOptions{.fonts = build_fonts, .gl_backend = true});
        // The process id keeps the folders of runs going on at the same time apart.
        root = fs::temp_directory_path() / ("kivoro-layout-bench-" + std::to_string(::getpid()));
        fs::create_directories(root / "roaming");
        fs::create_directories(root / "local");
        // Replaces the mode with access for the owner alone, dropping whatever the umask gave to
        // group and others.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
        AppServices s;
        s.roaming = root / "roaming";
        s.models_dir = root / "local" / "models";
        s.handoff = core::HandoffFolder(root / "local" / "Handoff");
        s.vault = std::make_shared<dataprotect::Vault>(root / "roaming" / "CalvorinKivoro");
        s.resources = &resources;
        s.repaint = repaint;
        LaunchArgs launch;
        // Two steps up from the executable, then into sample/: a program at build/bin/x opens
        // build/sample/sample-frame.kmodel.
        launch.open_path = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "sample" /
                           "sample-frame.kmodel";
        if (!fs::exists(*launch.open_path)) {
            error = "no sample model at " + launch.open_path->string();
            return;
        }
        input.screen_points = {1360, 860};
        app = std::make_unique<App>(std::move(launch), std::move(s));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Draws frames while the model loads, with a short sleep between them, until a viewer
        // exists and loading is over, for at most 60 s.
        while (!(app->viewer && !app->loading) && std::chrono::steady_clock::now() < until) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (!app->viewer) error = "the sample did not open";
        for (int i = 0; i < 30; ++i) frame();  // the panels and the view settle
    }
    ~Harness() {
        // Without a context the constructor stopped before making anything else, so there is
        // nothing to undo.
        if (!gl) return;
        // The order matters: the App goes first, then the Renderer kept in the shared resources,
        // then the GUI, all while the GL context still exists to release their objects.
        app.reset();
        resources.write([](TypeMap& m) {
            m.remove<Renderer>();
            return 0;
        });
        gui.reset();
        fs::remove_all(root);
    }
    void frame() {
        // UI time moves by a fixed 1/60 s whatever the frame really took, so 60 frames are always
        // one second to the interface and both benchmarks see equal steps.
        input.time += 1.0 / 60.0;
        target->bind();
        run_app_frame(*app, input, repaint, &resources, nullptr, {1360, 860});
        // Waits for the drawing to complete, so a frame's time includes the GL work and none
        // spills into the next.
        glFinish();
    }
};

// Built by whichever benchmark asks first, so the opening and the settling frames fall outside the
// timed loops.
Harness& harness() {
    static Harness h;
    return h;
}
// Carries the mean frame time from the first benchmark to the second, which works out the ratio;
// it stays 0 if the first did not run.
double g_sample_ms = 0;

void BM_DesktopFrameWithTheSample(benchmark::State& state) {
    Harness& h = harness();
    if (!h.error.empty()) {
        state.SkipWithError(h.error.c_str());
        return;
    }
    // Timed by hand beside the library's own clock, because the mean is needed here as a number to
    // hand on.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) h.frame();
    g_sample_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}

void BM_DesktopFrameEmptyCentre(benchmark::State& state) {
    Harness& h = harness();
    if (!h.error.empty() || !h.app->viewer) {
        state.SkipWithError(h.error.empty() ? "no model" : h.error.c_str());
        return;
    }
    // The real viewer is set aside, not destroyed, so the same App and panels draw both kinds of
    // frame and only the centre differs.
    std::unique_ptr<ShellViewer> kept = std::move(h.app->viewer);
    h.app->viewer = std::make_unique<EmptyView>(kept->shared_model());
    // A few untimed frames let the layout take in the changed view before the clock starts.
    for (int i = 0; i < 5; ++i) h.frame();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) h.frame();
    const double empty_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
        static_cast<double>(state.iterations());
    state.counters["sample_ms"] = g_sample_ms;
    state.counters["empty_ms"] = empty_ms;
    // For example, 6 ms with the sample against 2 ms without gives 3. A zero divisor gives 0.
    state.counters["ratio_sample_to_empty"] = empty_ms > 0 ? g_sample_ms / empty_ms : 0;
    // Puts the real viewer back, so a later run on the shared harness finds the sample open again.
    h.app->viewer = std::move(kept);
}

// Registration order is run order here: the sample's benchmark must come first, because the second
// reads the time it leaves in g_sample_ms.
BENCHMARK(BM_DesktopFrameWithTheSample)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_DesktopFrameEmptyCentre)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace

BENCHMARK_MAIN();
