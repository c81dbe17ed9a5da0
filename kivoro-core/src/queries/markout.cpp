/*
 * Works out where each beam and column of a model is to be dimensioned from, and finds a reference
 * hole for a member. run_markout classifies each member by tag or name and hands it to
 * analyse_member, which picks the member's main shape, takes a direction from its long edges and
 * places an anchor by the rule for its kind. find_reference_hole takes a separate path through
 * marker objects or grouped hole circles. Both paths end in choose_reference, which picks the
 * grid, compass or model origin to measure from. The model is only read, and a member that cannot
 * be placed becomes a failure with a reason.
 */
#include "kivoro/core/queries/markout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "kivoro/core/queries/circles.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/model/geometry.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "query_math.hpp"

namespace kivoro::core {
namespace {

using namespace qmath;

constexpr double kDegreesPerRadian = 57.29577951308232;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "S_B" / "S_C" at the start or after '#' or ':', ending the text or before
// ':'. Only the first occurrence counts.
bool has_member_token(std::string_view tag, std::string_view token) {
    // A bad first occurrence is final: "XS_B#S_B" is refused because the S_B found first follows
    // an X, while "W#S_B:1" is accepted.
    size_t p = tag.find(token);
    if (p == std::string_view::npos) return false;
    bool starts = p == 0 || tag[p - 1] == '#' || tag[p - 1] == ':';
    size_t after = p + token.size();
    return starts && (after == tag.size() || tag[after] == ':');
}

// A member name such as B101 or C207-A: a capital B or C, three digits, then
// the end or a non-digit.
std::optional<MemberKind> kind_from_name(std::string_view name) {
    // The length test must come first, since the next line reads the characters up to index 3.
    // "B101A" passes, while "B1014" is refused for its fourth digit.
    if (name.size() < 4) return std::nullopt;
    if (!is_ascii_digit(name[1]) || !is_ascii_digit(name[2]) || !is_ascii_digit(name[3])) return std::nullopt;
    if (name.size() > 4 && is_ascii_digit(name[4])) return std::nullopt;
    if (name[0] == 'B') return MemberKind::Beam;
    if (name[0] == 'C') return MemberKind::Column;
    return std::nullopt;
}

std::string member_id(const ModelTables& model, uint32_t object) {
    const auto& info = model.objects[object].info;
    if (info) {
        std::string id = unicode::trim(info->persistent_id);
        if (!id.empty()) return id;
    }
    // Without a persistent id the key rests on the object's index, so it stays the same only while
    // the order of model.objects does.
    return "n" + std::to_string(object);
}

// An index past the table means no tag and gives an empty view. Otherwise the view points into the
// model and must not outlive it.
std::string_view tag_name(const ModelTables& model, uint32_t tag) {
    return tag < model.tags.size() ? std::string_view(model.tags[tag].name) : std::string_view();
}

float plan_distance(const Vec3& a, const Vec3& b) {
    float dx = a[0] - b[0], dy = a[1] - b[1];
    return std::sqrt(dx * dx + dy * dy);
}

std::string format_angle(const char* fmt, double degrees) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, degrees);
    return buf;
}

// Least and greatest projection of the points on a unit vector.
struct Extent {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    double mid() const { return (lo + hi) * 0.5; }
};

Extent project(const std::vector<DVec3>& points, const DVec3& dir) {
    Extent e;
    for (const auto& p : points) {
        double v = dot(p, dir);
        e.lo = std::min(e.lo, v);
        e.hi = std::max(e.hi, v);
    }
    return e;
}

// Has no guard against a zero vector, so each caller must make sure that the length is not zero.
DVec3 normalised(const DVec3& v) { return scale(v, 1.0 / length(v)); }

// Rules out plates, hardware, labels and other detail, which could otherwise be taken for the
// member's main body. The tag and name tests are case-sensitive.
bool skipped_for_shape(const ModelTables& model, const ModelObject& obj) {
    if (obj.plate) return true;
    std::string_view tag = tag_name(model, obj.tag);
    for (std::string_view word :
         {"Holes", "Etches", "Bolts", "Bolt Heads", "Labels", "Center Lines", "Studs", "Plates"})
        if (contains(tag, word)) return true;
    const std::string& name = obj.name;
    if (contains(name, "Label") || contains(name, "Hole")) return true;
    if (name.size() >= 8 && name.starts_with("Hardware")) return true;
    if (name.size() >= 4 && name.starts_with(" \u2022")) return true;
    return false;
}

// The largest descendant by the diagonal of its own parts' box; the first
// visited wins ties.
std::optional<uint32_t> find_shape_object(const ModelTables& model, uint32_t member) {
    std::optional<uint32_t> shape;
    float best = 0;
    const auto& children = model.objects[member].children;
    std::vector<uint32_t> stack(children.begin(), children.end());
    while (!stack.empty()) {
        uint32_t o = stack.back();
        stack.pop_back();
        const ModelObject& obj = model.objects[o];
        // Skipping comes before the children are pushed, so everything below a skipped object is
        // left out as well.
        if (skipped_for_shape(model, obj)) continue;
        stack.insert(stack.end(), obj.children.begin(), obj.children.end());
        Aabb box;
        // Built from the object's own parts, so a group that merely holds large children does not
        // compete with them; its children are still visited.
        for (uint32_t p = obj.first_part; p < obj.part_end; ++p) box.add_box(model.parts[p].aabb);
        if (box.is_empty()) continue;
        Vec3 diag = sub(box.max, box.min);
        float len2 = dot(diag, diag);
        if (!(len2 > 0)) continue;
        float len = std::sqrt(len2);
        if (!shape || len > best) {
            shape = o;
            best = len;
        }
    }
    return shape;
}

// True when `candidate` beats `best` on the first key where they differ; a
// NaN comparison never replaces.
bool better_reference(const Vec3& candidate, const Vec3& best, const Vec3& point) {
    const float keys_c[3] = {std::fabs(candidate[2] - point[2]), plan_distance(candidate, point), candidate[2]};
    const float keys_b[3] = {std::fabs(best[2] - point[2]), plan_distance(best, point), best[2]};
    for (int k = 0; k < 3; ++k) {
        if (keys_c[k] < keys_b[k]) return true;
        if (!(keys_c[k] == keys_b[k])) return false;
    }
    return false;
}

// Highest point, nearer to `u` in plan when within 0.001 in height.
Vec3 choose_high_point(const std::vector<Vec3>& points, const Vec3& u) {
    // Needs at least one point; both callers check for that first.
    Vec3 best = points.front();
    for (size_t i = 1; i < points.size(); ++i) {
        const Vec3& c = points[i];
        // Only a rise of more than 0.001 wins on height alone. From a best at 3.0, a point at
        // 3.002 replaces it wherever it lies, while one at 3.0005 or 2.9995 must also be nearer to
        // u in plan.
        if (c[2] > best[2] + 0.001f ||
            (std::fabs(c[2] - best[2]) <= 0.001f && plan_distance(best, u) > plan_distance(c, u)))
            best = c;
    }
    return best;
}

MarkoutFailure failure(const ModelTables& model, uint32_t object, std::string reason) {
    return MarkoutFailure{object_label(model, object), std::move(reason), object};
}

}  // namespace

// The tag outranks the object's name, and that outranks the instance name. No match anywhere gives
// nothing, which run_markout counts as skipped.
std::optional<MemberKind> member_kind(const ModelTables& model, uint32_t object) {
    const ModelObject& obj = model.objects[object];
    std::string tag = unicode::trim(tag_name(model, obj.tag));
    if (has_member_token(tag, "S_B")) return MemberKind::Beam;
    if (has_member_token(tag, "S_C")) return MemberKind::Column;
    if (auto kind = kind_from_name(unicode::trim(obj.name))) return kind;
    if (!obj.info) return std::nullopt;
    return kind_from_name(unicode::trim(obj.info->instance_name));
}

std::string markout_key(const ModelTables& model, uint32_t object, MemberKind kind) {
    return std::string("markout:") + (kind == MemberKind::Beam ? "B" : "C") + ":" + member_id(model, object);
}

std::string top_hole_key(const ModelTables& model, uint32_t object) { return "tophole:" + member_id(model, object); }

// Gathers the descendants that belong to this member, without the member itself. A nested member
// is left out together with all below it, because its parts are its own.
std::vector<uint32_t> member_parts(const ModelTables& model, uint32_t member) {
    std::vector<uint32_t> out;
    const auto& children = model.objects[member].children;
    std::vector<uint32_t> stack(children.begin(), children.end());
    while (!stack.empty()) {
        uint32_t o = stack.back();
        stack.pop_back();
        const ModelObject& obj = model.objects[o];
        if (obj.member) continue;
        out.push_back(o);
        stack.insert(stack.end(), obj.children.begin(), obj.children.end());
    }
    // The stack visits the last child first; sorting by index gives callers an order that does not
    // depend on the walk.
    std::sort(out.begin(), out.end());
    return out;
}

// Covers the object's own parts and not those of its children. A position may occur more than
// once, which does not affect the extents computed from it.
std::vector<DVec3> member_points(const ModelTables& model, uint32_t object) {
    std::vector<DVec3> out;
    const ModelObject& obj = model.objects[object];
    for (uint32_t p = obj.first_part; p < obj.part_end; ++p) {
        const Part& part = model.parts[p];
        const PartVertices vertices = part_vertices(model, p);
        for (uint32_t v = part.vertex_start; v < part.vertex_end; ++v) out.push_back(widen(vertices.position(v)));
    }
    return out;
}

// Walks down from object 0, which is taken as the root and not tested itself. Members are passed
// over with their contents, and a compass is not searched for further compasses inside it.
std::vector<CompassMark> find_compass(const ModelTables& model) {
    std::vector<CompassMark> marks;
    if (model.objects.empty()) return marks;
    const auto& root_children = model.objects[0].children;
    std::vector<uint32_t> stack(root_children.begin(), root_children.end());
    while (!stack.empty()) {
        uint32_t o = stack.back();
        stack.pop_back();
        const ModelObject& obj = model.objects[o];
        if (obj.member) continue;
        // The space between the two names keeps a word from being matched across their join.
        std::string text = unicode::to_lower(obj.name) + " " +
                           (obj.info ? unicode::to_lower(obj.info->definition_name) : std::string());
        bool compass = contains(text, "compass") && !contains(text, "label") && !contains(text, "indicator");
        if (!compass) {
            stack.insert(stack.end(), obj.children.begin(), obj.children.end());
            continue;
        }
        if (obj.aabb.is_empty()) continue;
        Vec3 position = box_centre(obj.aabb);
        // Children are pushed in reverse so that the first child is popped first. The search
        // therefore runs in tree order, and the first indicator found replaces the centre of the
        // whole compass as its position.
        std::vector<uint32_t> below(obj.children.rbegin(), obj.children.rend());
        while (!below.empty()) {
            uint32_t d = below.back();
            below.pop_back();
            const ModelObject& desc = model.objects[d];
            if (!desc.aabb.is_empty() && contains(unicode::to_lower(desc.name), "true north indicator")) {
                position = box_centre(desc.aabb);
                break;
            }
            below.insert(below.end(), desc.children.rbegin(), desc.children.rend());
        }
        marks.push_back({o, position});
    }
    std::stable_sort(marks.begin(), marks.end(),
                     [](const CompassMark& a, const CompassMark& b) { return a.object < b.object; });
    return marks;
}

DimensionReference choose_reference(const MarkoutRefs& refs, const ModelTables& model, const Vec3& point) {
    auto from_grid = [](const GridEntry& g) {
        DimensionReference r;
        r.grid_object = g.object;
        r.origin = g.frame.origin;
        r.x_axis = g.frame.x;
        r.y_axis = g.frame.y;
        r.z_axis = g.frame.z;
        return r;
    };
    // A pinned grid that is not in the list is no error: the choice falls through to the best
    // grid, then to the compasses.
    if (refs.pinned_grid) {
        for (const auto& g : refs.grids)
            if (g.object == *refs.pinned_grid) return from_grid(g);
    }
    if (!refs.grids.empty()) {
        const GridEntry* best = &refs.grids.front();
        for (const auto& g : refs.grids)
            if (better_reference(g.frame.origin, best->frame.origin, point)) best = &g;
        return from_grid(*best);
    }
    // From here on no grid is involved, so the axes keep the defaults of DimensionReference and
    // only the origin is set.
    DimensionReference r;
    if (!refs.compasses.empty()) {
        const CompassMark* best = &refs.compasses.front();
        for (const auto& c : refs.compasses)
            if (better_reference(c.position, best->position, point)) best = &c;
        r.compass_object = best->object;
        r.origin = best->position;
        return r;
    }
    // With neither grid nor compass, the reference is the negated model origin, and both object
    // fields stay as they were constructed.
    for (int a = 0; a < 3; ++a) r.origin[a] = -static_cast<float>(model.origin[a]);
    return r;
}

namespace {

// The member's direction: the mean of its shape's long edges (within 95% of
// the longest), turned to point up (else +x, else +y); the reason when there
// are no edges or the long ones are not parallel.
std::variant<DVec3, std::string> extrusion_axis(const ModelTables& model, const ModelObject& shape_obj) {
    struct Segment {
        DVec3 dir;
        double length;
    };
    std::vector<Segment> segments;
    double longest = -1;
    for (uint32_t l = shape_obj.first_line_set; l < shape_obj.line_set_end; ++l) {
        const std::span<const Vec3> points = line_set_points(model, l);
        // Points come in pairs, each an edge of its own; a last point without a partner is
        // ignored. Writing the test as k + 1 < size also keeps an empty set from wrapping around
        // below zero.
        for (std::size_t k = 0; k + 1 < points.size(); k += 2) {
            DVec3 d = sub(widen(points[k + 1]), widen(points[k]));
            double len = length(d);
            segments.push_back({d, len});
            if (len > longest) longest = len;  // NaN never counts
        }
    }
    if (segments.empty() || !(longest >= 0.0001))
        return std::string("its shape has no edges to take the direction from");

    const double threshold = 0.95 * longest;
    size_t first_long = 0;
    while (!(segments[first_long].length >= threshold)) ++first_long;
    const DVec3 u0 = scale(segments[first_long].dir, 1.0 / segments[first_long].length);
    DVec3 sum{0, 0, 0};
    double spread = 0;
    for (size_t i = first_long; i < segments.size(); ++i) {
        if (!(segments[i].length >= threshold)) continue;
        DVec3 d = scale(segments[i].dir, 1.0 / segments[i].length);
        // Parallel edges may be drawn from either end. Turning each towards the first long edge
        // stops opposite ones from cancelling, and the sum cannot vanish because no term points
        // against that edge.
        if (dot(u0, d) < 0) d = scale(d, -1.0);
        // Rounding can lift the dot product of two unit vectors slightly above 1, where acos gives
        // NaN. That would never compare greater than spread, so the value is clamped first.
        double angle = std::acos(std::clamp(dot(u0, d), -1.0, 1.0)) * kDegreesPerRadian;
        if (angle > spread) spread = angle;
        sum = add(sum, d);
    }
    DVec3 axis = normalised(sum);
    // The 1e-9 margins stop rounding noise from choosing the sign: a level beam with z = -1e-12 is
    // turned by its x component, not by that tiny slope.
    bool flip = std::fabs(axis[2]) > 1e-9 ? axis[2] < 0 : std::fabs(axis[0]) > 1e-9 ? axis[0] < 0 : axis[1] < 0;
    if (flip) axis = scale(axis, -1.0);
    if (spread > 0.1)
        return "its long edges are not parallel (" + format_angle("%.2f", spread) +
               "\u00b0 apart), so it is not a plain extrusion";
    return axis;
}

// The foot of a column along `axis`: its own lowest point, or lower, the
// bottom of a base plate below the column's centre line (c1, c2 across)
// reaching at most 0.3048 below it.
double column_base(const ModelTables& model, uint32_t object, const DVec3& axis, const DVec3& e1, const DVec3& e2,
                   double a_min, double c1, double c2) {
    double base = a_min;
    // Searches everything under the member for plates, not just its shape. A plate is measured by
    // its own parts and its children are not visited.
    const auto& children = model.objects[object].children;
    std::vector<uint32_t> stack(children.begin(), children.end());
    while (!stack.empty()) {
        uint32_t o = stack.back();
        stack.pop_back();
        const ModelObject& obj = model.objects[o];
        if (!obj.plate) {
            stack.insert(stack.end(), obj.children.begin(), obj.children.end());
            continue;
        }
        auto plate_points = member_points(model, o);
        Extent pa = project(plate_points, axis), p1 = project(plate_points, e1), p2 = project(plate_points, e2);
        bool covers = c1 >= p1.lo - 0.001 && c1 <= p1.hi + 0.001 && c2 >= p2.lo - 0.001 && c2 <= p2.hi + 0.001;
        // A plate counts if it reaches below the foot and its upper side comes within 0.001 of it.
        // With a_min = 0, a plate from -0.02 to 0 moves the base to -0.02, but one from -0.05 to
        // -0.02 is ignored. Comparing with a_min and not with base means that a second plate
        // stacked under the first does not count.
        if (covers && pa.lo < a_min - 0.0001 && pa.hi >= a_min - 0.001 && a_min - pa.lo <= 0.3048)
            base = std::min(base, pa.lo);
    }
    return base;
}

// A column's anchor (the centre of its foot) and reference; the reason when it leans.
std::optional<std::string> place_column(const ModelTables& model, const MarkoutRefs& refs, uint32_t object,
                                        const DVec3& axis, const std::vector<DVec3>& points, MarkoutDimension& dim,
                                        DimensionReference& ref) {
    // The axis already points up, so one comparison is enough. The limit of 0.9 allows a lean of
    // about 25.8 degrees.
    if (axis[2] < 0.9)
        return "it is named as a column but leans " +
               format_angle("%.0f", std::acos(std::max(axis[2], -1.0)) * kDegreesPerRadian) + "\u00b0 from vertical";
    // The x direction with its part along the axis removed. It cannot be zero, because an axis
    // with z of at least 0.9 has an x component below 0.44.
    DVec3 e1 = normalised(sub(DVec3{1, 0, 0}, scale(axis, axis[0])));
    DVec3 e2 = cross(axis, e1);
    const double a_min = project(points, axis).lo;
    const double c1 = project(points, e1).mid(), c2 = project(points, e2).mid();
    const double base = column_base(model, object, axis, e1, e2, a_min, c1, c2);
    // Turns the three measures along axis, e1 and e2 back into model coordinates. An upright
    // column spanning x 2 to 4 and y 1 to 3 with its base at 0 gets the anchor (3,2,0).
    dim.anchor = narrow(add(add(scale(axis, base), scale(e1, c1)), scale(e2, c2)));
    ref = choose_reference(refs, model, dim.anchor);
    return std::nullopt;
}

// A beam's anchor (the lower end of its top centre line; of level ends, the
// one nearer the reference in plan), slope and reference; the reason when it
// is steeper than a beam.
std::optional<std::string> place_beam(const ModelTables& model, const MarkoutRefs& refs, const DVec3& axis,
                                      const std::vector<DVec3>& points, MarkoutDimension& dim,
                                      DimensionReference& ref) {
    // The sign is dropped because only steepness matters; 0.9 is about 64 degrees from level.
    if (std::fabs(axis[2]) > 0.9)
        return "it is named as a beam but runs " +
               format_angle("%.0f", std::asin(std::fabs(axis[2])) * kDegreesPerRadian) + "\u00b0 from level";
    // The up direction made square to the beam, so that top is measured across a sloping beam and
    // not straight up. The limit above keeps this vector from being zero.
    DVec3 w = normalised(sub(DVec3{0, 0, 1}, scale(axis, axis[2])));
    DVec3 s = cross(axis, w);
    Extent along = project(points, axis);
    const double top = project(points, w).hi, c = project(points, s).mid();
    DVec3 across = add(scale(w, top), scale(s, c));
    DVec3 p_max = add(scale(axis, along.hi), across), p_min = add(scale(axis, along.lo), across);
    const bool max_lower = p_max[2] < p_min[2];
    Vec3 lower = narrow(max_lower ? p_max : p_min), other = narrow(max_lower ? p_min : p_max);
    // The reference is chosen from the lower end and is not chosen again if the anchor then moves
    // to the other end.
    ref = choose_reference(refs, model, lower);
    dim.level_ends = std::fabs(p_max[2] - p_min[2]) <= 0.0005;
    // For a level beam from (0,0,3.4) to (6,0,3.4) and a grid origin at (10,0,0), lower is the
    // first end at plan distance 10 and other is at 4, so the anchor becomes (6,0,3.4). Equal
    // distances keep lower.
    dim.anchor = dim.level_ends && plan_distance(lower, ref.origin) > plan_distance(other, ref.origin) ? other : lower;
    dim.slope_degrees = static_cast<float>(std::asin(std::fabs(axis[2])) * kDegreesPerRadian);
    return std::nullopt;
}

}  // namespace

std::variant<MarkoutDimension, MarkoutFailure> analyse_member(const ModelTables& model, const MarkoutRefs& refs,
                                                              uint32_t object, MemberKind kind) {
    auto shape = find_shape_object(model, object);
    if (!shape) return failure(model, object, "it has no shape geometry of its own");
    auto axis_or = extrusion_axis(model, model.objects[*shape]);
    if (auto* why = std::get_if<std::string>(&axis_or)) return failure(model, object, std::move(*why));
    const DVec3 axis = std::get<DVec3>(axis_or);

    // Only the chosen shape is measured, so bolts, labels and other detail under the member do not
    // shift the anchor.
    const std::vector<DVec3> points = member_points(model, *shape);
    MarkoutDimension dim;
    dim.name = object_label(model, object);
    dim.key = markout_key(model, object, kind);
    dim.object = object;
    dim.kind = kind;
    DimensionReference ref;
    const std::optional<std::string> refused = kind == MemberKind::Column
                                                   ? place_column(model, refs, object, axis, points, dim, ref)
                                                   : place_beam(model, refs, axis, points, dim, ref);
    // On refusal neither dim nor ref has been given a position, and both are dropped in favour of
    // the failure.
    if (refused) return failure(model, object, *refused);
    dim.grid_object = ref.grid_object;
    dim.compass_object = ref.compass_object;
    dim.origin = ref.origin;
    dim.x_axis = ref.x_axis;
    dim.y_axis = ref.y_axis;
    dim.z_axis = ref.z_axis;
    return dim;
}

MarkoutResult run_markout(const ModelTables& model, const MarkoutRefs& refs) {
    MarkoutResult result;
    result.compasses = refs.compasses;
    result.grids = refs.grids;
    // Members of no known kind are only counted, while those of a known kind that cannot be placed
    // are kept as failures, in object order.
    for (uint32_t o = 0; o < model.objects.size(); ++o) {
        if (!model.objects[o].member) continue;
        auto kind = member_kind(model, o);
        if (!kind) {
            ++result.skipped;
            continue;
        }
        auto outcome = analyse_member(model, refs, o, *kind);
        if (auto* dim = std::get_if<MarkoutDimension>(&outcome)) result.dimensions.push_back(std::move(*dim));
        else result.failures.push_back(std::get<MarkoutFailure>(std::move(outcome)));
    }
    std::stable_sort(result.dimensions.begin(), result.dimensions.end(),
                     [](const MarkoutDimension& a, const MarkoutDimension& b) {
                         if (a.kind != b.kind) return a.kind < b.kind;
                         if (a.name != b.name) return a.name < b.name;
                         // The key separates members that share a kind and name, so their order
                         // does not rest on their position in the model.
                         return a.key < b.key;
                     });
    return result;
}

namespace {

// The centres of the parts named as top-hole markers; those also named as
// centred, when there are any.
std::vector<Vec3> top_hole_markers(const ModelTables& model, const std::vector<uint32_t>& parts) {
    std::vector<Vec3> markers, centred;
    for (uint32_t o : parts) {
        const ModelObject& obj = model.objects[o];
        if (obj.aabb.is_empty()) continue;
        std::string texts[3] = {unicode::to_lower(obj.name),
                                obj.info ? unicode::to_lower(obj.info->instance_name) : std::string(),
                                obj.info ? unicode::to_lower(obj.info->definition_name) : std::string()};
        auto any = [&](std::initializer_list<std::string_view> words) {
            // Each text is searched by itself, so a phrase must lie wholly within one name. The
            // search words have to be lower case because the texts have been lowered.
            for (const auto& t : texts)
                for (auto w : words)
                    if (contains(t, w)) return true;
            return false;
        };
        if (!any({"top hole", "tophole", "top_hole"})) continue;
        Vec3 point = box_centre(obj.aabb);
        markers.push_back(point);
        if (any({"center", "centre"})) centred.push_back(point);
    }
    if (!centred.empty()) return centred;
    return markers;
}

// The circles of the parts whose tag or name says "hole".
std::vector<Circle> hole_circles(const ModelTables& model, const std::vector<uint32_t>& parts) {
    std::vector<Circle> circles;
    for (uint32_t o : parts) {
        const ModelObject& obj = model.objects[o];
        // An object without line sets of its own has no circles to offer, so the name tests are
        // spared.
        if (obj.first_line_set >= obj.line_set_end) continue;
        if (!contains(unicode::to_lower(tag_name(model, obj.tag)), "hole") &&
            !contains(unicode::to_lower(obj.name), "hole"))
            continue;
        auto found = object_circles(model, o);
        circles.insert(circles.end(), found.begin(), found.end());
    }
    return circles;
}

// One centre per hole: the circles of one hole (parallel, within 0.1 along
// the axis, radii within 5% and centres within 0.001 across) averaged.
std::vector<Vec3> hole_centres(const std::vector<Circle>& circles) {
    std::vector<bool> grouped(circles.size(), false);
    std::vector<Vec3> groups;
    for (size_t i = 0; i < circles.size(); ++i) {
        if (grouped[i]) continue;
        grouped[i] = true;
        // The first ungrouped circle is the yardstick for its group: later ones are compared with
        // it and not with the running mean, so a group cannot drift. Two rims at z = 0 and z =
        // 0.02 on one axis yield a single centre at z = 0.01.
        const Circle& ci = circles[i];
        Vec3 total = ci.centre;
        float count = 1;
        for (size_t j = i + 1; j < circles.size(); ++j) {
            if (grouped[j]) continue;
            const Circle& cj = circles[j];
            Vec3 d = sub(cj.centre, ci.centre);
            float along = dot(ci.normal, d);
            // What remains of the offset once the part along the normal is taken away, that is,
            // how far the second centre lies off the first circle's axis.
            Vec3 off = sub(d, scale(ci.normal, along));
            // The absolute value accepts normals that point in opposite directions, as the two
            // rims of one hole may have.
            if (std::fabs(dot(ci.normal, cj.normal)) > 0.999f && std::fabs(along) <= 0.1f &&
                std::fabs(ci.radius - cj.radius) <= 0.05f * ci.radius && std::sqrt(dot(off, off)) <= 0.001f) {
                grouped[j] = true;
                total = add(total, cj.centre);
                count += 1;
            }
        }
        groups.push_back({total[0] / count, total[1] / count, total[2] / count});
    }
    return groups;
}

}  // namespace

// Works for any member, whether or not its kind is known. An index out of range, an object that is
// no member, or a member with neither markers nor hole circles gives nothing.
std::optional<TopHoleMark> find_reference_hole(const ModelTables& model, const MarkoutRefs& refs, uint32_t object) {
    if (object >= model.objects.size() || !model.objects[object].member) return std::nullopt;
    const Aabb& member_box = model.objects[object].aabb;
    // The plan centre of the member's box, used to decide between holes of equal height. Its z is
    // a filler, as only the plan distance to it is taken.
    const Vec3 u{(member_box.min[0] + member_box.max[0]) * 0.5f, (member_box.min[1] + member_box.max[1]) * 0.5f, 0};
    const auto parts = member_parts(model, object);

    TopHoleMark mark;
    // Named markers take precedence: if there is one, the hole circles are not looked at and
    // mark.holes keeps its initial value.
    if (const std::vector<Vec3> markers = top_hole_markers(model, parts); !markers.empty()) {
        mark.hole = choose_high_point(markers, u);
        mark.marker = true;
    } else {
        const std::vector<Vec3> groups = hole_centres(hole_circles(model, parts));
        if (groups.empty()) return std::nullopt;
        mark.hole = choose_high_point(groups, u);
        mark.holes = groups.size();
    }
    DimensionReference ref = choose_reference(refs, model, mark.hole);
    mark.name = object_label(model, object);
    mark.key = top_hole_key(model, object);
    mark.object = object;
    mark.grid_object = ref.grid_object;
    mark.compass_object = ref.compass_object;
    // The point directly above or below the hole at the height of the reference: a hole at (2,3,5)
    // with a reference origin at height 1 gives (2,3,1).
    mark.base = {mark.hole[0], mark.hole[1], ref.origin[2]};
    return mark;
}

}  // namespace kivoro::core
