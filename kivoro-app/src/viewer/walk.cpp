/*
 * Simulates a walking body in the model and derives a first-person camera from it. walk_ground_ray
 * builds the starting WalkState from a view ray, walk_step advances it once per frame, and
 * set_walk_camera turns the result into a camera. A step runs in a fixed order: look, speed,
 * direction, horizontal move, ground probe, vertical move, respawn, each stage reading what the
 * earlier ones left in the state. The position is at the feet with z up, and geometry is reached
 * only through the WalkRayCast passed in.
 */
#include "kivoro/app/viewer/walk.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {
namespace {

constexpr float kLookGain = 0.0008726646f;
constexpr float kPitchLimit = 1.4835298f;
constexpr float kWalkSpeed = 2.0f, kRunSpeed = 5.335f, kSpeedBand = 0.1f;
constexpr float kStepTime = 0.05f;
constexpr float kProbeHeights[3] = {0.26f, 0.9f, 1.6f};
constexpr float kBodyRadius = 0.28f, kWalkable = 0.7f;
constexpr float kGroundProbe = 0.26f, kGroundOffset = 0.196f;
constexpr float kStepUp = 0.26f, kStepDown = 0.14f;
constexpr float kGravity = 15.0f, kJumpSpeed = 6.0f, kFallLimit = 53.0f, kJumpCooldown = 0.3f;
constexpr float kHeadHeight = 1.7f, kRespawnDrop = 300.0f, kReach = 100000.0f;
constexpr float kPi = std::numbers::pi_v<float>;

float wrap_angle(float a) {
    if (!std::isfinite(a)) return 0;
    // The remainder lies between -pi and pi, so an angle of 4 becomes about -2.28.
    a = std::remainder(a, 2 * kPi);
    return a;
}
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

WalkRayCast walk_ray_cast(const Viewer& viewer) {
    // The viewer is captured by reference, so it must outlive the returned function.
    return [&viewer](const Vec3& origin, const Vec3& direction, float reach) -> std::optional<WalkHit> {
        auto hit = viewer.cast(origin, direction, reach);
        // A hit exactly at the reach counts as a miss, and so does a NaN distance.
        if (!hit || !(hit->t < reach)) return std::nullopt;
        return WalkHit{hit->t, hit->normal};
    };
}

WalkState walk_ground_ray(const WalkRayCast& cast, Vec3 o, Vec3 v, const Camera& camera) {
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (len > 0 && std::isfinite(len)) v = {v[0] / len, v[1] / len, v[2] / len};
    else v = {1, 0, 0};
    for (float& c : o)
        if (!std::isfinite(c)) c = 0;
    Vec3 p{o[0] + 2 * v[0], o[1] + 2 * v[1], o[2] + 2 * v[2]};
    if (auto hit = cast(o, v, kReach)) p = {o[0] + hit->t * v[0], o[1] + hit->t * v[1], o[2] + hit->t * v[2]};
    // Step back toward the eye horizontally, at most 1 m.
    const float hx = o[0] - p[0], hy = o[1] - p[1], l = std::hypot(hx, hy);
    if (l > 0) {
        // A hit 3 away horizontally is pulled in to 2 away; one only 0.4 away ends up directly
        // below or above the eye.
        const float k = std::min(l, 1.0f) / l;
        p[0] += hx * k;
        p[1] += hy * k;
    }
    float ground = p[2];
    // Starting 5 above the point finds a floor that lies somewhat higher than the hit. With
    // nothing below, the point's own height stands.
    if (auto hit = cast(Vec3{p[0], p[1], p[2] + 5}, Vec3{0, 0, -1}, kReach)) ground = p[2] + 5 - hit->t;
    WalkState s;
    // The small lift is within kStepDown, so the first step can settle the body onto this ground.
    s.position = {p[0], p[1], ground + 0.05f};
    s.respawn = s.position;
    // Looking almost straight up or down leaves too little horizontal direction for a meaningful
    // angle, so a fixed yaw is used.
    s.yaw = v[0] * v[0] + v[1] * v[1] < 1e-4f ? kPi / 2 : std::atan2(v[1], v[0]);
    s.move_direction = {std::cos(s.yaw), std::sin(s.yaw), 0};
    s.jump_cooldown = kJumpCooldown;
    s.saved_camera = camera;
    return s;
}

namespace {

// 1. Look.
void look(WalkState& s, const WalkInput& in) {
    s.yaw = wrap_angle(s.yaw - finite_or(in.look[0], 0) * kLookGain);
    // Positive pitch looks down, as set_walk_camera subtracts its sine. The limit stays short of a
    // right angle, so the view never lines up with the z up vector.
    s.pitch = std::clamp(finite_or(s.pitch + finite_or(in.look[1], 0) * kLookGain, 0), -kPitchLimit, kPitchLimit);
}

// The step's sideways and forward input, with non-finite parts as none.
std::array<float, 2> move_input(const WalkInput& in) { return {finite_or(in.strafe, 0), finite_or(in.forward, 0)}; }

bool wants_move(const std::array<float, 2>& m) { return m[0] * m[0] + m[1] * m[1] > 1e-6f; }

// 2, 3. Speed toward the target.
void set_speed(WalkState& s, const WalkInput& in, float dt) {
    const bool moving = wants_move(move_input(in));
    const float target = !moving ? 0.0f : in.run ? kRunSpeed : kWalkSpeed;
    // Closes 10 * dt of the gap per step: from 0 toward 2 with dt = 0.05 the speed goes 1, 1.5,
    // 1.75. Within the band it snaps to the target, so it does arrive.
    if (s.speed < target - kSpeedBand || s.speed > target + kSpeedBand)
        s.speed = std::round((s.speed + (target - s.speed) * std::min(10 * dt, 1.0f)) * 1000.0f) / 1000.0f;
    else s.speed = target;
}

// 4. Direction.
void set_direction(WalkState& s, const WalkInput& in) {
    const auto [strafe, forward] = move_input(in);
    // Without input the last direction stays, and the body coasts along it while set_speed brings
    // it to rest.
    if (!wants_move({strafe, forward})) return;
    const float n = std::hypot(strafe, forward);
    const float e = strafe / n, f = forward / n;
    const float c = std::cos(s.yaw), sn = std::sin(s.yaw);
    // Forward is (cos, sin) of the yaw and right is (sin, -cos), so strafing right at yaw 0 moves
    // along -y. The input was normalized first, so diagonals are no faster.
    const float dx = f * c + e * sn, dy = f * sn - e * c, dl = std::hypot(dx, dy);
    if (dl > 0) s.move_direction = {dx / dl, dy / dl, 0};
}

// The nearest wall the body meets within `g` along (hx, hy): how far it
// may go and the wall's horizontal normal.
struct WallStop {
    float allowed = 0, nx = 0, ny = 0;
};
std::optional<WallStop> nearest_wall(const WalkState& s, const WalkRayCast& cast, float hx, float hy, float g) {
    std::optional<WallStop> stop;
    for (float height : kProbeHeights) {
        // The extra 1.4 is the largest clearance subtracted below, 0.28 / 0.2; a shorter ray could
        // miss a wall that should already limit this step.
        auto hit = cast(Vec3{s.position[0], s.position[1], s.position[2] + height}, Vec3{hx, hy, 0}, g + 1.4f);
        // Surfaces facing up enough to stand on are left to ground_height, so slopes do not block
        // the move.
        if (!hit || hit->normal[2] >= kWalkable) continue;
        float px = hit->normal[0], py = hit->normal[1];
        const float pl = std::hypot(px, py);
        if (pl > 0) {
            px /= pl;
            py /= pl;
        } else {
            px = -hx;
            py = -hy;
        }
        const float c = -(hx * px + hy * py);
        // Keeps the centre a body radius from the wall plane. Head-on with a hit at 0.5 the body
        // may go 0.22; at c = 0.5 it needs 0.56 along the ray, so it may not move at all.
        const float a = std::max(0.0f, hit->t - kBodyRadius / std::max(c, 0.2f));
        if (g > a && (!stop || a < stop->allowed)) stop = WallStop{a, px, py};
    }
    return stop;
}

// 5. Horizontal move, sliding along walls, at most 3 passes.
void move_horizontally(WalkState& s, const WalkRayCast& cast, float dt) {
    float dx = s.move_direction[0] * s.speed * dt, dy = s.move_direction[1] * s.speed * dt;
    for (int pass = 0; pass < 3; ++pass) {
        const float g = std::hypot(dx, dy);
        if (!(g >= 1e-5f)) break;
        const float hx = dx / g, hy = dy / g;
        const std::optional<WallStop> stop = nearest_wall(s, cast, hx, hy, g);
        if (!stop) {
            s.position[0] += dx;
            s.position[1] += dy;
            break;
        }
        s.position[0] += hx * stop->allowed;
        s.position[1] += hy * stop->allowed;
        const float rx = (g - stop->allowed) * hx, ry = (g - stop->allowed) * hy;
        // Removes the part of the leftover move that points into the wall. With normal (-1, 0), a
        // leftover of (0.036, 0.048) becomes (0, 0.048) and is tried in the next pass; what
        // remains after the third is dropped.
        const float rn = rx * stop->nx + ry * stop->ny;
        dx = rx - stop->nx * rn;
        dy = ry - stop->ny * rn;
    }
}

// 6. Ground under the five probes: the highest walkable height, if any.
std::optional<float> ground_height(const WalkState& s, const WalkRayCast& cast) {
    std::optional<float> ground;
    // Rays start exactly one step-up above the feet, so higher ledges are not taken for ground.
    // The result can lie far below, and move_vertically decides whether it is in reach.
    const float top = s.position[2] + kGroundProbe;
    const float offsets[5][2] = {
        {0, 0}, {kGroundOffset, 0}, {-kGroundOffset, 0}, {0, kGroundOffset}, {0, -kGroundOffset}};
    for (const auto& o : offsets) {
        auto hit = cast(Vec3{s.position[0] + o[0], s.position[1] + o[1], top}, Vec3{0, 0, -1}, kReach);
        if (hit && hit->normal[2] >= kWalkable) {
            const float j = top - hit->t;
            if (!ground || j > *ground) ground = j;
        }
    }
    return ground;
}

// The step's rise (up to the ceiling over the head) or fall (down to the ground).
void rise_or_fall(WalkState& s, const WalkRayCast& cast, std::optional<float> ground, float dt) {
    float& z = s.position[2];
    const float rise = s.vertical_speed * dt;
    if (rise > 0) {
        const float reach = 0.1f + rise;
        auto hit = cast(Vec3{s.position[0], s.position[1], z + kHeadHeight}, Vec3{0, 0, 1}, reach);
        // A ceiling within the rise plus 0.1 stops the jump, and the body does not rise in this
        // step.
        if (hit && hit->t < reach) s.vertical_speed = 0;
        else z += rise;
    } else if (ground && *ground >= z + rise) {
        // A fall that would pass the ground ends on it, so even a fast step cannot go through.
        z = *ground;
        s.vertical_speed = 0;
        s.on_ground = true;
    } else {
        z += rise;
    }
}

// 7. Vertical motion.
void move_vertically(WalkState& s, const WalkRayCast& cast, const WalkInput& in, std::optional<float> ground,
                     float dt) {
    float& z = s.position[2];
    bool rise_now = false;
    // Snapping within these limits carries the body over stairs and slopes. The speed test
    // protects a fresh jump: with dt = 0.016 it rises only about 0.09, which the step-down range
    // would otherwise pull back.
    if (ground && z - *ground <= kStepDown && *ground - z <= kStepUp && s.vertical_speed <= 0) {
        s.on_ground = true;
        z = *ground;
        s.vertical_speed = 0;
        if (s.jump_cooldown > 0) s.jump_cooldown -= dt;
        if (s.jump_cooldown <= 0 && in.jump) {
            s.on_ground = false;
            s.vertical_speed = kJumpSpeed - kGravity * dt;
            rise_now = true;
        }
    } else {
        s.on_ground = false;
        // Reset while airborne and counted down only on the ground, so each landing is followed by
        // a pause before the next jump.
        s.jump_cooldown = kJumpCooldown;
        if (s.vertical_speed > -kFallLimit) s.vertical_speed -= kGravity * dt;
        rise_now = true;
    }
    if (rise_now) rise_or_fall(s, cast, ground, dt);
}

// 8. Back to the start after a long fall (or any non-finite pose).
void respawn_if_lost(WalkState& s) {
    // The negated comparison is also true for a NaN height, which a plain less-than would miss.
    if (!(s.position[2] >= s.respawn[2] - kRespawnDrop) || !std::isfinite(s.position[0]) ||
        !std::isfinite(s.position[1])) {
        s.position = s.respawn;
        s.vertical_speed = 0;
    }
}

}  // namespace

void walk_step(WalkState& s, const WalkRayCast& cast, const WalkInput& in) {
    look(s, in);
    // A long frame advances the body by at most 0.05, which bounds how far one step can carry it.
    // The look is applied outside this limit.
    const float dt = std::clamp(finite_or(in.dt, 0), 0.0f, kStepTime);
    set_speed(s, in, dt);
    set_direction(s, in);
    move_horizontally(s, cast, dt);
    // Probed after the horizontal move, so the height belongs to the place where the body now
    // stands.
    const std::optional<float> ground = ground_height(s, cast);
    move_vertically(s, cast, in, ground, dt);
    respawn_if_lost(s);
}

void set_walk_camera(Camera& camera, const WalkState& s) {
    const Vec3 eye{s.position[0], s.position[1], s.position[2] + kWalkEyeHeight};
    const float cp = std::cos(s.pitch);
    camera.eye = eye;
    // The target lies 4 from the eye at any pitch. Camera fields not assigned in this function
    // keep their values.
    camera.target = {eye[0] + 4 * std::cos(s.yaw) * cp, eye[1] + 4 * std::sin(s.yaw) * cp,
                     eye[2] - 4 * std::sin(s.pitch)};
    camera.up = {0, 0, 1};
    camera.fov_y = kWalkFovY;
    camera.perspective = true;
}

}  // namespace kivoro::app
