// Model sources: the child-process runner's cost while SketchUp runs (parent
// CPU over a 60 s child) and its stop latency; the working copy unpaced
// against `cp` of the same 1 GiB file, and paced (64 MiB at 16 MiB/s, due in
// 4 s); the jobs scan with pause 0 over 10,000 folders against a bare
// std::filesystem walk, and the folders per second at the publisher's 40 ms.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/publishing/localcopy.hpp"
#include "kivoro/publishing/proc.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1024 * 1024;

// A scratch folder for the whole program, removed at exit.
const fs::path& scratch() {
    // Built on the first call and kept, so the folder exists only once something asks for it.
    // mkdtemp writes the real name over the X's in place, which is why it gets the string's own
    // buffer and why `pattern` holds the final path afterwards.
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "kivoro-sources-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        std::atexit([] { fs::remove_all(scratch()); });
        return fs::path(pattern);
    }();
    return path;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system time of the whole process, all threads included, since it started, so only a
// difference of two readings means anything. RUSAGE_SELF leaves child processes out: a child's own
// work does not count as the runner's.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

ChildCommand sleeper(const char* secs) {
    ChildCommand c;
    c.program = "sleep";
    c.args = {{secs}};
    return c;
}

// The runner polls a 60 s child every 40 ms: the parent's CPU time over it.
void BM_RunnerParentCpuOver60sChild(benchmark::State& state) {
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        const double cpu0 = cpu_seconds();
        const auto t0 = Clock::now();
        // Nothing sets `stop` here and the limit is twice the child's 60 s, so a normal run ends
        // with the child's own exit; any other result is reported as an error below.
        auto out = run_with_timeout(sleeper("60"), false, 120s, stop);
        const double wall = seconds(Clock::now() - t0);
        const double cpu = cpu_seconds() - cpu0;
        if (!std::holds_alternative<Finished>(out)) state.SkipWithError("the child did not finish");
        state.counters["child_s"] = wall;
        state.counters["parent_cpu_ms"] = cpu * 1000;
        // For example, 30 ms of CPU over a 60 s child gives 100 * 0.03 / 60 = 0.05 percent.
        state.counters["parent_cpu_pct"] = 100 * cpu / wall;
    }
}
BENCHMARK(BM_RunnerParentCpuOver60sChild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From setting the stop flag to the runner's return (child killed and reaped).
void BM_RunnerStopLatency(benchmark::State& state) {
    double worst = 0, total = 0;
    int n = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        Clock::time_point set_at;
        std::thread setter([&] {
            // The delay shifts by 7 ms a round, modulo 40: 100, 107, 114 ms and so on, then 102 ms
            // at n = 6. 7 and 40 share no factor, so the 20 rounds stop at 20 different offsets
            // within a 40 ms poll period. `n` is read here by reference and must not change before
            // the join.
            std::this_thread::sleep_for(100ms + std::chrono::milliseconds(7 * n % 40));
            // Written before the atomic store, so a runner that returns because it saw the flag
            // finds the time in place. In the other order the latency could be taken from an unset
            // time.
            set_at = Clock::now();
            stop = true;
        });
        run_with_timeout(sleeper("60"), true, 120s, stop);
        const double latency = seconds(Clock::now() - set_at);
        setter.join();
        worst = std::max(worst, latency);
        total += latency;
        ++n;
        // Manual time keeps the 100 ms and more of lead-in out of the reported figure; only the
        // latency counts.
        state.SetIterationTime(latency);
    }
    state.counters["mean_ms"] = total / n * 1000;
    state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(BM_RunnerStopLatency)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Written once, on the first call, then shared: 256 blocks of 4 MiB make 1 GiB. The stream closes
// as the initialiser returns, so the data is flushed before a caller can open the path.
const fs::path& big_file() {
    static const fs::path path = [] {
        fs::path p = scratch() / "big.skp";
        std::ofstream out(p, std::ios::binary);
        std::string block(4 * kMiB, '\0');
        // Takes the low byte of the shifted product, so the bytes vary along the block: index 0
        // gives 0, index 1 gives 187. The same block is written each time, so the content repeats
        // every 4 MiB.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
        for (int i = 0; i < 256; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return p;
    }();
    return path;
}

// 1 GiB unpaced, then `cp` of the same file, each into a fresh target.
void BM_CopyUnpaced1GiBAgainstCp(benchmark::State& state) {
    const fs::path& src = big_file();
    double ours = 0, cp = 0;
    for (auto _ : state) {
        fs::remove(scratch() / "ours.skp");
        fs::remove(scratch() / "cp.skp");
        ::sync();
        // The sync just before pushes out data still waiting to be written, from making the source
        // or from the previous round, so that this writing does not fall into the timed copy.
        auto t0 = Clock::now();
        auto err = copy_file_with_progress(src, scratch() / "ours.skp", {}, {}, false, 0);
        ours = seconds(Clock::now() - t0);
        if (err) state.SkipWithError(err->text.c_str());
        ::sync();
        // The second sync does the same for cp, which would otherwise compete with the writing
        // back of our copy. The cp time also holds the start of a shell and of cp itself.
        const std::string command = "cp '" + src.string() + "' '" + (scratch() / "cp.skp").string() + "'";
        t0 = Clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
        cp = seconds(Clock::now() - t0);
        state.SetIterationTime(ours);
    }
    // The counters hold the last round's values, while the benchmark's own time is the mean of
    // `ours` over the rounds.
    state.counters["ours_s"] = ours;
    state.counters["cp_s"] = cp;
    state.counters["ours_MiB_per_s"] = 1024 / ours;
    state.counters["ratio_to_cp"] = ours / cp;
    fs::remove(scratch() / "ours.skp");
    fs::remove(scratch() / "cp.skp");
}
BENCHMARK(BM_CopyUnpaced1GiBAgainstCp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// 64 MiB at the copier's 16 MiB/s: due in 4 s.
void BM_CopyPaced64MiB(benchmark::State& state) {
    const fs::path src = scratch() / "paced.skp";
    {
        // The inner scope closes the stream, so all 64 MiB are flushed before the copier reads the
        // file.
        std::ofstream out(src, std::ios::binary);
        std::string block(kMiB, 'p');
        for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    double took = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto err = copy_file_with_progress(src, scratch() / "paced-copy.skp", {}, {}, true, copy_pace_bytes_per_second);
        took = seconds(Clock::now() - t0);
        if (err) state.SkipWithError(err->text.c_str());
        state.SetIterationTime(took);
    }
    state.counters["seconds"] = took;
    // Signed: 4.2 s gives +5, 3.8 s gives -5. The 4.0 is 64 MiB over 16 MiB/s, so it has to follow
    // a change of either the file size or copy_pace_bytes_per_second.
    state.counters["off_4s_pct"] = 100 * (took - 4.0) / 4.0;
}
BENCHMARK(BM_CopyPaced64MiB)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

// A jobs tree of `folders` folders: years, jobs, each job with its numbered folders.
fs::path jobs_tree(int folders) {
    fs::path root = scratch() / ("jobs-" + std::to_string(folders));
    // A tree already there is taken as complete. The count is part of the name, so trees of
    // different sizes never mix.
    if (fs::exists(root)) return root;
    // Starts at 1 for the root. A full year adds 1 + 200 * 5 = 1001 folders, so 10,000 takes nine
    // full years and part of a tenth.
    int made = 1;
    for (int year = 0; made < folders; ++year) {
        fs::path y = root / ("20" + std::to_string(10 + year));
        fs::create_directories(y);
        ++made;
        for (int job = 0; job < 200 && made < folders; ++job) {
            fs::path j = y / ("Job " + std::to_string(job));
            fs::create_directories(j / "3 Main Model");
            std::ofstream(j / "3 Main Model" / ("Job " + std::to_string(job) + " main.skp")) << "skp";
            // Counts the job and its main folder together, so a total can end one above the
            // request: asking for 3 makes 4. The sizes used here, 10,000 and 100, come out exact.
            made += 2;
            for (const char* sub : {"misc", "photos", "2 Plans"}) {
                if (made >= folders) break;
                fs::create_directories(j / sub);
                ++made;
            }
        }
    }
    return root;
}

void BM_ScanJobsPause0_10kFolders(benchmark::State& state) {
    const fs::path root = jobs_tree(10000);
    double ours = 0, walk = 0;
    uint64_t folders = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> counter{0};
        auto t0 = Clock::now();
        // The scan goes before the walk in each round. The counters come from the last of five
        // rounds, when both have been over the tree before.
        auto r = scan_jobs(root.string(), stop, counter, 0ns);
        ours = seconds(Clock::now() - t0);
        if (r.ok()) folders = r.value().folders;
        t0 = Clock::now();
        uint64_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // Adds 1 for a directory and 0 for a file. The iterator does not yield the root, so
            // the count is one below the tree's total.
            entries += it->is_directory();
        }
        walk = seconds(Clock::now() - t0);
        // Keeps the count in use, so the optimiser cannot drop it.
        benchmark::DoNotOptimize(entries);
        state.SetIterationTime(ours);
    }
    state.counters["folders_listed"] = static_cast<double>(folders);
    state.counters["ours_ms"] = ours * 1000;
    state.counters["fs_walk_ms"] = walk * 1000;
    state.counters["ratio_to_walk"] = ours / walk;
}
BENCHMARK(BM_ScanJobsPause0_10kFolders)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ScanJobsFoldersPerSecondAt40ms(benchmark::State& state) {
    const fs::path root = jobs_tree(100);
    double rate = 0;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> counter{0};
        auto t0 = Clock::now();
        auto r = scan_jobs(root.string(), stop, counter, 40ms);
        double took = seconds(Clock::now() - t0);
        // Stays 0 if the scan fails. 100 folders in 5 s would give 20 a second.
        if (r.ok()) rate = static_cast<double>(r.value().folders) / took;
        state.SetIterationTime(took);
    }
    state.counters["folders_per_s"] = rate;
}
BENCHMARK(BM_ScanJobsFoldersPerSecondAt40ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kivoro::core

BENCHMARK_MAIN();
