// What the SketchUp model reader offers beside `load_sketchup_model`
// (loader.hpp): the identity of a SketchUp file, read for publishing without
// its geometry.
// Any thread (calls into the SDK take the reader's one SDK lock); blocks on the
// file. Failures are a LoadResult's error; nothing throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/core/sketchup/loading.hpp"

namespace kivoro::core {

// What publishing needs of a SketchUp file. (Named apart from the builder's
// ModelIdentity, which holds the five identity texts of the tables.)
struct SketchUpIdentity {
    std::string project_builder;           // ModelSettings / project_builder, trimmed
    std::string fabricator;                // ModelSettings / fabricator, trimmed
    std::vector<std::string> scene_names;  // SketchUp's scenes in model order, without "Model"
    std::optional<std::string> code;       // CalvorinKivoro / Code as a job code; none when invalid
    bool operator==(const SketchUpIdentity&) const = default;
};

// Opens the file under the process-wide SketchUp lock (waiting for any load or
// other identity read), reads the identity and releases the model. A file the
// SDK cannot open fails with a Message carrying the open failure's sentence
// ("This file is not a valid SketchUp model." and the like).
LoadResult<SketchUpIdentity> read_model_identity(const std::filesystem::path& path);

}  // namespace kivoro::core
