#include "kivoro/core/queries/measure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "query_math.hpp"

namespace kivoro::core {
namespace {

using namespace qmath;

constexpr uint32_t kSnapLeafSegments = 8;
constexpr size_t kListOfKind[6] = {0, 1, 2, 3, 3, 3};

Vec4 clip_of(const Mat4& m, const Vec3& p) {
    Vec4 c;
    for (int i = 0; i < 4; ++i) c[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
    return c;
}

struct Screen {
    const SnapQuery& q;
    float half_w, half_h;
    Vec2 cursor;
    explicit Screen(const SnapQuery& query)
        : q(query),
          half_w(query.viewport[0] / 2),
          half_h(query.viewport[1] / 2),
          cursor{query.cursor[0] * half_w, query.cursor[1] * half_h} {}
    Vec2 place(const Vec4& clip) const { return {clip[0] / clip[3] * half_w, clip[1] / clip[3] * half_h}; }
    float distance(const Vec2& s) const {
        float dx = s[0] - cursor[0], dy = s[1] - cursor[1];
        return std::sqrt(dx * dx + dy * dy);
    }
    // Pixel distance of a model point in front of the near limit, else nothing.
    std::optional<float> distance_of(const Vec3& p, float* w = nullptr) const {
        Vec4 c = clip_of(q.view_proj, p);
        if (w) *w = c[3];
        if (!(c[3] > kSnapNearW)) return std::nullopt;
        return distance(place(c));
    }
};

bool within(const SnapQuery& q, float d) { return q.radius >= d; }  // false for NaN

bool node_entered(const Screen& screen, const BvhNode& node) {
    float lo_x = std::numeric_limits<float>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
    for (int k = 0; k < 8; ++k) {
        Vec3 corner{(k & 1) ? node.max[0] : node.min[0], (k & 2) ? node.max[1] : node.min[1],
                    (k & 4) ? node.max[2] : node.min[2]};
        Vec4 c = clip_of(screen.q.view_proj, corner);
        if (c[3] <= kSnapNearW) return true;
        Vec2 s = screen.place(c);
        lo_x = std::min(lo_x, s[0]);
        hi_x = std::max(hi_x, s[0]);
        lo_y = std::min(lo_y, s[1]);
        hi_y = std::max(hi_y, s[1]);
    }
    const float r = screen.q.radius;
    const Vec2& cur = screen.cursor;
    return lo_x - r <= cur[0] && cur[0] <= hi_x + r && lo_y - r <= cur[1] && cur[1] <= hi_y + r;
}

void snap_segment(const Screen& screen, const SnapSegment& seg, SnapLists& lists) {
    const SnapQuery& q = screen.q;
    Vec4 ca = clip_of(q.view_proj, seg.p0), cb = clip_of(q.view_proj, seg.p1);
    float wa = ca[3], wb = cb[3];
    if (wa <= kSnapNearW && wb <= kSnapNearW) return;
    if (wa > kSnapNearW) {
        float d = screen.distance(screen.place(ca));
        if (within(q, d)) keep_snap_candidate(lists, {seg.p0, d, seg.object, SnapKind::Endpoint});
    }
    if (wb > kSnapNearW) {
        float d = screen.distance(screen.place(cb));
        if (within(q, d)) keep_snap_candidate(lists, {seg.p1, d, seg.object, SnapKind::Endpoint});
    }
    Vec3 m = scale(add(seg.p0, seg.p1), 0.5f);
    if (auto d = screen.distance_of(m); d && within(q, *d))
        keep_snap_candidate(lists, {m, *d, seg.object, SnapKind::Midpoint});

    // Nearest point on the part of the segment in front of the near limit.
    Vec3 a = seg.p0, b = seg.p1;
    if (wa < kSnapNearW) {
        float t = (kSnapNearW - wa) / (wb - wa);
        a = add(a, scale(sub(b, a), t));
        ca = clip_of(q.view_proj, a);
    } else if (wb < kSnapNearW) {
        float t = (kSnapNearW - wb) / (wa - wb);
        b = add(b, scale(sub(a, b), t));
        cb = clip_of(q.view_proj, b);
    }
    Vec2 sa = screen.place(ca), sb = screen.place(cb);
    Vec2 mv{sb[0] - sa[0], sb[1] - sa[1]};
    float len2 = mv[0] * mv[0] + mv[1] * mv[1];
    float s = 0;
    if (!(len2 < 1e-9f)) {
        s = ((screen.cursor[0] - sa[0]) * mv[0] + (screen.cursor[1] - sa[1]) * mv[1]) / len2;
        s = std::clamp(s, 0.0f, 1.0f);
    }
    float d = screen.distance({sa[0] + s * mv[0], sa[1] + s * mv[1]});
    if (!within(q, d)) return;
    float wa2 = ca[3], wb2 = cb[3];
    float denom = wb2 * (1 - s) + wa2 * s;
    float s2 = std::fabs(denom) < 1e-9f ? s : (wa2 * s) / denom;
    keep_snap_candidate(lists, {add(a, scale(sub(b, a), s2)), d, seg.object, SnapKind::Edge});
}

bool shown(std::span<const uint8_t> visible, uint32_t object) {
    return object < visible.size() && visible[object] == 1;
}

// The nodes build_segment_bvh makes over `n` segments (a range splits in
// halves until it holds at most kSnapLeafSegments), so the hierarchy is held
// exactly: a halving gives at most two distinct sizes a level.
std::size_t segment_bvh_nodes(uint32_t n, std::map<uint32_t, std::size_t>& known) {
    if (n <= kSnapLeafSegments) return 1;
    if (auto it = known.find(n); it != known.end()) return it->second;
    const std::size_t count = 1 + segment_bvh_nodes(n / 2, known) + segment_bvh_nodes(n - n / 2, known);
    known.emplace(n, count);
    return count;
}

std::size_t segment_bvh_nodes(uint32_t n) {
    std::map<uint32_t, std::size_t> known;
    return n == 0 ? 0 : segment_bvh_nodes(n, known);
}

}  // namespace

SnapIndex build_snap_index(const ModelTables& model) {
    SnapIndex index;
    // Both arrays are held at their exact length: on a big model they are
    // hundreds of megabytes, and growing them would copy each once and keep
    // room that is never used.
    std::size_t segments = 0;
    for (const LineSet& set : model.line_sets)
        if (set.point_end > set.point_start) segments += (set.point_end - set.point_start) / 2;
    index.segments.reserve(segments);
    for (const LineSet& set : model.line_sets) {
        for (uint32_t k = set.point_start; k + 1 < set.point_end; k += 2)
            index.segments.push_back({model.line_points[k], model.line_points[k + 1], set.object});
    }
    index.nodes.reserve(segment_bvh_nodes(static_cast<uint32_t>(index.segments.size())));
    if (!index.segments.empty())
        build_segment_bvh(index.segments, 0, static_cast<uint32_t>(index.segments.size()), index.nodes);
    for (const LineSet& set : model.line_sets) {
        detect_circles(
            std::span<const Vec3>(model.line_points).subspan(set.point_start, set.point_end - set.point_start),
            set.object, index.circles);
    }
    if (!index.circles.empty()) {
        // Centres as zero-length segments whose `object` carries the circle index.
        std::vector<SnapSegment> centres;
        centres.reserve(index.circles.size());
        for (uint32_t c = 0; c < index.circles.size(); ++c)
            centres.push_back({index.circles[c].centre, index.circles[c].centre, c});
        index.circle_nodes.reserve(segment_bvh_nodes(static_cast<uint32_t>(centres.size())));
        build_segment_bvh(centres, 0, static_cast<uint32_t>(centres.size()), index.circle_nodes);
        index.circle_items.reserve(centres.size());
        for (const auto& s : centres) index.circle_items.push_back(s.object);
    }
    return index;
}

uint32_t build_segment_bvh(std::vector<SnapSegment>& segments, uint32_t lo, uint32_t hi, std::vector<BvhNode>& nodes) {
    struct Task {
        uint32_t lo, hi;
        uint32_t parent;
        bool second;
    };
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    const auto root = static_cast<uint32_t>(nodes.size());
    std::vector<Task> stack{{lo, hi, kNone, false}};
    // The first child's range is popped first, so nodes stay in pre-order.
    while (!stack.empty()) {
        Task task = stack.back();
        stack.pop_back();
        Vec3 mn{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                std::numeric_limits<float>::infinity()};
        Vec3 mx{-mn[0], -mn[1], -mn[2]};
        for (uint32_t k = task.lo; k < task.hi; ++k) {
            for (const Vec3* p : {&segments[k].p0, &segments[k].p1}) {
                for (int a = 0; a < 3; ++a) {
                    mn[a] = std::min(mn[a], (*p)[a]);
                    mx[a] = std::max(mx[a], (*p)[a]);
                }
            }
        }
        auto index = static_cast<uint32_t>(nodes.size());
        nodes.push_back({mn, mx, task.lo, task.hi - task.lo, 1});
        if (task.parent != kNone) {
            if (task.second) nodes[task.parent].count = index;
            else nodes[task.parent].first = index;
        }
        if (task.hi - task.lo <= kSnapLeafSegments) continue;
        float ex = mx[0] - mn[0], ey = mx[1] - mn[1], ez = mx[2] - mn[2];
        int axis = 0;
        if (ey > ex || ez > ex) axis = ey >= ez ? 1 : 2;
        uint32_t mid = task.lo + (task.hi - task.lo) / 2;
        auto key = [axis](const SnapSegment& s) { return total_order_key(s.p0[axis] + s.p1[axis]); };
        std::nth_element(segments.begin() + task.lo, segments.begin() + mid, segments.begin() + task.hi,
                         [&](const SnapSegment& x, const SnapSegment& y) { return key(x) < key(y); });
        nodes[index].leaf = 0;
        stack.push_back({mid, task.hi, index, true});
        stack.push_back({task.lo, mid, index, false});
    }
    return root;
}

std::vector<SnapCandidate> snap_query(const SnapIndex& index, std::span<const uint8_t> visible,
                                      const SnapQuery& query) {
    std::vector<SnapCandidate> result;
    if (index.nodes.empty()) return result;
    const Screen screen(query);
    SnapLists lists;
    std::vector<uint32_t> stack{0};
    while (!stack.empty()) {
        const BvhNode& node = index.nodes[stack.back()];
        stack.pop_back();
        if (!node_entered(screen, node)) continue;
        if (!node.leaf) {
            stack.push_back(node.first);
            stack.push_back(node.count);
            continue;
        }
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
            const SnapSegment& seg = index.segments[k];
            if (shown(visible, seg.object)) snap_segment(screen, seg, lists);
        }
    }
    // Circle centres near the cursor, then kept in the order of `circles`.
    std::vector<std::pair<uint32_t, SnapCandidate>> centres;
    if (!index.circle_nodes.empty()) stack.push_back(0);
    while (!stack.empty()) {
        const BvhNode& node = index.circle_nodes[stack.back()];
        stack.pop_back();
        if (!node_entered(screen, node)) continue;
        if (!node.leaf) {
            stack.push_back(node.first);
            stack.push_back(node.count);
            continue;
        }
        for (uint32_t k = node.first; k < node.first + node.count; ++k) {
            const uint32_t c = index.circle_items[k];
            const Circle& circle = index.circles[c];
            if (!shown(visible, circle.object)) continue;
            float w = 0;
            if (auto d = screen.distance_of(circle.centre, &w); d && within(query, *d))
                centres.push_back({c, {circle.centre, *d + 0.001f * w, circle.object, SnapKind::Center}});
        }
    }
    std::sort(centres.begin(), centres.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [c, candidate] : centres) keep_snap_candidate(lists, candidate);
    for (const auto& list : lists) result.insert(result.end(), list.begin(), list.end());
    return result;
}

void keep_snap_candidate(SnapLists& lists, const SnapCandidate& candidate) {
    auto& list = lists[kListOfKind[static_cast<uint8_t>(candidate.kind)]];
    if (list.size() < kSnapListSize) {
        list.push_back(candidate);
        return;
    }
    size_t far = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        if (total_order_key(list[i].distance) >= total_order_key(list[far].distance)) far = i;
    }
    if (list[far].distance > candidate.distance) list[far] = candidate;
}

std::vector<SnapCandidate> triangle_vertex_snaps(const ModelTables& model, uint32_t part, uint32_t triangle,
                                                 const SnapQuery& query) {
    std::vector<SnapCandidate> out;
    const Screen screen(query);
    const Part& p = model.parts[part];
    for (uint32_t k = 0; k < 3; ++k) {
        const Vec3& corner = model.vertices[model.indices[p.index_start + 3 * triangle + k]].position;
        if (auto d = screen.distance_of(corner); d && within(query, *d))
            out.push_back({corner, *d, p.object, SnapKind::Endpoint});
    }
    return out;
}

std::string feet_inches(double inches) {
    double scaled = std::round(std::fabs(inches) * 16.0);  // halves away from zero
    int64_t s = 0;
    if (std::isnan(scaled)) s = 0;
    else if (scaled >= 9.223372036854775807e18) s = std::numeric_limits<int64_t>::max();
    else s = static_cast<int64_t>(scaled);
    int64_t feet = s / 192, whole = (s % 192) / 16, num = s % 16, den = 16;
    while (num != 0 && num % 2 == 0) {
        num /= 2;
        den /= 2;
    }
    char text[80];
    if (num != 0)
        std::snprintf(text, sizeof text, "%s%lld'-%lld %lld/%lld\"", inches < 0 ? "-" : "",
                      static_cast<long long>(feet), static_cast<long long>(whole), static_cast<long long>(num),
                      static_cast<long long>(den));
    else
        std::snprintf(text, sizeof text, "%s%lld'-%lld\"", inches < 0 ? "-" : "", static_cast<long long>(feet),
                      static_cast<long long>(whole));
    return text;
}

std::string dimension_readout(const Vec3& start, const Vec3& end, const Vec3& x_axis, const Vec3& y_axis,
                              const Vec3& z_axis) {
    Vec3 d = sub(end, start);
    Vec3 back = sub(start, end);
    float length = std::sqrt(dot(back, back));
    auto along = [&](const Vec3& a) { return (a[0] * d[0] + a[1] * d[1]) + a[2] * d[2]; };
    double length_in = static_cast<double>(length) / 0.0254;
    char inches[64];
    std::snprintf(inches, sizeof inches, "%.3f", length_in);
    return feet_inches(length_in) + "  (" + inches + " in)   \u0394X " +
           feet_inches(static_cast<double>(along(x_axis)) / 0.0254) + "  \u0394Y " +
           feet_inches(static_cast<double>(along(y_axis)) / 0.0254) + "  \u0394Z " +
           feet_inches(static_cast<double>(along(z_axis)) / 0.0254);
}

}  // namespace kivoro::core
