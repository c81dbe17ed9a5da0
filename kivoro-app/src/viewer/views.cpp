// Scene cameras, framing, standard views, focus distance, projection switch
// and the navigation steps that need the model (picks along the cursor ray).
#include <algorithm>
#include <cmath>
#include <limits>

#include "kivoro/app/viewer/viewer.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

constexpr float kDegree = 0.017453292f;
constexpr float kTanHalfDefault = 0.3152988f;  // tan 17.5 degrees

// Every number must be finite, since std::clamp and std::max in apply_scene_camera would pass a
// NaN straight through. Finite but out-of-range values are accepted here and clamped there.
bool usable(const core::SceneCamera& c) {
    return finite(c.eye) && finite(c.target) && finite(c.up) && std::isfinite(c.fov_degrees) &&
           std::isfinite(c.ortho_height);
}

bool finite_box(const core::Aabb& b) { return !b.is_empty() && finite(b.min) && finite(b.max); }

// Box of the visible parts, else the model box; none when neither is usable.
std::optional<core::Aabb> visible_box(const Viewer& v) {
    const auto& m = v.model();
    core::Aabb box;
    for (const auto& part : m.parts)
        if (part.object < v.object_visible.size() && v.object_visible[part.object] == 1 && finite_box(part.aabb))
            box.add_box(part.aabb);
    if (finite_box(box)) return box;
    if (finite_box(m.bounds)) return m.bounds;
    return std::nullopt;
}

void frame_box(Viewer& v, const core::Aabb& box) {
    const Vec3 centre = mul(add(box.min, box.max), 0.5f);
    // Half the diagonal, so a 2 by 2 by 1 box gives radius 1.5. The floor lets a box that is a
    // single point still be framed.
    const float radius = std::max(length(sub(box.max, box.min)) / 2, 0.05f);
    // Finite corners can still overflow when added or subtracted; the camera then stays as it was.
    if (!finite(centre) || !std::isfinite(radius)) return;
    v.camera.fit_sphere(centre, radius, {v.visible_fraction[0], v.visible_fraction[1], v.view_aspect});
}

}  // namespace

std::optional<core::PickHit> Viewer::cast(const Vec3& origin, const Vec3& direction) const {
    return cast(origin, direction, std::numeric_limits<float>::max());
}

std::optional<core::PickHit> Viewer::cast(const Vec3& origin, const Vec3& direction, float reach) const {
    if (!finite(origin) || !finite(direction) || std::isnan(reach)) return std::nullopt;
    return core::ray_pick(part_bvh, model(), object_visible, origin, direction, reach);
}

void Viewer::apply_scene_camera() {
    const auto& m = model();
    const uint64_t scene = visibility_filter.scene;
    const core::SceneCamera* sc = nullptr;
    if (scene < m.scenes.size() && m.scenes[scene].camera && usable(*m.scenes[scene].camera))
        sc = &*m.scenes[scene].camera;
    if (sc) {
        Camera c;
        c.eye = sc->eye;
        c.target = sc->target;
        c.up = sc->up;
        c.perspective = sc->perspective;
        c.fov_y = std::clamp(sc->fov_degrees, 1.0f, 179.0f) * kDegree;
        c.ortho_height = std::max(sc->ortho_height, 0.01f);
        c.normalize();
        const float g = view_aspect * visible_fraction[0];
        // g is the visible width measured in full view heights. Below 1 the scene camera is
        // widened: g = 0.8 gives 2.22, and a visible height fraction of 0.5 gives fy = 2. The
        // larger factor wins, and the 0.2 floors keep a sliver of a view from pushing it without
        // limit.
        const float fx = g < 1 ? 1.7777778f / std::max(g, 0.2f) : 1.0f;
        const float fy = 1 / std::max(visible_fraction[1], 0.2f);
        const float k = std::max(fx, fy);
        if (k > 1.0001f) {
            if (c.perspective) {
                const Vec3 f = c.forward();
                // Backing the eye away by o * (k - 1) turns the model centre's depth o into o * k,
                // so things at that depth look k times smaller: o = 10 and k = 2 move it back by
                // 10. A centre behind the eye gives o = 0 and no move.
                const float o = std::max(0.0f, dot(sub(model_centre, c.eye), f));
                const float d = c.distance();
                c.eye = sub(c.eye, mul(f, o * (k - 1)));
                c.target = add(c.eye, mul(f, d));
            } else {
                c.ortho_height *= k;
            }
        }
        camera = c;
    } else {
        const float r = std::max(model_radius, 0.1f);
        // Tangent of the tighter half angle, across or down. A sphere of radius r touches that
        // cone at r / sin(angle), and 1.05 adds a margin: r = 10 with the full view visible and an
        // aspect of 1 or more gives about 34.9.
        const float a = std::min(std::max(visible_fraction[0], 0.05f) * std::max(view_aspect, 0.05f) * kTanHalfDefault,
                                 std::max(visible_fraction[1], 0.05f) * kTanHalfDefault);
        const float dist = r / std::sin(std::atan(a)) * 1.05f;
        camera = Camera{};
        camera.target = model_centre;
        camera.eye = add(model_centre, mul(kHomeDirection, dist));
        camera.up = {0, 0, 1};
        camera.fov_y = kDefaultFovY;
        camera.ortho_height = 2.2f * r;
        camera.perspective = true;
    }
    // Has to come last, because both branches replace the whole camera.
    camera.lens_shift = lens_shift;
}

void Viewer::frame_all() {
    if (auto box = visible_box(*this)) frame_box(*this, *box);
}

void Viewer::zoom_to_selection() {
    if (auto f = focused_object()) {
        const auto& box = model().objects[*f].aabb;
        // A focused object without a finite box leaves the camera alone; frame_all is the answer
        // only when nothing is focused.
        if (finite_box(box)) frame_box(*this, box);
        return;
    }
    frame_all();
}

void Viewer::set_standard_view(StandardView view) {
    // These are viewing directions, so the eye ends up on the opposite side of the target. The two
    // views along z take y as up, because z would be parallel to the line of sight.
    static constexpr Vec3 kDirections[7] = {{0, -1, 0},
                                            {-1, 0, 0},
                                            {1, 0, 0},
                                            {0, 1, 0},
                                            {0, 0, -1},
                                            {0, 0, 1},
                                            {-0.57735026f, -0.57735026f, -0.57735026f}};
    static constexpr Vec3 kUps[7] = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}, {0, 0, 1}};
    auto code = static_cast<uint8_t>(view);
    if (code > 6) code = 0;
    approach.active = false;
    // Read before the camera changes: the point at this depth straight ahead becomes the target,
    // and the view turns about it. From the origin looking along +x with d = 10, code 0 puts the
    // target at (10, 0, 0) and the eye at (10, 10, 0).
    const float d = focus_distance();
    const Vec3 target = add(camera.eye, mul(camera.forward(), d));
    camera.target = target;
    camera.eye = sub(target, mul(kDirections[code], std::max(d, 0.05f)));
    camera.up = kUps[code];
    camera.normalize();
}

float Viewer::focus_distance() const {
    const CameraRay ray = camera.screen_ray(0, 0, 1);
    // Measured from the eye rather than taken from the hit's ray length, so it does not depend on
    // where the ray starts.
    if (auto hit = cast(ray.origin, ray.direction)) return std::max(vec::distance(hit->point, camera.eye), 1e-4f);
    if (camera.perspective) return 25.0f;
    // The distance at which a perspective view with this fov would show ortho_height: height 10
    // with a half-angle tangent of 0.3153 gives about 15.9. toggle_projection uses the same
    // relation.
    return std::max(camera.ortho_height * 0.5f / std::max(std::tan(camera.fov_y / 2), 1e-4f), 1e-4f);
}

void Viewer::toggle_projection() {
    const float d = focus_distance();
    const float t = std::max(std::tan(camera.fov_y / 2), 1e-4f);
    const Vec3 f = camera.forward();
    if (camera.perspective) {
        // Keeps things at the focus distance the same size across the switch. With t = 0.5 and d =
        // 20 the height becomes 20, and switching back puts the eye 20 from the target again,
        // where it started.
        camera.ortho_height = std::max(2 * t * d, 0.02f);
        camera.target = add(camera.eye, mul(f, std::max(d, 0.05f)));
    } else {
        camera.eye = sub(camera.target, mul(f, std::max(camera.ortho_height * 0.5f / t, 0.05f)));
    }
    camera.perspective = !camera.perspective;
    camera.normalize();
}

float Viewer::pan_depth_at(float x, float y) const {
    const CameraRay ray = camera.screen_ray(x, y, view_aspect);
    if (auto hit = cast(ray.origin, ray.direction))
        return std::max(dot(sub(hit->point, camera.eye), camera.forward()), 0.01f);
    return camera.distance();
}

Vec3 Viewer::orbit_pivot_at(float x, float y) const {
    const CameraRay cursor = camera.screen_ray(x, y, view_aspect);
    // The pivot is the hit under the cursor, else the one at the shifted view centre, else the
    // nearest hit on growing rings around that centre, else a point 25 along the middle ray.
    if (auto hit = cast(cursor.origin, cursor.direction)) return hit->point;
    const Ndc centre = lens_shift;
    const CameraRay middle = camera.screen_ray(centre[0], centre[1], view_aspect);
    if (auto hit = cast(middle.origin, middle.direction)) return hit->point;
    // Distance from the centre to the farthest corner in half view heights, so the rings cover the
    // view. An unshifted centre with aspect 1.5 gives about 1.80, or 36 rings.
    const float reach = std::hypot((std::fabs(centre[0]) + 1) * std::max(view_aspect, 0.001f),
                                   std::fabs(centre[1]) + 1);
    std::optional<core::PickHit> best;
    std::optional<float> first_ring;
    for (uint32_t k = 1;; ++k) {
        const float rho = 0.05f * static_cast<float>(k);
        // After the first ring with a hit, the search goes only 0.1 further out, so a slightly
        // wider ring can still offer a point closer to the eye. The negated test also ends the
        // loop when reach is NaN.
        if (!(rho <= reach) || (first_ring && rho > *first_ring + 0.1f)) break;
        // Points lie about 0.05 apart along the ring: 63 at rho = 0.5, and the minimum of 8 on the
        // first ring.
        const auto n = static_cast<uint32_t>(std::max(std::ceil(rho * 6.2831855f / 0.05f), 8.0f));
        for (const Ndc& p : clip_circle_points(centre, rho, view_aspect, n, static_cast<float>(k) * 2.3999631f, 0, n)) {
            const CameraRay ray = camera.screen_ray(p[0], p[1], view_aspect);
            auto hit = cast(ray.origin, ray.direction);
            if (!hit) continue;
            if (!first_ring) first_ring = rho;
            const float d = vec::distance(hit->point, camera.eye);
            if (!best || d < vec::distance(best->point, camera.eye)) best = hit;
        }
    }
    if (best) return best->point;
    return add(middle.origin, mul(middle.direction, 25));
}

void Viewer::wheel(std::optional<Ndc> pointer, float scroll) {
    approach.active = false;
    const float v = std::clamp(scroll / 50, -4.0f, 4.0f);
    // std::clamp lets NaN through, so it is caught here, before it can reach the camera.
    if (!std::isfinite(v) || v == 0) return;
    if (!camera.perspective) {
        // The exponential makes equal scrolls in and out cancel, as long as neither clamp is hit.
        // A scroll of 50 gives v = 1 and a factor of about 0.956.
        camera.ortho_height = std::clamp(camera.ortho_height * std::exp(-0.045f * v), 0.02f, 200000.0f);
        return;
    }
    const Ndc at = pointer.value_or(Ndc{0, 0});
    const CameraRay ray = camera.screen_ray(at[0], at[1], view_aspect);
    float step;
    if (auto hit = cast(ray.origin, ray.direction)) {
        const float d = std::max(vec::distance(hit->point, camera.eye), 1e-4f);
        // The step grows with the distance to the surface: v = 1 at d = 20 moves 2, while at d = 1
        // the 0.05 floor gives 0.5.
        step = v * 10 * std::min(std::max(0.01f * d, 0.05f), 100.0f);
        // Forward steps stop 0.1 short of the surface, so v = 4 at d = 1 moves 0.9 instead of 2.
        // Backward steps are not cut.
        if (step > 0) step = std::min(step, std::max(d - 0.1f, 0.0f));
    } else {
        step = v * 10 * 0.25f;
    }
    const Vec3 f = camera.forward();
    const float d = camera.distance();
    camera.eye = add(camera.eye, mul(ray.direction, step));
    // The eye slides along the cursor ray but the view direction is kept. Taking the forward part
    // of the step off the distance holds the target at its old depth, and the floor keeps it in
    // front of the eye.
    camera.target = add(camera.eye, mul(f, std::max(d - dot(ray.direction, f) * step, 0.05f)));
}

void Viewer::zoom_factor_at(float x, float y, float factor) {
    // Written as a negation so that a NaN factor is ignored too.
    if (!(std::fabs(factor - 1) > 1e-4f)) return;
    approach.active = false;
    const CameraRay ray = camera.screen_ray(x, y, view_aspect);
    std::optional<float> d;
    if (auto hit = cast(ray.origin, ray.direction)) d = vec::distance(hit->point, camera.eye);
    camera.zoom_at(x, y, view_aspect, factor, d);
}

void Viewer::start_approach(float x, float y, double now) {
    const CameraRay ray = camera.screen_ray(x, y, view_aspect);
    auto hit = cast(ray.origin, ray.direction);
    if (!hit) return;
    // The offset is taken from the present eye and applied starts at zero, so a new approach
    // replaces a running one without a jump. A miss leaves a running one going.
    if (auto offset = approach_offset(camera.eye, hit->point)) approach = {true, now, *offset, {0, 0, 0}};
}

void Viewer::step_approach(double now) {
    if (!approach.active) return;
    const float p = static_cast<float>(std::clamp((now - approach.start) / 0.2, 0.0, 1.0));
    const float s = p * p * (3 - 2 * p);
    const Vec3 wanted = mul(approach.offset, s);
    // Only the part not yet applied is added, so the total does not depend on the frame rate and
    // other camera moves in between survive. A quarter of the way through, s is 0.15625. Eye and
    // target shift together, which keeps the direction.
    const Vec3 delta = sub(wanted, approach.applied);
    camera.eye = add(camera.eye, delta);
    camera.target = add(camera.target, delta);
    approach.applied = wanted;
    if (p >= 1) approach.active = false;
}

void Viewer::fly_step(const FlyKeys& keys, float dt) {
    dt = std::clamp(dt, 0.0f, 0.1f);
    if (keys.vertical != 0 && !keys.text_has_keyboard) {
        approach.active = false;
        camera.fly({0, 0, static_cast<float>(keys.vertical) * 8 * dt});
    }
    const bool moving = keys.right != 0 || keys.forward != 0 || keys.up != 0;
    if (!moving || keys.text_has_keyboard) {
        // Vertical keys alone end up here as well, so they never build up the ramp.
        fly_ramp = 0;
        return;
    }
    approach.active = false;
    const float prior = fly_ramp;
    fly_ramp += dt;
    float t = dt;
    if (prior >= 0.12f) t = dt;
    else if (prior + dt <= 0.12f) t = 0.25f * dt;
    else t = dt + 0.75f * prior;
    const Vec3 axes{static_cast<float>(keys.right), static_cast<float>(keys.forward), static_cast<float>(keys.up)};
    if (camera.perspective) {
        camera.fly(mul(vec::normalize(axes), (keys.fast ? 24.0f : 8.0f) * t));
        return;
    }
    // Moving along the view changes nothing in size without perspective, so forward scales the
    // height instead. The fast key has no effect in this branch.
    if (keys.forward != 0)
        camera.ortho_height = std::clamp(camera.ortho_height * std::exp(-1.5f * static_cast<float>(keys.forward) * t),
                                         0.02f, 200000.0f);
    camera.fly({axes[0] * 8 * t, 0, axes[2] * 8 * t});
}

}  // namespace kivoro::app
