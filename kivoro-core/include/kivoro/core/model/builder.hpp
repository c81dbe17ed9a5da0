// ModelBuilder: assembles ModelTables piece by piece for the SketchUp reader.
// Never fails on its own input; naming an object that does not exist is a
// caller fault and aborts. `finish` consumes the builder without copying geometry.
// One thread at a time per builder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// Per-scene answer: receives scene s (0 = "Model"), returns one byte.
using PerScene = std::function<uint8_t(uint64_t)>;

// Geometry one container holds on foreign tags.
struct TagGeometry {
    struct Mesh {
        std::vector<ModelVertex> vertices;
        std::vector<uint32_t> indices;  // local to `vertices`, three per triangle
    };
    std::map<std::pair<uint32_t, uint32_t>, Mesh> meshes;  // (tag, material)
    std::map<uint32_t, std::vector<Vec3>> points;          // tag -> two per edge
};

struct ModelIdentity {
    std::string source_name;
    std::string source_sha256;
    std::string code;
    std::string project_builder;
    std::string fabricator;
};

class ModelBuilder {
public:
    ModelBuilder(ModelIdentity identity, DVec3 origin, std::vector<std::string> scene_names,
                 std::optional<uint64_t> start_scene);

    uint32_t intern_tag(const std::string& name, std::optional<Vec3> color, const PerScene& shown);
    std::optional<uint32_t> find_tag(const std::string& name) const;
    uint32_t add_material(Material material);
    uint32_t add_texture(Texture texture);
    uint32_t add_object(std::string name, ObjectKind kind, std::optional<uint32_t> parent, uint32_t tag,
                        uint32_t effective_tag, std::optional<NodeInfo> info, const PerScene& hidden);
    void add_part(uint32_t object, uint32_t material, uint32_t tag, std::vector<ModelVertex> vertices,
                  std::vector<uint32_t> indices);
    void add_line_set(uint32_t object, std::vector<Vec3> points);
    void add_tag_objects(uint32_t container, uint32_t container_tag, TagGeometry geometry);
    void add_dimension(ModelDimension dimension, const PerScene& hidden);
    ModelTables finish() &&;

    uint64_t scene_count() const { return scene_names_.size(); }
    // Roughly the memory the gathered tables take (geometry, objects with
    // their records, hidden-bit rows): what a load's memory cap is held to.
    uint64_t held_bytes() const {
        constexpr uint64_t kPerObject = sizeof(ModelObject) + sizeof(NodeInfo) + 256;  // with its texts
        return vertices_.size() * sizeof(ModelVertex) + indices_.size() * sizeof(uint32_t) +
               line_points_.size() * sizeof(Vec3) + objects_.size() * kPerObject + parts_.size() * sizeof(Part) +
               line_sets_.size() * sizeof(LineSet) + dimensions_.size() * sizeof(ModelDimension) +
               (object_hidden_bits_.size() + dimension_hidden_bits_.size()) * sizeof(uint64_t);
    }
    const std::vector<Tag>& tags() const { return tags_; }

    // Open to the caller: camera slot s, and direct appends to the materials.
    std::vector<std::optional<SceneCamera>> cameras;
    std::vector<Material> materials;

private:
    void append_hidden_row(std::vector<uint64_t>& bits, const PerScene& hidden);
    // Pairs names, camera slots and tag-visibility lists into scenes.
    std::vector<Scene> build_scenes();

    ModelIdentity identity_;
    DVec3 origin_{};
    std::optional<uint64_t> start_scene_;
    std::vector<std::string> scene_names_;
    std::vector<std::vector<uint8_t>> tag_visibility_;  // per scene
    std::unordered_map<std::string, uint32_t> tag_index_;
    uint64_t words_per_row_ = 1;
    std::vector<Tag> tags_;
    std::vector<Texture> textures_;
    std::vector<ModelObject> objects_;
    std::vector<Part> parts_;
    std::vector<LineSet> line_sets_;
    std::vector<ModelDimension> dimensions_;
    std::vector<uint64_t> object_hidden_bits_;
    std::vector<uint64_t> dimension_hidden_bits_;
    GeometryArray<ModelVertex> vertices_;
    GeometryArray<uint32_t> indices_;
    GeometryArray<Vec3> line_points_;
};

}  // namespace kivoro::core
