// The publisher window, one frame at a time in a headless Dear ImGui context:
//  - frame time with a job log of 50 jobs × 2,000 lines against an empty log
//    (Models and Jobs tabs);
//  - Views tab with 60,000 views: the filter recomputed per keystroke, and
//    frames while the list scrolls, against 100 views;
//  - Upload tab with 5,000 jobs-folder models and a filter typed key by key;
//  - the repaints a shown screen with nothing pending asks for (the window
//    draws no frame unless asked, so none means no CPU while idle).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <string>
#include <vector>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace kivoro::app {
namespace {

struct Frames {
    Frames() {
        ui.start_thread = [](std::function<void()>) { return std::string("not in the benchmark"); };
        settings.sources_root = "/nonexistent-sources";
        settings.ssh_password = "typed";  // Folders and tools closed
        settings.jobs_root = "/nonexistent-jobs";
    }
    void frame(float wheel = 0) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2(600, 600);
        io.MouseWheel = wheel;
        gui.window_frame("publisher", [&] { publish_window(ui, settings, std::nullopt); });
    }
    kivoro::testing::GuiContext gui{{.display_size = ImVec2(1360, 860)}};  // ImGui's own font
    PublishUi ui;
    core::PublisherSettings settings;
};

void fill_log(PublishUi& ui, int jobs, int lines) {
    for (int j = 0; j < jobs; ++j) {
        const auto id = core::start_job(ui.job_log, "Publish model-" + std::to_string(j) + ".kskp");
        for (int l = 0; l < lines; ++l)
            core::append_job_line(ui.job_log, id,
                                  "  step " + std::to_string(l) + " of the publish of a model, uploading");
        core::finish_job(ui.job_log, id, std::nullopt);
    }
}

void BM_PublishWindowJobLog(benchmark::State& state) {
    Frames f;
    f.ui.tab = static_cast<PublishTab>(state.range(1));
    if (state.range(0)) fill_log(f.ui, 50, 2000);
    f.frame();
    for (auto _ : state) f.frame();
    state.SetLabel(std::string(state.range(1) == 0 ? "Models" : "Jobs") +
                   (state.range(0) ? ", 50 x 2000 lines" : ", empty log"));
}
BENCHMARK(BM_PublishWindowJobLog)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMicrosecond);

core::ViewLog view_log(int views) {
    core::ViewLog log;
    log.has_view_log = true;
    for (int m = 0; m < 40; ++m)
        log.models.push_back({"2401" + std::to_string(m) + "AB/frame",
                              "Frame " + std::to_string(m),
                              1500,
                              1'760'000'000,
                              {{"fitter1", 900}, {"fitter2", 600}},
                              {}});
    for (int i = 0; i < views; ++i) {
        core::ViewRecord v;
        v.time = 1'760'000'000 - i * 37;
        v.model = log.models[static_cast<std::size_t>(i % 40)].model;
        v.name = log.models[static_cast<std::size_t>(i % 40)].name;
        v.who = "fitter" + std::to_string(i % 97);
        v.address = "10.0." + std::to_string(i % 200) + "." + std::to_string(i % 250);
        v.via = i % 3 ? "kskp" : "bundle";
        v.platform = "Android";
        v.agent = i % 2 ? "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0"
                        : "Mozilla/5.0 (iPhone) Safari/605.1";
        log.views.push_back(std::move(v));
    }
    return log;
}

void BM_ViewsFilterPerKeystroke(benchmark::State& state) {
    PublishUi ui;
    ui.view_log = view_log(static_cast<int>(state.range(0)));
    ui.views_search_texts = view_search_texts(ui.view_log->views);  // worked out by the read
    const std::string typed = "fitter1 chrome";
    std::size_t k = 0;
    for (auto _ : state) {
        ui.views_search = typed.substr(0, k % typed.size() + 1);
        ++k;
        update_view_matches(ui, 1'760'000'000);
        benchmark::DoNotOptimize(ui.views_matching.data());
    }
}
BENCHMARK(BM_ViewsFilterPerKeystroke)->Arg(100)->Arg(60000)->Unit(benchmark::kMicrosecond);

void BM_ViewsTabScrolling(benchmark::State& state) {
    Frames f;
    f.ui.tab = PublishTab::Views;
    f.ui.view_log = view_log(static_cast<int>(state.range(0)));
    f.ui.views_search_texts = view_search_texts(f.ui.view_log->views);
    f.frame();
    int n = 0;
    for (auto _ : state) f.frame(++n % 200 < 100 ? -3.0f : 3.0f);
}
BENCHMARK(BM_ViewsTabScrolling)->Arg(100)->Arg(60000)->Unit(benchmark::kMicrosecond);

void BM_UploadTabFilterTyped(benchmark::State& state) {
    Frames f;
    f.ui.tab = PublishTab::Upload;
    f.frame();  // takes the (empty) kept list of the jobs folder
    auto& s = f.ui.upload;
    s.recent_loaded = true;
    s.recent_task.reset();
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
        const std::string job = "24" + std::to_string(1000 + i) + " Steel frame hall " + std::to_string(i);
        s.jobs_models.push_back({"Hall " + std::to_string(i) + " Main", "/jobs/" + job + "/3 Main Model/Hall Main.skp",
                                 job, 1'760'000'000});
    }
    s.scan_folders = 3 * static_cast<std::uint64_t>(state.range(0));
    s.scan_done_at = 1'760'000'000;
    const std::string typed = "hall 12";
    std::size_t k = 0;
    for (auto _ : state) {
        s.upload_filter = typed.substr(0, k % typed.size() + 1);
        ++k;
        f.frame();
    }
}
BENCHMARK(BM_UploadTabFilterTyped)->Arg(100)->Arg(5000)->Unit(benchmark::kMicrosecond);

// Repaints asked for by 600 frames (10 s at 60 Hz) of each tab with nothing pending.
void BM_IdleRepaintRequests(benchmark::State& state) {
    Frames f;
    int asked = 0;
    f.ui.repaint = [&](double) { ++asked; };
    f.ui.upload.recent_loaded = true;  // its first read has ended
    f.ui.upload.read_recent_models = [] { return RecentResult(std::vector<core::RecentMain>{}); };
    for (auto _ : state) {
        asked = 0;
        for (int tab = 0; tab < 5; ++tab) {
            f.ui.tab = static_cast<PublishTab>(tab);
            for (int i = 0; i < 120; ++i) f.frame();
        }
    }
    state.counters["repaints_asked"] = asked;
}
BENCHMARK(BM_IdleRepaintRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivoro::app

BENCHMARK_MAIN();
