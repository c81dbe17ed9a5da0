// Layers as tags, per-scene tag visibility and hidden flags, and the geometry
// progress step.
#include <cmath>

#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

// Upper bound on the climb from a tag through its parent folders, so a chain that loops back on
// itself still ends.
constexpr int kMaxFolderDepth = 64;

std::optional<int64_t> persistent_id(SUEntityRef entity) {
    int64_t id = 0;
    if (SUIsInvalid(entity) || SUEntityGetPersistentID(entity, &id) != SU_ERROR_NONE) return std::nullopt;
    return id;
}

bool layer_visibility(SULayerRef layer) {
    // Starts as true so that a failed read that writes nothing counts as visible.
    bool visible = true;
    SULayerGetVisibility(layer, &visible);
    return visible;
}

}  // namespace

ReaderScene read_scene_record(SUSceneRef scene) {
    ReaderScene record;
    record.scene = scene;
    bool remembers = false;
    if (SUSceneGetUseHiddenLayers(scene, &remembers) != SU_ERROR_NONE) remembers = false;
    record.remembers_tags = remembers;
    // A scene that does not remember tags keeps empty lists. Empty does not mean "nothing hidden"
    // here: tag_visibility_in_scene checks remembers_tags before it looks at them.
    if (!remembers) return record;
    const auto layers = read_list<SULayerRef>(
        [&](size_t* n) { return SUSceneGetNumLayers(scene, n); },
        [&](size_t n, SULayerRef* out, size_t* w) { return SUSceneGetLayers(scene, n, out, w); });
    for (SULayerRef layer : layers)
        if (auto id = persistent_id(SULayerToEntity(layer))) record.listed_layers.insert(*id);
    const auto folders = read_list<SULayerFolderRef>(
        [&](size_t* n) { return SUSceneGetNumLayerFolders(scene, n); },
        [&](size_t n, SULayerFolderRef* out, size_t* w) { return SUSceneGetLayerFolders(scene, n, out, w); });
    for (SULayerFolderRef folder : folders)
        if (auto id = persistent_id(SULayerFolderToEntity(folder))) record.listed_folders.insert(*id);
    return record;
}

PerScene scene_bytes(const std::vector<uint8_t>& bytes) {
    // Holds a reference to `bytes`, not a copy, so the vector must outlive every call of the
    // result. The callers keep it in a local variable across the builder call. Scenes past the end
    // read as 0.
    return [&bytes](uint64_t s) -> uint8_t { return s < bytes.size() ? bytes[s] : 0; };
}

uint32_t untagged_tag(SketchUpReader& reader) {
    // The tag is made on first request and its index kept in the reader; the callback answers 1,
    // so it is shown in every scene.
    if (!reader.untagged)
        reader.untagged = reader.builder.intern_tag("Untagged", std::nullopt, [](uint64_t) { return uint8_t{1}; });
    return *reader.untagged;
}

uint8_t tag_visibility_in_scene(const SketchUpReader& reader, SULayerRef layer, size_t s) {
    // Index 0, an index out of range and a scene without a record all give null, and the model's
    // current visibility then decides.
    const ReaderScene* scene = s > 0 && s < reader.scenes.size() && reader.scenes[s] ? &*reader.scenes[s] : nullptr;
    const bool scene_rules = scene && scene->remembers_tags;
    bool shown;
    if (!scene_rules) {
        shown = layer_visibility(layer);
    } else {
        SULayerSceneBehavior in_scenes = SULayerSceneBehavior_ShownByDefault,
                             in_new = SULayerSceneBehavior_ShownByDefault;
        if (SULayerGetSceneBehavior(layer, &in_scenes, &in_new) == SU_ERROR_NONE) shown = in_scenes == 0;
        else shown = layer_visibility(layer);
        auto id = persistent_id(SULayerToEntity(layer));
        // Being listed in a scene flips the layer's default: a layer shown by default becomes
        // hidden, one hidden by default becomes shown. It therefore has to follow the choice of
        // the default above.
        if (id && scene->listed_layers.count(*id)) shown = !shown;
    }
    SULayerFolderRef folder = SU_INVALID;
    if (SULayerGetParentLayerFolder(layer, &folder) != SU_ERROR_NONE) SUSetInvalid(folder);
    for (int examined = 0; SUIsValid(folder) && examined < kMaxFolderDepth; ++examined) {
        bool folder_shown = true;
        auto id = scene_rules ? persistent_id(SULayerFolderToEntity(folder)) : std::nullopt;
        if (id) {
            // Unlike layers, a listed folder is simply hidden; there is no default to flip.
            // Without scene rules or a readable id, the folder's own visibility is used, and a
            // failed read counts as shown.
            folder_shown = scene->listed_folders.count(*id) == 0;
        } else if (SULayerFolderGetVisibility(folder, &folder_shown) != SU_ERROR_NONE) {
            folder_shown = true;
        }
        // One hidden folder anywhere up the chain hides the tag, and no folder can turn a hidden
        // tag back on.
        shown = shown && folder_shown;
        SULayerFolderRef parent = SU_INVALID;
        if (SULayerFolderGetParentLayerFolder(folder, &parent) != SU_ERROR_NONE) SUSetInvalid(parent);
        folder = parent;
    }
    return shown ? 1 : 0;
}

uint32_t tag_of_element(SketchUpReader& reader, SUDrawingElementRef element) {
    SULayerRef layer = SU_INVALID;
    if (SUIsInvalid(element) || SUDrawingElementGetLayer(element, &layer) != SU_ERROR_NONE || SUIsInvalid(layer))
        return untagged_tag(reader);
    // Two lookups avoid repeated work: first by layer handle, then by name in the builder. Colour
    // and per-scene visibility are read only when neither knows the layer.
    if (auto it = reader.layer_cache.find(layer.ptr); it != reader.layer_cache.end()) return it->second;
    const std::string name = read_name([&](SUStringRef* s) { return SULayerGetName(layer, s); });
    uint32_t index;
    if (auto found = reader.builder.find_tag(name)) {
        index = *found;
    } else {
        std::optional<Vec3> color;
        SUMaterialRef material = SU_INVALID;
        SUColor c{};
        if (SULayerGetMaterial(layer, &material) == SU_ERROR_NONE && SUIsValid(material) &&
            SUMaterialGetColor(material, &c) == SU_ERROR_NONE)
            color = Vec3{c.red / 255.0f, c.green / 255.0f, c.blue / 255.0f};
        // One byte per scene, the pseudo-scene at 0 included. It has to stay alive through
        // intern_tag, because scene_bytes refers to it.
        std::vector<uint8_t> shown(reader.scenes.size());
        for (size_t s = 0; s < shown.size(); ++s) shown[s] = tag_visibility_in_scene(reader, layer, s);
        index = reader.builder.intern_tag(name, color, scene_bytes(shown));
    }
    reader.layer_cache.emplace(layer.ptr, index);
    return index;
}

std::vector<uint8_t> hidden_in_scenes(const SketchUpReader& reader, SUDrawingElementRef element) {
    std::vector<uint8_t> hidden(reader.scenes.size(), 0);
    if (SUIsInvalid(element)) return hidden;
    bool own = false;
    if (SUDrawingElementGetHidden(element, &own) != SU_ERROR_NONE) own = false;
    for (size_t s = 0; s < hidden.size(); ++s) {
        bool h = own;
        if (s > 0 && reader.scenes[s]) {
            bool in_scene = false;
            // The scene's answer replaces the element's own flag instead of being combined with
            // it. For a hidden element and three scenes, where scene 1 says shown and the read for
            // scene 2 fails, the result is {1, 0, 1}.
            if (SUSceneGetDrawingElementHidden(reader.scenes[s]->scene, element, &in_scene) == SU_ERROR_NONE)
                h = in_scene;
        }
        hidden[s] = h ? 1 : 0;
    }
    return hidden;
}

std::optional<LoadError> report_geometry_progress(SketchUpReader& reader) {
    const uint64_t n = reader.surfaces + reader.groups;
    // Goes on only if the combined count is a multiple of 2048 at this moment; otherwise it
    // returns before building the text or asking about cancellation.
    if ((n & 2047) != 0) return std::nullopt;
    const std::string text = "Reading geometry\u2026 " + std::to_string(reader.surfaces) + " surfaces, " +
                             std::to_string(reader.groups) + " groups";
    if (reader.progress.cancelled()) return load_cancelled();
    const float e = static_cast<float>(reader.expected_surfaces == 0 ? 1 : reader.expected_surfaces);
    // Rises from 0.15 towards 0.95 and never passes it, even when the model has far more faces
    // than expected. With 2000 expected and n = 2048, the value is 0.15 + 0.8 * (1 - exp(-1.024)),
    // about 0.66.
    reader.progress.step(0.15f + 0.8f * (1.0f - std::exp(-static_cast<float>(n) / e)), text);
    return std::nullopt;
}

}  // namespace kivoro::core::sketchup
