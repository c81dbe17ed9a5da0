// Loading a SketchUp model into the model tables: the lock, the open, the
// model's identity, scenes and cameras, the origin, then the entities walk.
#include <algorithm>
#include <system_error>

#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "reader/reader.hpp"

namespace kivoro::core {
namespace sketchup {

// The order returned here fixes the scene numbering: read_scene_list builds its names, records and
// cameras from this one list.
std::vector<SUSceneRef> list_scenes(SUModelRef model) {
    return read_list<SUSceneRef>(
        [&](size_t* n) { return SUModelGetNumScenes(model, n); },
        [&](size_t n, SUSceneRef* out, size_t* w) { return SUModelGetScenes(model, n, out, w); });
}

// Gives one name per scene at the same position, which read_scene_list needs to pair names with
// scenes.
std::vector<std::string> scene_names(const std::vector<SUSceneRef>& scenes) {
    std::vector<std::string> names;
    names.reserve(scenes.size());
    for (SUSceneRef scene : scenes)
        names.push_back(read_name([&](SUStringRef* s) { return SUSceneGetName(scene, s); }));
    return names;
}

// Lengths stay in SketchUp's inches here; to_scene_camera turns them into metres. An invalid
// camera or one without a readable orientation gives nothing, whereas an unreadable projection
// only falls back to defaults.
std::optional<SketchUpCamera> read_camera(SUCameraRef camera) {
    if (SUIsInvalid(camera)) return std::nullopt;
    SUPoint3D eye{}, target{};
    SUVector3D up{};
    if (SUCameraGetOrientation(camera, &eye, &target, &up) != SU_ERROR_NONE) return std::nullopt;
    SketchUpCamera c;
    c.eye = {eye.x, eye.y, eye.z};
    c.target = {target.x, target.y, target.z};
    c.up = {up.x, up.y, up.z};
    bool perspective = true;
    // A camera whose projection cannot be read is taken as perspective. Each branch also sets the
    // other projection's value, so neither field is left unset.
    if (SUCameraGetPerspective(camera, &perspective) != SU_ERROR_NONE || perspective) {
        c.perspective = true;
        double fov = 60;
        c.fov_degrees = SUCameraGetPerspectiveFrustumFOV(camera, &fov) == SU_ERROR_NONE ? fov : 60;
        c.ortho_height = 1;
    } else {
        c.perspective = false;
        double height = 1;
        c.ortho_height = SUCameraGetOrthographicFrustumHeight(camera, &height) == SU_ERROR_NONE ? height : 1;
        c.fov_degrees = 60;
    }
    return c;
}

}  // namespace sketchup

using namespace sketchup;

namespace {

// Converts to metres relative to the origin, which is already in metres: 1000 inches with an
// origin at 25 gives 25.4 - 25 = 0.4. The subtraction is done in double before narrowing to float,
// so a model far from zero keeps its fine detail.
SceneCamera to_scene_camera(const SketchUpCamera& c, const DVec3& origin) {
    auto rel = [&](const DVec3& p) {
        return Vec3{static_cast<float>(p[0] * 0.0254 - origin[0]), static_cast<float>(p[1] * 0.0254 - origin[1]),
                    static_cast<float>(p[2] * 0.0254 - origin[2])};
    };
    SceneCamera out;
    out.eye = rel(c.eye);
    out.target = rel(c.target);
    // The up vector is a direction, so it is neither scaled nor shifted.
    out.up = {static_cast<float>(c.up[0]), static_cast<float>(c.up[1]), static_cast<float>(c.up[2])};
    out.perspective = c.perspective;
    // Raised to at least 1, then lowered to at most 179; a field of view that
    // is not a number is not at least 1 either.
    float fov = static_cast<float>(c.fov_degrees);
    if (!(fov >= 1.0f)) fov = 1.0f;
    out.fov_degrees = std::min(fov, 179.0f);
    // The height is a length, so it is scaled but not moved by the origin.
    out.ortho_height = static_cast<float>(c.ortho_height * 0.0254);
    return out;
}

// Who and what the model is: its file, digest, job code and builders.
ModelIdentity read_identity(SUModelRef model, const std::filesystem::path& path) {
    // Nothing in here stops the load: a digest that cannot be made is left at its default, and a
    // job code that does not parse becomes an empty string.
    ModelIdentity identity;
    identity.source_name = path_utf8(path.filename());
    if (auto digest = sha256_file(path)) identity.source_sha256 = std::move(digest.value());
    identity.code = parse_job_code(read_model_attribute(model, "CalvorinKivoro", "Code")).value_or(std::string{});
    identity.project_builder = read_model_attribute(model, "ModelSettings", "project_builder");
    identity.fabricator = read_model_attribute(model, "ModelSettings", "fabricator");
    return identity;
}

// The scenes, "Model" (the model's own view) first: names, records, the
// first "Kivoro" scene's index and each one's camera (a scene without a
// camera of its own has the model's).
struct SceneList {
    std::vector<std::string> names{"Model"};
    // Starts with one empty record, since the model's own view has no scene behind it. This keeps
    // the records in step with the names.
    std::vector<std::optional<ReaderScene>> records = std::vector<std::optional<ReaderScene>>(1);
    // An index into these lists, so scenes count from 1; empty when no scene has the name.
    std::optional<uint64_t> start_scene;
    std::vector<std::optional<SketchUpCamera>> cameras;
};

// Keeps names, records and cameras the same length and in the same order, so one index serves all
// three. Anything added to one list must be added to the others.
SceneList read_scene_list(SUModelRef model) {
    SceneList list;
    const std::vector<SUSceneRef> scenes = list_scenes(model);
    const std::vector<std::string> listed_names = scene_names(scenes);
    for (size_t i = 0; i < scenes.size(); ++i) {
        // Position 0 belongs to the model's view, hence the + 1. For scenes A, Kivoro, Kivoro the
        // result is 2, as the first match wins.
        if (listed_names[i] == "Kivoro" && !list.start_scene) list.start_scene = i + 1;
        list.records.push_back(read_scene_record(scenes[i]));
        list.names.push_back(listed_names[i]);
    }
    SUCameraRef model_camera = SU_INVALID;
    // Made invalid on failure so that read_camera returns nothing for it.
    if (SUModelGetCamera(model, &model_camera) != SU_ERROR_NONE) SUSetInvalid(model_camera);
    list.cameras.push_back(read_camera(model_camera));
    for (SUSceneRef scene : scenes) {
        bool own = false;
        SUCameraRef camera = SU_INVALID;
        // A scene's own camera counts only if the scene says it uses one and it can be fetched; if
        // any step fails, the model's camera takes its place.
        if (!(SUSceneGetUseCamera(scene, &own) == SU_ERROR_NONE && own &&
              SUSceneGetCamera(scene, &camera) == SU_ERROR_NONE))
            camera = model_camera;
        list.cameras.push_back(read_camera(camera));
    }
    return list;
}

}  // namespace

// Runs the whole load under the SDK lock, which is held until return, so other holders of the lock
// wait that long. Cancelling is checked between stages, and errors come back as values. The scene
// cameras are read before any geometry because the origin comes from one of them.
LoadResult<ModelTables> load_sketchup_model(const std::filesystem::path& path, const LoadProgress& progress) {
    if (progress.cancelled()) return load_cancelled();
    progress.step(0.0f, "Waiting for the SketchUp reader\u2026");
    const auto lock = lock_sdk();
    // Waiting for the lock can take as long as another load, so cancelling is checked again before
    // the file is opened.
    if (progress.cancelled()) return load_cancelled();
    progress.step(0.01f, "Opening the model\u2026");

    // The metadata must read; only a regular file has a size (a folder gets
    // as far as the SDK, which refuses it).
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec) return load_io(ec.message());
    const uintmax_t file_size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
    if (ec) return load_io(ec.message());
    auto opened = open_sketchup_file(path);
    if (!opened) return load_message(opened.error().message);
    const OpenModel& model = opened.value();  // released on every way out
    if (progress.cancelled()) return load_cancelled();
    progress.step(0.05f, "Reading model settings\u2026");

    ModelIdentity identity = read_identity(model.get(), path);
    auto [names, records, start_scene, cameras] = read_scene_list(model.get());

    // The origin is the point the starting view looks at, in metres, or zero when that view has no
    // camera. The index is in range because cameras holds the model's entry plus one for each
    // scene.
    DVec3 origin{0, 0, 0};
    if (const auto& start_camera = cameras[start_scene.value_or(0)])
        origin = {start_camera->target[0] * 0.0254, start_camera->target[1] * 0.0254, start_camera->target[2] * 0.0254};

    SketchUpReader reader(ModelBuilder(std::move(identity), origin, names, start_scene), std::move(records), progress);
    // A view without a camera keeps whatever the builder holds for it.
    for (size_t j = 0; j < cameras.size() && j < reader.builder.cameras.size(); ++j)
        if (cameras[j]) reader.builder.cameras[j] = to_scene_camera(*cameras[j], origin);
    reader.default_material = reader.builder.add_material(
        Material{"SketchUp Default", {0.72f, 0.74f, 0.78f, 1.0f}, std::nullopt});
    reader.start_scene_index = start_scene.value_or(0);
    reader.origin = origin;
    // Estimates one surface per 4096 bytes of file, but at least 2000: a file of 40 MiB gives
    // 10240, and one under about 8 MB gives 2000.
    reader.expected_surfaces = std::max<uint64_t>(2000, static_cast<uint64_t>(file_size) >> 12);
    const uint32_t untagged = untagged_tag(reader);
    // The root is named after the file without its extension, and the walk below starts from it
    // with the identity transform.
    const uint32_t root = reader.builder.add_object(path_utf8(path.stem()), ObjectKind::Root, std::nullopt, untagged,
                                                    untagged, std::nullopt, [](uint64_t) { return uint8_t{0}; });

    SUEntitiesRef entities = SU_INVALID;
    if (const SUResult r = SUModelGetEntities(model.get(), &entities); r != SU_ERROR_NONE)
        return load_message("SUModelGetEntities failed with SUResult " + std::to_string(static_cast<int>(r)));
    if (progress.cancelled()) return load_cancelled();
    progress.step(0.15f, "Reading geometry\u2026");
    if (auto error = read_entities(reader, entities, identity_transform(), root, untagged, SUMaterialRef{nullptr}))
        return *error;
    if (progress.cancelled()) return load_cancelled();
    progress.step(0.97f, "Finishing\u2026");
    // Finishing consumes the builder, so the reader must not be used for building after this.
    return std::move(reader.builder).finish();
}

}  // namespace kivoro::core
