// The viewer's camera: a plain value record (eye, target, up, field of view,
// orthographic height, lens shift, projection), its reverse-depth
// view-projection, screen rays and every navigation step that moves it. Angles
// are radians, lengths metres, screen points in normalised device coordinates
// (-1..1, y up). No operation fails: degenerate input is absorbed by clamps.
// A plain value and pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "kivoro/core/model/model.hpp"
#include "kivoro/core/queries/render_plan.hpp"

namespace kivoro::app {

using core::Vec3;
using Ndc = std::array<float, 2>;

inline constexpr float kDefaultFovY = 0.6108652f;  // 35 degrees
// Unit vector of (5, -6, 4): the home view's direction from the target to the eye.
inline constexpr Vec3 kHomeDirection{0.5698029f, -0.6837635f, 0.45584232f};

struct CameraRay {
    Vec3 origin{};
    Vec3 direction{};  // unit; zero for a camera whose eye sits on its target
};

struct Camera {
    Vec3 eye{};
    Vec3 target{0, 1, 0};
    Vec3 up{0, 0, 1};
    float fov_y = kDefaultFovY;
    float ortho_height = 2.2f;
    Ndc lens_shift{};
    bool perspective = true;

    // Unit view direction, right and true up (zero when degenerate).
    Vec3 forward() const;
    Vec3 right() const;
    Vec3 true_up() const;
    float distance() const;

    // Moves a coinciding eye off the target and repairs the up hint.
    void normalize();
    // Column-major, clip = M (x, y, z, 1); reverse depth, no far plane in perspective.
    core::Mat4 view_projection(float aspect, float scene_radius) const;
    CameraRay screen_ray(float x, float y, float aspect) const;
    // `view` = (visible fraction x, visible fraction y, aspect).
    void fit_sphere(Vec3 centre, float radius, Vec3 view);
    void orbit_about(Vec3 pivot, float yaw, float pitch);
    void orbit_target(float yaw, float pitch);
    void look_around(float yaw, float pitch);
    // Pointer delta in points (y down), view height in points, depth in metres.
    void pan(float dx, float dy, float height, float depth);
    void zoom_at(float x, float y, float aspect, float factor, std::optional<float> distance);
    // (right, forward, up) in metres; up is world +Z.
    void fly(Vec3 amounts);
    bool operator==(const Camera&) const = default;
};

// The middle-click approach: an offset toward `point`, none within 0.1 m.
std::optional<Vec3> approach_offset(Vec3 eye, Vec3 point);
// The point 25 m along the cursor ray.
Vec3 cursor_ray_point(const Camera& camera, float x, float y, float aspect);
// Points i of [first, end) on the circle (angle i 2pi/count + phase) that lie inside the view.
std::vector<Ndc> clip_circle_points(Ndc centre, float radius, float aspect, uint32_t count, float phase, uint32_t first,
                                    uint32_t end);

struct ApproachAnimation {
    bool active = false;
    double start = 0;
    Vec3 offset{};
    Vec3 applied{};
};

}  // namespace kivoro::app
