// The walker over a small world of boxes: walls stop it at its body radius
// and let it slide, low steps are climbed and high ones block, ceilings stop
// jumps, it coasts to a halt, looks within its limits and comes back after a
// long fall.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kivoro/app/viewer/walk.hpp"

namespace kivoro::app {
namespace {

// A box aligned with the axes, given by its lowest and highest corner.
struct Box {
    Vec3 lo, hi;
};

// The nearest face of the boxes hit from outside, nearer than the reach.
WalkRayCast box_world(std::vector<Box> boxes) {
    // The boxes are captured by value, so the returned function can be used after the caller's
    // list is gone.
    return [boxes](const Vec3& o, const Vec3& d, float reach) -> std::optional<WalkHit> {
        std::optional<WalkHit> best;
        for (const Box& b : boxes) {
            // The ray is cut against the three pairs of parallel faces. t0 is the latest entry, t1
            // the earliest exit, and `axis` remembers which pair was entered last, since that face
            // is the one hit. From (0, 0, 1) along +x, a wall from x = 5 to 6 gives t0 = 5, t1 = 6
            // and the normal (-1, 0, 0).
            float t0 = -1e30f, t1 = 1e30f;
            int axis = -1;
            bool miss = false;
            for (int i = 0; i < 3; ++i) {
                // A ray parallel to a pair of faces would divide by almost zero. It either runs
                // between them and sets no limit, or lies outside and misses the box.
                if (std::fabs(d[i]) < 1e-12f) {
                    if (o[i] < b.lo[i] || o[i] > b.hi[i]) miss = true;
                    continue;
                }
                float a = (b.lo[i] - o[i]) / d[i], c = (b.hi[i] - o[i]) / d[i];
                // Going in the negative direction meets the far face first, so the two are swapped
                // to keep `a` as the entry.
                if (a > c) std::swap(a, c);
                if (a > t0) {
                    t0 = a;
                    axis = i;
                }
                t1 = std::min(t1, c);
            }
            // t0 > t1 means that the ray leaves one pair before it enters another. A negative t0
            // means that the box is behind the start or that the ray starts inside it; neither
            // counts as a hit. A start exactly on a face gives 0 and does count.
            if (miss || axis < 0 || t0 > t1 || t0 < 0 || !(t0 < reach)) continue;
            if (best && best->t <= t0) continue;
            Vec3 n{0, 0, 0};
            // The normal points back against the ray, towards the side it came from.
            n[axis] = d[axis] > 0 ? -1.0f : 1.0f;
            best = WalkHit{t0, n};
        }
        return best;
    };
}

// The top of the floor is z = 0, so a walker standing on it has a z of 0.
const Box kFloor{{-100, -100, -1}, {100, 100, 0}};

// A walker that may jump at once and whose last direction agrees with its heading. A yaw of 0
// looks along +x.
WalkState standing(Vec3 at, float yaw = 0) {
    WalkState s;
    s.position = at;
    s.respawn = at;
    s.yaw = yaw;
    s.move_direction = {std::cos(yaw), std::sin(yaw), 0};
    s.jump_cooldown = 0;
    return s;
}

WalkInput forward_keys(float dt = 0.02f) {
    WalkInput in;
    in.dt = dt;
    in.forward = 1;
    return in;
}

// The same input is given in each frame, like a key that is held down.
void walk(WalkState& s, const WalkRayCast& cast, const WalkInput& in, int frames) {
    for (int i = 0; i < frames; ++i) walk_step(s, cast, in);
}

TEST(WalkStep, AWallStopsTheWalkerAtItsBodyRadiusAndAShallowApproachSlides) {
    const auto world = box_world({kFloor, {{5, -50, 0}, {6, 50, 5}}});
    WalkState s = standing({0, 0, 0});
    // 400 frames of 0.02 s are 8 s, ample at the walking speed of 2 to reach the wall. The
    // walker's centre stops one body radius short, at 5 - 0.28 = 4.72.
    walk(s, world, forward_keys(), 400);
    EXPECT_NEAR(s.position[0], 5 - 0.28f, 1e-3f);
    EXPECT_NEAR(s.position[1], 0, 1e-4f);
    EXPECT_NEAR(s.position[2], 0, 1e-5f);

    WalkState slide = standing({0, 0, 0}, 0.3f);  // heading a little to the left of the wall's normal
    walk(slide, world, forward_keys(), 400);
    EXPECT_LE(slide.position[0], 5 - 0.28f + 1e-3f);
    EXPECT_GT(slide.position[0], 4.0f);
    // In a straight line the walker would be at y = 4.72 x tan 0.3 = 1.46 on reaching the wall, so
    // a y beyond 3 can only come from sliding along it.
    EXPECT_GT(slide.position[1], 3.0f);  // it kept moving along the wall
}

TEST(WalkStep, A20cmStepIsClimbedAnd30cmBlocks) {
    WalkState low = standing({0, 0, 0});
    walk(low, box_world({kFloor, {{3, -50, 0}, {20, 50, 0.2f}}}), forward_keys(), 200);
    // The step begins at x = 3, so the walker is well past its edge and stands on top.
    EXPECT_GT(low.position[0], 4.0f);
    EXPECT_NEAR(low.position[2], 0.2f, 1e-4f);
    EXPECT_TRUE(low.on_ground);

    WalkState high = standing({0, 0, 0});
    walk(high, box_world({kFloor, {{3, -50, 0}, {20, 50, 0.3f}}}), forward_keys(), 200);
    // The higher step acts as a wall: the walker stops 0.28 before it and stays on the floor.
    EXPECT_NEAR(high.position[0], 3 - 0.28f, 1e-3f);
    EXPECT_NEAR(high.position[2], 0, 1e-5f);
}

TEST(WalkStep, AJumpRisesLandsAndWaitsForTheCooldownAndACeilingStopsItAtOnce) {
    const auto open = box_world({kFloor});
    WalkState s = standing({0, 0, 0});
    WalkInput jump;
    jump.dt = 0.02f;
    // The key stays down for the whole test, so the cooldown alone decides when the next jump
    // starts.
    jump.jump = true;
    walk_step(s, open, jump);
    EXPECT_GT(s.position[2], 0.1f);
    EXPECT_FALSE(s.on_ground);
    int frames = 0;
    // The frame limit ends the loop if the walker does not land, and the check after it then
    // reports the failure.
    while (!s.on_ground && frames < 200) {
        walk_step(s, open, jump);
        ++frames;
    }
    ASSERT_TRUE(s.on_ground);
    EXPECT_EQ(s.position[2], 0.0f);
    // Standing with Space held: no new jump before 0.3 s on the ground.
    for (int i = 0; i < 14; ++i) {
        // 14 frames of 0.02 s are 0.28 s, still short of the 0.3 s cooldown.
        walk_step(s, open, jump);
        EXPECT_EQ(s.position[2], 0.0f) << "frame " << i;
    }
    // Two more frames bring the time on the ground to 0.32 s, past the cooldown, with a little
    // room for rounding.
    walk(s, open, jump, 2);
    EXPECT_GT(s.position[2], 0.0f);

    const auto low_ceiling = box_world({kFloor, {{-50, -50, 1.75f}, {50, 50, 3}}});
    WalkState under = standing({0, 0, 0});
    walk_step(under, low_ceiling, jump);
    EXPECT_EQ(under.position[2], 0.0f);
    // The upward speed is cleared in the same step; otherwise the walker would hang under the
    // ceiling until gravity had used it up.
    EXPECT_EQ(under.vertical_speed, 0.0f);
}

TEST(WalkStep, ReleasedKeysCoastToAHaltAlongTheLastDirection) {
    const auto open = box_world({kFloor});
    WalkState s = standing({0, 0, 0}, 1.0f);
    walk(s, open, forward_keys(), 100);
    ASSERT_EQ(s.speed, 2.0f);
    WalkInput idle;
    idle.dt = 0.02f;
    const float before = s.speed;
    const Vec3 at = s.position;
    walk_step(s, open, idle);
    // One frame takes off 10 x 0.02 = 0.2 of the speed, from 2 to 1.6.
    EXPECT_NEAR(s.speed, before - before * 10 * 0.02f, 1e-3f);
    EXPECT_GT(s.position[1], at[1]);
    walk(s, open, idle, 100);
    // Losing a fifth per frame would still leave about 4e-10 after 100 frames, so an exact 0 shows
    // that the walker is brought to a full stop.
    EXPECT_EQ(s.speed, 0.0f);
    // The last direction is kept at a speed of 0, so the coasting did not turn the walker.
    EXPECT_NEAR(std::atan2(s.move_direction[1], s.move_direction[0]), 1.0f, 1e-5f);
}

TEST(WalkStep, LookingStopsAt85DegreesAndTheHeadingWraps) {
    const auto open = box_world({kFloor});
    WalkState s = standing({0, 0, 0});
    WalkInput look;
    look.dt = 0.02f;
    look.look = {0, 100000};
    walk_step(s, open, look);
    // 1.4835298 is 85 degrees in radians. The second movement is large enough to cross the whole
    // range to the lower limit.
    EXPECT_FLOAT_EQ(s.pitch, 1.4835298f);
    look.look = {0, -300000};
    walk_step(s, open, look);
    EXPECT_FLOAT_EQ(s.pitch, -1.4835298f);

    s.yaw = 3.14f;
    // One unit of movement turns by 0.0008726646 radians, so this adds 0.01 to the yaw. The sum
    // 3.15 is above pi and wraps to about -3.133.
    look.look = {-0.01f / 0.0008726646f, 0};
    walk_step(s, open, look);
    EXPECT_NEAR(s.yaw, 3.15f - 2 * 3.14159265f, 1e-4f);

    // Values that are not finite must not reach the angles, because each later frame builds on
    // them.
    look.look = {std::nanf(""), std::numeric_limits<float>::infinity()};
    walk_step(s, open, look);
    EXPECT_TRUE(std::isfinite(s.yaw) && std::isfinite(s.pitch));
}

TEST(WalkStep, AWalkerFallingFarBelowItsStartComesBack) {
    const auto nothing = box_world({});
    WalkState s = standing({1, 2, 3});
    WalkInput idle;
    // 2000 frames of 0.05 s allow up to 100 s of falling; the loop ends as soon as the walker is
    // back.
    idle.dt = 0.05f;
    bool back = false;
    for (int i = 0; i < 2000 && !back; ++i) {
        walk_step(s, nothing, idle);
        // The start position is copied back unchanged, so an exact comparison works.
        back = s.position == Vec3{1, 2, 3};
    }
    EXPECT_TRUE(back);
}

TEST(WalkGroundRay, StartsOnTheGroundBeforeTheHitOrTwoMetresAheadOnAMiss) {
    const Camera camera;
    const auto world = box_world({kFloor, {{10, -50, 0}, {11, 50, 5}}});
    const WalkState s = walk_ground_ray(world, {0, 0, 1.5f}, {1, 0, 0}, camera);
    // The ray hits the wall at x = 10 and the walker starts 1 before it, set down 0.05 above the
    // floor.
    EXPECT_NEAR(s.position[0], 9.0f, 1e-4f);
    EXPECT_NEAR(s.position[2], 0.05f, 1e-5f);
    EXPECT_EQ(s.respawn, s.position);
    EXPECT_NEAR(s.yaw, 0.0f, 1e-6f);
    EXPECT_EQ(s.saved_camera, camera);

    const WalkState air = walk_ground_ray(box_world({}), {0, 0, 7}, {0, 0, -2}, camera);  // straight down, no hit
    // The given direction has length 2 but counts as a unit vector: 7 - 2 + 0.05 = 5.05. Without
    // scaling, the walker would start 2 lower.
    EXPECT_NEAR(air.position[2], 5.05f, 1e-5f);
    // Looking straight down gives no heading, so the walker faces +y.
    EXPECT_NEAR(air.yaw, 3.14159265f / 2, 1e-6f);

    Camera walker;
    set_walk_camera(walker, s);
    // The walker's position is at its feet, and the eye is 1.65 above them. The field of view is
    // 60 degrees, in radians.
    EXPECT_NEAR(walker.eye[2], s.position[2] + 1.65f, 1e-5f);
    EXPECT_NEAR(walker.fov_y, 1.0471976f, 1e-7f);
    EXPECT_TRUE(walker.perspective);
}

}  // namespace
}  // namespace kivoro::app
