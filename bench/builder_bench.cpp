// Model builder throughput: the calls the SketchUp reader makes for a frame of
// about 1 M triangles (objects, parts, line sets, dimensions), replayed into a
// fresh builder and finished. The inputs are prepared outside the timed part;
// triangles_per_second counts the triangles of one replay. The generator that
// makes the synthetic frame is measured on its own for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#include "kivoro/core/model/builder.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace {
using namespace kivoro::core;

// One object and the geometry the reader adds right after it.
struct ObjectCalls {
    ModelObject object;
    std::vector<uint8_t> hidden;  // per scene
    struct PartCall {
        // Both are numbers from the source tables and reach add_part unchanged, which is why
        // replay adds materials and tags in table order before any object.
        uint32_t material, tag;
        std::vector<ModelVertex> vertices;
        // Counted from the part's own first vertex, not from the start of the frame's vertex
        // table.
        std::vector<uint32_t> indices;
    };
    std::vector<PartCall> parts;
    std::vector<std::vector<Vec3>> line_sets;
};

struct Replay {
    ModelTables source;  // identity, scenes, tags, materials, textures, dimensions
    std::vector<ObjectCalls> objects;
};

// Takes the frame by value because it ends by emptying and moving the tables. Every range in them
// is half-open, start included and end excluded, so an object without parts or line sets gives
// empty lists.
Replay record(ModelTables m) {
    Replay r;
    uint64_t scenes = m.scenes.size();
    for (uint32_t i = 0; i < m.objects.size(); ++i) {
        ObjectCalls c;
        c.object = m.objects[i];
        // Visibility is worked out here, while the tables are whole, so the timed replay only
        // looks up one stored value per object and scene.
        for (uint64_t s = 0; s < scenes; ++s) c.hidden.push_back(object_hidden_in_scene(m, i, s));
        for (uint32_t p = c.object.first_part; p < c.object.part_end; ++p) {
            const Part& part = m.parts[p];
            ObjectCalls::PartCall pc{part.material,
                                     part.tag,
                                     {m.vertices.begin() + part.vertex_start, m.vertices.begin() + part.vertex_end},
                                     {}};
            // Rebases frame-wide indices to the part: with vertex_start 100, the stored index 102
            // becomes 2, the third entry of pc.vertices.
            for (uint32_t k = part.index_start; k < part.index_end; ++k)
                pc.indices.push_back(m.indices[k] - part.vertex_start);
            c.parts.push_back(std::move(pc));
        }
        for (uint32_t l = c.object.first_line_set; l < c.object.line_set_end; ++l) {
            const LineSet& s = m.line_sets[l];
            c.line_sets.emplace_back(m.line_points.begin() + s.point_start, m.line_points.begin() + s.point_end);
        }
        r.objects.push_back(std::move(c));
    }
    // Safe only after the loop above has copied each range out. The parts and line sets left in
    // the source still hold their old ranges, but replay takes geometry from the recorded calls
    // alone.
    m.vertices.clear();
    m.indices.clear();
    m.line_points.clear();
    r.source = std::move(m);
    return r;
}

// Moves names, info and geometry out of `objects`, so one list serves one replay; `src` is only
// read and can be used again.
ModelTables replay(const ModelTables& src, std::vector<ObjectCalls>& objects) {
    ModelBuilder b(
        {src.source_name, src.source_sha256, src.code, src.project_builder, src.fabricator}, src.origin,
        [&] {
            std::vector<std::string> names;
            for (const Scene& s : src.scenes) names.push_back(s.name);
            return names;
        }(),
        src.start_scene);
    for (std::size_t s = 0; s < src.scenes.size(); ++s) b.cameras[s] = src.scenes[s].camera;
    for (const Texture& t : src.textures) b.add_texture(t);
    for (const Material& m : src.materials) b.add_material(m);
    for (uint32_t t = 0; t < src.tags.size(); ++t)
        b.intern_tag(src.tags[t].name, src.tags[t].color, [&](uint64_t s) { return src.scenes[s].tag_shown[t]; });
    for (ObjectCalls& c : objects) {
        // The builder's number for the new object ties the following parts and line sets to it.
        // Parent and tag numbers go in as recorded, so objects must be replayed in their source
        // order.
        uint32_t i = b.add_object(std::move(c.object.name), c.object.kind, c.object.parent, c.object.tag,
                                  c.object.effective_tag,
                                  c.object.info ? std::optional(std::move(*c.object.info)) : std::nullopt,
                                  [&](uint64_t s) { return c.hidden[s]; });
        for (auto& p : c.parts) b.add_part(i, p.material, p.tag, std::move(p.vertices), std::move(p.indices));
        for (auto& l : c.line_sets) b.add_line_set(i, std::move(l));
    }
    for (uint32_t d = 0; d < src.dimensions.size(); ++d)
        b.add_dimension(src.dimensions[d], [&](uint64_t s) { return dimension_hidden_in_scene(src, d, s); });
    return std::move(b).finish();
}

// Generates and records each size once, however often the library calls the benchmark. Map nodes
// do not move, so the returned reference stays valid when other sizes are added.
const Replay& recorded(int64_t triangles) {
    static std::map<int64_t, Replay> replays;
    auto it = replays.find(triangles);
    if (it == replays.end())
        it = replays.emplace(triangles, record(make_synthetic_frame(synthetic_options_for_triangles(triangles)))).first;
    return it->second;
}

void BM_BuilderFinish(benchmark::State& state) {
    const Replay& r = recorded(state.range(0));
    uint64_t triangles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<ObjectCalls> calls = r.objects;  // consumed by the replay
        state.ResumeTiming();
        ModelTables m = replay(r.source, calls);
        triangles = m.indices.size() / 3;
        benchmark::DoNotOptimize(m.bounds);
        // Frees the finished tables while the clock is stopped; left to the end of the loop body,
        // their destruction would be timed.
        state.PauseTiming();
        { ModelTables gone = std::move(m); }
        state.ResumeTiming();
    }
    state.counters["triangles"] = static_cast<double>(triangles);
    // The library multiplies the value by the iteration count and divides by elapsed time: 1 M
    // triangles over 10 iterations in 2 s reports 5 M per second.
    state.counters["triangles_per_second"] = benchmark::Counter(static_cast<double>(triangles),
                                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BuilderFinish)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration covers generating the frame and also freeing it, since `m` dies at the end of the
// loop body with the clock running.
void BM_SyntheticFrame(benchmark::State& state) {
    SyntheticOptions o = synthetic_options_for_triangles(static_cast<uint64_t>(state.range(0)));
    uint64_t triangles = 0;
    for (auto _ : state) {
        ModelTables m = make_synthetic_frame(o);
        triangles = m.indices.size() / 3;
        benchmark::DoNotOptimize(m.bounds);
    }
    state.counters["triangles_per_second"] = benchmark::Counter(static_cast<double>(triangles),
                                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SyntheticFrame)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
