/*
 * Derives per-object, per-dimension and per-part display data from the model tables: what is shown
 * under a scene and tag filter, which label an object gets, which package encloses it and what
 * colour each part takes. Results are vectors parallel to the table they describe, and some feed
 * the next step: the bytes from object_visibility go into dimension_visibility, and the mask from
 * member_object_mask goes into part_colors. Both consumers check that the vector's length matches
 * the object table and abort through contract_fault if it doesn't. Nothing here changes the model.
 */
#include "kivoro/core/model/visibility.hpp"

#include <cmath>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {
namespace {

void require_object(const ModelTables& m, uint32_t object, const char* where) {
    if (object >= m.objects.size())
        contract_fault(std::string(where) + ": object " + std::to_string(object) + " is outside the object table");
}

void require_size(std::size_t got, std::size_t want, const char* where) {
    if (got != want)
        contract_fault(std::string(where) + ": " + std::to_string(got) + " bytes given for " + std::to_string(want) +
                       " records");
}

// The hidden-bit lookup checks only the end of the whole bit vector, so a scene number too large
// for its row could read another row's bits. A filter with use_scene off may carry any scene
// number.
void require_scene(const ModelTables& m, const VisibilityFilter& f, const char* where) {
    if (f.use_scene && f.scene >= m.scenes.size())
        contract_fault(std::string(where) + ": scene " + std::to_string(f.scene) + " is outside the scene table");
}

// A tag past the end of the list counts as shown.
uint8_t tag_byte(const VisibilityFilter& f, uint32_t tag) { return tag < f.tag_shown.size() ? f.tag_shown[tag] : 1; }

// Clamps to 0..1 before scaling, and halves round away from zero: 0.5 gives 127.5, stored as 128.
uint8_t channel(float c) {
    if (!(c > 0.0f)) return 0;  // also NaN
    if (c > 1.0f) c = 1.0f;
    long v = std::lround(c * 255.0f);
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

// One forward pass in which an object's own scene bit or tag can hide it, and otherwise it copies
// its parent's result, so hiding an object hides everything below it. This needs parents to come
// before their children in the table, because out[*o.parent] must already be final when it is
// read.
std::vector<uint8_t> object_visibility(const ModelTables& model, const VisibilityFilter& filter) {
    require_scene(model, filter, "object_visibility");
    std::vector<uint8_t> out(model.objects.size());
    for (std::size_t i = 0; i < model.objects.size(); ++i) {
        const ModelObject& o = model.objects[i];
        uint8_t v;
        if (filter.use_scene && object_hidden_in_scene(model, static_cast<uint32_t>(i), filter.scene)) v = 0;
        else if (o.tag < filter.tag_shown.size() && filter.tag_shown[o.tag] != 1) v = 0;
        else if (o.parent) v = out[*o.parent];
        else v = 1;
        out[i] = v;
    }
    return out;
}

// A dimension is shown only if its object is visible, so hiding by an ancestor reaches it through
// object_visible. Its own scene bit and tag are looked at after that.
std::vector<uint8_t> dimension_visibility(const ModelTables& model, std::span<const uint8_t> object_visible,
                                          const VisibilityFilter& filter) {
    require_size(object_visible.size(), model.objects.size(), "dimension_visibility");
    require_scene(model, filter, "dimension_visibility");
    std::vector<uint8_t> out(model.dimensions.size());
    for (std::size_t j = 0; j < model.dimensions.size(); ++j) {
        const ModelDimension& d = model.dimensions[j];
        require_object(model, d.object, "dimension_visibility");
        if (object_visible[d.object] == 0) out[j] = 0;
        else if (filter.use_scene && dimension_hidden_in_scene(model, static_cast<uint32_t>(j), filter.scene))
            out[j] = 0;
        else out[j] = tag_byte(filter, d.tag);
    }
    return out;
}

std::string object_label(const ModelTables& model, uint32_t object) {
    require_object(model, object, "object_label");
    const ModelObject& o = model.objects[object];
    if (o.info) {
        // Trimming only decides whether the name is blank; the name is returned with its spaces
        // intact.
        if (!unicode::trim_view(o.info->instance_name).empty()) return o.info->instance_name;
        if (!unicode::trim_view(o.info->definition_name).empty() && o.info->definition_name != "Group")
            return o.info->definition_name;
    }
    return o.name;
}

// The nearest object on the way up, starting with the object itself, that is flagged member or
// plate decides: 1 for member, 0 for plate, and member wins if both are set. A chain without
// either flag gives 0.
std::vector<uint8_t> member_object_mask(const ModelTables& model) {
    constexpr uint8_t kUndecided = 2;
    std::vector<uint8_t> mask(model.objects.size(), kUndecided);
    std::vector<uint32_t> path;
    for (std::size_t i = 0; i < model.objects.size(); ++i) {
        if (mask[i] != kUndecided) continue;
        path.clear();
        uint8_t result = 0;
        std::optional<uint32_t> at = static_cast<uint32_t>(i);
        while (at) {
            if (mask[*at] != kUndecided) {
                result = mask[*at];
                break;
            }
            const ModelObject& o = model.objects[*at];
            path.push_back(*at);
            if (o.member || o.plate) {
                result = o.member ? 1 : 0;
                break;
            }
            at = o.parent;
        }
        // Every object climbed through shares the answer, so later climbs stop at the first
        // decided one and no object is walked twice.
        for (uint32_t p : path) mask[p] = result;
    }
    return mask;
}

namespace {
// Once info is present the object's own name is not consulted, even if both names in info are
// blank.
bool names_a_package(const ModelObject& o) {
    const std::string* candidate = &o.name;
    if (o.info)
        candidate = unicode::trim_view(o.info->instance_name).empty() ? &o.info->definition_name
                                                                      : &o.info->instance_name;
    return package_key(*candidate).has_value();
}
}  // namespace

// The search starts at the parent, so an object that itself names a package still reports the one
// around it.
std::optional<uint32_t> enclosing_package(const ModelTables& model, uint32_t object) {
    require_object(model, object, "enclosing_package");
    for (std::optional<uint32_t> a = model.objects[object].parent; a; a = model.objects[*a].parent)
        if (names_a_package(model.objects[*a])) return *a;
    return std::nullopt;
}

std::vector<std::optional<uint32_t>> enclosing_packages(const ModelTables& model) {
    // Parents precede their children, so one forward pass sees each parent's answer first.
    std::vector<std::optional<uint32_t>> out(model.objects.size());
    // Kept apart from out, which speaks only of ancestors: a child needs to know whether its
    // parent is a package before falling back on the parent's own answer.
    std::vector<uint8_t> is_package(model.objects.size(), 0);
    for (size_t i = 0; i < model.objects.size(); ++i) {
        const ModelObject& o = model.objects[i];
        is_package[i] = names_a_package(o) ? 1 : 0;
        if (o.parent && *o.parent < i)
            out[i] = is_package[*o.parent] ? std::optional<uint32_t>(*o.parent) : out[*o.parent];
    }
    return out;
}

std::vector<PartColor> part_colors(const ModelTables& model, std::span<const uint8_t> member_mask) {
    require_size(member_mask.size(), model.objects.size(), "part_colors");
    std::vector<PartColor> out;
    out.reserve(model.parts.size());
    for (const Part& p : model.parts) {
        require_object(model, p.object, "part_colors");
        // A member's tag colour comes before its material, and the material index is then not
        // checked at all.
        if (member_mask[p.object] != 0 && p.tag < model.tags.size() && model.tags[p.tag].color) {
            const Vec3& c = *model.tags[p.tag].color;
            out.push_back(PartColor{0, channel(c[0]), channel(c[1]), channel(c[2]), 255});
            continue;
        }
        if (p.material >= model.materials.size())
            contract_fault("part_colors: material " + std::to_string(p.material) + " is outside the material table");
        const Material& m = model.materials[p.material];
        if (m.texture) out.push_back(PartColor{1, 255, 255, 255, channel(m.rgba[3])});
        else
            out.push_back(PartColor{0, channel(m.rgba[0]), channel(m.rgba[1]), channel(m.rgba[2]), channel(m.rgba[3])});
    }
    return out;
}

}  // namespace kivoro::core
