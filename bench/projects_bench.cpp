// The projects screen's frame (new frame to draw data, in a GUI context of
// its own with the fonts built and no renderer) at 2,000 and 10,000 projects,
// against an empty frame in the same run: counters screen_ms, empty_ms and
// ratio. The sorted rows are kept while the list and the sort stay; only the
// rows in view are laid out. BM_ProjectsRowsRebuilt: the same with the rows
// sorted and formatted anew in every frame.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "kivoro/app/screens/fonts.hpp"
#include "kivoro/app/screens/projects.hpp"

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

double frame_seconds(const std::function<void()>& body) {
    const auto start = Clock::now();
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
    if (body) body();
    ImGui::End();
    ImGui::Render();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ProjectsScreenFrame(benchmark::State& state) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().DisplaySize = ImVec2(1360, 860);
    build_fonts(1.0f);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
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
            [&] { benchmark::DoNotOptimize(projects_screen(form, settings, password, cache, view)); });
        empty += frame_seconds({});
        ++frames;
    }
    state.counters["screen_ms"] = screen * 1000.0 / static_cast<double>(frames);
    state.counters["empty_ms"] = empty * 1000.0 / static_cast<double>(frames);
    state.counters["ratio"] = empty > 0 ? screen / empty : 0.0;
    ImGui::DestroyContext();
}
BENCHMARK(BM_ProjectsScreenFrame)
    ->ArgNames({"projects", "rebuilt"})
    ->Args({2000, 0})
    ->Args({10000, 0})
    ->Args({2000, 1})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
