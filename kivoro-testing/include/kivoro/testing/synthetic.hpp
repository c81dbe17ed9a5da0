// A synthetic steel frame built through ModelBuilder in the SketchUp reader's
// calling order, for tests, benchmarks and the sample model: columns and
// beams on a grid (Gravlok-classified members on "Steel:S_C"/"Steel:S_B",
// piece marks C000.., B100..), base and end plates with bolt heads and hole
// rings on feature tags (per-tag holders), centre lines, field welds on the
// first beams, clip angles on a tier tag, a grid with its frame dictionary, a
// compass, textured foundations, glazing, a hidden construction box, two
// dimensions, packages "PKG 1" (the frame) and "PKG 2" (extra IFC-classified
// stock beams), scenes with cameras, the last one "Kivoro" (the start scene).
// Deterministic for given options; any options give a valid model.
// A pure function; any thread. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

struct SyntheticOptions {
    uint32_t bays_x = 3;  // column grid: (bays_x + 1) x (bays_y + 1) columns
    uint32_t bays_y = 2;
    uint32_t storeys = 2;          // beam levels
    uint32_t extra_members = 0;    // more beams for volume, laid out above the frame
    uint32_t round_segments = 16;  // segments of each bolt-hole and grid-bubble ring (at least 3)
    uint32_t scenes = 3;           // SketchUp scenes besides "Model"; the last is "Kivoro"
    bool texture = true;           // one textured material
    std::string source_name = "sample-frame.skp";
    uint64_t seed = 1;
};

ModelTables make_synthetic_frame(const SyntheticOptions& options = {});

// Options whose frame has at least `triangles` triangles (adds extra members).
SyntheticOptions synthetic_options_for_triangles(uint64_t triangles);

// A frame of at least `objects` objects: extra members from 1,000, doubled
// until the frame holds that many.
ModelTables make_synthetic_frame_of_objects(size_t objects);

}  // namespace kivoro::core
