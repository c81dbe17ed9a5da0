// Inside the SketchUp model reader: the SDK access layer, the reader context
// of one load and the steps of the walk. Every SDK call of the reader goes
// through sketchup_sdk/sketchup_api.h; handles reached from a model are never
// released here, only the strings, typed values, image reps, mesh helpers and
// instance paths the reader creates.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/model/builder.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/core/model/model.hpp"
#include "sketchup_sdk/sketchup_api.h"

namespace kivoro::core::sketchup {

// ---- SDK access ----

// Serialises every use of the SDK in the process (loads and identity reads).
// A holder that ends by an exception lets go of it on the way out, so later
// callers are never blocked by a failed one.
std::unique_lock<std::mutex> lock_sdk();

// An open model, released exactly once when this goes away.
class OpenModel {
public:
    explicit OpenModel(SUModelRef model) : model_(model) {}
    OpenModel(OpenModel&& other) noexcept : model_(other.model_) { SUSetInvalid(other.model_); }
    OpenModel(const OpenModel&) = delete;
    OpenModel& operator=(const OpenModel&) = delete;
    OpenModel& operator=(OpenModel&&) = delete;
    ~OpenModel() {
        if (SUIsValid(model_)) SUModelRelease(&model_);
    }
    SUModelRef get() const { return model_; }

private:
    SUModelRef model_;
};

// A path as UTF-8 bytes (Windows paths are wide; elsewhere the bytes as stored).
std::string path_utf8(const std::filesystem::path& path);

// Initialises the SDK on first use and opens the file; call with lock_sdk()
// held. Failures are the user's sentences ("This file is not a valid SketchUp
// model." and so on).
Outcome<OpenModel> open_sketchup_file(const std::filesystem::path& path);

// The text of an SDK string; the empty text when it cannot be read.
std::string su_string_text(SUStringRef string);

// The name pattern: a fresh string filled by `getter(&string)`, released
// afterwards; the empty text on any failure.
template <class Getter>
std::string read_name(Getter getter) {
    SUStringRef string = SU_INVALID;
    if (SUStringCreate(&string) != SU_ERROR_NONE) return {};
    std::string text = getter(&string) == SU_ERROR_NONE ? su_string_text(string) : std::string{};
    SUStringRelease(&string);
    return text;
}

// The list rule: count, then fill; a failed count, a zero count or a failed
// fill give the empty list, else as many handles as were written.
template <class Ref, class Count, class Fill>
std::vector<Ref> read_list(Count count, Fill fill) {
    size_t n = 0;
    if (count(&n) != SU_ERROR_NONE || n == 0) return {};
    std::vector<Ref> out(n);
    for (Ref& r : out) SUSetInvalid(r);
    size_t written = 0;
    if (fill(n, out.data(), &written) != SU_ERROR_NONE) return {};
    out.resize(std::min(n, written));
    return out;
}

// ---- Model level ----

struct SketchUpCamera {
    DVec3 eye{}, target{}, up{};
    double fov_degrees = 60;
    bool perspective = true;
    double ortho_height = 1;
};

std::vector<SUSceneRef> list_scenes(SUModelRef model);
std::vector<std::string> scene_names(const std::vector<SUSceneRef>& scenes);
std::optional<SketchUpCamera> read_camera(SUCameraRef camera);

// ---- Attribute dictionaries ----

std::vector<AttributeDictionary> read_attribute_dictionaries(SUEntityRef entity, std::string_view prefix);
// (type label, text form).
std::pair<std::string, std::string> typed_value_text(SUTypedValueRef value);
// The trimmed text of one value of a model-level dictionary; empty when absent.
std::string read_model_attribute(SUModelRef model, const char* dictionary, const char* key);
// Shortest digits that read back to the same value, never with an exponent.
std::string float_text(double value);
std::string float_text(float value);

// ---- Reader context ----

struct ReaderScene {
    SUSceneRef scene{};
    bool remembers_tags = false;
    std::unordered_set<int64_t> listed_layers;
    std::unordered_set<int64_t> listed_folders;
};

ReaderScene read_scene_record(SUSceneRef scene);

using Transform = std::array<double, 16>;
using MeshBuffer = TagGeometry::Mesh;

struct SketchUpReader {
    SketchUpReader(ModelBuilder b, std::vector<std::optional<ReaderScene>> s, const LoadProgress& p)
        : builder(std::move(b)), scenes(std::move(s)), progress(p) {}

    ModelBuilder builder;
    std::vector<std::optional<ReaderScene>> scenes;  // [0] is the pseudo-scene "Model"
    const LoadProgress& progress;
    std::optional<uint32_t> untagged;
    std::map<std::string, uint32_t> material_cache;
    std::unordered_map<void*, uint32_t> layer_cache;
    size_t start_scene_index = 0;
    DVec3 origin{};
    uint64_t surfaces = 0;
    uint64_t groups = 0;
    uint64_t expected_surfaces = 2000;
    uint32_t default_material = 0;
};

// ---- Tags and per-scene visibility ----

uint32_t untagged_tag(SketchUpReader& reader);
uint32_t tag_of_element(SketchUpReader& reader, SUDrawingElementRef element);
uint8_t tag_visibility_in_scene(const SketchUpReader& reader, SULayerRef layer, size_t scene);
std::vector<uint8_t> hidden_in_scenes(const SketchUpReader& reader, SUDrawingElementRef element);
// The builder's callback over one byte per scene.
PerScene scene_bytes(const std::vector<uint8_t>& bytes);
// Counted after every face; a cancellation at a test point comes back.
std::optional<LoadError> report_geometry_progress(SketchUpReader& reader);

// ---- Geometry ----

Transform identity_transform();
Transform compose_transform(const Transform& parent, const Transform& child);
DVec3 apply_point(const Transform& m, double x, double y, double z);
DVec3 apply_direction(const Transform& m, double x, double y, double z);
// Inches in model coordinates to stored metres relative to the origin.
Vec3 to_model(const SketchUpReader& reader, const DVec3& inches);

// Reads a collection and the whole tree below it, depth-first in the SDK's
// order. Only a cancellation fails it.
std::optional<LoadError> read_entities(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world,
                                       uint32_t container, uint32_t effective_tag, SUMaterialRef inherited);
std::optional<LoadError> read_faces(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world,
                                    uint32_t container, uint32_t effective_tag, SUMaterialRef inherited,
                                    TagGeometry& tag_geometry);
uint32_t material_of(SketchUpReader& reader, SUMaterialRef material);
void read_edges(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world, uint32_t container,
                uint32_t effective_tag, TagGeometry& tag_geometry);
void read_dimensions(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world, uint32_t container);

// Signed decimal persistent id of an entity; empty when it cannot be read.
std::string persistent_id_text(SUEntityRef entity);

}  // namespace kivoro::core::sketchup
