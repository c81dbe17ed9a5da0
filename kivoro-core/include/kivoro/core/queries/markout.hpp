// Markout: beams and columns dimensioned from a reference (a grid, a compass
// mark or the SketchUp origin), the member analysis behind it, and the top
// hole of a member. Pure functions over a consistent ModelTables; every tree
// walk uses an explicit stack. Object indices must be valid.
// Any thread; nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kivoro/core/queries/grid.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

enum class MemberKind : uint8_t { Beam = 0, Column = 1 };

struct CompassMark {
    uint32_t object = 0;
    Vec3 position{};
    bool operator==(const CompassMark&) const = default;
};

struct MarkoutRefs {
    std::vector<CompassMark> compasses;   // as find_compass returned them
    std::vector<GridEntry> grids;         // as list_grids returned them
    std::optional<uint32_t> pinned_grid;  // object index of the user's chosen grid
};

// At most one of grid_object and compass_object is set; neither = SketchUp origin.
struct DimensionReference {
    std::optional<uint32_t> grid_object;
    std::optional<uint32_t> compass_object;
    Vec3 origin{};
    Vec3 x_axis{1, 0, 0};
    Vec3 y_axis{0, 1, 0};
    Vec3 z_axis{0, 0, 1};
    bool operator==(const DimensionReference&) const = default;
};

struct MarkoutDimension {
    std::string name;  // object_label of the member
    std::string key;   // markout_key
    uint32_t object = 0;
    MemberKind kind = MemberKind::Beam;
    std::optional<uint32_t> grid_object;
    std::optional<uint32_t> compass_object;
    Vec3 origin{};
    Vec3 x_axis{1, 0, 0};
    Vec3 y_axis{0, 1, 0};
    Vec3 z_axis{0, 0, 1};
    Vec3 anchor{};            // column: base centre; beam: top centre of one end
    float slope_degrees = 0;  // beam only
    bool level_ends = false;  // beam whose ends are within 0.0005 in height
    bool operator==(const MarkoutDimension&) const = default;
};

struct MarkoutFailure {
    std::string name;
    std::string reason;  // a finished sentence fragment, e.g. "it has no shape geometry of its own"
    uint32_t object = 0;
    bool operator==(const MarkoutFailure&) const = default;
};

struct MarkoutResult {
    std::vector<MarkoutDimension> dimensions;  // beams first, then by name, then key
    std::vector<MarkoutFailure> failures;      // object order
    std::vector<CompassMark> compasses;
    std::vector<GridEntry> grids;
    uint64_t skipped = 0;  // members with no kind
};

struct TopHoleMark {
    std::string name;
    std::string key;  // top_hole_key
    uint32_t object = 0;
    std::optional<uint32_t> grid_object;
    std::optional<uint32_t> compass_object;
    uint64_t holes = 0;  // hole groups found; 0 when a marker gave the point
    Vec3 base{};         // hole x, y at the reference origin's z
    Vec3 hole{};
    bool marker = false;
    bool operator==(const TopHoleMark&) const = default;
};

// From the own tag's "S_B"/"S_C" token, else a name such as B101 or C207.
std::optional<MemberKind> member_kind(const ModelTables& model, uint32_t object);
// "markout:B:<id>" / "markout:C:<id>"; the id is the trimmed persistent id, else "n<index>".
std::string markout_key(const ModelTables& model, uint32_t object, MemberKind kind);
std::string top_hole_key(const ModelTables& model, uint32_t object);
// Descendants that are not members (nor below a nested member), ascending.
std::vector<uint32_t> member_parts(const ModelTables& model, uint32_t member);
// Vertex positions of the object's own parts.
std::vector<DVec3> member_points(const ModelTables& model, uint32_t object);
// Compass objects outside members, ascending by object.
std::vector<CompassMark> find_compass(const ModelTables& model);
// The pinned grid, else the nearest grid in height then plan, else the
// nearest compass mark, else the SketchUp origin.
DimensionReference choose_reference(const MarkoutRefs& refs, const ModelTables& model, const Vec3& point);

std::variant<MarkoutDimension, MarkoutFailure> analyse_member(const ModelTables& model, const MarkoutRefs& refs,
                                                              uint32_t object, MemberKind kind);
MarkoutResult run_markout(const ModelTables& model, const MarkoutRefs& refs);
// Nothing for a non-member or a member with neither a top-hole marker nor grouped holes.
std::optional<TopHoleMark> find_reference_hole(const ModelTables& model, const MarkoutRefs& refs, uint32_t object);

}  // namespace kivoro::core
