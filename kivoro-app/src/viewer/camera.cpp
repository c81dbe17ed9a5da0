/*
 * Holds the camera's movement and projection for a scene whose vertical axis is Z, in both
 * perspective and orthographic mode. The movements shift eye and target, and those that can turn
 * the view finish with normalize so that up stays usable. view_projection and screen_ray are
 * inverses of each other: both use the same axes, field of view and lens shift, so a change to one
 * must be made in the other or picking will miss what is drawn.
 */
#include "kivoro/app/viewer/camera.hpp"

#include <algorithm>
#include <cmath>

#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

constexpr Vec3 kZ{0, 0, 1};
// Compared with the vertical part of a unit view direction; this is about one degree from straight
// up or down.
constexpr float kPoleZ = 0.99985f;

// Yaw about +Z, then pitch about the horizontal right axis, of both offsets from the pivot.
void orbit_offsets(Vec3& eye_off, Vec3& target_off, Vec3 up, float yaw, float pitch) {
    // Taken before the turn, since the fallback axis below needs the old direction together with
    // the old up.
    const Vec3 f0 = normalize(sub(target_off, eye_off));
    const Vec3 e1 = rotate(eye_off, kZ, yaw);
    const Vec3 t1 = rotate(target_off, kZ, yaw);
    const Vec3 f1 = normalize(sub(t1, e1));
    const Vec3 side = cross(f1, kZ);
    // Looking straight along Z leaves no horizontal right axis, so the old view direction and up
    // supply one.
    const Vec3 axis = length2(side) < 1e-8f ? normalize(cross(f0, up)) : normalize(side);
    const Vec3 e2 = rotate(e1, axis, pitch);
    const Vec3 t2 = rotate(t1, axis, pitch);
    const Vec3 f2 = normalize(sub(t2, e2));
    const bool zero = f2 == Vec3{0, 0, 0};
    // A pitch that would reach the pole is dropped while the yaw is kept, so dragging there still
    // turns the view.
    if (zero || std::fabs(f2[2]) < kPoleZ) {
        eye_off = e2;
        target_off = t2;
    } else {
        eye_off = e1;
        target_off = t1;
    }
}

}  // namespace

Vec3 Camera::forward() const { return vec::normalize(sub(target, eye)); }
Vec3 Camera::right() const { return vec::normalize(cross(forward(), up)); }
Vec3 Camera::true_up() const { return cross(right(), forward()); }
float Camera::distance() const { return vec::distance(target, eye); }

void Camera::normalize() {
    // Written as a negation so that a NaN distance is caught as well as a tiny one.
    if (!(vec::distance(target, eye) >= 1e-4f)) eye = add(target, Vec3{1, -1, 0.5f});
    const Vec3 f = forward();
    // An up vector nearly parallel to the view can't define a right axis. It is then replaced by Y
    // for a steep view, or by Z otherwise.
    if (length2(up) >= 1e-8f && std::fabs(dot(vec::normalize(up), f)) <= 0.9999f) {
        up = vec::normalize(up);
        if (up != Vec3{0, 0, 0}) return;
    }
    up = std::fabs(f[2]) > 0.99f ? Vec3{0, 1, 0} : Vec3{0, 0, 1};
}

core::Mat4 Camera::view_projection(float aspect, float scene_radius) const {
    aspect = std::max(aspect, 0.001f);
    const float d = distance();
    const Vec3 f = forward(), r = right(), u = cross(r, f);
    core::Mat4 v{};
    // Rows r, u, -f; column-major storage.
    for (int c = 0; c < 3; ++c) {
        v[c * 4 + 0] = r[c];
        v[c * 4 + 1] = u[c];
        v[c * 4 + 2] = -f[c];
    }
    v[12] = -dot(r, eye);
    v[13] = -dot(u, eye);
    v[14] = dot(f, eye);
    v[15] = 1;
    core::Mat4 p{};
    if (perspective) {
        const float c = std::cos(fov_y / 2) / std::sin(fov_y / 2);
        // The near distance follows the target distance within limits: 100 gives 0.2, and 1 gives
        // 0.005.
        const float n = std::min(1.0f, std::max(0.005f, 0.002f * d));
        p[0] = c / aspect;
        p[5] = c;
        p[11] = -1;
        // Depth is reversed with no far plane: it equals n divided by the distance ahead. With n
        // at 0.2 that is 1 at 0.2 and 0.01 at 20.
        p[14] = n;
    } else {
        const float h = ortho_height / 2, w = aspect * h;
        // Also reversed: depth is 0.5 at the eye, falls to 0 at far ahead and rises to 1 at far
        // behind, so geometry behind the eye is still drawn.
        const float far = 8 * scene_radius + d + 1;
        p[0] = 1 / w;
        p[5] = 1 / h;
        p[10] = 1 / (2 * far);
        p[14] = 0.5f;
        p[15] = 1;
    }
    if (lens_shift[0] != 0 || lens_shift[1] != 0) {
        for (int col = 0; col < 4; ++col) {
            // Adding a multiple of the w row moves every point by the same amount after the
            // divide, whatever its depth.
            p[col * 4 + 0] += lens_shift[0] * p[col * 4 + 3];
            p[col * 4 + 1] += lens_shift[1] * p[col * 4 + 3];
        }
    }
    return mat4_multiply(p, v);
}

CameraRay Camera::screen_ray(float x, float y, float aspect) const {
    // Undoes the shift that view_projection adds. x and y run from -1 to 1 across the view, with y
    // pointing up.
    const float xs = x - lens_shift[0], ys = y - lens_shift[1];
    const Vec3 f = forward(), r = right(), u = cross(r, f);
    if (perspective) {
        const float t = std::tan(fov_y / 2);
        return {eye, vec::normalize(add(add(f, mul(r, aspect * xs * t)), mul(u, ys * t)))};
    }
    const float h = ortho_height / 2;
    // Orthographic rays are parallel, so the origin moves across the view instead of the
    // direction.
    return {add(add(eye, mul(r, aspect * xs * h)), mul(u, ys * h)), f};
}

void Camera::fit_sphere(Vec3 centre, float radius, Vec3 view) {
    radius = std::max(radius, 0.05f);
    const float fx = std::max(view[0], 0.05f), fy = std::max(view[1], 0.05f), aspect = std::max(view[2], 0.05f);
    const Vec3 f = forward();
    // With eye and target at the same place there is no direction to keep, so a fixed one is used.
    const Vec3 dir = f == Vec3{0, 0, 0} ? Vec3{0.6337243f, -0.6337243f, 0.44360697f} : mul(f, -1);
    float dist;
    if (perspective) {
        const float t = std::tan(fov_y / 2);
        // Takes the tighter of the vertical and horizontal half angles. The sine is used because
        // the view's edge touches the sphere at a tangent: radius 1 at 45 degrees needs 1.414, or
        // 1.485 with the margin.
        const float a = std::min(fy * t, aspect * fx * t);
        dist = radius / std::sin(std::atan(a)) * 1.05f;
    } else {
        dist = 4 * radius;
    }
    target = centre;
    eye = add(centre, mul(dir, dist));
    // Set in perspective mode too, so the sphere also fits if the projection is switched. The 2.2
    // is the diameter plus a tenth.
    ortho_height = 2.2f * radius / std::min(fy, aspect * fx);
    normalize();
}

void Camera::orbit_about(Vec3 pivot, float yaw, float pitch) {
    // Both points turn about the same pivot, which keeps the distance between them.
    Vec3 e = sub(eye, pivot), t = sub(target, pivot);
    orbit_offsets(e, t, up, yaw, pitch);
    eye = add(pivot, e);
    target = add(pivot, t);
    up = kZ;
    normalize();
}

void Camera::orbit_target(float yaw, float pitch) { orbit_about(target, yaw, pitch); }

void Camera::look_around(float yaw, float pitch) {
    const Vec3 d0 = sub(target, eye);
    const Vec3 f0 = vec::normalize(d0);
    const Vec3 d1 = rotate(d0, kZ, yaw);
    const Vec3 f1 = vec::normalize(d1);
    Vec3 axis = vec::normalize(cross(f1, kZ));
    if (axis == Vec3{0, 0, 0}) axis = vec::normalize(cross(f0, up));
    const Vec3 d2 = rotate(d1, axis, pitch);
    const Vec3 f2 = vec::normalize(d2);
    // The eye stays put and only the target swings; near the pole the pitch is dropped, as in
    // orbit_offsets.
    target = add(eye, std::fabs(f2[2]) < kPoleZ ? d2 : d1);
    up = kZ;
    normalize();
}

void Camera::pan(float dx, float dy, float height, float depth) {
    // World units per unit of view height at the given depth: a 90 degree view at depth 10 and
    // height 1000 gives 0.02.
    const float s = (perspective ? 2 * std::tan(fov_y / 2) * std::max(depth, 0.01f) : ortho_height) /
                    std::max(height, 1.0f);
    // Moving right in dx moves the camera left, so the scene follows the drag.
    const Vec3 delta = sub(mul(true_up(), dy * s), mul(right(), dx * s));
    eye = add(eye, delta);
    target = add(target, delta);
}

void Camera::zoom_at(float x, float y, float aspect, float factor, std::optional<float> given) {
    const float g = std::clamp(factor, 0.05f, 20.0f);
    if (perspective) {
        const CameraRay ray = screen_ray(x, y, aspect);
        const Vec3 f = forward();
        const float d = distance();
        const float depth = given ? *given : d;
        // A factor of 2 at depth 10 steps 5 forward and halves the depth; 0.5 steps 10 back.
        const float step = (1 - 1 / g) * std::max(depth, 0.005f);
        eye = add(eye, mul(ray.direction, step));
        // The eye moves along the pointer's ray but the view direction is kept, so the target is
        // placed again straight ahead at the distance that remains.
        const float next = std::max(d - dot(ray.direction, f) * step, 0.05f);
        target = add(eye, mul(f, next));
        return;
    }
    // Measured before and after the height changes. Shifting by the difference keeps the same
    // world point under the pointer.
    const Vec3 o1 = screen_ray(x, y, aspect).origin;
    ortho_height = std::clamp(ortho_height / g, 0.001f, 1e6f);
    const Vec3 o2 = screen_ray(x, y, aspect).origin;
    const Vec3 delta = sub(o1, o2);
    eye = add(eye, delta);
    target = add(target, delta);
}

void Camera::fly(Vec3 a) {
    const Vec3 delta = add(add(mul(right(), a[0]), mul(forward(), a[1])), mul(kZ, a[2]));
    eye = add(eye, delta);
    target = add(target, delta);
}

std::optional<Vec3> approach_offset(Vec3 eye, Vec3 point) {
    const Vec3 v = sub(point, eye);
    const float l = length(v);
    if (!(l > 0.1f)) return std::nullopt;
    // Covers 65 percent of the way but stops 0.1 short: 10 moves by 6.5, and 0.2 moves by 0.1.
    return mul(v, std::min(0.65f * l, l - 0.1f) / l);
}

Vec3 cursor_ray_point(const Camera& camera, float x, float y, float aspect) {
    const CameraRay ray = camera.screen_ray(x, y, aspect);
    return add(ray.origin, mul(ray.direction, 25));
}

std::vector<Ndc> clip_circle_points(Ndc centre, float radius, float aspect, uint32_t count, float phase, uint32_t first,
                                    uint32_t end) {
    std::vector<Ndc> out;
    if (count == 0) return out;
    constexpr double kTau = 6.283185307179586;
    for (uint32_t i = first; i < end; ++i) {
        const double theta = i * kTau / count + phase;
        // Dividing by the aspect makes the circle round on screen. Points outside the view are
        // dropped, so fewer than end - first can come back.
        const float px = centre[0] + static_cast<float>(std::cos(theta)) * radius / aspect;
        const float py = centre[1] + static_cast<float>(std::sin(theta)) * radius;
        if (std::fabs(px) <= 1 && std::fabs(py) <= 1) out.push_back({px, py});
    }
    return out;
}

}  // namespace kivoro::app
