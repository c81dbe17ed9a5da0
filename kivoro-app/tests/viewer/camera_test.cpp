/*
 * Checks the viewer's camera by placing it with an eye and a target, moving it, and comparing the
 * result with hand-worked positions or with its own projection matrix. looking() gives each test a
 * normalised camera, and project() takes a world point through the matrix to clip space. Several
 * tests close the loop: a screen position becomes a ray, a point on the ray is projected, and it
 * must land on the same position. Perspective results are divided by the fourth component, while
 * orthographic ones are read as they are, since theirs is 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kivoro/app/viewer/camera.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

Camera looking(core::Vec3 eye, core::Vec3 target, bool perspective = true) {
    Camera c;
    c.eye = eye;
    c.target = target;
    c.up = {0, 0, 1};
    c.perspective = perspective;
    c.ortho_height = 10;
    // Last, because it checks up against the final eye and target: a camera looking straight down
    // cannot keep the +Z set above.
    c.normalize();
    return c;
}

std::array<float, 4> project(const core::Mat4& m, core::Vec3 p) {
    std::array<float, 4> c{};
    // The matrix is stored by columns: entry 4 * column + row, with the translation in 12 .. 14.
    // The result is left undivided.
    for (int r = 0; r < 4; ++r) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    return c;
}

TEST(Camera, NormalizeRepairsEyeAndUp) {
    Camera c;
    // With eye and target in one place there is no view direction. The repair moves the eye by (1,
    // -1, 0.5) and leaves the target alone.
    c.eye = c.target = {3, 4, 5};
    c.normalize();
    EXPECT_VEC_NEAR(c.eye, (core::Vec3{4, 3, 5.5f}), 1e-6f);

    struct Case {
        core::Vec3 eye, up, want;
    };
    const Case cases[] = {
        {{0, -10, 0}, {0, 1, 0}, {0, 0, 1}},  // up along the view: +Z
        {{0, 0, 10}, {0, 0, 1}, {0, 1, 0}},   // looking straight down: +Y
        {{0, -10, 0}, {0, 0, 0}, {0, 0, 1}},  // no up at all
        {{0, -10, 0}, {0, 0, 3}, {0, 0, 1}},  // kept, made unit
        {{0, -10, 0}, {NAN, 0, 1}, {0, 0, 1}},
    };
    for (const auto& k : cases) {
        Camera d;
        d.eye = k.eye;
        d.target = {0, 0, 0};
        d.up = k.up;
        d.normalize();
        EXPECT_VEC_NEAR(d.up, k.want, 1e-6f);
    }
}

TEST(Camera, ReverseDepthWithNearPlaneByDistance) {
    // Near plane: 0.002 d clamped to 0.005 .. 1.
    struct Case {
        float d, near;
    };
    // The four distances reach both limits and the range between: 1000 gives 2 and 600 gives 1.2,
    // both cut to 1; 2 gives 0.004, raised to 0.005; 100 gives 0.2 unchanged.
    for (const Case k : {Case{1000, 1}, Case{600, 1}, Case{2, 0.005f}, Case{100, 0.2f}}) {
        const Camera c = looking({0, -k.d, 0}, {0, 0, 0});
        const auto m = c.view_projection(1.5f, 10);
        const auto at_near = project(m, {0, -k.d + k.near, 0});
        // Depth runs backwards: 1 at the near plane, falling with distance, so the target must
        // come out below it.
        EXPECT_NEAR(at_near[2] / at_near[3], 1.0f, 1e-4f) << k.d;
        const auto target = project(m, {0, 0, 0});
        EXPECT_NEAR(target[0] / target[3], 0, 1e-5f);
        EXPECT_LT(target[2] / target[3], 1.0f);
        EXPECT_GT(target[2] / target[3], 0.0f);
    }
    // Orthographic: depth 0.5 at the eye plane.
    const Camera o = looking({0, -20, 0}, {0, 0, 0}, false);
    const auto eye_plane = project(o.view_projection(1, 5), {1, -20, 1});
    EXPECT_NEAR(eye_plane[2], 0.5f, 1e-6f);
}

TEST(Camera, ScreenRayUnprojectsWhatTheMatrixProjects) {
    for (bool perspective : {true, false}) {
        Camera c = looking({4, -9, 6}, {1, 2, 0.5f}, perspective);
        // An off-centre lens makes the test fail if the matrix and the ray treat the shift
        // differently.
        c.lens_shift = {0.2f, -0.1f};
        const float aspect = 1.6f;
        const auto m = c.view_projection(aspect, 12);
        const CameraRay ray = c.screen_ray(0.3f, -0.4f, aspect);
        EXPECT_NEAR(std::hypot(std::hypot(ray.direction[0], ray.direction[1]), ray.direction[2]), 1.0f, 1e-5f);
        const core::Vec3 p{ray.origin[0] + 7 * ray.direction[0], ray.origin[1] + 7 * ray.direction[1],
                           ray.origin[2] + 7 * ray.direction[2]};
        const auto clip = project(m, p);
        EXPECT_NEAR(clip[0] / clip[3], 0.3f, 1e-4f);
        EXPECT_NEAR(clip[1] / clip[3], -0.4f, 1e-4f);
    }
}

TEST(Camera, OrbitPastThePoleKeepsOnlyTheYaw) {
    Camera c = looking({0, -10, 9.9f}, {0, 0, 0});
    const Camera before = c;
    // The eye stands 44.7 degrees above the target and this pitch would raise it as much again, to
    // 89.4. The whole pitch is dropped rather than shortened, so height and distance stay put.
    c.orbit_target(0.3f, -std::atan2(9.9f, 10.0f));  // would look straight down
    EXPECT_NEAR(c.eye[2], before.eye[2], 1e-4f);
    EXPECT_NEAR(c.distance(), before.distance(), 1e-4f);
    Camera d = looking({0, -10, 0}, {0, 0, 0});
    d.orbit_target(0, 0.5f);  // positive pitch turns the view upward: the eye goes down
    EXPECT_LT(d.eye[2], 0);
    EXPECT_GT(d.forward()[2], 0);
}

TEST(Camera, ZoomClampsFactorAndDistance) {
    Camera a = looking({0, -10, 0}, {0, 0, 0});
    Camera b = a;
    // A factor of 100 counts as 20, so both cameras end 10 / 20 = 0.5 from the target.
    a.zoom_at(0, 0, 1, 100, std::nullopt);
    b.zoom_at(0, 0, 1, 20, std::nullopt);
    EXPECT_EQ(a, b);
    EXPECT_NEAR(a.eye[1], -0.5f, 1e-4f);
    for (int i = 0; i < 50; ++i) a.zoom_at(0, 0, 1, 20, std::nullopt);
    EXPECT_GE(a.distance(), 0.05f - 1e-6f);

    // Orthographic: the point under the cursor stays put on screen.
    Camera o = looking({0, -10, 0}, {0, 0, 0}, false);
    const core::Vec3 under = o.screen_ray(0.5f, 0.25f, 2).origin;
    // The half view shrinks from 10 x 5 to 3.33 x 1.67, so the cursor's offset from the centre
    // falls from (5, 1.25) to (1.67, 0.42). The camera has to slide by the difference to hold the
    // point.
    o.zoom_at(0.5f, 0.25f, 2, 3, std::nullopt);
    EXPECT_NEAR(o.ortho_height, 10.0f / 3, 1e-4f);
    const auto clip = project(o.view_projection(2, 5), under);
    EXPECT_NEAR(clip[0], 0.5f, 1e-4f);
    EXPECT_NEAR(clip[1], 0.25f, 1e-4f);
}

TEST(Camera, FitSphereAndPanAndFly) {
    Camera c = looking({0, -10, 0}, {0, 0, 0});
    c.fit_sphere({1, 1, 1}, 2, {1, 1, 1});
    EXPECT_VEC_NEAR(c.target, (core::Vec3{1, 1, 1}), 1e-5f);
    // Sine, not tangent: the view's edge must touch the sphere's side, which lies nearer than its
    // centre. A 5 % margin follows; the orthographic height is the diameter 4 with 10 % added.
    EXPECT_NEAR(c.distance(), 2 / std::sin(std::atan(std::tan(kDefaultFovY / 2))) * 1.05f, 1e-3f);
    EXPECT_NEAR(c.ortho_height, 4.4f, 1e-5f);

    Camera p = looking({0, -10, 0}, {0, 0, 0});
    p.pan(100, 0, 100, 10);  // a full view height to the right moves the camera left
    EXPECT_NEAR(p.eye[0], -2 * std::tan(kDefaultFovY / 2) * 10, 1e-4f);
    p.fly({0, 1, 2});
    EXPECT_NEAR(p.eye[1], -9, 1e-5f);
    EXPECT_NEAR(p.eye[2], 2, 1e-5f);
}

TEST(Camera, ApproachAndCirclePoints) {
    // The step is the smaller of 0.65 L and L - 0.1. At L = 0.1 nothing is left, so there is no
    // offset; at L = 10, 6.5 beats 9.9.
    EXPECT_FALSE(approach_offset({0, 0, 0}, {0, 0, 0.1f}));
    const auto near = approach_offset({0, 0, 0}, {0, 0, 0.2f});
    ASSERT_TRUE(near);
    EXPECT_NEAR((*near)[2], 0.1f, 1e-6f);  // L - 0.1 beats 0.65 L
    EXPECT_NEAR((*approach_offset({0, 0, 0}, {10, 0, 0}))[0], 6.5f, 1e-5f);

    // Quarter turns round (0.9, 0) give x = 1.4, 0.9, 0.4 and 0.9. The first is beyond the edge at
    // 1, so the list begins with the top point.
    const auto pts = clip_circle_points({0.9f, 0}, 0.5f, 1, 4, 0, 0, 4);
    ASSERT_EQ(pts.size(), 3u);  // the point at +x leaves the view
    EXPECT_NEAR(pts[0][1], 0.5f, 1e-6f);
}

}  // namespace
}  // namespace kivoro::app
