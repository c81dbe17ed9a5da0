// The entities walk: every group and component instance becomes an object,
// and its contents are read with its world transformation, depth-first in the
// SDK's order. The walk keeps its own stack, so the depth of a model costs
// heap, not thread stack. Instances repeat their definition's contents, so a
// small file can expand without bound: what the walk has gathered is held to
// the load's memory cap after every collection.
#include "kivoro/core/base/vec.hpp"
#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/table_codec.hpp"
#include "kivoro/core/queries/grid.hpp"
#include "reader/reader.hpp"

namespace kivoro::core::sketchup {
namespace {

Transform to_transform(const SUTransformation& t) {
    Transform out;
    for (size_t i = 0; i < 16; ++i) out[i] = t.values[i];
    return out;
}

// One collection being read: its own geometry is done when it is pushed; its
// groups, then its instances, are taken one by one.
struct Frame {
    // Takes this collection's coordinates to the model's, still in inches; to_model does the
    // change to metres.
    Transform world;
    uint32_t container;
    // The tag that untagged contents of this collection take on.
    uint32_t effective_tag;
    SUMaterialRef inherited;
    std::vector<SUGroupRef> groups;
    std::vector<SUComponentInstanceRef> instances;
    // The two cursors live in the frame so that the walk can go on with the next sibling after a
    // child's whole tree has been read.
    size_t next_group = 0;
    size_t next_instance = 0;
};

// The contents a group or instance opened: its collection and how to read it.
struct Contents {
    SUEntitiesRef entities;
    // Already combined with the group's or instance's own transformation, so it applies directly
    // to the entities.
    Transform world;
    uint32_t container;
    uint32_t effective_tag;
    SUMaterialRef inherited;
};

// Faces, edges, foreign-tag holders and dimensions of one collection; then
// the frame that will walk its groups and instances.
LoadResult<Frame> read_collection(SketchUpReader& reader, const Contents& c) {
    // Filled by both read_faces and read_edges and then moved into add_tag_objects, so that call
    // must come after both.
    TagGeometry tag_geometry;
    if (auto cancelled = read_faces(reader, c.entities, c.world, c.container, c.effective_tag, c.inherited,
                                    tag_geometry))
        return *cancelled;
    read_edges(reader, c.entities, c.world, c.container, c.effective_tag, tag_geometry);
    reader.builder.add_tag_objects(c.container, c.effective_tag, std::move(tag_geometry));
    read_dimensions(reader, c.entities, c.world, c.container);
    Frame frame{c.world, c.container, c.effective_tag, c.inherited, {}, {}};
    // Only the handles are listed here; read_entities opens them one at a time once the frame is
    // on the stack.
    frame.groups = read_list<SUGroupRef>(
        [&](size_t* n) { return SUEntitiesGetNumGroups(c.entities, n); },
        [&](size_t n, SUGroupRef* out, size_t* w) { return SUEntitiesGetGroups(c.entities, n, out, w); });
    frame.instances = read_list<SUComponentInstanceRef>(
        [&](size_t* n) { return SUEntitiesGetNumInstances(c.entities, n); },
        [&](size_t n, SUComponentInstanceRef* out, size_t* w) {
            return SUEntitiesGetInstances(c.entities, n, out, w);
        });
    return frame;
}

uint32_t effective(SketchUpReader& reader, uint32_t own_tag, uint32_t container_tag) {
    // With untagged = 0 and a container tag of 4, an own tag of 0 gives 4 and an own tag of 7
    // stays 7. Containers pass on their effective tag, so the nearest tagged ancestor counts.
    return own_tag == untagged_tag(reader) ? container_tag : own_tag;
}

void append_frame_dictionary(const SketchUpReader& reader, const Transform& world,
                             std::vector<AttributeDictionary>& dictionaries) {
    if (!is_grid(dictionaries)) return;
    // The same conversion as in to_model, but kept in double: elements 12 to 14 are the
    // translation in inches. The first two columns are handed on as the directions of the x and y
    // axes, with whatever scale they carry.
    const DVec3 origin{world[12] * 0.0254 - reader.origin[0], world[13] * 0.0254 - reader.origin[1],
                       world[14] * 0.0254 - reader.origin[2]};
    if (auto frame = make_frame_dictionary(origin, {world[0], world[1], world[2]}, {world[4], world[5], world[6]}))
        dictionaries.push_back(std::move(*frame));
}

SUMaterialRef element_material(SUDrawingElementRef element) {
    SUMaterialRef material = SU_INVALID;
    // A failed read and an element without a material both end as an invalid handle, which the
    // callers take as "use the parent's material".
    if (SUDrawingElementGetMaterial(element, &material) != SU_ERROR_NONE) SUSetInvalid(material);
    return material;
}

std::optional<Contents> open_group(SketchUpReader& reader, const Frame& parent, SUGroupRef group) {
    const SUEntityRef entity = SUGroupToEntity(group);
    const SUDrawingElementRef element = SUGroupToDrawingElement(group);
    SUTransformation local{};
    // Without a transformation the group is skipped before anything is added for it, so neither an
    // object nor its contents appear.
    if (SUGroupGetTransform(group, &local) != SU_ERROR_NONE) return std::nullopt;
    const Transform world = compose_transform(parent.world, to_transform(local));
    std::string name = read_name([&](SUStringRef* s) { return SUGroupGetName(group, s); });
    if (name.empty()) name = "Group";
    const uint32_t own_tag = tag_of_element(reader, element);
    const SUMaterialRef material = element_material(element);
    // Has to live until add_object returns, since scene_bytes only refers to it.
    const std::vector<uint8_t> hidden = hidden_in_scenes(reader, element);
    std::vector<AttributeDictionary> dictionaries = read_attribute_dictionaries(entity, "");
    // Must run before the dictionaries are moved into the NodeInfo below.
    append_frame_dictionary(reader, world, dictionaries);
    const uint32_t effective_tag = effective(reader, own_tag, parent.effective_tag);
    NodeInfo info{persistent_id_text(entity), "Group", name, "Group", reader.builder.tags()[effective_tag].name,
                  std::move(dictionaries)};
    const uint32_t object = reader.builder.add_object(name, ObjectKind::Group, parent.container, own_tag, effective_tag,
                                                      std::move(info), scene_bytes(hidden));
    SUEntitiesRef entities = SU_INVALID;
    // By now the object exists. If its entities cannot be reached it stays in the model without
    // contents, and it is not counted in reader.groups.
    if (SUGroupGetEntities(group, &entities) != SU_ERROR_NONE) return std::nullopt;
    ++reader.groups;
    // The new object becomes the container of what lies inside. A valid material of its own
    // replaces the inherited one for everything below; otherwise the parent's is passed on.
    return Contents{entities, world, object, effective_tag, SUIsValid(material) ? material : parent.inherited};
}

std::optional<Contents> open_instance(SketchUpReader& reader, const Frame& parent, SUComponentInstanceRef instance) {
    const SUEntityRef entity = SUComponentInstanceToEntity(instance);
    const SUDrawingElementRef element = SUComponentInstanceToDrawingElement(instance);
    SUTransformation local{};
    SUComponentDefinitionRef definition = SU_INVALID;
    // Both are needed before an object is added: the transformation places the instance and the
    // definition holds its contents. If either fails, the instance is skipped with everything
    // below it.
    if (SUComponentInstanceGetTransform(instance, &local) != SU_ERROR_NONE ||
        SUComponentInstanceGetDefinition(instance, &definition) != SU_ERROR_NONE)
        return std::nullopt;
    const Transform world = compose_transform(parent.world, to_transform(local));
    const std::string instance_name = read_name(
        [&](SUStringRef* s) { return SUComponentInstanceGetName(instance, s); });
    const std::string definition_name = read_name(
        [&](SUStringRef* s) { return SUComponentDefinitionGetName(definition, s); });
    // The displayed name falls back from the instance to its definition and then to a fixed word.
    // The NodeInfo below keeps both names as read, even when they are empty.
    const std::string name = !instance_name.empty()     ? instance_name
                             : !definition_name.empty() ? definition_name
                                                        : "Component";
    const uint32_t own_tag = tag_of_element(reader, element);
    const SUMaterialRef material = element_material(element);
    const std::vector<uint8_t> hidden = hidden_in_scenes(reader, element);
    std::vector<AttributeDictionary> dictionaries = read_attribute_dictionaries(entity, "Instance::");
    // The definition's dictionaries join the instance's in one list before append_frame_dictionary
    // looks at it, so a grid can be recognised from either.
    for (auto& d : read_attribute_dictionaries(SUComponentDefinitionToEntity(definition), "Definition::"))
        dictionaries.push_back(std::move(d));
    const uint32_t effective_tag = effective(reader, own_tag, parent.effective_tag);
    append_frame_dictionary(reader, world, dictionaries);
    NodeInfo info{persistent_id_text(entity),
                  "ComponentInstance",
                  instance_name,
                  definition_name,
                  reader.builder.tags()[effective_tag].name,
                  std::move(dictionaries)};
    const uint32_t object = reader.builder.add_object(name, ObjectKind::ComponentInstance, parent.container, own_tag,
                                                      effective_tag, std::move(info), scene_bytes(hidden));
    SUEntitiesRef entities = SU_INVALID;
    // Contents come from the definition, which instances share. Two instances of one definition
    // read the same entities twice, each time with a different world transformation and container.
    if (SUComponentDefinitionGetEntities(definition, &entities) != SU_ERROR_NONE) return std::nullopt;
    ++reader.groups;
    return Contents{entities, world, object, effective_tag, SUIsValid(material) ? material : parent.inherited};
}

}  // namespace

Transform identity_transform() {
    Transform t{};
    t[0] = t[5] = t[10] = t[15] = 1;
    return t;
}

// The order of the arguments matters: the callers pass the parent's world transformation first and
// the child's local one second.
Transform compose_transform(const Transform& p, const Transform& c) { return core::vec::mat4_multiply(p, c); }

DVec3 apply_point(const Transform& m, double x, double y, double z) {
    // The matrix is stored by columns, with the translation in elements 12 to 14. With a pure
    // shift of (10, 0, 0), the point (1, 2, 3) becomes (11, 2, 3).
    return {m[0] * x + m[4] * y + m[8] * z + m[12], m[1] * x + m[5] * y + m[9] * z + m[13],
            m[2] * x + m[6] * y + m[10] * z + m[14]};
}

DVec3 apply_direction(const Transform& m, double x, double y, double z) {
    // Leaves the translation out, since a direction has no position: the same shift of (10, 0, 0)
    // leaves (1, 2, 3) unchanged.
    return {m[0] * x + m[4] * y + m[8] * z, m[1] * x + m[5] * y + m[9] * z, m[2] * x + m[6] * y + m[10] * z};
}

Vec3 to_model(const SketchUpReader& reader, const DVec3& inches) {
    // The origin is subtracted in double before narrowing to float, which keeps fine detail in
    // models far from zero. For 1000 inches and an origin of 25 metres, 25.4 - 25 gives 0.4.
    return {static_cast<float>(inches[0] * 0.0254 - reader.origin[0]),
            static_cast<float>(inches[1] * 0.0254 - reader.origin[1]),
            static_cast<float>(inches[2] * 0.0254 - reader.origin[2])};
}

std::string persistent_id_text(SUEntityRef entity) {
    int64_t id = 0;
    if (SUIsInvalid(entity) || SUEntityGetPersistentID(entity, &id) != SU_ERROR_NONE) return {};
    return std::to_string(id);
}

std::optional<LoadError> read_entities(SketchUpReader& reader, SUEntitiesRef entities, const Transform& world,
                                       uint32_t container, uint32_t effective_tag, SUMaterialRef inherited) {
    std::vector<Frame> stack;
    // Reads a collection's own geometry, then checks the memory cap, and only then puts its frame
    // on the stack. The root collection goes through it as well, so the cap holds for a model
    // without any groups.
    auto push = [&](const Contents& contents) -> std::optional<LoadError> {
        auto frame = read_collection(reader, contents);
        if (!frame) return frame.error();
        if (reader.builder.held_bytes() > reader.progress.memory_limit) return load_message(kModelTooLargeText);
        stack.push_back(std::move(frame.value()));
        return std::nullopt;
    };
    if (auto error = push({entities, world, container, effective_tag, inherited})) return error;
    while (!stack.empty()) {
        // This reference is good only until the next push, which may move the stack's storage.
        // That is why the cursor is advanced before the push and `next` holds its own copies of
        // what it needs from the frame.
        Frame& top = stack.back();
        std::optional<Contents> next;
        // All groups of a frame come before its instances. A child that is opened goes on top of
        // the stack, so its whole tree is finished before the next sibling is taken.
        if (top.next_group < top.groups.size()) {
            next = open_group(reader, top, top.groups[top.next_group++]);
        } else if (top.next_instance < top.instances.size()) {
            next = open_instance(reader, top, top.instances[top.next_instance++]);
        } else {
            stack.pop_back();
            continue;
        }
        // Empty when the group or instance could not be opened; the walk then simply goes on with
        // the next one. Only a cancellation or the memory cap ends it early.
        if (next) {
            if (auto error = push(*next)) return error;
        }
    }
    return std::nullopt;
}

}  // namespace kivoro::core::sketchup
