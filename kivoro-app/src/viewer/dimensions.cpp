// Dimension and comment records, their stored forms, snap kinds, ids, and
// the viewer's operations and screen geometry over them.
#include "kivoro/app/viewer/dimensions.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

// One row per snap kind other than Axis, which has its names and colours in the arrays below.
struct KindRow {
    std::string_view label, key;
    uint32_t colour;
};
// The rows must stay in the numeric order of core::SnapKind, because lookups cast the kind to an
// index and searches cast the index back.
constexpr KindRow kKinds[5] = {
    {"Endpoint", "endpoint", 0x2DD250FF}, {"Midpoint", "midpoint", 0x237DFFFF}, {"On Edge", "edge", 0xFFAA00FF},
    {"On Face", "surface", 0x919191FF},   {"Center", "center", 0xD63CC8FF},
};
// Indexed by axis_index, and snap_kind_from_key casts the position back to core::Axis, so the
// order must match both.
constexpr std::string_view kAxisKeys[3] = {"axis-x", "axis-y", "axis-z"};
constexpr uint32_t kAxisColours[3] = {0xD63030FF, 0x28A040FF, 0x3060E6FF};

std::array<float, 3> to_array(const Vec3& v) { return v; }

}  // namespace

std::string_view snap_kind_label(std::optional<core::SnapKind> kind) {
    if (!kind) return "";
    // Has to come before the table lookup, as kKinds has no row for Axis.
    if (*kind == core::SnapKind::Axis) return "On Axis";
    return kKinds[static_cast<size_t>(*kind)].label;
}

std::string_view snap_kind_key(std::optional<core::SnapKind> kind, core::Axis axis) {
    if (!kind) return "";
    if (*kind == core::SnapKind::Axis) return kAxisKeys[core::axis_index(axis)];
    return kKinds[static_cast<size_t>(*kind)].key;
}

uint32_t snap_kind_colour(core::SnapKind kind, core::Axis axis) {
    if (kind == core::SnapKind::Axis) return kAxisColours[core::axis_index(axis)];
    return kKinds[static_cast<size_t>(kind)].colour;
}

SnapEnd snap_kind_from_label(std::string_view label, std::optional<core::Axis> axis_lock) {
    for (size_t k = 0; k < std::size(kKinds); ++k)
        if (label == kKinds[k].label) return {static_cast<core::SnapKind>(k), core::Axis::X};
    // The label is the same for all three axes, so the caller's lock has to say which one. Without
    // a lock the result has no kind.
    if (label == "On Axis" && axis_lock) return {core::SnapKind::Axis, *axis_lock};
    return {std::nullopt, core::Axis::X};
}

// Reverses snap_kind_key; unlike the label, the key names its axis, so "axis-y" gives Axis with Y.
// An empty or unknown key gives no kind, and the X beside it is just a filler.
SnapEnd snap_kind_from_key(std::string_view key) {
    for (size_t k = 0; k < std::size(kKinds); ++k)
        if (key == kKinds[k].key) return {static_cast<core::SnapKind>(k), core::Axis::X};
    for (size_t a = 0; a < std::size(kAxisKeys); ++a)
        if (key == kAxisKeys[a]) return {core::SnapKind::Axis, static_cast<core::Axis>(a)};
    return {std::nullopt, core::Axis::X};
}

StoredDim dimension_to_stored(const Dimension& d) {
    StoredDim s;
    s.id = d.id;
    s.start = to_array(d.start);
    s.end = to_array(d.end);
    s.anchor_start = to_array(d.anchor_start);
    s.anchor_end = to_array(d.anchor_end);
    s.offset_dir = to_array(d.offset_dir);
    s.attach_start = std::string(snap_kind_key(d.start_kind, d.start_axis));
    s.attach_end = std::string(snap_kind_key(d.end_kind, d.end_axis));
    // The frame is stored only if some axis is off the identity by 1e-4 or more. Two axes are
    // enough, because loading rebuilds the third from them.
    bool differs = false;
    for (int a = 0; a < 3; ++a)
        if (!(length(sub(d.frame[a], kIdentityFrame[a])) < 1e-4f)) differs = true;
    if (differs) s.frame = std::array<Point3, 2>{d.frame[0], d.frame[1]};
    return s;
}

namespace {

// The right-handed frame whose first axis is along `x` and second in the
// plane of `x` and `y`; the identity when either is degenerate.
Frame3 frame_from_axes(const Point3& x, const Point3& y) {
    // Lengths are summed in double, so large or tiny float components don't overflow or vanish
    // when squared.
    const double xl = std::sqrt(double(x[0]) * x[0] + double(x[1]) * x[1] + double(x[2]) * x[2]);
    if (!(xl > 0 && std::isfinite(xl))) return kIdentityFrame;
    const double xh[3] = {x[0] / xl, x[1] / xl, x[2] / xl};
    // Removes from y the part that lies along x. With x (2, 0, 0) and y (3, 4, 0), dxy is 3 and
    // (0, 4, 0) remains, so the frame is the identity.
    const double dxy = xh[0] * y[0] + xh[1] * y[1] + xh[2] * y[2];
    const double yp[3] = {y[0] - xh[0] * dxy, y[1] - xh[1] * dxy, y[2] - xh[2] * dxy};
    const double yl = std::sqrt(yp[0] * yp[0] + yp[1] * yp[1] + yp[2] * yp[2]);
    // Parallel axes leave nothing after the subtraction and end here, as do NaN and infinite
    // values.
    if (!(yl > 0 && std::isfinite(yl))) return kIdentityFrame;
    const double yh[3] = {yp[0] / yl, yp[1] / yl, yp[2] / yl};
    // The cross product of x and y, in that order, is what makes the frame right-handed.
    const double zh[3] = {xh[1] * yh[2] - xh[2] * yh[1], xh[2] * yh[0] - xh[0] * yh[2], xh[0] * yh[1] - xh[1] * yh[0]};
    auto f3 = [](const double* v) { return Vec3{float(v[0]), float(v[1]), float(v[2])}; };
    return {f3(xh), f3(yh), f3(zh)};
}

}  // namespace

Dimension dimension_from_stored(const StoredDim& s) {
    Dimension d;
    d.id = s.id;
    d.start = s.start;
    d.end = s.end;
    d.anchor_start = s.anchor_start;
    d.anchor_end = s.anchor_end;
    d.offset_dir = s.offset_dir;
    std::tie(d.start_kind, d.start_axis) = snap_kind_from_key(s.attach_start);
    std::tie(d.end_kind, d.end_axis) = snap_kind_from_key(s.attach_end);
    // Rebuilt instead of copied, so stored axes that are skewed or not of unit length still give a
    // proper frame.
    d.frame = s.frame ? frame_from_axes((*s.frame)[0], (*s.frame)[1]) : kIdentityFrame;
    return d;
}

StoredComment comment_to_stored(const Comment& c) { return {c.id, c.text, c.position}; }
Comment comment_from_stored(const StoredComment& s) { return {s.id, s.text, s.position}; }

// Accepts decimal digits with one optional leading plus: "+7" and "007" both give 7, while "", "+"
// and "-7" give nothing.
std::optional<uint64_t> parse_numeric_id(std::string_view id) {
    if (!id.empty() && id[0] == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently.
        // 18446744073709551615 passes, and the same number ending in 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

// Measures the span along the frame's own axes, not the world's. A span of (3, 4, 0) needs legs;
// (5, 0, 0) already lies along one axis and doesn't.
bool needs_axis_legs(const Vec3& start, const Vec3& end, const Frame3& frame) {
    const Vec3 d = sub(end, start);
    return nonzero_axes({dot(d, frame[0]), dot(d, frame[1]), dot(d, frame[2])}).size() >= 2;
}

std::vector<uint8_t> nonzero_axes(const Vec3& components) {
    std::vector<uint8_t> out;
    // Components up to 0.0005 count as zero, so rounding noise doesn't add an axis.
    for (uint8_t a = 0; a < 3; ++a)
        if (std::fabs(components[a]) > 5e-4f) out.push_back(a);
    return out;
}

// Direction matters: the same two points swapped are a different dimension. The negated
// comparisons make NaN count as different.
bool same_dimension_geometry(const Dimension& d, const Vec3& start, const Vec3& end, const Frame3& frame) {
    if (!(distance(d.start, start) < 1e-4f) || !(distance(d.end, end) < 1e-4f)) return false;
    for (int a = 0; a < 3; ++a)
        if (!(distance(d.frame[a], frame[a]) < 1e-4f)) return false;
    return true;
}

// ---- Viewer operations ----

bool Viewer::delete_selected_dimension() {
    // The index is copied first because the selection is cleared even when it turns out to be
    // stale. After an erase the later entries move down, so a kept index would point at another
    // dimension.
    const auto index = selected_dimension;
    selected_dimension.reset();
    if (!index || *index >= dimensions.size()) return false;
    dimensions.erase(dimensions.begin() + static_cast<std::ptrdiff_t>(*index));
    annotations_dirty = true;
    return true;
}

bool Viewer::delete_selected_comment() {
    const auto index = selected_comment;
    selected_comment.reset();
    if (!index || *index >= comments.size()) return false;
    comments.erase(comments.begin() + static_cast<std::ptrdiff_t>(*index));
    annotations_dirty = true;
    return true;
}

bool Viewer::remove_last_dimension() {
    if (dimensions.empty()) return false;
    dimensions.pop_back();
    // Cleared whichever dimension was selected, so the index can't be left pointing past the end.
    selected_dimension.reset();
    annotations_dirty = true;
    return true;
}

void Viewer::add_comment(std::string text, const Vec3& position) {
    // The new id is worked out from the comments already present, before the new one joins them.
    comments.push_back({next_numeric_id(comments, [](const Comment& c) -> const std::string& { return c.id; }),
                        std::move(text), position});
    annotations_dirty = true;
}

Vec3 Viewer::comment_point(float x, float y, float aspect) const {
    const CameraRay ray = camera.screen_ray(x, y, aspect);
    if (auto hit = cast(ray.origin, ray.direction)) return hit->point;
    // With nothing under the pointer, the comment is placed 10 units along the ray.
    return add(ray.origin, mul(ray.direction, 10));
}

// ---- Screen geometry ----

Vec3 camera_screen_up(const Viewer& viewer) {
    const Vec3 d = viewer.camera.forward();
    const Vec3 s = cross(d, viewer.camera.up);
    // camera.up may lean towards the view direction; the two cross products give the part of it
    // that is square to the view.
    return normalize(cross(s, d));
}

std::pair<Vec3, Vec3> dimension_line(const Viewer& viewer, const Dimension& dim, float view_height_px) {
    const Camera& cam = viewer.camera;
    const Vec3 f = cam.forward();
    float h;
    if (cam.perspective) {
        // Depth of the midpoint along the view direction, which stands for the whole line when the
        // scale is chosen.
        const float depth = dot(sub(mul(add(dim.start, dim.end), 0.5f), cam.eye), f);
        h = 2 * std::tan(cam.fov_y / 2) * std::max(depth, 0.05f);
    } else {
        h = cam.ortho_height;
    }
    // The world length that covers 36 pixels, so the offset looks the same at any zoom. A visible
    // height of 20 over 1000 pixels gives 0.72.
    const float offset_len = h / std::max(view_height_px, 1.0f) * 36;
    const Vec3 r = normalize(sub(dim.end, dim.start));
    Vec3 side = camera_screen_up(viewer);
    // A line running nearly up the screen would leave almost no sideways part of screen up, so
    // screen right is used instead.
    if (std::fabs(dot(side, r)) > 0.98f) side = normalize(cross(f, cam.up));
    Vec3 dir;
    // With start and end together r has no direction, so nothing can be made square to it and the
    // first usable direction is taken as it is.
    if (!(length2(sub(dim.end, dim.start)) > 1e-12f)) {
        if (length2(dim.offset_dir) > 1e-12f) dir = normalize(dim.offset_dir);
        else if (length2(side) > 1e-12f) dir = normalize(side);
        else dir = {0, 0, 1};
    } else {
        // Taking out the part along the line leaves a square offset: (1, 1, 0) against a line
        // along X becomes (0, 1, 0).
        const Vec3 a = sub(dim.offset_dir, mul(r, dot(dim.offset_dir, r)));
        const Vec3 b = sub(side, mul(r, dot(side, r)));
        // The stored direction is preferred, then the screen's. The last two choices use a world
        // axis that isn't parallel to the line, so dir always has a length.
        if (length2(a) > 1e-10f) dir = normalize(a);
        else if (length2(b) > 1e-10f) dir = normalize(b);
        else if (std::fabs(r[2]) < 0.99f) dir = normalize(sub(Vec3{0, 0, 1}, mul(r, r[2])));
        else dir = normalize(sub(Vec3{1, 0, 0}, mul(r, r[0])));
    }
    const Vec3 offset = mul(dir, offset_len);
    return {add(dim.start, offset), add(dim.end, offset)};
}

// Points outside rect still get a position, so a line that is partly out of view can be measured.
std::optional<std::array<float, 2>> screen_point(const Viewer& viewer, const Vec3& p, const ViewRect& rect,
                                                 float aspect) {
    const core::Mat4 vp = viewer.camera.view_projection(aspect, viewer.model_radius);
    float clip[4];
    for (int row = 0; row < 4; ++row)
        clip[row] = vp[row] * p[0] + vp[4 + row] * p[1] + vp[8 + row] * p[2] + vp[12 + row];
    // At or behind the eye the divide would blow up or mirror the point to the wrong side.
    // Orthographic w is 1 and needs no test.
    if (viewer.camera.perspective && !(clip[3] > 1e-6f)) return std::nullopt;
    const float nx = clip[0] / clip[3], ny = clip[1] / clip[3];
    const float x = (nx * 0.5f + 0.5f) * rect.width() + rect.left;
    // Clip space points up and the screen points down, so y is flipped.
    const float y = (0.5f - ny * 0.5f) * rect.height() + rect.top;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    return std::array<float, 2>{x, y};
}

std::optional<size_t> pick_dimension(const Viewer& viewer, std::array<float, 2> pointer, const ViewRect& rect,
                                     float aspect) {
    const float limit = viewer.touch_mode ? 24.0f : 12.0f;
    std::optional<size_t> best;
    float best_d = 0;
    for (size_t i = 0; i < viewer.dimensions.size(); ++i) {
        // Uses the offset line from dimension_line, not the measured points themselves.
        const auto [a3, b3] = dimension_line(viewer, viewer.dimensions[i], rect.height());
        const auto a = screen_point(viewer, a3, rect, aspect);
        const auto b = screen_point(viewer, b3, rect, aspect);
        // A dimension with either end behind the eye can't be picked.
        if (!a || !b) continue;
        const float mx = ((*a)[0] + (*b)[0]) / 2, my = ((*a)[1] + (*b)[1]) / 2;
        float d;
        // An 80 by 22 box around the midpoint counts as a direct hit, so it beats a nearby line.
        if (std::fabs(pointer[0] - mx) < 40 && std::fabs(pointer[1] - my) < 11) {
            d = 0;
        } else {
            const float sx = (*b)[0] - (*a)[0], sy = (*b)[1] - (*a)[1];
            const float len2 = sx * sx + sy * sy;
            float t = 0;
            // A line seen end on has no length to divide by, so t stays 0 and the distance is
            // taken to its first end. Clamping t keeps the nearest point within the segment.
            if (std::sqrt(len2) >= 0.001f)
                t = std::clamp(((pointer[0] - (*a)[0]) * sx + (pointer[1] - (*a)[1]) * sy) / len2, 0.0f, 1.0f);
            d = std::hypot(pointer[0] - ((*a)[0] + sx * t), pointer[1] - ((*a)[1] + sy * t));
        }
        if (!(d <= limit)) continue;
        // The strict comparison lets the earlier dimension win a tie.
        if (!best || d < best_d) best = i, best_d = d;
    }
    return best;
}

std::optional<size_t> pick_comment(const Viewer& viewer, std::array<float, 2> pointer, const ViewRect& rect,
                                   float aspect) {
    const float limit = viewer.touch_mode ? 24.0f : 12.0f;
    // Runs from last to first, so a later comment wins where two overlap. The decrement inside the
    // test lets an unsigned index stop after 0.
    for (size_t i = viewer.comments.size(); i-- > 0;) {
        const Comment& c = viewer.comments[i];
        const auto pin = screen_point(viewer, c.position, rect, aspect);
        if (!pin) continue;
        if (std::hypot(pointer[0] - (*pin)[0], pointer[1] - (*pin)[1]) <= limit) return i;
        // The text box is estimated from character counts, without measuring the font. "Hi" above
        // "there" gives 2 lines and a longest of 5, so 45 wide and 44 high.
        size_t lines = 0, longest = 0;
        std::string_view rest = c.text;
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // Text with Windows line ends would otherwise count one extra character per line.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            longest = std::max(longest, core::unicode::code_point_count(line));
            ++lines;
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        lines = std::max<size_t>(lines, 1);
        // Width stops growing at 60 characters, which is 430. An empty comment still has a box 17
        // wide.
        const float w = c.text.empty() ? 17.0f : static_cast<float>(std::min<size_t>(longest, 60)) * 7 + 10;
        const float h = static_cast<float>(lines) * 18 + 8;
        // The box starts at the pin and reaches to the right, centred on it vertically.
        if (pointer[0] >= (*pin)[0] && pointer[0] <= (*pin)[0] + w && pointer[1] >= (*pin)[1] - h / 2 &&
            pointer[1] <= (*pin)[1] + h / 2)
            return i;
    }
    return std::nullopt;
}

std::optional<core::PickHit> tolerant_pick(const Viewer& viewer, std::array<float, 2> position, const ViewRect& rect,
                                           float aspect) {
    auto pick = [&](float px, float py) -> std::optional<core::PickHit> {
        // Probes near an edge are moved back inside the view, so they don't test points that
        // aren't shown.
        px = std::clamp(px, rect.left, rect.right);
        py = std::clamp(py, rect.top, rect.bottom);
        const float w = rect.width(), h = rect.height();
        if (!(w > 0) || !(h > 0)) return std::nullopt;
        return viewer.pick_at(2 * (px - rect.left) / w - 1, 1 - 2 * (py - rect.top) / h, aspect);
    };
    // An exact hit wins outright, even if something closer to the camera lies a few pixels away.
    if (auto hit = pick(position[0], position[1])) return hit;
    // The 12 pixel ring is tried only if the 6 pixel ring finds nothing.
    for (float r : {6.0f, 12.0f}) {
        // Puts the diagonal probes on the same circle as the straight ones: a radius of 6 gives
        // about 4.24 each way.
        const float q = r * 0.70710678f;
        const std::array<std::array<float, 2>, 8> probes{
            {{r, 0}, {-r, 0}, {0, -r}, {0, r}, {q, -q}, {-q, -q}, {q, q}, {-q, q}}};
        std::optional<core::PickHit> best;
        for (const auto& p : probes) {
            auto hit = pick(position[0] + p[0], position[1] + p[1]);
            // Among one ring's hits the smallest t wins, so the surface nearest the camera is
            // chosen over one seen behind it.
            if (hit && (!best || hit->t < best->t)) best = hit;
        }
        if (best) return best;
    }
    return std::nullopt;
}

}  // namespace kivoro::app
