/*
 * Checks the viewer's camera: how a scene camera is adapted to the window, which view is used when
 * there is none, and how framing, projection changes, the wheel and the orbit pivot move it. Each
 * test builds boxes with known corners, so the expected eye, target or distance can be worked out
 * by hand. Framing reads the current visibility, so the tests refresh it after changing tags and
 * before they frame. The expected numbers are tied to the box sizes and must change with them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;

// A 10 m box with a scene camera on scene 0 (or none).
Viewer box_viewer(std::optional<core::SceneCamera> camera, float aspect = 16.0f / 9,
                  std::array<float, 2> fraction = {1, 1}) {
    TestModel t;
    const uint32_t o = t.object("Box");
    t.box(o, {0, 0, 0}, {10, 10, 10});
    t.m.scenes[0].camera = camera;
    Viewer v = Viewer::create(t.finish());
    // Creating the viewer has already set up a camera, but for another view shape. The scene
    // camera depends on the aspect and on the uncovered part of the view, so it is applied again
    // once both are set.
    v.view_aspect = aspect;
    v.visible_fraction = fraction;
    v.apply_scene_camera();
    return v;
}

// The eye is 35 in front of the box centre and looks along +y, so moving back shows up in the
// eye's y alone.
core::SceneCamera scene_camera(bool perspective, float fov, float ortho) {
    return {{5, -30, 5}, {5, 5, 5}, {0, 0, 1}, perspective, fov, ortho};
}

TEST(SceneCamera, EdgeCases) {
    constexpr float kDeg = 0.017453292f;
    // One scene camera with a view shape, and the three values expected from it.
    struct Case {
        const char* what;
        core::SceneCamera camera;
        float aspect;
        std::array<float, 2> fraction;
        float fov_y, ortho_height, eye_y;
    };
    const float o = 35;  // eye to box centre along the view
    // Below an aspect of 1 the view is widened by 16/9 divided by the aspect, here 1.7777778 /
    // 0.99 = 1.796. In perspective the eye moves back by 35 x 0.796 = 27.9, to about -57.9. An
    // orthographic camera keeps its eye, and its height grows from 5 to about 8.98.
    const float widen = 1.7777778f / 0.99f;
    const Case cases[] = {
        {"fov 0 is 1 degree", scene_camera(true, 0, 0), 2, {1, 1}, 1 * kDeg, 0.01f, -30},
        {"fov 200 is 179 degrees", scene_camera(true, 200, 5), 2, {1, 1}, 179 * kDeg, 5, -30},
        {"ortho height 0 is 0.01", scene_camera(false, 35, 0), 2, {1, 1}, 35 * kDeg, 0.01f, -30},
        {"narrow view widens perspective",
         scene_camera(true, 35, 5),
         0.99f,
         {1, 1},
         35 * kDeg,
         5,
         -30 - o * (widen - 1)},
        {"g = 1 and no cover: unchanged", scene_camera(true, 35, 5), 1, {1, 1}, 35 * kDeg, 5, -30},
        {"g = 1 with half the height covered", scene_camera(true, 35, 5), 1, {1, 0.5f}, 35 * kDeg, 5, -30 - o},
        {"orthographic widens its height", scene_camera(false, 35, 5), 0.99f, {1, 1}, 35 * kDeg, 5 * widen, -30},
    };
    for (const auto& k : cases) {
        const Viewer v = box_viewer(k.camera, k.aspect, k.fraction);
        EXPECT_NEAR(v.camera.fov_y, k.fov_y, 1e-5f) << k.what;
        EXPECT_NEAR(v.camera.ortho_height, k.ortho_height, 1e-3f) << k.what;
        // With half the height covered the subject must fit the other half, so the view distance
        // doubles and the eye goes from -30 to -65.
        EXPECT_NEAR(v.camera.eye[1], k.eye_y, 1e-3f) << k.what;
        EXPECT_NEAR(v.camera.distance(), 35, 1e-3f) << k.what;  // the target moves with the eye
    }
}

TEST(SceneCamera, NonFiniteCameraCountsAsAbsent) {
    const Viewer home = box_viewer(std::nullopt);
    // Unlike a field of view of 0 or 200, which is moved into range, a NaN or infinite value makes
    // the viewer drop the whole scene camera and use its home view.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        auto c = scene_camera(true, 35, 5);
        c.eye[1] = bad;
        EXPECT_EQ(box_viewer(c).camera, home.camera);
        c = scene_camera(true, bad, 5);
        EXPECT_EQ(box_viewer(c).camera, home.camera);
    }
    // The default home view: 35 degrees, from (5, -6, 4), framing the model sphere.
    const float r = std::sqrt(300.0f) / 2;
    // The 10 m box has its centre at (5, 5, 5) and a diagonal of sqrt(300) = 17.32, which gives a
    // radius of 8.66.
    EXPECT_VEC_NEAR(home.camera.target, (core::Vec3{5, 5, 5}), 1e-5f);
    // 0.3152988 is the tangent of 17.5 degrees, half the field of view. The sphere just fits at
    // 8.66 / 0.3007 = 28.8, and the 5 % margin makes it about 30.2.
    EXPECT_NEAR(home.camera.distance(), r / std::sin(std::atan(0.3152988f)) * 1.05f, 1e-3f);
    EXPECT_NEAR(home.camera.ortho_height, 2.2f * r, 1e-4f);
    EXPECT_TRUE(home.camera.perspective);
}

TEST(SceneCamera, EmptyOrNonFiniteModelBoxGivesRadiusOneAboutTheOrigin) {
    TestModel empty;
    const Viewer a = Viewer::create(empty.finish());
    EXPECT_EQ(a.model_radius, 1.0f);
    // The tolerance is 0: an empty model must give exactly the origin.
    EXPECT_VEC_NEAR(a.camera.target, (core::Vec3{0, 0, 0}), 0);
    EXPECT_TRUE(std::isfinite(a.camera.eye[0]) && std::isfinite(a.camera.eye[2]));

    TestModel huge;
    // Each corner is finite, but the extent of 6e38 is larger than a float can hold, so the radius
    // cannot be computed and falls back to 1.
    huge.box(huge.object("Far"), {-3e38f, 0, 0}, {3e38f, 1, 1});
    core::ModelTables m = huge.finish();
    const Viewer b = Viewer::create(m);
    EXPECT_EQ(b.model_radius, 1.0f);  // the diagonal overflows
    // A NaN in the stored bounds must end in the same fallback.
    m.bounds.min[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(Viewer::create(m).model_radius, 1.0f);
}

TEST(Framing, FrameAllSelectionAndStandardViews) {
    TestModel t;
    const uint32_t hidden_tag = t.tag("Hidden");
    t.box(t.object("A"), {0, 0, 0}, {2, 2, 2});
    t.box(t.object("B", 0, hidden_tag), {20, 0, 0}, {22, 2, 2});
    Viewer v = Viewer::create(t.finish());
    v.frame_all();
    // The two boxes together span x from 0 to 22, so the middle is 11.
    EXPECT_VEC_NEAR(v.camera.target, (core::Vec3{11, 1, 1}), 1e-4f);

    // The tag of box B is switched off, and framing now takes in box A alone.
    v.visibility_filter.tag_shown = {1, 0};
    v.refresh_visibility();
    v.frame_all();
    EXPECT_VEC_NEAR(v.camera.target, (core::Vec3{1, 1, 1}), 1e-4f);

    v.visibility_filter.tag_shown = {0, 0};  // everything hidden: the whole model box
    v.refresh_visibility();
    v.frame_all();
    EXPECT_VEC_NEAR(v.camera.target, (core::Vec3{11, 1, 1}), 1e-4f);

    v.visibility_filter.tag_shown = {1, 1};
    v.refresh_visibility();
    // Object 2 is box B, whose centre is (21, 1, 1). Both tags were switched on again first,
    // because a hidden object cannot stay selected.
    v.select_object(2);
    v.zoom_to_selection();
    EXPECT_VEC_NEAR(v.camera.target, (core::Vec3{21, 1, 1}), 1e-4f);

    // `dir` is the direction in which the camera looks, not the side it stands on.
    struct View {
        StandardView code;
        core::Vec3 dir, up;
    };
    const View views[] = {{StandardView::North, {0, -1, 0}, {0, 0, 1}},
                          {StandardView::East, {-1, 0, 0}, {0, 0, 1}},
                          {StandardView::West, {1, 0, 0}, {0, 0, 1}},
                          {StandardView::South, {0, 1, 0}, {0, 0, 1}},
                          {StandardView::Top, {0, 0, -1}, {0, 1, 0}},
                          {StandardView::Bottom, {0, 0, 1}, {0, 1, 0}},
                          {StandardView::Iso, {-0.57735026f, -0.57735026f, -0.57735026f}, {0, 0, 1}},
                          {static_cast<StandardView>(9), {0, -1, 0}, {0, 0, 1}}};  // past the last: North
    // One viewer goes through all the views, so each call must replace both direction and up
    // vector of the view before it. Top and bottom use y as up because they look along z.
    for (const auto& w : views) {
        v.set_standard_view(w.code);
        EXPECT_VEC_NEAR(v.camera.forward(), w.dir, 1e-5f) << int(w.code);
        EXPECT_VEC_NEAR(v.camera.up, w.up, 1e-5f) << int(w.code);
    }
}

TEST(Framing, ToggleProjectionTwiceComesBack) {
    TestModel t;
    t.box(t.object("Wall"), {-5, 0, -5}, {5, 0.1f, 5});
    Viewer v = Viewer::create(t.finish());
    // The front of the wall is at y = 0, so the point in focus is 20 from the eye.
    v.camera.eye = {0, -20, 0};
    v.camera.target = {0, 0, 0};
    v.camera.normalize();
    const Camera before = v.camera;
    v.toggle_projection();
    EXPECT_FALSE(v.camera.perspective);
    // The orthographic height equals what the perspective view showed at that distance, so the
    // wall keeps its size on the screen when the projection changes.
    EXPECT_NEAR(v.camera.ortho_height, 2 * std::tan(before.fov_y / 2) * 20, 1e-3f);
    v.toggle_projection();
    EXPECT_TRUE(v.camera.perspective);
    // Switching back works out the distance from the orthographic height, which is why the eye
    // must return to where it was.
    EXPECT_VEC_NEAR(v.camera.eye, before.eye, 1e-3f);
    EXPECT_VEC_NEAR(v.camera.target, (core::Vec3{0, 0, 0}), 1e-3f);  // the focus point on the wall
}

TEST(Navigation, WheelNeverCarriesTheEyeWithinATenthOfTheSurface) {
    TestModel t;
    t.box(t.object("Wall"), {-5, 0, -5}, {5, 0.1f, 5});
    Viewer v = Viewer::create(t.finish());
    v.camera.eye = {0, -0.5f, 0};
    v.camera.target = {0, 0, 0};
    v.camera.normalize();
    // Far more scrolling than is needed to cover the 0.5 to the wall, so without a limit the eye
    // would pass through it.
    for (int i = 0; i < 20; ++i) v.wheel(Ndc{0, 0}, 500);
    EXPECT_LE(v.camera.eye[1], -0.1f + 1e-5f);
    // The distance to the target has its own lower limit of 0.05, so the view direction stays
    // defined.
    EXPECT_GE(v.camera.distance(), 0.05f - 1e-6f);
    v.wheel(std::nullopt, -50);  // a hit 0.1 m away: step -10 x 0.05
    // The eye stood 0.1 before the wall and moves back by 10 x 0.05 = 0.5, which gives -0.6.
    EXPECT_NEAR(v.camera.eye[1], -0.6f, 1e-4f);
}

TEST(Navigation, OrbitPivotSearchFindsTheNearestSurfaceAroundTheCentre) {
    TestModel t;
    // The post starts at x = 3 while the camera looks along x = 0, so the ray through the centre
    // misses and the search has to look around it.
    t.box(t.object("Post"), {3, 10, -1}, {4, 11, 1});
    Viewer v = Viewer::create(t.finish());
    v.camera = Camera{};
    v.camera.eye = {0, 0, 0};
    v.camera.target = {0, 10, 0};
    v.camera.normalize();
    v.view_aspect = 1;
    const Vec3 pivot = v.orbit_pivot_at(0, 0);
    // On the post, off the centre ray, no deeper than its near corner region.
    EXPECT_GE(pivot[0], 3 - 1e-4f);
    // The pivot must lie on the post and near its front at y = 10, not on the far side at y = 11.
    EXPECT_LE(pivot[0], 4 + 1e-4f);
    EXPECT_GE(pivot[1], 10 - 1e-4f);
    EXPECT_LT(pivot[1], 10.5f);
    TestModel nothing;
    Viewer w = Viewer::create(nothing.finish());
    w.camera = v.camera;
    // With nothing to hit, the pivot falls back to a point straight ahead on the view axis,
    // although the pointer is off centre.
    EXPECT_VEC_NEAR(w.orbit_pivot_at(0.5f, 0.5f), (core::Vec3{0, 25, 0}), 1e-3f);
    EXPECT_NEAR(v.pan_depth_at(0.5f, 0.9f), 10, 1e-5f);  // a miss: the camera distance
}

}  // namespace
}  // namespace kivoro::app
