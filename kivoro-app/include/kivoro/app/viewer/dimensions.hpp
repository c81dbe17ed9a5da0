// The user's and Markout's dimensions and the comments pinned to the model,
// the snap kinds their ends carry, and their stored forms. Pure conversions:
// an unknown stored attach key is no kind, a stored frame that cannot be made
// orthonormal (zero or not finite) is the identity.
// Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/core/model/model.hpp"
#include "kivoro/core/queries/measure.hpp"

namespace kivoro::app {

using core::Vec3;
using Frame3 = std::array<Vec3, 3>;  // unit axes x, y, z
inline constexpr Frame3 kIdentityFrame{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

struct Dimension {
    std::string id;
    Vec3 start{}, end{};
    Vec3 anchor_start{}, anchor_end{};
    Vec3 offset_dir{0, 0, 1};
    Frame3 frame = kIdentityFrame;
    std::optional<core::SnapKind> start_kind{}, end_kind{};           // none: a free end
    core::Axis start_axis = core::Axis::X, end_axis = core::Axis::X;  // the Axis kind only
    bool operator==(const Dimension&) const = default;
};

struct Comment {
    std::string id;
    std::string text;
    Vec3 position{};
    bool operator==(const Comment&) const = default;
};

// A dimension end's snap kind (none: free) and, for the Axis kind, its axis.
using SnapEnd = std::pair<std::optional<core::SnapKind>, core::Axis>;
// Label ("Endpoint", "On Axis", ...) and key ("endpoint", "axis-x", ...) of a kind; "" for none.
std::string_view snap_kind_label(std::optional<core::SnapKind> kind);
std::string_view snap_kind_key(std::optional<core::SnapKind> kind, core::Axis axis);
// Marker colour 0xRRGGBBAA (the axis's colour for the Axis kind).
uint32_t snap_kind_colour(core::SnapKind kind, core::Axis axis);
// "On Axis" is the Axis kind only with an axis lock, else none.
SnapEnd snap_kind_from_label(std::string_view label, std::optional<core::Axis> axis_lock);
// The stored attach key's kind; an unknown key is none.
SnapEnd snap_kind_from_key(std::string_view key);

StoredDim dimension_to_stored(const Dimension& dimension);
Dimension dimension_from_stored(const StoredDim& stored);
StoredComment comment_to_stored(const Comment& comment);
Comment comment_from_stored(const StoredComment& stored);

// Decimal text of one more than the largest id that reads as an unsigned
// decimal ("+" allowed); ids that overflow, or whose successor would, are
// skipped. "1" when none reads.
template <class Range, class IdOf>
std::string next_numeric_id(const Range& items, IdOf id_of);
std::optional<uint64_t> parse_numeric_id(std::string_view id);

// Whether at least two components of end - start along the frame exceed 5e-4.
bool needs_axis_legs(const Vec3& start, const Vec3& end, const Frame3& frame);
// Axis indices whose component magnitude exceeds 5e-4, in axis order.
std::vector<uint8_t> nonzero_axes(const Vec3& components);

// Start, end and each frame axis closer than 1e-4 to the given ones.
bool same_dimension_geometry(const Dimension& d, const Vec3& start, const Vec3& end, const Frame3& frame);

template <class Range, class IdOf>
std::string next_numeric_id(const Range& items, IdOf id_of) {
    std::optional<uint64_t> best;
    for (const auto& item : items) {
        const auto n = parse_numeric_id(id_of(item));
        if (n && *n != UINT64_MAX && (!best || *n > *best)) best = n;
    }
    return best ? std::to_string(*best + 1) : std::string("1");
}

}  // namespace kivoro::app
