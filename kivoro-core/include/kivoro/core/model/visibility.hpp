// Read-only lookups over a loaded model: which objects and dimensions a scene
// and tag state shows, the name shown for an object, the member mask, the
// enclosing erection package and the colour of each part. Pure functions; an
// index or list of the wrong size is a caller fault and aborts (contract_fault).
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// The viewer's visibility state.
struct VisibilityFilter {
    std::vector<uint8_t> tag_shown;  // per tag, 1 = shown; tags past the end count as shown
    uint64_t scene = 0;              // active scene
    bool use_scene = false;          // whether the active scene's hidden bits apply
    bool operator==(const VisibilityFilter&) const = default;
};

// Colour of one part as the renderer takes it, 5 bytes.
struct PartColor {
    uint8_t textured = 0;  // 1 when the colour comes from a textured material
    uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const PartColor&) const = default;
};
static_assert(sizeof(PartColor) == 5);

// One byte per object, 1 = shown: not hidden in the active scene (when it
// applies), its own tag shown (exactly 1), and its parent shown.
std::vector<uint8_t> object_visibility(const ModelTables& model, const VisibilityFilter& filter);
// One byte per dimension: 0 when its object is hidden or it is hidden in the
// active scene, else its tag's byte unchanged (1 past the end of tag_shown).
std::vector<uint8_t> dimension_visibility(const ModelTables& model, std::span<const uint8_t> object_visible,
                                          const VisibilityFilter& filter);
// Instance name when not blank, else the definition name when neither blank
// nor "Group", else the object's name.
std::string object_label(const ModelTables& model, uint32_t object);
// Per object, 1 when the nearest object on its parent chain (itself first)
// flagged member or plate is a member.
std::vector<uint8_t> member_object_mask(const ModelTables& model);
// The nearest ancestor (not the object itself) whose name is a package name.
std::optional<uint32_t> enclosing_package(const ModelTables& model, uint32_t object);
// enclosing_package of every object, in one pass over the table.
std::vector<std::optional<uint32_t>> enclosing_packages(const ModelTables& model);
// Per part: a member's tag colour, else its material's colour; textured
// materials give white with the material's opacity.
std::vector<PartColor> part_colors(const ModelTables& model, std::span<const uint8_t> member_mask);

}  // namespace kivoro::core
