// Baked model file: read and write of generated frames of about 1 M and 10 M
// triangles, against a floor of plain LZ4_decompress_safe over the same
// sections plus the copy into typed arrays. MB/s counts decompressed bytes;
// peak_rss_ratio is the read's peak resident growth over the decompressed size.
// Reads run on one thread and on the default pool; each runs the floor between
// its reads and reports floor_ratio, its median time over the floor's.
// BM_ReadBakedPoolOneFloor interleaves, round by round, a parallel floor (the
// same chunks decoded by liblz4 on 8 threads straight into one buffer a
// section, each thread touching its own output pages first), the default
// pool's read of the file and a one-thread read, and reports the medians and
// pool_over_floor / one_thread_over_floor. The floor takes its blocks from
// the file as the reader does (the file opened, each block read at its
// offset into a buffer of the thread's own, from the warm page cache); the
// same floor from bytes in memory is timed beside the pool's read of those
// bytes (memory_pool_over_floor).
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <algorithm>
#include <array>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/files/files.hpp"
#include "rounds.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kivoro::core;

fs::path bench_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("kivoro-baked-bench-" + std::to_string(::getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

ModelTables model_of(int64_t triangles) { return make_synthetic_frame(synthetic_options_for_triangles(triangles)); }

// The baked file of a model of about `triangles` triangles, written once.
const fs::path& file_of(int64_t triangles) {
    static std::map<int64_t, fs::path> files;
    auto it = files.find(triangles);
    if (it == files.end()) {
        fs::path p = bench_dir() / ("frame-" + std::to_string(triangles) + ".kmodel");
        // The model is gone again before any timing. A failed write needs no
        // word here: the benchmark's read of the file then skips with "read failed".
        (void)write_baked_model(model_of(triangles), p);
        it = files.emplace(triangles, p).first;
    }
    return it->second;
}

std::vector<uint8_t> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t le32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

struct Chunk {
    const uint8_t* block;
    int block_size;
    uint32_t raw;
    uint64_t block_at;  // the block's offset in the file
};
struct Sections {
    std::vector<Chunk> chunks[4];
    uint64_t raw[4] = {};
    uint64_t total() const { return raw[0] + raw[1] + raw[2] + raw[3]; }
};

Sections sections_of(const std::vector<uint8_t>& f) {
    Sections s;
    std::size_t at = 8;
    for (int k = 0; k < 4; ++k) {
        for (uint32_t n; (n = le32(&f[at])) != 0; at += 4 + n) {
            s.chunks[k].push_back({&f[at + 8], static_cast<int>(n - 4), le32(&f[at + 4]), at + 8});
            s.raw[k] += le32(&f[at + 4]);
        }
        at += 4;
    }
    return s;
}

long rss_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// Peak resident growth of one call, in bytes (Linux: resets the high-water mark).
template <class F>
double peak_growth(F&& f) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = rss_kib("VmRSS:");
    f();
    return static_cast<double>(rss_kib("VmHWM:") - base) * 1024.0;
}

void set_counters(benchmark::State& state, uint64_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["decompressed_MB"] = static_cast<double>(bytes) / 1e6;
}

template <class T>
std::vector<T> typed(const uint8_t* data, uint64_t size) {
    std::vector<T> v(size / sizeof(T));
    std::memcpy(v.data(), data, v.size() * sizeof(T));
    return v;
}

// The floor: decompress every chunk with liblz4 and copy sections 2 to 4
// into their typed arrays; no checks, no table decoding.
void run_floor(const Sections& s) {
    std::unique_ptr<uint8_t[]> out[4];
    for (int k = 0; k < 4; ++k) {
        out[k].reset(new uint8_t[s.raw[k] + 1]);
        uint64_t at = 0;
        for (const Chunk& c : s.chunks[k])
            at += LZ4_decompress_safe(reinterpret_cast<const char*>(c.block), reinterpret_cast<char*>(&out[k][at]),
                                      c.block_size, static_cast<int>(c.raw));
    }
    auto v = typed<ModelVertex>(out[1].get(), s.raw[1]);
    out[1].reset();
    auto i = typed<uint32_t>(out[2].get(), s.raw[2]);
    out[2].reset();
    auto l = typed<Vec3>(out[3].get(), s.raw[3]);
    benchmark::DoNotOptimize(out[0].get());
    benchmark::DoNotOptimize(v.data());
    benchmark::DoNotOptimize(i.data());
    benchmark::DoNotOptimize(l.data());
}

// The parallel floor: every chunk of every section at once on `threads`
// threads, no checks, no typed copies, no table decoding; the blocks read
// from `file` when one is given, else taken from the bytes in memory. Gives
// the buffers, so that freeing them is not timed (nor is freeing a read's
// tables).
using FloorBuffers = std::array<std::unique_ptr<uint8_t[]>, 4>;
FloorBuffers run_parallel_floor(const Sections& s, unsigned threads, const fs::path* file = nullptr) {
    struct Job {
        const Chunk* chunk;
        uint8_t* out;
    };
    FloorBuffers out;
    std::vector<Job> jobs;
    for (int k = 0; k < 4; ++k) {
        out[k].reset(new uint8_t[s.raw[k] + 1]);  // not zeroed: the decoders touch the pages first
        uint64_t at = 0;
        for (const Chunk& c : s.chunks[k]) {
            jobs.push_back({&c, &out[k][at]});
            at += c.raw;
        }
    }
    std::FILE* f = file ? kivoro::files::open_stream(*file, "rb") : nullptr;
    const int fd = f ? kivoro::files::stream_descriptor(f) : -1;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        std::vector<char> block;
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            const Chunk& c = *jobs[i].chunk;
            const char* src = reinterpret_cast<const char*>(c.block);
            if (f) {
                block.resize(static_cast<std::size_t>(c.block_size));
                if (kivoro::files::read_at(fd, c.block_at, block.data(), block.size()) != c.block_size) std::abort();
                src = block.data();
            }
            LZ4_decompress_safe(src, reinterpret_cast<char*>(jobs[i].out), c.block_size, static_cast<int>(c.raw));
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (auto& h : helpers) h.join();
    if (f) std::fclose(f);
    for (auto& o : out) benchmark::DoNotOptimize(o.get());
    return out;
}

template <class F>
double seconds_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using kivoro::bench::median;

// range(0): triangles; range(1): reading threads (0: the default pool).
BakedReadOptions options_of(const benchmark::State& state) {
    BakedReadOptions options;
    options.threads = static_cast<unsigned>(state.range(1));
    return options;
}

void BM_ReadBaked(benchmark::State& state) {
    const fs::path& p = file_of(state.range(0));
    const std::vector<uint8_t> f = bytes_of(p);
    const Sections s = sections_of(f);
    const BakedReadOptions options = options_of(state);
    const double peak = peak_growth([&] { benchmark::DoNotOptimize(read_baked_model(p, options)); });
    std::vector<double> times, floors;
    for (auto _ : state) {
        // The floor runs between the reads, untimed, so both meet the same load.
        state.PauseTiming();
        floors.push_back(seconds_of([&] { run_floor(s); }));
        state.ResumeTiming();
        times.push_back(seconds_of([&] {
            auto r = read_baked_model(p, options);
            if (!r.ok()) state.SkipWithError("read failed");
            benchmark::DoNotOptimize(r);
        }));
    }
    set_counters(state, s.total());
    state.counters["peak_rss_ratio"] = peak / static_cast<double>(s.total());
    state.counters["file_MB"] = static_cast<double>(fs::file_size(p)) / 1e6;
    state.counters["floor_ratio"] = median(times) / median(floors);
}

void BM_ReadBakedFromMemory(benchmark::State& state) {
    const std::vector<uint8_t> f = bytes_of(file_of(state.range(0)));
    const Sections s = sections_of(f);
    const BakedReadOptions options = options_of(state);
    std::vector<double> times, floors;
    for (auto _ : state) {
        state.PauseTiming();
        floors.push_back(seconds_of([&] { run_floor(s); }));
        state.ResumeTiming();
        times.push_back(seconds_of([&] { benchmark::DoNotOptimize(read_baked_model_bytes(f, options)); }));
    }
    set_counters(state, s.total());
    state.counters["floor_ratio"] = median(times) / median(floors);
}

void BM_ReadBakedPoolOneFloor(benchmark::State& state) {
    const fs::path& p = file_of(state.range(0));
    const std::vector<uint8_t> f = bytes_of(p);
    const Sections sections = sections_of(f);
    const Sections* s = &sections;
    BakedReadOptions one;
    one.threads = 1;
    std::optional<BakedResult<ModelTables>> r;
    FloorBuffers buffers;
    auto check = [&] {
        if (!(*r).ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(*r);
    };
    auto read = [&](const BakedReadOptions& o) {
        r = read_baked_model(p, o);
        check();
    };
    std::vector<double> floors, pools, ones, memory_floors, memory_pools;
    for (auto _ : state) {
        floors.push_back(seconds_of([&] { buffers = run_parallel_floor(*s, 8, &p); }));
        buffers = {};
        pools.push_back(seconds_of([&] { read({}); }));
        r.reset();
        ones.push_back(seconds_of([&] { read(one); }));
        r.reset();
        memory_floors.push_back(seconds_of([&] { buffers = run_parallel_floor(*s, 8); }));
        buffers = {};
        memory_pools.push_back(seconds_of([&] {
            r = read_baked_model_bytes(f);
            check();
        }));
        r.reset();
    }
    set_counters(state, s->total());
    state.counters["floor_s"] = median(floors);
    state.counters["pool_s"] = median(pools);
    state.counters["one_thread_s"] = median(ones);
    state.counters["pool_over_floor"] = median(pools) / median(floors);
    state.counters["one_thread_over_floor"] = median(ones) / median(floors);
    state.counters["memory_floor_s"] = median(memory_floors);
    state.counters["memory_pool_over_floor"] = median(memory_pools) / median(memory_floors);
    std::printf(
        "baked read %lld triangles: pool %.3f s, one thread %.3f s, 8-thread LZ4 floor from the file %.3f s; "
        "pool/floor %.2fx, one thread/floor %.2fx; from memory: pool %.3f s, floor %.3f s, %.2fx\n",
        static_cast<long long>(state.range(0)), median(pools), median(ones), median(floors),
        median(pools) / median(floors), median(ones) / median(floors), median(memory_pools), median(memory_floors),
        median(memory_pools) / median(memory_floors));
}

void BM_Lz4Floor(benchmark::State& state) {
    const std::vector<uint8_t> f = bytes_of(file_of(state.range(0)));
    const Sections s = sections_of(f);
    for (auto _ : state) run_floor(s);
    set_counters(state, s.total());
}

void BM_WriteBaked(benchmark::State& state) {
    const ModelTables m = model_of(state.range(0));
    const fs::path p = bench_dir() / "written.kmodel";
    for (auto _ : state) {
        auto r = write_baked_model(m, p);
        if (!r.ok()) state.SkipWithError("write failed");
    }
    set_counters(state, sections_of(bytes_of(p)).total());
}

// Reads run before the writes, while no generated model is held in memory.
BENCHMARK(BM_ReadBakedPoolOneFloor)->Arg(1'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBakedPoolOneFloor)->Arg(10'000'000)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Floor)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBaked)->ArgsProduct({{1'000'000, 10'000'000}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBakedFromMemory)->ArgsProduct({{1'000'000, 10'000'000}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBaked)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_dir(), ec);
    return 0;
}
