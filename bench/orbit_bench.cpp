// The first orbit of the real program: bin/calvorin-kivoro opens the
// synthetic frame of 1 M triangles (KIVORO_ORBIT_BENCH_TRIANGLES) in a
// 1360 x 860 window on an Xvfb display of this program's own, with fresh
// home and data folders (so fresh settings: High, automatic quality on);
// once the model is on screen and frames have stopped coming, a scripted
// middle-button drag sweeps across the view for 6 s through xdotool, as a
// user's hand would. Frames and their times come from the program's own
// trace line per frame: the orbit rate is the frames drawn over the drag's
// real time, from its first frame, not a settled tier. Skips when Xvfb,
// xdotool or the program is missing. KIVORO_ORBIT_BENCH_PROGRAM runs another
// build of the program instead, for a before-and-after; KIVORO_ORBIT_BENCH_LOG
// names a file to keep the program's log in.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "program.hpp"

namespace {

using namespace kivoro::bench;

uint64_t triangles() {
    const char* t = std::getenv("KIVORO_ORBIT_BENCH_TRIANGLES");
    return t && std::atoll(t) > 0 ? static_cast<uint64_t>(std::atoll(t)) : 1'000'000;
}

// The frame of that size as a baked file, written once per size into the temporary folder.
std::optional<fs::path> model_file(uint64_t count) {
    const fs::path path = fs::temp_directory_path() / ("kivoro-orbit-bench-" + std::to_string(count) + ".kmodel");
    if (fs::exists(path)) return path;
    const auto model = kivoro::core::make_synthetic_frame(kivoro::core::synthetic_options_for_triangles(count));
    const fs::path part = path.string() + ".part" + std::to_string(::getpid());
    if (!kivoro::core::write_baked_model(model, part).ok()) return std::nullopt;
    fs::rename(part, path);
    return path;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_FirstOrbit(benchmark::State& state) {
    const char* other = std::getenv("KIVORO_ORBIT_BENCH_PROGRAM");  // another build's, to compare
    const fs::path build = build_dir(), program = other && *other ? fs::path(other) : build / "bin" / "calvorin-kivoro",
                   script = source_dir() / "scripts" / "services.d" / "xvfb.bash";
    for (const char* tool : {"Xvfb", "xdotool"})
        if (!run(std::string("command -v ") + tool + " >/dev/null")) {
            state.SkipWithError((std::string(tool) + " is not installed").c_str());
            return;
        }
    for (const fs::path& needed : {program, script})
        if (!fs::exists(needed)) {
            state.SkipWithError((needed.string() + " is missing (scripts/bench builds it)").c_str());
            return;
        }
    const auto model = model_file(triangles());
    if (!model) {
        state.SkipWithError("the synthetic frame could not be written");
        return;
    }
    constexpr double kDragSeconds = 6.0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fs::temp_directory_path() / ("kivoro-orbit-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home");
        const fs::path log = root / "program.log";
        {
            kivoro::test::XvfbDisplay display(root / "xvfb", script);
            if (display.name().empty()) {
                state.SkipWithError("Xvfb did not start (scripts/services.d/xvfb.bash)");
                break;
            }
            const std::string x = "DISPLAY=" + quoted(display.name()) + " ";
            const char* lp = std::getenv("LP_NUM_THREADS");
            Program p(program_command(x, root, program, *model, log, lp && *lp ? lp : ""));
            const std::string window = wait_for_model_on_screen(x, p, log, 300, [&](const std::string& w) {
                (void)run(x + "xdotool windowsize " + w + " 1360 860 >/dev/null 2>&1");
            });
            if (window.empty()) {
                state.SkipWithError(("the model was not shown: " + read_text(log).substr(0, 2000)).c_str());
                break;
            }
            const auto [width, height] = window_size(x, window);
            (void)run(x + "xdotool mousemove --window " + window + " " + std::to_string(width / 2 - 200) + " " +
                      std::to_string(height / 2) + " >/dev/null 2>&1");
            if (!wait_for_frames_to_stop(log, 120)) {
                state.SkipWithError("frames never stopped coming with the pointer still");
                break;
            }
            const uint64_t before = frames_drawn(read_text(log));
            const auto cpu_before = cpu_seconds(p.pid());
            state.ResumeTiming();
            uint64_t at_release = 0;
            const double seconds = scripted_drag(x, 2, kDragSeconds,
                                                 [&] { at_release = frames_drawn(read_text(log)); });
            state.PauseTiming();
            const auto cpu_after = cpu_seconds(p.pid());
            if (!p.running() || !cpu_before || !cpu_after) {
                state.SkipWithError("the program ended during the drag");
                break;
            }
            const auto times = frame_times_after(read_text(log), before);
            std::vector<double> during(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(
                                                                          times.size(), at_release - before)));
            state.counters["orbit_fps"] = static_cast<double>(at_release - before) / seconds;
            state.counters["frames"] = static_cast<double>(at_release - before);
            state.counters["median_frame_ms"] = median(during);
            state.counters["longest_frame_ms"] = during.empty() ? 0.0 : *std::max_element(during.begin(), during.end());
            state.counters["frames_over_100ms"] = static_cast<double>(
                std::count_if(during.begin(), during.end(), [](double t) { return t > 100.0; }));
            state.counters["cpu_seconds_per_second"] = (*cpu_after - *cpu_before) / seconds;
            state.counters["window_width"] = width;
            state.counters["window_height"] = height;
            const fs::path close = build / "bin" / "kivoro-close-window";
            if (fs::exists(close)) (void)run(x + quoted(close.string()) + " " + window);
            (void)wait_until([&] { return !p.running(); }, 30);
        }
        if (const char* keep = std::getenv("KIVORO_ORBIT_BENCH_LOG"); keep && *keep) {
            std::error_code ec;
            fs::copy_file(log, keep, fs::copy_options::overwrite_existing, ec);
        }
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstOrbit)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
