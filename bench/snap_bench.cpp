// Snapping on a generated frame of about a million edge segments: the snap
// index build (segments, hierarchy and circle detection) and snap_query at
// the viewer's 16-pixel radius with the cursor over dense geometry and over
// empty sky. On the ~10 M-triangle frame: where the first snap's index build
// goes, and its build on one thread against the default thread count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <span>
#include <vector>

#include "rounds.hpp"

#include "kivoro/core/base/vec.hpp"
#include "kivoro/core/queries/measure.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {

constexpr uint64_t kSegments = 1'000'000;

uint64_t segment_count(const ModelTables& m) {
    uint64_t n = 0;
    for (const auto& l : m.line_sets) n += (l.point_end - l.point_start) / 2;
    return n;
}

const ModelTables& model() {
    static const ModelTables m = [] {
        // Grow the generated frame until it carries about a million segments.
        uint64_t triangles = 250'000;
        ModelTables t = make_synthetic_frame(synthetic_options_for_triangles(triangles));
        while (segment_count(t) < kSegments) {
            triangles = triangles * kSegments / std::max<uint64_t>(segment_count(t), 1) + 1000;
            t = make_synthetic_frame(synthetic_options_for_triangles(triangles));
        }
        return t;
    }();
    return m;
}

const SnapIndex& index() {
    static const SnapIndex i = build_snap_index(model());
    return i;
}

// Perspective camera 45 degrees up from the model's centre at a distance that
// frames it, 1280 x 720; clip w is the depth in front of the eye.
Mat4 framing_view_proj(const Aabb& b) {
    const double cx = (b.min[0] + b.max[0]) / 2.0, cy = (b.min[1] + b.max[1]) / 2.0, cz = (b.min[2] + b.max[2]) / 2.0;
    const double size = std::max({b.max[0] - b.min[0], b.max[1] - b.min[1], b.max[2] - b.min[2]});
    const double dist = size * 1.2;
    const double eye[3] = {cx - dist * 0.6, cy - dist * 0.6, cz + dist * 0.5};
    double f[3] = {cx - eye[0], cy - eye[1], cz - eye[2]};
    auto norm = [](double* v) {
        double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 3; ++k) v[k] /= l;
    };
    norm(f);
    double s[3] = {f[1], -f[0], 0};  // f x up, up = z
    norm(s);
    double u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    const double focal = 1.0 / std::tan(0.5 * 50.0 * 3.14159265358979 / 180.0), aspect = 1280.0 / 720.0;
    auto dot_eye = [&](const double* a) { return -(a[0] * eye[0] + a[1] * eye[1] + a[2] * eye[2]); };
    Mat4 m{};
    for (int c = 0; c < 3; ++c) {
        m[4 * c + 0] = static_cast<float>(focal / aspect * s[c]);
        m[4 * c + 1] = static_cast<float>(focal * u[c]);
        m[4 * c + 2] = 0;
        m[4 * c + 3] = static_cast<float>(f[c]);
    }
    m[12] = static_cast<float>(focal / aspect * dot_eye(s));
    m[13] = static_cast<float>(focal * dot_eye(u));
    m[14] = 0.1f;  // reverse depth, infinite far
    m[15] = static_cast<float>(dot_eye(f));
    return m;
}

void BM_BuildSnapIndex(benchmark::State& state) {
    const ModelTables& m = model();
    size_t circles = 0;
    for (auto _ : state) {
        SnapIndex i = build_snap_index(m);
        circles = i.circles.size();
        benchmark::DoNotOptimize(i);
    }
    state.counters["segments"] = static_cast<double>(segment_count(m));
    state.counters["circles"] = static_cast<double>(circles);
}
BENCHMARK(BM_BuildSnapIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first snap on a big model: the index over the ~10 M-triangle frame the
// open benchmark uses (KIVORO_SNAP_BENCH_TRIANGLES overrides), in interleaved
// rounds, medians.
const ModelTables& big_model() {
    static const ModelTables m = [] {
        uint64_t triangles = 10'000'000;
        if (const char* t = std::getenv("KIVORO_SNAP_BENCH_TRIANGLES")) triangles = std::strtoull(t, nullptr, 10);
        return make_synthetic_frame(synthetic_options_for_triangles(triangles));
    }();
    return m;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

template <class F>
double timed(F&& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return ms_since(t0);
}

// The segments of every line set, copied one after another on one thread.
GeometryArray<SnapSegment> plain_segment_copy(const ModelTables& m) {
    GeometryArray<SnapSegment> segments;
    segments.reserve(segment_count(m));
    for (const LineSet& set : m.line_sets)
        for (uint32_t k = set.point_start; k + 1 < set.point_end; k += 2)
            segments.push_back({m.line_points[k], m.line_points[k + 1], set.object});
    return segments;
}

// Where the one-thread build's time goes: the segment copy, the hierarchy and
// circle detection, each alone.
void BM_SnapIndexPhasesBig(benchmark::State& state) {
    const ModelTables& m = big_model();
    std::vector<double> copy, hierarchy, circles;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            GeometryArray<SnapSegment> segments;
            copy.push_back(timed([&] { segments = plain_segment_copy(m); }));
            GeometryArray<BvhNode> nodes;
            hierarchy.push_back(
                timed([&] { build_segment_bvh(segments, 0, static_cast<uint32_t>(segments.size()), nodes); }));
            std::vector<Circle> found;
            circles.push_back(timed([&] {
                for (const LineSet& set : m.line_sets)
                    detect_circles(
                        std::span<const Vec3>(m.line_points).subspan(set.point_start, set.point_end - set.point_start),
                        set.object, found);
            }));
            benchmark::DoNotOptimize(found);
        }
    }
    state.counters["segments"] = static_cast<double>(segment_count(m));
    state.counters["copy_ms"] = bench::median(copy);
    state.counters["hierarchy_ms"] = bench::median(hierarchy);
    state.counters["circles_ms"] = bench::median(circles);
}
BENCHMARK(BM_SnapIndexPhasesBig)->Unit(benchmark::kMillisecond)->Iterations(1);

// The first snap's index build on one thread against the program's default
// thread count, and against a floor no build giving the one-thread index can
// beat: a plain copy of the segments and the root's split (one nth_element
// over all of them), which no other thread can share. Interleaved rounds,
// medians.
void BM_FirstSnapBuildBig(benchmark::State& state) {
    const ModelTables& m = big_model();
    const unsigned threads = default_task_threads();
    std::vector<double> one, many, floor;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            floor.push_back(timed([&] {
                GeometryArray<SnapSegment> segments = plain_segment_copy(m);
                std::nth_element(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(segments.size() / 2),
                                 segments.end(), [](const SnapSegment& a, const SnapSegment& b) {
                                     return vec::total_order_key(a.p0[0] + a.p1[0]) <
                                            vec::total_order_key(b.p0[0] + b.p1[0]);
                                 });
                benchmark::DoNotOptimize(segments);
            }));
            one.push_back(timed([&] { benchmark::DoNotOptimize(build_snap_index(m, 1)); }));
            many.push_back(timed([&] { benchmark::DoNotOptimize(build_snap_index(m, threads)); }));
        }
    }
    state.counters["threads"] = threads;
    state.counters["one_thread_ms"] = bench::median(one);
    state.counters["threads_ms"] = bench::median(many);
    state.counters["floor_ms"] = bench::median(floor);
    state.counters["one_over_threads"] = bench::median(one) / bench::median(many);
    state.counters["threads_over_floor"] = bench::median(many) / bench::median(floor);
}
BENCHMARK(BM_FirstSnapBuildBig)->Unit(benchmark::kMillisecond)->Iterations(1);

void snap_at(benchmark::State& state, Vec2 cursor) {
    const ModelTables& m = model();
    const SnapIndex& i = index();
    const std::vector<uint8_t> visible(m.objects.size(), 1);
    SnapQuery q;
    q.view_proj = framing_view_proj(m.bounds);
    q.viewport = {1280, 720};
    q.radius = 16;
    size_t found = 0;
    // Sweep the cursor a little around its spot so that queries differ.
    int k = 0;
    for (auto _ : state) {
        q.cursor = {cursor[0] + 0.002f * static_cast<float>(k % 17), cursor[1] + 0.002f * static_cast<float>(k % 13)};
        ++k;
        auto got = snap_query(i, visible, q);
        found += got.size();
        benchmark::DoNotOptimize(got);
    }
    state.counters["candidates_per_query"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

void BM_SnapQueryDense(benchmark::State& state) { snap_at(state, {0.0f, 0.0f}); }
void BM_SnapQuerySky(benchmark::State& state) { snap_at(state, {-0.9f, 0.9f}); }
BENCHMARK(BM_SnapQueryDense)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapQuerySky)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kivoro::core

BENCHMARK_MAIN();
