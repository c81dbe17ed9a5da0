// Grid frames: the origin and orthonormal axes of each structural grid, kept
// in the grid object's attribute dictionary "Calvorin Kivoro::Frame" so they
// travel with the model tables and the baked file. Pure functions; a missing
// or unreadable frame is simply no frame.
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

inline constexpr std::string_view kFrameDictionaryName = "Calvorin Kivoro::Frame";

// Right-handed: x and y unit and orthogonal, z = x cross y. Metres, model coordinates.
struct GridFrame {
    Vec3 origin{};
    Vec3 x{1, 0, 0};
    Vec3 y{0, 1, 0};
    Vec3 z{0, 0, 1};
    bool operator==(const GridFrame&) const = default;
};

struct GridEntry {
    std::string name;  // unique within one list_grids result
    uint32_t object = 0;
    GridFrame frame;
    bool operator==(const GridEntry&) const = default;
};

// Unit x, y made orthogonal to x, z = x cross y (computed in f64, rounded to
// f32); nothing when x has no usable length or y lies along x.
std::optional<std::array<Vec3, 3>> orthonormal_frame(const DVec3& x, const DVec3& y);

// The frame dictionary for a grid whose world transformation has this
// translation (metres, model coordinates) and first two axis columns (any
// length): entries "origin", "x", "y", "z", type "String", each "a b c" with
// the shortest decimal form of each f32. Nothing when the axes are unusable.
std::optional<AttributeDictionary> make_frame_dictionary(const DVec3& origin, const DVec3& x, const DVec3& y);

// Three finite numbers separated by white space in the first entry with
// exactly this key; nothing otherwise.
std::optional<Vec3> attribute_triple(const std::vector<AttributeEntry>& entries, std::string_view key);

// The frame in the first dictionary named "Calvorin Kivoro::Frame".
std::optional<GridFrame> read_grid_frame(const std::vector<AttributeDictionary>& dictionaries);

// The model's grids in object order: objects with node information that
// is_grid marks and that carry a readable frame. Named by their trimmed label
// ("Grid" when blank); a repeated name takes the next free suffix " (n)".
std::vector<GridEntry> list_grids(const ModelTables& model);

}  // namespace kivoro::core
