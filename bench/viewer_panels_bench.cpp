// The viewer panels' frames in a GUI context of their own (fonts built, no
// renderer; new frame to draw data): the model outliner on a model of
// 100,000 objects while a query is typed one character per frame, and the
// Tags pane at 2,000 tags, each against an empty frame in the same run
// (counters panel_ms, empty_ms, ratio); the outliner's search latency from
// the keystroke to the frame showing the filtered rows, less the 0.12 s
// pause (latency_ms); and outliner_members once per model.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/screens/outliner.hpp"
#include "kivoro/app/screens/tags_pane.hpp"
#include "kivoro/core/model/builder.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {
using namespace kivoro;
using namespace kivoro::app;
using Clock = std::chrono::steady_clock;

Viewer& big_viewer() {
    static Viewer viewer = Viewer::create(core::make_synthetic_frame_of_objects(100000));
    return viewer;
}

Viewer& many_tags_viewer() {
    static Viewer viewer = [] {
        core::ModelBuilder b(core::ModelIdentity{"tags.skp", std::string(64, '0'), "", "", ""}, {0, 0, 0},
                             {"Model", "Kivoro"}, 1);
        const auto shown = [](uint64_t) { return uint8_t{1}; };
        const uint32_t t0 = b.intern_tag("Untagged", std::nullopt, shown);
        b.add_object("root", core::ObjectKind::Root, std::nullopt, t0, t0, std::nullopt,
                     [](uint64_t) { return uint8_t{0}; });
        for (int i = 1; i < 2000; ++i) b.intern_tag("Layer " + std::to_string(i), std::nullopt, shown);
        return Viewer::create(std::move(b).finish());
    }();
    return viewer;
}

class Gui {
public:
    // One frame: the body inside a full-size window, to draw data; its seconds.
    double frame(const std::function<void()>& body, double dt = 1.0 / 60.0) {
        const auto start = Clock::now();
        context_.window_frame("panel", body, static_cast<float>(dt));
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

private:
    kivoro::testing::GuiContext context_{{.fonts = build_fonts, .display_size = ImVec2(420, 900)}};
};

void report(benchmark::State& state, double panel, double empty, int64_t frames) {
    state.counters["panel_ms"] = 1000.0 * panel / static_cast<double>(frames);
    state.counters["empty_ms"] = 1000.0 * empty / static_cast<double>(frames);
    state.counters["ratio"] = empty > 0 ? panel / empty : 0.0;
}

void BM_OutlinerWhileTyping(benchmark::State& state) {
    Viewer& v = big_viewer();
    Gui gui;
    OutlinerState outliner;
    outliner.sections_open = {true, true, true};
    double now = 0, panel = 0, empty = 0;
    const std::string letters = "b1c2e";
    size_t i = 0;
    for (auto _ : state) {
        now += 1.0 / 60.0;
        outliner.search.push_back(letters[i++ % letters.size()]);
        if (outliner.search.size() > 6) outliner.search.clear();
        panel += gui.frame([&] { model_outliner(v, outliner, now, false); });
        empty += gui.frame({});
    }
    report(state, panel, empty, state.iterations());
}
BENCHMARK(BM_OutlinerWhileTyping)->Unit(benchmark::kMillisecond);

void BM_TagsPane2000(benchmark::State& state) {
    Viewer& v = many_tags_viewer();
    Gui gui;
    TagsPaneState tags;
    double panel = 0, empty = 0;
    size_t i = 0;
    for (auto _ : state) {
        tags.tag_filter = (i++ % 2) ? "layer 1" : "";
        panel += gui.frame([&] { tags_filter(v, tags, false); });
        empty += gui.frame({});
    }
    report(state, panel, empty, state.iterations());
}
BENCHMARK(BM_TagsPane2000)->Unit(benchmark::kMillisecond);

// Keystroke to the frame that shows the filtered rows: the frames' own work
// (the 0.12 s pause passes on the GUI clock, not in the measurement).
void BM_OutlinerSearchLatency(benchmark::State& state) {
    Viewer& v = big_viewer();
    Gui gui;
    OutlinerState outliner;
    double now = 0, work = 0;
    int n = 0;
    for (auto _ : state) {
        outliner.search = (n++ % 2) ? "b10" : "c2";
        work += gui.frame([&] { model_outliner(v, outliner, now, false); });  // the keystroke's frame
        now += kOutlinerPause + 0.001;
        work += gui.frame([&] { model_outliner(v, outliner, now, false); });  // the filtered rows
        if (outliner.query != outliner.search) state.SkipWithError("the query did not apply");
    }
    state.counters["latency_ms"] = 1000.0 * work / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OutlinerSearchLatency)->Unit(benchmark::kMillisecond);

void BM_OutlinerMembers(benchmark::State& state) {
    const core::ModelTables& m = big_viewer().model();
    for (auto _ : state) benchmark::DoNotOptimize(outliner_members(m));
    state.counters["objects"] = static_cast<double>(m.objects.size());
}
BENCHMARK(BM_OutlinerMembers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
