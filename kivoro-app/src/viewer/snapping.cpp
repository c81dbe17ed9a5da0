// The snap under the cursor (ranked candidates, occlusion, surface fallback,
// axis lock) and two-click dimension placement.
#include <algorithm>
#include <cmath>

#include "kivoro/app/viewer/viewer.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

uint8_t rank(core::SnapKind kind) {
    switch (kind) {
    case core::SnapKind::Endpoint:
    case core::SnapKind::Center: return 0;
    case core::SnapKind::Midpoint: return 1;
    case core::SnapKind::Edge: return 2;
    default: return 3;
    }
}

using core::vec::total_order_key;

constexpr size_t kMaxTested = 24;

}  // namespace

const core::SnapIndex& Viewer::snap_index() const {
    std::unique_lock lock(caches->mutex);
    if (!caches->snap_index && caches->snap_index_build) {
        // The task's result, waited for outside the lock.
        auto task = std::move(caches->snap_index_build);
        caches->snap_index_build.reset();
        lock.unlock();
        auto built = task->recv();
        lock.lock();
        if (built && *built && !caches->snap_index) caches->snap_index = *built;
    }
    if (!caches->snap_index)
        caches->snap_index = std::make_shared<const core::SnapIndex>(core::build_snap_index(model()));
    return *caches->snap_index;
}

const core::SnapIndex* Viewer::snap_index_ready(const RepaintRequest& repaint) const {
    std::lock_guard lock(caches->mutex);
    if (caches->snap_index) return caches->snap_index.get();
    if (!caches->snap_index_build && model().indices.size() / 3 <= kSnapIndexInlineTriangles) {
        caches->snap_index = std::make_shared<const core::SnapIndex>(core::build_snap_index(model()));
        return caches->snap_index.get();
    }
    if (!caches->snap_index_build) {
        std::shared_ptr<const core::ModelTables> tables = model_tables;
        caches->snap_index_build = start_task<std::shared_ptr<const core::SnapIndex>>(
            snap_task_starter, repaint,
            [tables] { return std::make_shared<const core::SnapIndex>(core::build_snap_index(*tables)); }, !repaint);
        return nullptr;
    }
    std::optional<std::shared_ptr<const core::SnapIndex>> got;
    switch (caches->snap_index_build->try_recv(got)) {
    case Poll::Empty: return nullptr;
    case Poll::Value:
        caches->snap_index_build.reset();
        if (got && *got) caches->snap_index = *got;
        break;
    case Poll::Closed:  // the task failed: built here instead
        caches->snap_index_build.reset();
        caches->snap_index = std::make_shared<const core::SnapIndex>(core::build_snap_index(model()));
        break;
    }
    return caches->snap_index.get();
}

void Viewer::place_dimension_point_when_ready(float x, float y, float aspect, float height,
                                              const RepaintRequest& repaint) {
    waiting_snap.reset();
    if (snap_index_ready(repaint)) {
        place_dimension_point(x, y, aspect, height);
        return;
    }
    waiting_snap = WaitingSnap{x, y, aspect, height, camera};
}

bool Viewer::answer_waiting_snap(const RepaintRequest& repaint) {
    if (!waiting_snap || !snap_index_ready(repaint)) return false;
    const WaitingSnap w = *waiting_snap;
    waiting_snap.reset();
    // Answered from the view the click was made in.
    const Camera now = camera;
    camera = w.camera;
    place_dimension_point(w.x, w.y, w.aspect, w.height);
    camera = now;
    return true;
}

bool Viewer::point_visible(const Vec3& p) const {
    if (!finite(p)) return false;
    if (camera.perspective) {
        const float d = distance(p, camera.eye);
        if (d <= 1e-6f) return true;
        const float reach = d - (2e-4f * d + 1e-4f);
        return !cast(camera.eye, normalize(sub(p, camera.eye)), reach);
    }
    const float span = 2 * model_radius + 1;
    const Vec3 f = camera.forward();
    return !cast(sub(p, mul(f, span)), f, span - (2e-4f * span + 1e-4f));
}

namespace {

// The best-ranked candidate, nearest first within a rank, that the camera
// sees; at most kMaxTested distinct points are tested.
std::optional<core::SnapCandidate> visible_winner(const Viewer& v, std::vector<core::SnapCandidate> candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        const uint8_t ra = rank(a.kind), rb = rank(b.kind);
        if (ra != rb) return ra < rb;
        return total_order_key(a.distance) < total_order_key(b.distance);
    });
    std::vector<Vec3> tested;
    for (const auto& c : candidates) {
        if (tested.size() >= kMaxTested) break;
        if (!finite(c.point)) continue;
        if (std::any_of(tested.begin(), tested.end(),
                        [&](const Vec3& t) { return length2(sub(t, c.point)) <= 1e-10f; }))
            continue;
        tested.push_back(c.point);
        if (v.point_visible(c.point)) return c;
    }
    return std::nullopt;
}

// The snap at a candidate, with the normal of the surface it lies on when a
// ray from the camera reaches it.
SnapResult snap_at(const Viewer& v, const core::SnapCandidate& winner) {
    SnapResult r;
    r.label = snap_kind_label(winner.kind);
    r.colour = snap_kind_colour(winner.kind, winner.axis);
    r.point = r.marker = winner.point;
    r.tag = SnapTag::Point;
    std::optional<core::PickHit> normal_hit;
    const Camera& camera = v.camera;
    if (camera.perspective) {
        const float d = distance(winner.point, camera.eye);
        if (d > 1e-6f)
            normal_hit = v.cast(camera.eye, normalize(sub(winner.point, camera.eye)), d * (1 + 2e-4f) + 1e-4f);
    } else {
        const float span = 2 * v.model_radius + 1;
        const Vec3 f = camera.forward();
        normal_hit = v.cast(sub(winner.point, mul(f, span)), f, span * (1 + 2e-4f) + 1e-4f);
    }
    if (normal_hit) {
        r.tag = SnapTag::PointWithNormal;
        r.normal = normal_hit->normal;
    }
    return r;
}

// Under an axis lock from the first point: the snap projected onto the axis,
// or with no snap the axis point nearest the cursor's ray.
void lock_to_axis(const Viewer& v, SnapResult& r, const CameraRay& ray) {
    const core::Axis lock = *v.axis_lock;
    const core::GridEntry* grid = v.pinned_grid_entry();
    const Vec3 a = grid ? (lock == core::Axis::X   ? grid->frame.x
                           : lock == core::Axis::Y ? grid->frame.y
                                                   : grid->frame.z)
                        : kIdentityFrame[core::axis_index(lock)];
    const Vec3 base = v.pending_point->point;
    if (r.tag != SnapTag::None) {
        r.point = add(base, mul(a, dot(sub(r.marker, base), a)));
        return;
    }
    const float c = dot(ray.direction, a);
    const Vec3 w = sub(base, ray.origin);
    if (1 - c * c > 1e-6f) {
        const float s = (c * dot(ray.direction, w) - dot(a, w)) / (1 - c * c);
        r = SnapResult{};
        r.tag = SnapTag::Point;
        r.point = r.marker = add(base, mul(a, s));
        r.label = snap_kind_label(core::SnapKind::Axis);
        r.colour = snap_kind_colour(core::SnapKind::Axis, lock);
    }
}

}  // namespace

SnapResult Viewer::snap_search(float x, float y, float aspect, float height) const {
    const CameraRay ray = camera.screen_ray(x, y, aspect);
    const auto hit = cast(ray.origin, ray.direction);
    core::SnapQuery query;
    query.view_proj = camera.view_projection(aspect, model_radius);
    query.cursor = {x, y};
    query.viewport = {aspect * height, height};
    query.radius = 16;
    std::vector<core::SnapCandidate> candidates = core::snap_query(snap_index(), object_visible, query);
    if (hit) {
        auto corners = core::triangle_vertex_snaps(model(), hit->part, hit->triangle, query);
        candidates.insert(candidates.end(), corners.begin(), corners.end());
    }

    SnapResult r;
    if (const auto winner = visible_winner(*this, std::move(candidates))) {
        r = snap_at(*this, *winner);
    } else if (hit) {
        r.tag = SnapTag::PointWithNormal;
        r.label = snap_kind_label(core::SnapKind::Surface);
        r.colour = snap_kind_colour(core::SnapKind::Surface, core::Axis::X);
        r.point = r.marker = hit->point;
        r.normal = dot(hit->normal, ray.direction) > 0 ? mul(hit->normal, -1) : hit->normal;
    }
    if (axis_lock && pending_point) lock_to_axis(*this, r, ray);
    return r;
}

void Viewer::place_dimension_point(float x, float y, float aspect, float height) {
    const SnapResult r = snap_search(x, y, aspect, height);
    if (r.tag == SnapTag::None) return;
    if (!pending_point) {
        pending_point = r;
        return;
    }
    const SnapResult p = *pending_point;
    // A second click on the first point keeps it pending.
    if (!(distance(r.point, p.point) > 1e-5f)) return;
    pending_point.reset();

    Dimension d;
    d.id = next_numeric_id(dimensions, [](const Dimension& e) -> const std::string& { return e.id; });
    d.start = p.point;
    d.end = r.point;
    d.anchor_start = p.marker;
    d.anchor_end = r.marker;
    std::optional<Vec3> n1;
    if (p.tag == SnapTag::PointWithNormal && length2(p.normal) > 1e-12f) n1 = normalize(p.normal);
    if (r.tag == SnapTag::PointWithNormal && length2(r.normal) > 1e-12f) {
        Vec3 n2 = normalize(r.normal);
        if (n1 && dot(n2, *n1) < 0) n2 = mul(n2, -1);
        if (n1) {
            const Vec3 sum = add(*n1, n2);
            d.offset_dir = length(sum) < 1e-6f ? *n1 : normalize(sum);
        } else {
            d.offset_dir = n2;  // facing the viewer, as picked
        }
    } else if (n1) {
        d.offset_dir = *n1;
    } else {
        const Vec3 u = camera.true_up();
        d.offset_dir = length2(u) > 0 ? u : Vec3{0, 0, 1};
    }
    if (const core::GridEntry* grid = pinned_grid_entry()) d.frame = {grid->frame.x, grid->frame.y, grid->frame.z};
    std::tie(d.start_kind, d.start_axis) = snap_kind_from_label(p.label, std::nullopt);
    std::tie(d.end_kind, d.end_axis) = snap_kind_from_label(r.label, axis_lock);
    dimensions.push_back(std::move(d));
    axis_lock.reset();
    annotations_dirty = true;
}

}  // namespace kivoro::app
