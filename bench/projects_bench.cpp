// The projects screen's frame (new frame to draw data, in a GUI context of
// its own with the fonts built and no renderer) at 2,000 and 10,000 projects,
// against an empty frame in the same run: counters screen_ms, empty_ms and
// ratio. The sorted rows are kept while the list and the sort stay; only the
// rows in view are laid out. BM_ProjectsRowsRebuilt: the same with the rows
// sorted and formatted anew in every frame.
//
// Through the real App and frame UI on a headless GL context, against the
// loopback HTTPS server of the tests (started here unless scripts/test runs it):
//  - BM_OpenProjectToFirstModelFrame: a click on the project row "Sample
//    Frame" until the first frame that shows its model (the download, the
//    load, the viewer and its upload, and the frames drawn meanwhile), against
//    download_model and load_model_file alone on the same project in the same
//    run: counters open_ms, download_load_ms, ratio, frames, and model_frame_ms
//    (the frame that takes the loaded model in and draws it first);
//  - BM_StartScreenIdleTenSeconds: the sign-in screen (0) and the projects
//    screen (1) with a still pointer for 10 s of stepped time: the frames the
//    window loop would draw (frames_drawn) and, in 600 frames drawn anyway, the
//    frames asked for at once or later (0 expected for all three).
#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/screens/projects.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace {
using namespace kivoro;
using namespace kivoro::app;
using Clock = std::chrono::steady_clock;

core::Manifest manifest_of(int n) {
    core::Manifest m;
    for (int i = 0; i < n; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%05dAB", i % 100000);
        auto& e = m.models[std::string(code) + "/Model " + std::to_string(i)];
        e.code = code;
        e.displayName = "Project " + std::to_string((i * 7919) % n) + " \xE2\x80\x94 North Bay Steel";
        e.bytes = static_cast<uint64_t>(i) * 104729u;
        e.publishedAtUnix = 1600000000 + static_cast<int64_t>(i) * 3571;
    }
    return m;
}

double frame_seconds(kivoro::testing::GuiContext& gui, const std::function<void()>& body) {
    const auto start = Clock::now();
    gui.window_frame("central", body);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ProjectsScreenFrame(benchmark::State& state) {
    kivoro::testing::GuiContext gui({.fonts = build_fonts, .display_size = ImVec2(1360, 860)});
    const std::optional<core::Manifest> list = manifest_of(static_cast<int>(state.range(0)));
    const core::Session session{"https://127.0.0.1", "tok", "viewer", "Viewer", 0, {}};
    const std::optional<std::string> busy;
    const std::set<std::string> saved;
    SeenVersions seen;
    SignInForm form;
    Settings settings = Settings::defaults();
    settings.project_sort = {core::SortKey::Updated, true};
    PasswordChangeState password;
    ProjectRowsCache cache;
    ProjectsView view;
    view.session = &session;
    view.manifest = &list;
    view.busy_line = &busy;
    view.saved = &saved;
    view.seen = &seen;
    double screen = 0, empty = 0;
    int64_t frames = 0;
    const bool rebuild = state.range(1) != 0;
    for (auto _ : state) {
        if (rebuild) ++view.list_version;
        screen += frame_seconds(
            gui, [&] { benchmark::DoNotOptimize(projects_screen(form, settings, password, cache, view)); });
        empty += frame_seconds(gui, {});
        ++frames;
    }
    state.counters["screen_ms"] = screen * 1000.0 / static_cast<double>(frames);
    state.counters["empty_ms"] = empty * 1000.0 / static_cast<double>(frames);
    state.counters["ratio"] = empty > 0 ? screen / empty : 0.0;
}
BENCHMARK(BM_ProjectsScreenFrame)
    ->ArgNames({"projects", "rebuilt"})
    ->Args({2000, 0})
    ->Args({10000, 0})
    ->Args({2000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;
constexpr const char* kSampleKey = "24680AB/Sample Frame";

// The App signed in (or not) on its own folders, stepped by the ui driver.
struct SignedIn {
    fs::path root = fs::temp_directory_path() / ("kivoro-projects-bench-" + std::to_string(::getpid()));
    std::optional<test::Scenario> scenario;
    std::unique_ptr<app::testing::UiDriver> driver;
    std::string failure;

    explicit SignedIn(bool sign_in) {
        if (!app::testing::driver_gl()) {
            failure = "no headless OpenGL 4.5 context";
            return;
        }
        if (!test::test_server_environment->server().ok) {
            failure = "the loopback HTTPS test server could not be started";
            return;
        }
        fs::remove_all(root);
        fs::create_directories(root / "roaming");
        scenario.emplace("{}", "\"real_models\":true");
        AppServices s;
        s.roaming = root / "roaming";
        s.models_dir = models();
        s.vault = std::make_shared<dataprotect::Vault>(root / "roaming" / "CalvorinKivoro");
        s.client = AccountClient::real(test::trusted());
        s.server_url = scenario->https();
        driver = std::make_unique<app::testing::UiDriver>(LaunchArgs{}, std::move(s), true, 1360.0f, 860.0f);
        driver->frame();
        if (!sign_in) return;
        app().settings.client_id = "viewer";
        app().form.password = "correct horse";
        app().start_sign_in(app().services.repaint);
        if (!driver->run_until([&] { return app().manifest.has_value() && !app().busy_line; }) || !app().session)
            failure = "signing in failed: " + app().error_line.value_or("no list");
    }
    ~SignedIn() {
        driver.reset();
        fs::remove_all(root);
    }
    App& app() { return driver->app(); }
    fs::path models() const { return root / "models"; }
    // Whether the last frame asked for another at once, and whether it set a deadline (seconds from now).
    std::pair<bool, std::optional<double>> asked() {
        const RepaintHandle& repaint = app().services.repaint;
        const bool now = repaint.take_request();
        std::optional<double> after;
        if (const auto d = repaint.deadline())
            after = std::chrono::duration<double>(*d - RepaintHandle::Clock::now()).count();
        (void)repaint.take_deadline_due(RepaintHandle::Clock::now() + std::chrono::hours(1));
        return {now, after};
    }
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_OpenProjectToFirstModelFrame(benchmark::State& state) {
    SignedIn b(true);
    if (!b.failure.empty()) return state.SkipWithError(b.failure.c_str());
    app::testing::UiDriver& d = *b.driver;
    const core::Session session = *b.app().session;
    const core::ManifestEntry entry = b.app().manifest->models.at(kSampleKey);
    const core::HttpOptions options = test::trusted();
    double open = 0, alone = 0, model_frame = 0;
    int64_t frames = 0, runs = 0;
    for (auto _ : state) {
        // The click on the row, timed from the frame that sees the button released.
        fs::remove_all(b.models());
        d.frame();
        const ui::RecordedWidget* row = d.record().find("Sample Frame");
        if (!row || !row->enabled) return state.SkipWithError("the row Sample Frame is not on the projects screen");
        const float x = (row->rect[0] + row->rect[2]) * 0.5f, y = (row->rect[1] + row->rect[3]) * 0.5f;
        d.move_to(x, y);
        d.frame();
        d.button(PointerButton::Primary, true, x, y);
        d.frame();
        d.button(PointerButton::Primary, false, x, y);
        const auto start = Clock::now();
        int64_t n = 0;
        double last_frame = 0;
        while (!b.app().viewer && !b.app().error_line && seconds_since(start) < 60.0) {
            const auto frame_start = Clock::now();
            d.frame();
            glFinish();
            last_frame = seconds_since(frame_start);
            ++n;
        }
        open += seconds_since(start);
        model_frame += last_frame;
        if (!b.app().viewer) {
            const std::string why = "the model did not open: " + b.app().error_line.value_or("no frame within 60 s");
            return state.SkipWithError(why.c_str());
        }
        frames += n;
        // Back to the projects screen ("Library"), once the card has gone.
        b.app().viewer.reset();
        if (!d.run_until([&] { return !b.app().loading; })) return state.SkipWithError("the loading card did not end");
        // The same project by the download and the loader alone.
        fs::remove_all(b.models());
        const auto started = Clock::now();
        auto got = core::download_model(session, entry.displayName, entry.file, entry.sha256, entry.bytes, b.models(),
                                        {}, nullptr, options);
        if (!got.ok()) return state.SkipWithError("the download failed");
        auto loaded = core::load_model_file(got.value(), core::LoadProgress{});
        alone += seconds_since(started);
        if (!loaded.ok()) return state.SkipWithError("the sample did not load");
        benchmark::DoNotOptimize(loaded);
        ++runs;
    }
    state.counters["open_ms"] = open * 1000.0 / static_cast<double>(runs);
    state.counters["download_load_ms"] = alone * 1000.0 / static_cast<double>(runs);
    state.counters["ratio"] = alone > 0 ? open / alone : 0.0;
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(runs);
    state.counters["model_frame_ms"] = model_frame * 1000.0 / static_cast<double>(runs);
}
BENCHMARK(BM_OpenProjectToFirstModelFrame)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_StartScreenIdleTenSeconds(benchmark::State& state) {
    const bool projects = state.range(0) != 0;
    SignedIn b(projects);
    if (!b.failure.empty()) return state.SkipWithError(b.failure.c_str());
    app::testing::UiDriver& d = *b.driver;
    d.move_to(680.0f, 430.0f);  // a still pointer over the screen
    if (projects != b.app().manifest.has_value()) return state.SkipWithError("not on the screen asked for");
    constexpr double kStep = 1.0 / 60.0;
    // When the window loop would draw next: at once, at a deadline, or never.
    const auto next_after = [&](double t) {
        const auto [now, after] = b.asked();
        double next = std::numeric_limits<double>::infinity();
        if (after) next = t + std::max(0.0, *after);
        return now ? t + kStep : next;
    };
    // 5 s past the start's fades, each frame's requests taken as the loop takes them.
    double due = next_after(0.0);
    for (int k = 0; k < 300; ++k) {
        d.frame(kStep);
        due = next_after(0.0);
    }
    for (auto _ : state) {
        // 600 frames (10 s at 60 a second) drawn one after another: the ones the
        // loop would have drawn, and the requests each of them made.
        int drawn = 0, at_once = 0, later = 0;
        for (int k = 1; k <= 600; ++k) {
            const double t = k * kStep;
            drawn += t + 1e-9 >= due ? 1 : 0;
            d.frame(kStep);
            due = next_after(t);
            at_once += due == t + kStep ? 1 : 0;
            later += std::isfinite(due) && due != t + kStep ? 1 : 0;
        }
        state.counters["frames_drawn"] = drawn;
        state.counters["frames_asked_at_once"] = at_once;
        state.counters["frames_asked_later"] = later;
    }
}
BENCHMARK(BM_StartScreenIdleTenSeconds)
    ->ArgName("projects")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
