// Walk mode: a first-person walker at eye height that stands on, climbs onto
// and collides with the model's visible surfaces through ray casts. The start
// pose comes from the view's centre ray; each frame advances it from the
// walk keys and the raw mouse motion. Metres, seconds, radians; +Z is up.
// A plain value stepped once a frame on the UI thread, over a read-only model;
// nothing fails.
#pragma once

#include <functional>
#include <optional>

#include "kivoro/app/viewer/camera.hpp"

namespace kivoro::app {

struct Viewer;

struct WalkState {
    Vec3 position{};  // the feet
    float yaw = 0;    // about +Z, -pi..pi; 0 looks along +X
    float pitch = 0;  // positive looks down, within +-85 degrees
    float speed = 0;
    float vertical_speed = 0;      // positive up
    Vec3 move_direction{1, 0, 0};  // unit, horizontal; kept while coasting
    float jump_cooldown = 0.3f;
    Vec3 respawn{};
    Camera saved_camera;  // restored when the walk ends
    bool on_ground = false;
};

struct WalkInput {
    float dt = 0;
    float strafe = 0;  // right positive
    float forward = 0;
    std::array<float, 2> look{};  // raw mouse motion of the frame
    bool run = false;
    bool jump = false;
};

struct WalkHit {
    float t = 0;    // along the unit direction, strictly inside the reach
    Vec3 normal{};  // unit, facing the origin
};
// (origin, unit direction, reach) -> the nearest hit nearer than the reach.
using WalkRayCast = std::function<std::optional<WalkHit>(const Vec3&, const Vec3&, float)>;

inline constexpr float kWalkEyeHeight = 1.65f;
inline constexpr float kWalkFovY = 1.0471976f;

// A cast over the viewer's visible objects.
WalkRayCast walk_ray_cast(const Viewer& viewer);
// The start pose from a ray (the view's centre ray), keeping `camera` to restore.
WalkState walk_ground_ray(const WalkRayCast& cast, Vec3 origin, Vec3 direction, const Camera& camera);
// One frame of movement.
void walk_step(WalkState& state, const WalkRayCast& cast, const WalkInput& input);
// The camera of a pose: eye height, 60 degree field of view, perspective;
// lens shift and orthographic height stay as they are.
void set_walk_camera(Camera& camera, const WalkState& state);

}  // namespace kivoro::app
