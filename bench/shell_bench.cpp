// The window shell, measured on the real program under an X display (the
// caller's DISPLAY, or an Xvfb started by process id here):
//  - start to first frame and to the sample on screen, beside a bare SDL2 +
//    OpenGL 4.5 window started the same way (bin/kivoro-bare-window, which
//    links SDL2 alone and nothing of ours),
//    and their ratio, with the GL driver's shader cache warm (a kept cache
//    folder, filled by one start first) and cold (a new one each start);
//  - with the sample shown and no input: CPU seconds used and frames drawn in 10 s;
//  - hand-off latency: a second start with --show until the running copy
//    applies Show (20 runs: median and p95), beside the watcher's 150 ms poll;
//  - opening a baked model of about 10 M triangles: from the first frame to
//    the model on screen beside read_baked_model of the same file alone
//    (interleaved rounds, medians), the longest frame the program timed
//    while the model loaded and the longest of those drawing its first
//    scene (and the longest of either in any round, the open's longest
//    frame), and its peak resident memory against the model's geometry
//    arrays, with the resident size sampled every 10 ms and printed at each
//    stage of the open (prepared, handed to the viewer, on screen) and where
//    the sampled peak falls; then, where heaptrack is installed, one more
//    open under heaptrack gives the heap at its peak by owner: ours (the
//    geometry arrays, the model records, what the viewer and the upload
//    derive from them, the first draw lists, the rest) and the GL driver's.
//    KIVORO_OPEN_BENCH_TRIANGLES changes the size, KIVORO_OPEN_BENCH_ROUNDS
//    the number of rounds (2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "child.hpp"
#include "rounds.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivoro::bench::Child;
using kivoro::bench::status_kib;

std::string g_display;
fs::path g_bin, g_sample, g_source;
std::optional<kivoro::test::XvfbDisplay> g_xvfb;  // when the caller has no DISPLAY

fs::path fresh_home(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("kivoro-shell-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_StartToFirstFrameAndSample(benchmark::State& state) {
    using kivoro::bench::median;
    std::vector<double> bare, first, shown, first_cold, shown_cold;
    // A start of the program on the sample: the times of its first frame and
    // of the sample on screen, from the fork.
    auto start = [&](const fs::path& home, const fs::path& cache, std::vector<double>* f, std::vector<double>* m) {
        const auto t0 = Clock::now();
        Child c({(g_bin / "calvorin-kivoro").string(), g_sample.string()}, home, cache);
        const auto at_first = c.wait_line("first frame drawn");
        const auto at_shown = c.wait_line("model on screen");
        if (f && at_first) f->push_back(ms(*at_first - t0));
        if (m && at_shown) m->push_back(ms(*at_shown - t0));
    };
    for (auto _ : state) {
        // Warm: a kept home and cache, as on every start after the first.
        const auto warm_home = fresh_home("start-warm");
        start(warm_home, warm_home / "cache", nullptr, nullptr);
        for (int run = 0; run < 7; ++run) {
            // The three kinds of start take turns at going first.
            for (int k = 0; k < 3; ++k) {
                switch ((run + k) % 3) {
                case 0: {
                    const auto home = fresh_home("start-bare");
                    const auto t0 = Clock::now();
                    Child c({(g_bin / "kivoro-bare-window").string()}, home, home / "cache");
                    if (auto t = c.wait_line("first frame drawn")) bare.push_back(ms(*t - t0));
                    c.wait_exit();
                    fs::remove_all(home);
                    break;
                }
                case 1: start(warm_home, warm_home / "cache", &first, &shown); break;
                case 2: {
                    // Cold: a first start, with a new home and an empty shader cache.
                    const auto home = fresh_home("start-cold");
                    start(home, home / "cache", &first_cold, &shown_cold);
                    fs::remove_all(home);
                    break;
                }
                }
            }
        }
        fs::remove_all(warm_home);
    }
    const double floor = median(bare);
    auto ratio = [&](const std::vector<double>& v) { return floor > 0 ? median(v) / floor : 0; };
    state.counters["bare_first_frame_ms"] = floor;
    state.counters["first_frame_ms"] = median(first);
    state.counters["sample_on_screen_ms"] = median(shown);
    state.counters["first_frame_ratio"] = ratio(first);
    state.counters["sample_on_screen_ratio"] = ratio(shown);
    state.counters["cold_first_frame_ms"] = median(first_cold);
    state.counters["cold_sample_on_screen_ms"] = median(shown_cold);
    state.counters["cold_first_frame_ratio"] = ratio(first_cold);
    state.counters["cold_sample_on_screen_ratio"] = ratio(shown_cold);
    std::printf(
        "start: bare window %.0f ms; first frame %.0f ms warm (%.2fx), %.0f ms cold (%.2fx); sample on "
        "screen %.0f ms warm (%.2fx), %.0f ms cold (%.2fx)\n",
        floor, median(first), ratio(first), median(first_cold), ratio(first_cold), median(shown), ratio(shown),
        median(shown_cold), ratio(shown_cold));
}

void BM_IdleWithTheSampleShown(benchmark::State& state) {
    for (auto _ : state) {
        const auto home = fresh_home("idle");
        Child c({(g_bin / "calvorin-kivoro").string(), g_sample.string()}, home);
        if (!c.wait_line("model on screen")) {
            state.SkipWithError("the sample did not come on screen");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let the last repaint requests run out
        const double cpu0 = c.cpu_seconds();
        const size_t frames0 = c.count("drawn");
        std::this_thread::sleep_for(std::chrono::seconds(10));
        state.counters["idle_cpu_seconds_in_10s"] = c.cpu_seconds() - cpu0;
        state.counters["idle_frames_in_10s"] = static_cast<double>(c.count("drawn") - frames0);
        fs::remove_all(home);
    }
}

void BM_HandOffLatency(benchmark::State& state) {
    std::vector<double> latency;
    for (auto _ : state) {
        const auto home = fresh_home("handoff");
        Child first({(g_bin / "calvorin-kivoro").string(), g_sample.string()}, home);
        if (!first.wait_line("model on screen")) {
            state.SkipWithError("the first copy did not start");
            return;
        }
        for (int i = 0; i < 20; ++i) {
            const size_t from = first.size();
            const auto t0 = Clock::now();
            Child second({(g_bin / "calvorin-kivoro").string(), "--show"}, home);
            if (second.wait_exit() != 0) continue;
            if (auto t = first.wait_line("Show: brought the window forward", from, 10)) latency.push_back(ms(*t - t0));
        }
        fs::remove_all(home);
    }
    std::sort(latency.begin(), latency.end());
    state.counters["handoff_runs"] = static_cast<double>(latency.size());
    state.counters["handoff_median_ms"] = latency.empty() ? 0 : latency[latency.size() / 2];
    state.counters["handoff_p95_ms"] = latency.empty()
                                           ? 0
                                           : latency[std::min(latency.size() - 1, latency.size() * 95 / 100)];
    state.counters["watcher_poll_ms"] = 150;
}

// The duration in "frame N drawn in X ms" lines, the program's own timing of each frame.
double frame_ms_of(const std::string& line) {
    const auto in = line.find(" drawn in ");
    return in == std::string::npos ? 0.0 : std::atof(line.c_str() + in + 10);
}

// The resident size of a child every 10 ms, from its start until stopped:
// where the peak falls against the program's log lines.
class RssSampler {
public:
    explicit RssSampler(pid_t pid)
        : thread_([this, pid] {
              std::unique_lock lock(m_);
              while (!stop_) {
                  const long kib = status_kib(pid, "VmRSS:");
                  samples_.push_back({Clock::now(), static_cast<double>(kib) * 1024.0});
                  cv_.wait_for(lock, std::chrono::milliseconds(10));
              }
          }) {}
    ~RssSampler() { stop(); }
    void stop() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The last sample at or before `t` (0 before the first).
    double at(Clock::time_point t) const {
        double v = 0;
        for (const auto& [when, bytes] : samples_)
            if (when <= t) v = bytes;
        return v;
    }
    std::pair<Clock::time_point, double> peak() const {
        std::pair<Clock::time_point, double> best{};
        for (const auto& s : samples_)
            if (s.second > best.second) best = s;
        return best;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::pair<Clock::time_point, double>> samples_;
    std::thread thread_;
};

// A program of that name on PATH, or empty.
fs::path on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
    return {};
}

// The first process below `pid` (itself included) whose command is `comm`, or 0.
pid_t process_below(pid_t pid, const std::string& comm) {
    std::string name = kivoro::testing::read_text("/proc/" + std::to_string(pid) + "/comm");
    if (name.rfind(comm, 0) == 0) return pid;
    std::istringstream children(
        kivoro::testing::read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; children >> child;)
        if (pid_t found = process_below(child, comm)) return found;
    return 0;
}

// The open's heap at its peak by owner, from one open under heaptrack
// stopped 1 s after the model shows: what heaptrack_print --flamegraph-cost-type
// peak gives each allocation stack, summed by the frames it passes through.
// The GL driver's own allocations are those whose innermost frame has no
// symbol (Mesa's driver ships stripped) or is LLVM's (its shader compiler).
struct HeapAtPeak {
    double geometry = 0, records = 0, derived = 0, lists = 0, own_other = 0, driver = 0, driver_buffers = 0,
           resident = 0;
    double own() const { return geometry + records + derived + lists + own_other; }
    double total() const { return own() + driver; }
};

bool passes(std::string_view stack, std::initializer_list<std::string_view> frames) {
    return std::any_of(frames.begin(), frames.end(), [&](std::string_view f) { return stack.find(f) != stack.npos; });
}

std::optional<HeapAtPeak> heap_at_peak(const fs::path& model, const fs::path& home) {
    const fs::path heaptrack = on_path("heaptrack"), print = on_path("heaptrack_print");
    if (heaptrack.empty() || print.empty()) return std::nullopt;
    const fs::path stacks = home / "open-heap-stacks.txt";
    HeapAtPeak out;
    {
        // heaptrack's own messages go to its standard output, kept out of the report.
        Child c({"/bin/sh", "-c", "exec \"$0\" -o \"$1\" \"$2\" \"$3\" >/dev/null", heaptrack.string(),
                 (home / "open-heap").string(), (g_bin / "calvorin-kivoro").string(), model.string()},
                home);
        const bool shown = c.wait_line("model on screen", 0, 300).has_value();
        if (shown) std::this_thread::sleep_for(std::chrono::seconds(1));
        // The program is heaptrack's child: it is stopped itself (also when it
        // never showed the model), and heaptrack writes its data once it ends.
        const pid_t app = process_below(c.pid(), "calvorin-kivoro");
        if (app != 0) {
            out.resident = static_cast<double>(status_kib(app, "VmRSS:")) * 1024.0;
            ::kill(app, SIGTERM);
        }
        c.wait_exit();
        if (!shown || app == 0) return std::nullopt;
    }
    fs::path data;  // open-heap.zst or .gz, after the compressor heaptrack found
    for (const auto& e : fs::directory_iterator(home))
        if (e.path().filename().string().rfind("open-heap.", 0) == 0) data = e.path();
    if (data.empty()) return std::nullopt;
    const std::string command = print.string() + " -f '" + data.string() +
                                "' --print-peaks 0 --print-allocators 0 --print-temporary 0 --print-leaks 0 "
                                "--flamegraph-cost-type peak -F '" +
                                stacks.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(stacks);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.rfind(' ');
        if (space == std::string::npos) continue;
        const double bytes = std::atof(line.c_str() + space + 1);
        const std::string_view stack(line.data(), space);
        std::string_view inner = stack;
        while (!inner.empty() && inner.back() == ';') inner.remove_suffix(1);
        inner = inner.substr(inner.rfind(';') == std::string_view::npos ? 0 : inner.rfind(';') + 1);
        const bool unnamed = inner.rfind("0x", 0) == 0 && inner.find(' ') == std::string_view::npos;
        if (unnamed || inner.find("llvm::") != std::string_view::npos) {
            out.driver += bytes;
            if (stack.find("gl::make_buffer") != std::string_view::npos) out.driver_buffers += bytes;
        } else if (stack.find("allocate_geometry_bytes") != std::string_view::npos) {
            // The geometry arrays by their allocator's out-of-line frame, which
            // every stack that grows one names however much of the read is inlined.
            out.geometry += bytes;
        } else if (passes(stack, {"read_baked_model", "deserialize_model_tables", "decode_rows<",
                                  "kivoro::core::(anonymous namespace)::get_",
                                  "kivoro::core::(anonymous namespace)::Reader::"})) {
            out.records += bytes;  // also on the read's pool threads, whose stacks start there
        } else if (passes(stack, {"build_part_bvh", "outliner_members", "erection_plans", "build_mesh_batches",
                                  "build_line_batches", "prepare_upload"})) {
            out.derived += bytes;
        } else if (passes(stack, {"batch_index_lists", "line_index_list", "prepare_draw_lists"})) {
            out.lists += bytes;
        } else {
            out.own_other += bytes;
        }
    }
    return out.total() > 0 ? std::optional(out) : std::nullopt;
}

void BM_OpenBigBakedModel(benchmark::State& state) {
    using namespace kivoro::core;
    int64_t triangles = 10'000'000;
    if (const char* t = std::getenv("KIVORO_OPEN_BENCH_TRIANGLES")) triangles = std::atoll(t);
    int rounds = 2;
    if (const char* r = std::getenv("KIVORO_OPEN_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
    const auto home = fresh_home("open");
    const fs::path file = home / "big.kmodel";
    double geometry = 0;
    {
        const ModelTables m = make_synthetic_frame(synthetic_options_for_triangles(triangles));
        geometry = static_cast<double>(m.vertices.size() * sizeof(ModelVertex) + m.indices.size() * 4 +
                                       m.line_points.size() * sizeof(Vec3));
        if (!write_baked_model(m, file).ok()) {
            state.SkipWithError("the model could not be baked");
            return;
        }
    }
    std::vector<double> reads, opens, longest, gaps, shaded, peaks, settles;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            {
                const auto t0 = Clock::now();
                auto r = read_baked_model(file);
                reads.push_back(ms(Clock::now() - t0));
                if (!r.ok()) {
                    state.SkipWithError("the read failed");
                    return;
                }
            }
            Child c({(g_bin / "calvorin-kivoro").string(), file.string()}, home);
            RssSampler rss(c.pid());
            const auto first = c.wait_line("first frame drawn");
            const auto shown = c.wait_line("model on screen", 0, 300);
            if (!first || !shown) {
                state.SkipWithError("the model did not come on screen");
                return;
            }
            opens.push_back(ms(*shown - *first));
            const auto frames = c.lines_between("first frame drawn", "model on screen");
            if (const char* keep = std::getenv("KIVORO_OPEN_BENCH_LOG")) {  // the program's log, for a closer look
                std::ofstream out(keep);
                for (const auto& [at, line] : c.lines_between("", "\x01"))
                    out << ms(at - *first) << " " << line << "\n";
            }
            // The program's own timing of each frame; the gaps between frame
            // lines bound them from above (and stand in for a program that
            // does not time its frames). Loading frames run up to the one
            // that hands the model to the viewer (whose first frame only
            // lays it out); the frames after it until the model shows draw
            // its first scene.
            double worst = 0, worst_gap = 0, scene = 0;
            bool handed = false, scene_frames = false;
            for (size_t i = 0; i < frames.size(); ++i) {
                const std::string& line = frames[i].second;
                if (line.find("model handed to the viewer") != std::string::npos) handed = true;
                const double f = frame_ms_of(line);
                if (f <= 0) continue;
                if (scene_frames) {
                    scene = std::max(scene, f);
                    continue;
                }
                worst = std::max(worst, f);
                if (i > 0) worst_gap = std::max(worst_gap, ms(frames[i].first - frames[i - 1].first));
                scene_frames = handed;
            }
            longest.push_back(worst);
            gaps.push_back(worst_gap);
            shaded.push_back(scene);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            peaks.push_back(static_cast<double>(status_kib(c.pid(), "VmHWM:")) * 1024.0);
            const double settled = static_cast<double>(status_kib(c.pid(), "VmRSS:")) * 1024.0;
            rss.stop();
            // Resident memory at each stage of the open, against the geometry.
            const auto prepared = c.wait_line("model prepared", 0, 0);
            const auto handed_at = c.wait_line("model handed to the viewer", 0, 0);
            const auto [peak_at, peak] = rss.peak();
            auto when = [&](Clock::time_point t) { return ms(t - *first); };
            std::printf(
                "resident / geometry: prepared %.2fx, handed to the viewer %.2fx, on screen %.2fx, "
                "1 s later %.2fx; sampled peak %.2fx at %.0f ms (prepared at %.0f, handed at %.0f, on "
                "screen at %.0f ms)\n",
                prepared ? rss.at(*prepared) / geometry : 0, handed_at ? rss.at(*handed_at) / geometry : 0,
                rss.at(*shown) / geometry, settled / geometry, peak / geometry, when(peak_at),
                prepared ? when(*prepared) : 0, handed_at ? when(*handed_at) : 0, when(*shown));
            settles.push_back(settled);
        }
    }
    // The heap at the peak by owner, from one more open under heaptrack
    // (skipped where heaptrack is not installed).
    const std::optional<HeapAtPeak> heap = heap_at_peak(file, home);
    fs::remove_all(home);
    using kivoro::bench::median;
    state.counters["read_alone_ms"] = median(reads);
    state.counters["open_to_shaded_ms"] = median(opens);
    state.counters["open_over_read"] = median(opens) / median(reads);
    state.counters["longest_frame_while_loading_ms"] = median(longest);
    state.counters["longest_gap_between_frames_ms"] = median(gaps);
    state.counters["longest_first_scene_frame_ms"] = median(shaded);
    // The longest frame of the whole open (loading and first scene), the
    // figure a 100 ms goal is about, and each round's ratio beside the medians.
    double longest_open = 0;
    for (size_t i = 0; i < longest.size(); ++i) longest_open = std::max({longest_open, longest[i], shaded[i]});
    state.counters["longest_frame_during_open_ms"] = longest_open;
    for (size_t i = 0; i < opens.size() && i < reads.size(); ++i)
        state.counters["open_over_read_round" + std::to_string(i + 1)] = opens[i] / reads[i];
    state.counters["peak_rss_GB"] = median(peaks) / 1e9;
    state.counters["geometry_GB"] = geometry / 1e9;
    state.counters["peak_over_geometry"] = median(peaks) / geometry;
    state.counters["open_rss_over_geometry"] = median(settles) / geometry;
    std::printf(
        "open %lld triangles: %.0f ms to the shaded frame, read alone %.0f ms: %.2fx; longest frame "
        "while loading %.0f ms (longest gap %.0f ms), longest frame of the first scene %.0f ms, longest of any round's "
        "open %.0f ms; peak %.2f GB for %.2f GB of geometry: %.2fx\n",
        static_cast<long long>(triangles), median(opens), median(reads), median(opens) / median(reads), median(longest),
        median(gaps), median(shaded), longest_open, median(peaks) / 1e9, geometry / 1e9, median(peaks) / geometry);
    if (!heap) {
        std::printf("heap at the peak by owner: not measured (needs heaptrack and heaptrack_print on PATH)\n");
        return;
    }
    state.counters["own_heap_over_geometry"] = heap->own() / geometry;
    state.counters["driver_heap_over_geometry"] = heap->driver / geometry;
    std::printf(
        "heap at the peak under heaptrack / geometry: ours %.3fx (geometry arrays %.3fx, model records "
        "%.3fx, pick tree, outliner lists, erection plans and upload batches %.3fx, first draw lists %.3fx, the "
        "rest %.3fx), the GL driver's %.3fx (of it GPU buffers %.3fx); heap %.3fx, resident %.3fx (the heap "
        "counts the pages of arrays given back while they upload, the resident size does not)\n",
        heap->own() / geometry, heap->geometry / geometry, heap->records / geometry, heap->derived / geometry,
        heap->lists / geometry, heap->own_other / geometry, heap->driver / geometry, heap->driver_buffers / geometry,
        heap->total() / geometry, heap->resident / geometry);
}

BENCHMARK(BM_StartToFirstFrameAndSample)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWithTheSampleShown)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOffLatency)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBigBakedModel)->Iterations(1)->Unit(benchmark::kMillisecond);

bool start_display() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) {
        g_display = d;
        return true;
    }
    g_xvfb.emplace(fresh_home("xvfb"), g_source / "scripts/services.d/xvfb.bash");
    g_display = g_xvfb->name();
    ::setenv("DISPLAY", g_display.c_str(), 1);  // the children's display
    return !g_display.empty();
}

void stop_display() { g_xvfb.reset(); }

}  // namespace

int main(int argc, char** argv) {
    g_bin = fs::read_symlink("/proc/self/exe").parent_path();
    g_sample = g_bin.parent_path() / "sample" / "sample-frame.kmodel";
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    g_source = src && *src ? fs::path(src) : fs::current_path();
    if (!start_display()) {
        std::fprintf(stderr, "shell-bench: no X display\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    stop_display();
    return 0;
}
