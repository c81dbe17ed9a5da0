// A synthetic steel frame built through ModelBuilder, for tests, benchmarks
// and the sample model: columns and beams on a grid (Gravlok-classified
// members with "S_C"/"S_B" tokens), plates, bolt holes on a feature tag, tags,
// scenes (one of them the "Kivoro" start scene), a few materials and a
// texture. Deterministic for given options.
#pragma once

#include <cstdint>
#include <string>

#include "kivoro/core/model.hpp"

namespace kivoro::core {

struct SyntheticOptions {
    uint32_t bays_x = 3;          // column grid: (bays_x + 1) x (bays_y + 1) columns
    uint32_t bays_y = 2;
    uint32_t storeys = 2;         // beam levels
    uint32_t extra_members = 0;   // more beams for volume, laid out above the frame
    uint32_t round_segments = 16; // segments of each bolt-hole circle
    uint32_t scenes = 3;          // SketchUp scenes besides "Model"; the last is "Kivoro"
    bool texture = true;          // one textured material
    std::string source_name = "sample-frame.skp";
    uint64_t seed = 1;
};

ModelTables make_synthetic_frame(const SyntheticOptions& options = {});

// Options whose frame has at least `triangles` triangles (adds extra members).
SyntheticOptions synthetic_options_for_triangles(uint64_t triangles);

}  // namespace kivoro::core
