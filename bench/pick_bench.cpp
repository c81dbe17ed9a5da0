// Ray picking on a generated frame of about a million triangles: hierarchy
// build time, per-ray latency (median and 99th percentile) and, on the same
// rays, the brute-force cast over every triangle for the speed-up ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "kivoro/testing/query_fixtures.hpp"
#include "kivoro/core/queries/pick.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {

// Times hierarchy building and ray casting on one generated model that both benchmarks share. The
// model and its hierarchy are each created on first use and kept for the whole process, so the
// benchmarks fetch them before their loops to keep that cost out of the timings. The casting
// benchmark generates one fixed ray set, times each cast with its own clock, then repeats the
// first few rays by brute force to get a baseline and to count differing answers. Results leave as
// counters beside the library's own times.
constexpr uint64_t kTriangles = 1'000'000;

const ModelTables& model() {
    static const ModelTables m = make_synthetic_frame(synthetic_options_for_triangles(kTriangles));
    return m;
}

const PartBvh& bvh() {
    static const PartBvh b = build_part_bvh(model());
    return b;
}

struct Ray {
    Vec3 origin, direction;
};

// Rays from outside the model through random points of its box.
std::vector<Ray> rays(size_t n) {
    const Aabb& b = model().bounds;
    // The fixed seed makes successive runs cast the same rays, so their figures can be compared.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<float> unit(0, 1), spread(-1, 1);
    std::vector<Ray> out;
    float size = std::max({b.max[0] - b.min[0], b.max[1] - b.min[1], b.max[2] - b.min[2]});
    for (size_t i = 0; i < n; ++i) {
        Vec3 target, origin;
        for (int a = 0; a < 3; ++a) {
            target[a] = b.min[a] + unit(rng) * (b.max[a] - b.min[a]);
            // Each axis shifts by at most the longest box side, in either direction. The direction
            // stored below is not normalised: origin plus direction gives back the target, up to
            // rounding.
            origin[a] = target[a] + spread(rng) * size;
        }
        out.push_back({origin, {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]}});
    }
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy because sorting would reorder the caller's samples. `v` must not be empty. With
// 4000 samples, 0.5 picks index 2000 and 0.99 index 3960; the clamp keeps p = 1 on the last
// element.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_BuildPartBvh(benchmark::State& state) {
    const ModelTables& m = model();
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(build_part_bvh(m));
        total += seconds_since(t0);
    }
    const double triangles = static_cast<double>(m.indices.size() / 3);
    state.counters["triangles"] = triangles;
    state.counters["parts"] = static_cast<double>(m.parts.size());
    // Mean seconds per build, turned into milliseconds and scaled by model size: 1.5 s over 3
    // builds of 1,000,000 triangles gives 500.
    state.counters["ms_per_million_triangles"] = total / static_cast<double>(state.iterations()) * 1e3 /
                                                 (triangles / 1e6);
}
BENCHMARK(BM_BuildPartBvh)->Unit(benchmark::kMillisecond)->Iterations(3);

// Per-ray latency through the hierarchy, and the brute force on the first
// rays of the same set.
void BM_RayPick(benchmark::State& state) {
    const ModelTables& m = model();
    const PartBvh& h = bvh();
    const std::vector<uint8_t> visible(m.objects.size(), 1);
    const auto all = rays(4000);
    const size_t brute_rays = 40;
    std::vector<double> latency;
    double brute_total = 0;
    size_t hits = 0, mismatches = 0;
    for (auto _ : state) {
        // Emptied on each pass, so the latency counters describe the last pass only.
        latency.clear();
        hits = 0;
        for (const Ray& r : all) {
            auto t0 = std::chrono::steady_clock::now();
            auto hit = ray_pick(h, m, visible, r.origin, r.direction, std::numeric_limits<float>::max());
            // The elapsed time is taken before the vector can grow, so reallocation stays out of
            // the sample.
            latency.push_back(seconds_since(t0));
            benchmark::DoNotOptimize(hit);
            hits += hit.has_value();
        }
        // Keeps the brute-force casts out of the benchmark's reported time.
        state.PauseTiming();
        brute_total = 0;
        mismatches = 0;
        for (size_t i = 0; i < brute_rays; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto want = testing::brute_force_pick(m, visible, all[i].origin, all[i].direction);
            brute_total += seconds_since(t0);
            auto got = ray_pick(h, m, visible, all[i].origin, all[i].direction, std::numeric_limits<float>::max());
            // Distances are compared exactly, without tolerance. Two misses agree, and `want->t`
            // is read only when both casts hit.
            mismatches += got.has_value() != want.has_value() || (got && got->t != want->t);
        }
        state.ResumeTiming();
    }
    double mean = 0;
    for (double l : latency) mean += l;
    mean /= static_cast<double>(latency.size());
    const double brute_mean = brute_total / static_cast<double>(brute_rays);
    state.counters["rays"] = static_cast<double>(all.size());
    state.counters["hit_fraction"] = static_cast<double>(hits) / static_cast<double>(all.size());
    state.counters["median_us"] = percentile(latency, 0.5) * 1e6;
    state.counters["p99_us"] = percentile(latency, 0.99) * 1e6;
    state.counters["mean_us"] = mean * 1e6;
    state.counters["brute_force_mean_us"] = brute_mean * 1e6;
    // Both means are in seconds per ray, so 20 ms against 10 us gives 2000.
    state.counters["speedup_vs_brute_force"] = brute_mean / mean;
    state.counters["mismatches"] = static_cast<double>(mismatches);
}
// The reported time covers a pass of 4000 rays, not one ray.
BENCHMARK(BM_RayPick)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kivoro::core

BENCHMARK_MAIN();
