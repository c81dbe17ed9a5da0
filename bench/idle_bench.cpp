// The real program left alone: bin/calvorin-kivoro opens the sample model in
// a window on an Xvfb display of this program's own, with fresh home and data
// folders; the pointer is put over the view with xdotool and, once frames
// have stopped coming, 10 s of real time pass untouched. Frames drawn come
// from the program's own trace line per frame, CPU time from
// /proc/PID/stat (every thread). Skips when Xvfb, xdotool, the program or
// the sample model is missing (scripts/bench builds the last two).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "program.hpp"

namespace {

using namespace kivoro::bench;

// range(0): seconds left alone (10).
void BM_ProgramIdle(benchmark::State& state) {
    const fs::path build = build_dir(), program = build / "bin" / "calvorin-kivoro",
                   sample = build / "sample" / "sample-frame.kmodel",
                   script = source_dir() / "scripts" / "services.d" / "xvfb.bash";
    for (const char* tool : {"Xvfb", "xdotool"})
        if (!run(std::string("command -v ") + tool + " >/dev/null")) {
            state.SkipWithError((std::string(tool) + " is not installed").c_str());
            return;
        }
    for (const fs::path& needed : {program, sample, script})
        if (!fs::exists(needed)) {
            state.SkipWithError((needed.string() + " is missing (scripts/bench builds it)").c_str());
            return;
        }
    const double idle_seconds = static_cast<double>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = fs::temp_directory_path() / ("kivoro-idle-bench-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "home");
        const fs::path log = root / "program.log";
        {
            kivoro::test::XvfbDisplay display(root / "xvfb", script);  // for this run
            if (display.name().empty()) {
                state.SkipWithError("Xvfb did not start (scripts/services.d/xvfb.bash)");
                break;
            }
            const std::string x = "DISPLAY=" + quoted(display.name()) + " ";
            const char* lp = std::getenv("LP_NUM_THREADS");
            Program p(program_command(x, root, program, sample, log, lp && *lp ? lp : "4"));
            const std::string window = wait_for_model_on_screen(x, p, log, 180);
            if (window.empty()) {
                state.SkipWithError(("the model was not shown: " + read_text(log).substr(0, 2000)).c_str());
                break;
            }
            const uint64_t frames_shown = frames_drawn(read_text(log));
            // The pointer into the middle of the view, then wait for frames to stop.
            const auto [width, height] = window_size(x, window);
            (void)run(x + "xdotool mousemove --window " + window + " " + std::to_string(width / 2) + " " +
                      std::to_string(height / 2) + " >/dev/null 2>&1");
            if (!wait_for_frames_to_stop(log, 60)) {
                state.SkipWithError("frames never stopped coming with the pointer still");
                break;
            }
            const uint64_t frames_before = frames_drawn(read_text(log));
            const auto cpu_before = cpu_seconds(p.pid());
            state.ResumeTiming();
            // The measured span itself is real time left alone, not a wait for something.
            std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
            state.PauseTiming();
            const auto cpu_after = cpu_seconds(p.pid());
            const uint64_t frames_after = frames_drawn(read_text(log));
            if (!cpu_before || !cpu_after || !p.running()) {
                state.SkipWithError("the program ended while left alone");
                break;
            }
            state.counters["frames_drawn"] = static_cast<double>(frames_after - frames_before);
            state.counters["cpu_seconds"] = *cpu_after - *cpu_before;
            state.counters["frames_to_model_shown"] = static_cast<double>(frames_shown);
            state.counters["frames_pointer_settling"] = static_cast<double>(frames_before - frames_shown);
            state.counters["window_width"] = width;
            state.counters["window_height"] = height;
            // Closed as the user would, so the run ends as the program's does.
            const fs::path close = build / "bin" / "kivoro-close-window";
            if (fs::exists(close)) (void)run(x + quoted(close.string()) + " " + window);
            (void)wait_until([&] { return !p.running(); }, 30);
        }
        fs::remove_all(root);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ProgramIdle)->Arg(10)->ArgName("seconds")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
