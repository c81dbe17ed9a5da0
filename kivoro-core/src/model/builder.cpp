/*
 * Gathers a model record by record and hands it over as one ModelTables. Records refer to each
 * other by the index they got when appended, and parts and line sets are slices of shared vertex,
 * index and point arrays. An object must be added before its children, parts, line sets and
 * dimensions, while most tag and material indices are checked only in finish(). That call also
 * works out the boxes from the leaves up and moves the tables out, so it comes last.
 */
#include "kivoro/core/model/builder.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "kivoro/core/model/classify.hpp"

namespace kivoro::core {
namespace {

void require_object(const std::vector<ModelObject>& objects, uint32_t object, const char* where) {
    if (object >= objects.size())
        contract_fault(std::string(where) + ": object " + std::to_string(object) + " does not exist (" +
                       std::to_string(objects.size()) + " objects)");
}

void require_index(uint64_t index, std::size_t size, const char* what) {
    if (index >= size)
        contract_fault(std::string("ModelBuilder::finish: ") + what + " " + std::to_string(index) +
                       " is outside its table of " + std::to_string(size));
}

// Widens the object's own range [first, end) by the new entry k; the caller
// adds an object's entries in one run.
void extend_range(uint32_t& first, uint32_t& end, uint32_t k) {
    // An empty range has first == end and takes its start from k. Adding 4 and then 5 to it gives
    // [4, 5) and then [4, 6); another object's entry in between would be swallowed by the range.
    if (first == end) first = k;
    end = k + 1;
}

}  // namespace

ModelBuilder::ModelBuilder(ModelIdentity identity, DVec3 origin, std::vector<std::string> scene_names,
                           std::optional<uint64_t> start_scene)
    : identity_(std::move(identity)), origin_(origin), start_scene_(start_scene), scene_names_(std::move(scene_names)) {
    if (scene_names_.empty()) scene_names_.push_back("Model");
    cameras.resize(scene_names_.size());
    tag_visibility_.resize(scene_names_.size());
    // Rounds up to whole 64-bit words: 64 scenes need one word, 65 need two.
    words_per_row_ = (scene_names_.size() + 63) / 64;
}

// The first call for a name decides its color and visibility. A later call whose name normalizes
// to the same text just gets the old index, and its other arguments are ignored.
uint32_t ModelBuilder::intern_tag(const std::string& name, std::optional<Vec3> color, const PerScene& shown) {
    std::string n = normalize_tag_name(name);
    if (auto it = tag_index_.find(n); it != tag_index_.end()) return it->second;
    auto index = static_cast<uint32_t>(tags_.size());
    bool body = is_body_tag(n);
    tags_.push_back(Tag{n, color, body});
    tag_index_.emplace(std::move(n), index);
    // One entry per scene for the new tag keeps each scene's list as long as tags_, so a tag index
    // works in both.
    for (uint64_t s = 0; s < scene_names_.size(); ++s) tag_visibility_[s].push_back(shown(s));
    return index;
}

std::optional<uint32_t> ModelBuilder::find_tag(const std::string& name) const {
    auto it = tag_index_.find(normalize_tag_name(name));
    if (it == tag_index_.end()) return std::nullopt;
    return it->second;
}

uint32_t ModelBuilder::add_material(Material material) {
    materials.push_back(std::move(material));
    return static_cast<uint32_t>(materials.size() - 1);
}

uint32_t ModelBuilder::add_texture(Texture texture) {
    textures_.push_back(std::move(texture));
    return static_cast<uint32_t>(textures_.size() - 1);
}

// Rows have a fixed width, so row r starts at word r * words_per_row_. With 100 scenes a row is
// two words, and scene 70 is bit 6 of the second.
void ModelBuilder::append_hidden_row(std::vector<uint64_t>& bits, const PerScene& hidden) {
    std::size_t base = bits.size();
    bits.resize(base + words_per_row_, 0);
    for (uint64_t s = 0; s < scene_names_.size(); ++s)
        if (hidden(s) != 0) bits[base + s / 64] |= uint64_t{1} << (s % 64);
}

// Since the parent must already exist, a parent's index is lower than its child's; finish() relies
// on this when it merges boxes.
uint32_t ModelBuilder::add_object(std::string name, ObjectKind kind, std::optional<uint32_t> parent, uint32_t tag,
                                  uint32_t effective_tag, std::optional<NodeInfo> info, const PerScene& hidden) {
    if (parent) require_object(objects_, *parent, "ModelBuilder::add_object (parent)");
    auto index = static_cast<uint32_t>(objects_.size());
    ModelObject o;
    o.name = std::move(name);
    o.kind = kind;
    o.parent = parent;
    o.tag = tag;
    o.effective_tag = effective_tag;
    o.info = std::move(info);
    objects_.push_back(std::move(o));
    if (parent) objects_[*parent].children.push_back(index);
    append_hidden_row(object_hidden_bits_, hidden);
    return index;
}

// The indices count from the part's own first vertex and are shifted to the shared array here:
// with 100 vertices stored already, index 2 becomes 102. A part without indices is dropped
// together with its vertices.
void ModelBuilder::add_part(uint32_t object, uint32_t material, uint32_t tag, std::vector<ModelVertex> vertices,
                            std::vector<uint32_t> indices) {
    require_object(objects_, object, "ModelBuilder::add_part");
    if (indices.empty()) return;
    Aabb box;
    for (const ModelVertex& v : vertices) box.add_point(v.position);
    auto base = static_cast<uint32_t>(vertices_.size());
    auto vertex_count = static_cast<uint32_t>(vertices.size());
    vertices_.insert(vertices_.end(), vertices.begin(), vertices.end());
    auto first = static_cast<uint32_t>(indices_.size());
    if (indices.size() % 3 != 0) contract_fault("ModelBuilder::add_part: index count is not a multiple of 3");
    for (uint32_t i : indices) {
        // Tested before the shift, since a shifted index that is too large could land on a vertex
        // of a later part.
        if (i >= vertex_count)
            contract_fault("ModelBuilder::add_part: index " + std::to_string(i) + " names no vertex");
        indices_.push_back(i + base);
    }
    auto k = static_cast<uint32_t>(parts_.size());
    parts_.push_back(Part{object, material, tag, base, base + vertex_count, first,
                          first + static_cast<uint32_t>(indices.size()), box});
    ModelObject& o = objects_[object];
    extend_range(o.first_part, o.part_end, k);
}

void ModelBuilder::add_line_set(uint32_t object, std::vector<Vec3> points) {
    require_object(objects_, object, "ModelBuilder::add_line_set");
    if (points.empty()) return;
    auto start = static_cast<uint32_t>(line_points_.size());
    line_points_.insert(line_points_.end(), points.begin(), points.end());
    auto k = static_cast<uint32_t>(line_sets_.size());
    line_sets_.push_back(LineSet{object, start, static_cast<uint32_t>(line_points_.size())});
    ModelObject& o = objects_[object];
    extend_range(o.first_line_set, o.line_set_end, k);
}

// Adds one group under the container for each tag that has an entry in meshes or points. The group
// carries that tag, while its parts carry container_tag.
void ModelBuilder::add_tag_objects(uint32_t container, uint32_t container_tag, TagGeometry geometry) {
    require_object(objects_, container, "ModelBuilder::add_tag_objects");
    std::set<uint32_t> collected_tags;
    for (const auto& entry : geometry.meshes) collected_tags.insert(entry.first.first);
    for (const auto& entry : geometry.points) collected_tags.insert(entry.first);
    const PerScene never = [](uint64_t) -> uint8_t { return 0; };
    for (uint32_t t : collected_tags) {
        if (t >= tags_.size())
            contract_fault("ModelBuilder::add_tag_objects: tag " + std::to_string(t) + " does not exist");
        uint32_t h = add_object(tags_[t].name, ObjectKind::Group, container, t, t, std::nullopt, never);
        // The keys sort by tag and then material, so the meshes of t lie side by side, from {t, 0}
        // up to the first key with another tag.
        for (auto it = geometry.meshes.lower_bound({t, 0}); it != geometry.meshes.end() && it->first.first == t; ++it)
            add_part(h, it->first.second, container_tag, std::move(it->second.vertices), std::move(it->second.indices));
        if (auto p = geometry.points.find(t); p != geometry.points.end() && !p->second.empty())
            add_line_set(h, std::move(p->second));
    }
}

void ModelBuilder::add_dimension(ModelDimension dimension, const PerScene& hidden) {
    require_object(objects_, dimension.object, "ModelBuilder::add_dimension");
    append_hidden_row(dimension_hidden_bits_, hidden);
    dimensions_.push_back(std::move(dimension));
}

ModelTables ModelBuilder::finish() && {
    // A model gets at least one tag, shown in every scene, which makes tag 0 a valid index even if
    // the caller interned none.
    if (tags_.empty()) intern_tag("Untagged", std::nullopt, [](uint64_t) -> uint8_t { return 1; });

    // Every index the caller handed over must name a record, or the tables
    // would break the model's invariants for every reader downstream.
    for (const Material& m : materials)
        if (m.texture) require_index(*m.texture, textures_.size(), "texture");
    for (const ModelObject& o : objects_) {
        require_index(o.tag, tags_.size(), "object tag");
        require_index(o.effective_tag, tags_.size(), "effective tag");
    }
    for (const Part& p : parts_) {
        require_index(p.material, materials.size(), "part material");
        require_index(p.tag, tags_.size(), "part tag");
    }
    for (const ModelDimension& d : dimensions_) require_index(d.tag, tags_.size(), "dimension tag");

    for (ModelObject& o : objects_) {
        Aabb box;
        for (uint32_t p = o.first_part; p < o.part_end; ++p) box.add_box(parts_[p].aabb);
        for (uint32_t l = o.first_line_set; l < o.line_set_end; ++l)
            for (uint32_t i = line_sets_[l].point_start; i < line_sets_[l].point_end; ++i)
                box.add_point(line_points_[i]);
        o.aabb = box;
    }
    // Going backwards, an object is reached after all its descendants, so its box is complete when
    // it is added to the parent's. For a chain 0, 1, 2 this adds 2 to 1, then 1 to 0. The loop
    // stops before object 0, which can have no parent, and does nothing for an empty table.
    for (std::size_t i = objects_.size(); i-- > 1;) {
        const ModelObject& o = objects_[i];
        if (o.parent && !o.aabb.is_empty()) objects_[*o.parent].aabb.add_box(o.aabb);
    }

    ModelTables m;
    m.source_name = std::move(identity_.source_name);
    m.source_sha256 = std::move(identity_.source_sha256);
    m.code = std::move(identity_.code);
    m.project_builder = std::move(identity_.project_builder);
    m.fabricator = std::move(identity_.fabricator);
    m.origin = origin_;
    m.scenes = build_scenes();
    m.start_scene = start_scene_;
    // Object 0's box takes in its own geometry and that of its descendants, so it bounds the whole
    // model when every other object hangs below it.
    m.bounds = objects_.empty() ? Aabb::empty() : objects_[0].aabb;
    m.tags = std::move(tags_);
    m.materials = std::move(materials);
    m.textures = std::move(textures_);
    m.objects = std::move(objects_);
    m.parts = std::move(parts_);
    m.line_sets = std::move(line_sets_);
    m.dimensions = std::move(dimensions_);
    m.words_per_row = words_per_row_;
    m.object_hidden_bits = std::move(object_hidden_bits_);
    m.dimension_hidden_bits = std::move(dimension_hidden_bits_);
    m.vertices = std::move(vertices_);
    m.indices = std::move(indices_);
    m.line_points = std::move(line_points_);
    flag_members_and_plates(m);
    return m;
}

std::vector<Scene> ModelBuilder::build_scenes() {
    // Taking the shortest list keeps the index within all three; a scene that lacks an entry in
    // one of them is left out.
    std::size_t n = std::min({scene_names_.size(), cameras.size(), tag_visibility_.size()});
    std::vector<Scene> scenes;
    scenes.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        scenes.push_back(Scene{std::move(scene_names_[i]), cameras[i], std::move(tag_visibility_[i])});
    return scenes;
}

}  // namespace kivoro::core
