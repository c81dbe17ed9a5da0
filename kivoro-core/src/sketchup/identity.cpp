// The identity of a SketchUp file for publishing: code, builder, fabricator
// and scene names, read under the SDK lock without touching the geometry.
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/sketchup/identity.hpp"
#include "reader/reader.hpp"

namespace kivoro::core {

LoadResult<SketchUpIdentity> read_model_identity(const std::filesystem::path& path) {
    const auto lock = sketchup::lock_sdk();
    auto opened = sketchup::open_sketchup_file(path);
    if (!opened) return load_message(opened.error().message);
    const SUModelRef model = opened.value().get();
    SketchUpIdentity identity;
    identity.code = parse_job_code(sketchup::read_model_attribute(model, "CalvorinKivoro", "Code"));
    identity.project_builder = sketchup::read_model_attribute(model, "ModelSettings", "project_builder");
    identity.fabricator = sketchup::read_model_attribute(model, "ModelSettings", "fabricator");
    identity.scene_names = sketchup::scene_names(sketchup::list_scenes(model));
    return identity;
}

}  // namespace kivoro::core
