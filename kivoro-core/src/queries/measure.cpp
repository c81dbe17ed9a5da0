#include "kivoro/core/queries/measure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <atomic>
#include <functional>
#include <map>

#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/model/geometry.hpp"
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

struct Box {
    Vec3 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
             std::numeric_limits<float>::infinity()};
    Vec3 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
             -std::numeric_limits<float>::infinity()};
    // std::min and std::max keep the earlier of equal values (of +0 and -0,
    // whichever came first) and skip NaN, so boxes of consecutive pieces merged in order equal the
    // box of the whole range taken in one pass.
    void grow(const Vec3& p) {
        for (int a = 0; a < 3; ++a) {
            min[a] = std::min(min[a], p[a]);
            max[a] = std::max(max[a], p[a]);
        }
    }
    void merge(const Box& b) {
        for (int a = 0; a < 3; ++a) {
            min[a] = std::min(min[a], b.min[a]);
            max[a] = std::max(max[a], b.max[a]);
        }
    }
};

Box box_of(const SnapSegment* segments, uint32_t lo, uint32_t hi) {
    Box box;
    for (uint32_t k = lo; k < hi; ++k) {
        box.grow(segments[k].p0);
        box.grow(segments[k].p1);
    }
    return box;
}

// The split key, p0[axis] + p1[axis] in the total order of f32. Where both
// ends are NaN the sum is taken as p0's NaN: the add itself gives either
// operand's NaN, by the operand order the compiler happens to choose, so
// one segment could compare differently within one split.
int32_t split_key(const SnapSegment& s, int axis) {
    const float a = s.p0[axis], b = s.p1[axis];
    return total_order_key(std::isnan(a) ? a + a : a + b);
}

// Makes nodes[at] the node over segments[lo, hi) with its box; a range of
// more than kSnapLeafSegments is split at its middle on the box's longest
// axis, its first child placed at at + 1 and its second after the first's
// subtree. Returns the middle, or hi for a leaf.
uint32_t make_node(SnapSegment* segments, uint32_t lo, uint32_t hi, const Box& box, BvhNode* nodes, uint32_t at,
                   std::map<uint32_t, std::size_t>& known) {
    nodes[at] = {box.min, box.max, lo, hi - lo, 1};
    if (hi - lo <= kSnapLeafSegments) return hi;
    float ex = box.max[0] - box.min[0], ey = box.max[1] - box.min[1], ez = box.max[2] - box.min[2];
    int axis = 0;
    if (ey > ex || ez > ex) axis = ey >= ez ? 1 : 2;
    const uint32_t mid = lo + (hi - lo) / 2;
    std::nth_element(segments + lo, segments + mid, segments + hi, [axis](const SnapSegment& x, const SnapSegment& y) {
        return split_key(x, axis) < split_key(y, axis);
    });
    nodes[at].leaf = 0;
    nodes[at].first = at + 1;
    nodes[at].count = static_cast<uint32_t>(at + 1 + segment_bvh_nodes(mid - lo, known));
    return mid;
}

// Builds the subtree over segments[lo, hi) into nodes[at, ...) in pre-order
// on the calling thread.
void build_subtree(SnapSegment* segments, uint32_t lo, uint32_t hi, BvhNode* nodes, uint32_t at) {
    struct Task {
        uint32_t lo, hi, at;
    };
    std::map<uint32_t, std::size_t> known;
    std::vector<Task> stack{{lo, hi, at}};
    while (!stack.empty()) {
        const Task task = stack.back();
        stack.pop_back();
        const uint32_t mid = make_node(segments, task.lo, task.hi, box_of(segments, task.lo, task.hi), nodes, task.at,
                                       known);
        if (mid == task.hi) continue;
        stack.push_back({mid, task.hi, nodes[task.at].count});
        stack.push_back({task.lo, mid, nodes[task.at].first});
    }
}

// Ranges below this are built on one thread: they take well under a
// millisecond.
constexpr uint32_t kParallelSegments = 4096;

// The same hierarchy build_subtree makes, on `threads` threads: the top
// levels a level at a time (each range's box taken in pieces, then each range
// split on its own thread), then the subtrees below them, one task each.
// Ranges are disjoint and each is split only after its parent, so every
// range is reordered from the same order as on one thread. While a level has
// fewer splits than threads, the idle threads call `side_work` (when given)
// until the splits are done or it answers that nothing is left; `beside`
// (when given) runs as one more task beside the subtrees.
void build_subtree_on(SnapSegment* segments, uint32_t lo, uint32_t hi, BvhNode* nodes, uint32_t at, unsigned threads,
                      const std::function<bool()>& side_work, const std::function<void()>& beside) {
    struct Range {
        uint32_t lo, hi, at;
    };
    std::vector<Range> level{{lo, hi, at}}, whole;
    const std::size_t enough = std::size_t{4} * threads;
    while (!level.empty()) {
        std::vector<Range> split;
        for (const Range& r : level) (r.hi - r.lo > kSnapLeafSegments ? split : whole).push_back(r);
        if (split.empty() || split.size() + whole.size() >= enough) {
            whole.insert(whole.end(), split.begin(), split.end());
            break;
        }
        const uint32_t pieces = static_cast<uint32_t>((threads + split.size() - 1) / split.size());
        std::vector<Box> piece_boxes(split.size() * pieces);
        std::vector<std::function<void()>> tasks;
        for (std::size_t k = 0; k < split.size() * pieces; ++k) {  // range k / pieces, its piece k % pieces
            const Range& s = split[k / pieces];
            const auto p = static_cast<uint32_t>(k % pieces);
            const uint32_t n = s.hi - s.lo;
            const uint32_t from = s.lo + static_cast<uint32_t>(uint64_t{n} * p / pieces);
            const uint32_t to = s.lo + static_cast<uint32_t>(uint64_t{n} * (p + 1) / pieces);
            tasks.push_back([&, k, from, to] { piece_boxes[k] = box_of(segments, from, to); });
        }
        run_tasks(tasks, threads);
        tasks.clear();
        std::vector<uint32_t> mids(split.size());
        std::atomic<std::size_t> splitting{split.size()};
        for (std::size_t r = 0; r < split.size(); ++r) {
            tasks.push_back([&, r] {
                Box box;
                for (uint32_t p = 0; p < pieces; ++p) box.merge(piece_boxes[r * pieces + p]);
                std::map<uint32_t, std::size_t> known;
                mids[r] = make_node(segments, split[r].lo, split[r].hi, box, nodes, split[r].at, known);
                splitting.fetch_sub(1);
            });
        }
        for (std::size_t k = split.size(); side_work && k < threads; ++k)
            tasks.push_back([&] {
                while (splitting.load() > 0 && side_work()) {}
            });
        run_tasks(tasks, threads);
        level.clear();
        for (std::size_t r = 0; r < split.size(); ++r) {
            level.push_back({split[r].lo, mids[r], nodes[split[r].at].first});
            level.push_back({mids[r], split[r].hi, nodes[split[r].at].count});
        }
    }
    std::vector<std::function<void()>> tasks;
    if (beside) tasks.push_back(beside);
    for (const Range& r : whole) tasks.push_back([=] { build_subtree(segments, r.lo, r.hi, nodes, r.at); });
    run_tasks(tasks, threads);
}

// Line sets [first, end) of about the same point count, `pieces` of them at
// most, for one task each.
std::vector<uint32_t> line_set_pieces(const ModelTables& model, std::size_t pieces) {
    std::vector<uint32_t> bounds{0};
    const auto sets = static_cast<uint32_t>(model.line_sets.size());
    uint64_t points = 0;
    for (const LineSet& set : model.line_sets)
        points += set.point_end > set.point_start ? set.point_end - set.point_start : 0;
    const uint64_t share = std::max<uint64_t>(1, points / std::max<std::size_t>(pieces, 1));
    uint64_t run = 0;
    for (uint32_t l = 0; l < sets; ++l) {
        const LineSet& set = model.line_sets[l];
        run += set.point_end > set.point_start ? set.point_end - set.point_start : 0;
        if (run >= share && l + 1 < sets) {
            bounds.push_back(l + 1);
            run = 0;
        }
    }
    if (sets > 0) bounds.push_back(sets);
    return bounds;
}

// Returns the root's index, and whether `beside` ran.
std::pair<uint32_t, bool> build_segment_tree(GeometryArray<SnapSegment>& segments, uint32_t lo, uint32_t hi,
                                             GeometryArray<BvhNode>& nodes, unsigned threads,
                                             const std::function<bool()>& side_work,
                                             const std::function<void()>& beside) {
    const auto root = static_cast<uint32_t>(nodes.size());
    std::map<uint32_t, std::size_t> known;
    nodes.resize(root + segment_bvh_nodes(hi - lo, known));  // an empty range is one empty leaf
    if (threads <= 1 || hi - lo <= kParallelSegments) {
        build_subtree(segments.data(), lo, hi, nodes.data(), root);
        return {root, false};
    }
    build_subtree_on(segments.data(), lo, hi, nodes.data(), root, threads, side_work, beside);
    return {root, true};
}

uint32_t segments_of(const LineSet& set) {
    return set.point_end > set.point_start ? (set.point_end - set.point_start) / 2 : 0;
}

// Each piece of line sets copies its segments to its own place, on
// `threads` threads; the array is held at its exact length (hundreds of
// megabytes on a big model).
void copy_segments(const ModelTables& model, const std::vector<uint32_t>& pieces, std::size_t piece_count,
                   unsigned threads, GeometryArray<SnapSegment>& segments) {
    std::vector<std::size_t> first_segment(piece_count + 1, 0);
    for (std::size_t p = 0; p < piece_count; ++p) {
        std::size_t n = 0;
        for (uint32_t l = pieces[p]; l < pieces[p + 1]; ++l) n += segments_of(model.line_sets[l]);
        first_segment[p + 1] = first_segment[p] + n;
    }
    segments.resize(first_segment[piece_count]);
    std::vector<std::function<void()>> tasks;
    for (std::size_t p = 0; p < piece_count; ++p) {
        tasks.push_back([&, p] {
            SnapSegment* out = segments.data() + first_segment[p];
            for (uint32_t l = pieces[p]; l < pieces[p + 1]; ++l) {
                const std::span<const Vec3> points = line_set_points(model, l);
                const uint32_t object = model.line_sets[l].object;
                for (std::size_t k = 0; k + 1 < points.size(); k += 2) *out++ = {points[k], points[k + 1], object};
            }
        });
    }
    run_tasks(tasks, threads);
}

// The pieces' circles joined in order into the index, then their hierarchy
// on `tree_threads` threads.
void join_circles(const std::vector<std::vector<Circle>>& circles, unsigned tree_threads, SnapIndex& index) {
    const LeaveGeometryUnset unset_here;  // every node is written
    std::size_t circle_count = 0;
    for (const auto& c : circles) circle_count += c.size();
    index.circles.reserve(circle_count);
    for (const auto& c : circles) index.circles.insert(index.circles.end(), c.begin(), c.end());
    if (index.circles.empty()) return;
    // Centres as zero-length segments whose `object` carries the circle index.
    GeometryArray<SnapSegment> centres;
    centres.reserve(index.circles.size());
    for (uint32_t c = 0; c < index.circles.size(); ++c)
        centres.push_back({index.circles[c].centre, index.circles[c].centre, c});
    build_segment_bvh(centres, 0, static_cast<uint32_t>(centres.size()), index.circle_nodes, tree_threads);
    index.circle_items.reserve(centres.size());
    for (const auto& s : centres) index.circle_items.push_back(s.object);
}

}  // namespace

SnapIndex build_snap_index(const ModelTables& model, unsigned threads) {
    SnapIndex index;
    // Every segment and node is written below before any is read.
    const LeaveGeometryUnset unset;
    threads = std::max(threads, 1u);
    const std::vector<uint32_t> pieces = line_set_pieces(model, threads == 1 ? 1 : std::size_t{32} * threads);
    const std::size_t piece_count = pieces.size() > 1 ? pieces.size() - 1 : 0;
    copy_segments(model, pieces, piece_count, threads, index.segments);
    std::vector<std::vector<Circle>> circles(piece_count);
    std::vector<std::function<void()>> tasks;
    // Circles of each piece of line sets on its own, then joined in order:
    // pieces are taken by threads the hierarchy's top splits leave idle, the
    // rest once it is built.
    std::atomic<std::size_t> next_piece{0};
    const std::function<bool()> circles_of_a_piece = [&] {
        const std::size_t p = next_piece.fetch_add(1);
        if (p >= piece_count) return false;
        for (uint32_t l = pieces[p]; l < pieces[p + 1]; ++l) {
            detect_circles(line_set_points(model, l), model.line_sets[l].object, circles[p]);
        }
        return true;
    };
    // The circles joined, then their hierarchy; beside the segment subtrees
    // when there are several threads, on one thread (it is the same on any).
    const auto circles_and_their_tree = [&](unsigned tree_threads) {
        while (circles_of_a_piece()) {}
        join_circles(circles, tree_threads, index);
    };
    bool circles_done = false;
    if (!index.segments.empty())
        circles_done = build_segment_tree(index.segments, 0, static_cast<uint32_t>(index.segments.size()), index.nodes,
                                          threads, circles_of_a_piece, [&] { circles_and_their_tree(1); })
                           .second;
    if (!circles_done) {
        tasks.assign(threads, [&] {
            while (circles_of_a_piece()) {}
        });
        run_tasks(tasks, threads);
        circles_and_their_tree(threads);
    }
    return index;
}

uint32_t build_segment_bvh(GeometryArray<SnapSegment>& segments, uint32_t lo, uint32_t hi,
                           GeometryArray<BvhNode>& nodes, unsigned threads) {
    return build_segment_tree(segments, lo, hi, nodes, threads, {}, {}).first;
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
    const PartVertices corners = part_vertices(model, part);
    for (uint32_t k = 0; k < 3; ++k) {
        const Vec3 corner = corners.position(model.indices[p.index_start + 3 * triangle + k]);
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
