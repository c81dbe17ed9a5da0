// A day of opening and closing models, shortened: the real App in the real
// window (bin/kivoro-e2e-host on an Xvfb display of this program's own, fresh
// home and data folders, driven by label with xdotool) opens the sample
// model through "Open file…", orbits it, goes back to the projects screen
// with "Library", then does the same with a model of about 1 M triangles;
// KIVORO_SOAK_CYCLES cycles (30). After each close the resident size on the
// projects screen is read from /proc/PID/status once it has settled. Printed:
// every cycle's two figures, the slope (MB a cycle, least squares) of each
// model's series after a warm-up of 5 cycles, and how far the size after
// closing the big model stands above the size after closing the sample.
// KIVORO_SOAK_ENV adds NAME=value words to the program's environment (an
// allocator setting to compare); KIVORO_SOAK_TRIANGLES changes the big
// model's size. Skips when the display, its tools or the host are missing.
// The Windows program under Wine: KIVORO_SOAK_WINE=1 with KIVORO_BINARY_DIR
// a folder whose bin/kivoro-e2e-host runs `wine .../kivoro-e2e-host.exe "$@"`
// (WINEPREFIX set as scripts/wine-env.bash sets it); Wine's own open dialog
// is answered with xdotool, and the resident size is the Wine process's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {

namespace fs = std::filesystem;
using kivoro::test::wait_until;
using kivoro::testing::read_text;

constexpr std::size_t kWarmUp = 5;
const std::string kOpenFile = "Open file\xE2\x80\xA6";
const std::string kLocalFile = "Open a local file without signing in";

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// A field of /proc/PID/status in bytes ("VmRSS:"); 0 when the process is gone.
double status_bytes(const std::string& pid, const char* field) {
    const std::string status = read_text("/proc/" + pid + "/status");
    const auto at = status.find(field);
    if (at == std::string::npos) return 0;
    return std::strtod(status.c_str() + at + std::strlen(field), nullptr) * 1024.0;
}

// The resident size once two reads 250 ms apart are within 1 MB (at most 10 s).
double settled_rss(const std::string& pid) {
    double last = status_bytes(pid, "VmRSS:");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // a benchmark's sampling period
        const double now = status_bytes(pid, "VmRSS:");
        if (std::abs(now - last) < 1e6) return now;
        last = now;
    }
    return last;
}

// Least-squares slope of `ys` against their index.
double slope(const std::vector<double>& ys) {
    const double n = static_cast<double>(ys.size());
    if (n < 2) return 0;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        const double x = static_cast<double>(i);
        sx += x;
        sy += ys[i];
        sxx += x * x;
        sxy += x * ys[i];
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wine's own open dialog (another window of the program) takes the model's
// path as a Z: drive path and Enter.
bool answer_wine_dialog(kivoro::test::E2eHost& host, const fs::path& model) {
    namespace e2e = kivoro::test::e2e_detail;
    const auto run = [](const std::string& command) { return e2e::run(command); };
    const std::string x = "DISPLAY=" + e2e::quoted(host.display()) + " xdotool ";
    std::string dialog;
    const bool found = wait_until(
        [&] {
            const std::string all = run(x + "search --onlyvisible --name '.' 2>/dev/null").value_or("");
            std::istringstream ids(all);
            for (std::string id; ids >> id;)
                if (id != host.window() && run(x + "getwindowname " + id).value_or("").find("Open") == 0) {
                    dialog = id;
                    return true;
                }
            return false;
        },
        60);
    if (!found) return false;
    std::string path = "Z:" + kivoro::core::path_text(model);
    std::replace(path.begin(), path.end(), '/', '\\');
    return run(x + "windowfocus --sync " + dialog + " type --delay 10 " + e2e::quoted(path) + " >/dev/null 2>&1")
               .has_value() &&
           run(x + "key --window " + dialog + " Return >/dev/null 2>&1").has_value();
}

// Opens `model` from the projects screen, orbits, and goes back; false (with
// a reason in `why`) when a step does not happen.
bool open_orbit_close(kivoro::test::E2eHost& host, const fs::path& model, bool wine, std::string& why) {
    using kivoro::test::E2eFrame;
    if (!host.wait_for([](const E2eFrame& f) { return f.find(kOpenFile) || f.find(kLocalFile); }, 60)) {
        why = "no projects screen";
        return false;
    }
    if (!host.frame().find(kOpenFile) && !host.click(kLocalFile)) {
        why = "no local-file road";
        return false;
    }
    // The stand-in dialog answers at once with what is written here.
    if (!wine) host.answer_file_dialog(kivoro::core::path_text(model));
    if (!host.click(kOpenFile)) {
        why = "no Open file button";
        return false;
    }
    if (wine && !answer_wine_dialog(host, model)) {
        why = "no file dialog";
        return false;
    }
    if (!host.wait_for([](const E2eFrame& f) { return f.model_open && !f.loading; }, 300)) {
        why = "the model did not open: " + host.log().substr(0, 2000);
        return false;
    }
    const auto shown = host.frame();  // held: `find` points into it
    const auto* view = shown.find("viewer");
    const int x = view ? static_cast<int>(view->centre_x()) : 600, y = view ? static_cast<int>(view->centre_y()) : 400;
    host.move_pointer(x, y);
    host.press(1);
    for (int i = 0; i < 12; ++i) {
        host.move_pointer_by(i < 6 ? 25 : -25, i % 2 ? 6 : -6);
        const uint64_t seen = host.frame().frame;
        (void)host.wait_for([&](const E2eFrame& f) { return f.frame > seen; }, 5);
    }
    host.release(1);
    if (!host.click("Library")) {
        why = "no Library button";
        return false;
    }
    if (!host.wait_for([](const E2eFrame& f) { return !f.model_open; }, 60)) {
        why = "the model did not close";
        return false;
    }
    return true;
}

void BM_OpenCloseSoak(benchmark::State& state) {
    const fs::path build = build_dir(), sample = build / "sample" / "sample-frame.kmodel";
    ::setenv("KIVORO_BINARY_DIR", build.c_str(), 0);
    ::setenv("KIVORO_SOURCE_DIR", build.parent_path().c_str(), 0);
    for (const fs::path& needed : {build / "bin" / "kivoro-e2e-host", sample})
        if (!fs::exists(needed)) {
            state.SkipWithError((needed.string() + " is missing (scripts/bench builds it)").c_str());
            return;
        }
    std::size_t cycles = 30;
    if (const char* c = std::getenv("KIVORO_SOAK_CYCLES"); c && std::atoi(c) > 0) cycles = std::atoi(c);
    uint64_t triangles = 1'000'000;
    if (const char* t = std::getenv("KIVORO_SOAK_TRIANGLES"); t && std::atoll(t) > 0) triangles = std::atoll(t);
    const fs::path root = fs::temp_directory_path() / ("kivoro-soak-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path big = root / "big-frame.kmodel";
    {
        const auto m = kivoro::core::make_synthetic_frame(kivoro::core::synthetic_options_for_triangles(triangles));
        if (!kivoro::core::write_baked_model(m, big).ok()) {
            state.SkipWithError("the big model could not be baked");
            return;
        }
    }
    const char* wine_env = std::getenv("KIVORO_SOAK_WINE");
    const bool wine = wine_env && *wine_env;
    for (auto _ : state) {
        kivoro::test::E2eHost host;
        kivoro::test::E2eOptions o;
        o.answered_file_dialog = !wine;
        o.env.push_back("LP_NUM_THREADS=4");
        if (const char* extra = std::getenv("KIVORO_SOAK_ENV")) {
            std::istringstream words(extra);
            for (std::string w; words >> w;) o.env.push_back(w);
        }
        if (!host.start(o)) {
            state.SkipWithError(("the host did not start: " + host.log().substr(0, 2000)).c_str());
            break;
        }
        const std::string pid = kivoro::test::e2e_detail::run(
                                    "DISPLAY=" + kivoro::test::e2e_detail::quoted(host.display()) +
                                    " xdotool getwindowpid " + host.window())
                                    .value_or("");
        if (std::atoi(pid.c_str()) <= 0) {
            state.SkipWithError("the host's process id is unknown");
            break;
        }
        const std::string id = std::to_string(std::atoi(pid.c_str()));
        std::vector<double> after_sample, after_big;
        std::string why;
        std::printf("cycle  rss after sample (MB)  rss after %.1f M (MB)\n", static_cast<double>(triangles) / 1e6);
        for (std::size_t i = 0; i < cycles && why.empty(); ++i) {
            if (!open_orbit_close(host, sample, wine, why)) break;
            after_sample.push_back(settled_rss(id));
            if (!open_orbit_close(host, big, wine, why)) break;
            after_big.push_back(settled_rss(id));
            std::printf("%5zu  %21.1f  %20.1f\n", i + 1, after_sample.back() / 1e6, after_big.back() / 1e6);
            std::fflush(stdout);
        }
        state.counters["peak_rss_MB"] = status_bytes(id, "VmHWM:") / 1e6;
        host.close();
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            break;
        }
        std::vector<double> gaps;
        for (std::size_t i = kWarmUp; i < after_big.size(); ++i) gaps.push_back(after_big[i] - after_sample[i]);
        const auto tail = [](const std::vector<double>& v) {
            return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(std::min(kWarmUp, v.size())), v.end());
        };
        const double slope_sample = slope(tail(after_sample)) / 1e6, slope_big = slope(tail(after_big)) / 1e6;
        state.counters["cycles"] = static_cast<double>(after_big.size());
        state.counters["slope_sample_MB_per_cycle"] = slope_sample;
        state.counters["slope_big_MB_per_cycle"] = slope_big;
        state.counters["big_over_sample_MB"] = median(gaps) / 1e6;
        state.counters["first_rss_MB"] = after_sample.empty() ? 0 : after_sample.front() / 1e6;
        state.counters["last_rss_MB"] = after_big.empty() ? 0 : after_big.back() / 1e6;
        std::printf(
            "after a warm-up of %zu: slope %.2f MB a cycle after the sample, %.2f MB after the big model; "
            "after the big model %.1f MB above after the sample (median)\n",
            kWarmUp, slope_sample, slope_big, median(gaps) / 1e6);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_OpenCloseSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kivoro::test::xvfb_environment->TearDown();  // the display this program started
    return 0;
}
