// The touch layout's frames through the real frame UI on a headless GL
// context: one frame (new frame to draw data) with the Outliner sheet open on
// a model of 100,000 objects while a query is typed, against the desktop
// frame with the outliner pane on the same model in the same run (counters
// touch_ms, desktop_ms, ratio); and the frames the touch layout asks for in
// 10 s with nothing moving (counter frames_drawn, 0 expected).
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {
using namespace kivoro;
using namespace kivoro::app;
using Clock = std::chrono::steady_clock;

HeadlessGl* gl() {
    static std::unique_ptr<HeadlessGl> context = [] {
        auto made = HeadlessGl::create();
        if (auto* g = std::get_if<std::unique_ptr<HeadlessGl>>(&made)) return std::move(*g);
        return std::unique_ptr<HeadlessGl>();
    }();
    return context.get();
}

const std::shared_ptr<const core::ModelTables>& big_model() {
    static const auto model = std::make_shared<const core::ModelTables>(core::make_synthetic_frame_of_objects(100000));
    return model;
}

// The App in a GUI context of its own, stepped frame by frame.
class Frames {
public:
    Frames(bool touch, float w, float h) : target_(static_cast<uint32_t>(w), static_cast<uint32_t>(h)) {
        root_ = std::filesystem::temp_directory_path() / ("kivoro-touch-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_ / "roaming");
        input_.screen_points = {w, h};
        AppServices s;
        s.roaming = root_ / "roaming";
        s.touch_mode = touch;
        s.repaint = repaint_;
        s.resources = &resources_;
        app_ = std::make_unique<App>(LaunchArgs{}, std::move(s));
        app_->left_start_screen = true;
        app_->settings.touch_help_shown = true;
        app_->viewer = std::make_unique<ViewerPanel>(big_model());
        app_->viewer->open_viewer()->touch_mode = touch;
    }
    ~Frames() {
        app_.reset();
        resources_.write([](TypeMap& m) {
            m.remove<Renderer>();
            return 0;
        });
        std::filesystem::remove_all(root_);
    }
    App& app() { return *app_; }
    RepaintHandle& repaint() { return repaint_; }
    // The next frame's input: typed text, or a Backspace press and release.
    void type(const std::string& text) {
        InputEvent e;
        e.type = InputEvent::Type::Text;
        e.text = text;
        pending_.push_back(e);
    }
    void backspace() {
        InputEvent e;
        e.type = InputEvent::Type::KeyDown;
        e.key = e.physical = Key::Backspace;
        pending_.push_back(e);
        e.type = InputEvent::Type::KeyUp;
        pending_.push_back(e);
    }
    void frame() {
        input_.time += 1.0 / 60.0;
        input_.events = take_frame_events(pending_);
        apply_held_state(input_, held_);
        target_.bind();
        run_app_frame(*app_, input_, repaint_, &resources_, nullptr,
                      {static_cast<int>(target_.width()), static_cast<int>(target_.height())});
    }

private:
    std::filesystem::path root_;
    OffscreenTarget target_;
    kivoro::testing::GuiContext gui_{{.fonts = build_fonts, .gl_backend = true}};
    PaintCallbackResources resources_;
    RepaintHandle repaint_;
    FrameInput input_;
    std::deque<InputEvent> pending_;
    std::array<bool, static_cast<size_t>(Key::Count)> held_{};
    std::unique_ptr<App> app_;
};

// Typing into the outliner's search field (focused as "Search model" does): every 8th frame
// (0.13 s, past the outliner's pause) a letter, then Backspace, in turn.
void type_next(Frames& f, size_t i) {
    if (i % 8 != 0) return;
    if (i % 16 == 0) f.type("b");
    else f.backspace();
}

// Mean milliseconds of `n` frames while the query is typed, after a few to settle.
double typed_frames_ms(Frames& f, size_t n) {
    f.app().outliner_search_focus = true;
    for (size_t k = 0; k < 5; ++k) f.frame();
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
        type_next(f, k);
        const auto t0 = Clock::now();
        f.frame();
        total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    return total / static_cast<double>(n);
}

void BM_TouchOutlinerSheetAgainstDesktopPane(benchmark::State& state) {
    if (!gl()) {
        state.SkipWithError("no headless OpenGL 4.5 context");
        return;
    }
    constexpr size_t kFrames = 64;
    for (auto _ : state) {
        double touch_ms = 0, desktop_ms = 0;
        {
            Frames touch(true, 800, 1200);
            touch.app().drawer_tab = DrawerTab::Outliner;
            touch_ms = typed_frames_ms(touch, kFrames);
        }
        {
            Frames desktop(false, 800, 1200);
            desktop.app().windows.outliner = true;
            desktop_ms = typed_frames_ms(desktop, kFrames);
        }
        state.counters["objects"] = static_cast<double>(big_model()->objects.size());
        state.counters["touch_ms"] = touch_ms;
        state.counters["desktop_ms"] = desktop_ms;
        state.counters["ratio"] = desktop_ms > 0 ? touch_ms / desktop_ms : 0;
    }
}
BENCHMARK(BM_TouchOutlinerSheetAgainstDesktopPane)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TouchLayoutIdle(benchmark::State& state) {
    if (!gl()) {
        state.SkipWithError("no headless OpenGL 4.5 context");
        return;
    }
    for (auto _ : state) {
        Frames f(true, 1360, 860);
        for (int k = 0; k < 30; ++k) f.frame();  // settle: scene upload, auto-size windows
        (void)f.repaint().take_request();
        (void)f.repaint().take_deadline_due(Clock::now() + std::chrono::hours(1));
        int drawn = 0;
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < until) {
            if (f.repaint().take_request() || f.repaint().take_deadline_due(Clock::now())) {
                f.frame();
                ++drawn;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        state.counters["frames_drawn"] = drawn;
    }
}
BENCHMARK(BM_TouchLayoutIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
