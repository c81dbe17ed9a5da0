/*
 * Answers every SketchUp load with an error, leaving the path unread.
 */
#include "kivoro/core/loader.hpp"

namespace kivoro::core {

LoadResult<ModelTables> load_sketchup_model(const std::filesystem::path&, const LoadProgress& progress) {
    // Comes first so a cancelled load isn't reported as unsupported.
    if (progress.cancelled()) return LoadError::cancelled();
    return LoadError::message("This build cannot read SketchUp models yet.");
}

}  // namespace kivoro::core
