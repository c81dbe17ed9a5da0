// The viewer panel's camera and input through the real frame UI (ui driver):
// the mouse pans, orbits about the point under it and looks; the wheel
// dollies; touch pinches, taps and the loupe; walk mode and its cursor
// commands; double clicks step down the chain; random input never leaves the
// camera non-finite or a drag stuck.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/screens/loupe.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/query_fixtures.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "viewer_panel_fixture.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using testing::TestFolders;
using testing::UiDriver;
using testing::ViewerPanelTest;

// Both NaN and infinity fail isfinite, so one bad component is enough to fail the check. An
// ordinary comparison would not tell a NaN camera from a still one.
bool finite(const Vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }
// Straight-line distance in model units. The tests compare eye positions with it, using small
// thresholds instead of equality because the camera is worked out in floats.
float vec_distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}
Vec3 dir(const Camera& c) { return c.forward(); }
// The dot product is a cosine only while both vectors have length one. The clamp is needed because
// rounding can push the dot of two equal directions just past 1, where acos gives NaN and fails a
// less-than and a greater-than check alike. Near 1 a float dot is coarse: one step below 1 already
// reads as about 3.5e-4 radians, so "did not turn" is tested as below 2e-3 and not as zero.
float angle_between(const Vec3& a, const Vec3& b) {
    return std::acos(std::clamp(a[0] * b[0] + a[1] * b[1] + a[2] * b[2], -1.0f, 1.0f));
}

TEST_F(ViewerPanelTest, TheOpenModelIsShownInTheViewerPanel) {
    auto d = open();
    ViewerPanel& p = panel(*d);
    const ViewRect r = rect(*d);
    EXPECT_GT(r.width(), 100);
    // The aspect must come from the rectangle the panel was really given, not from the window,
    // because picks and projected labels use it to turn view points into rays.
    EXPECT_NEAR(p.viewer().view_aspect, r.width() / r.height(), 1e-4);
    EXPECT_FALSE(p.viewer().scene_camera_pending);
}

TEST_F(ViewerPanelTest, PrimaryDragPansMiddleDragOrbitsShiftMiddlePans) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    // The point is found once and reused as a plain screen position, so the later drags start from
    // the same place even though the camera has moved in between.
    const auto at = on_model(*d);

    Camera before = v.camera;
    drag(*d, PointerButton::Primary, at, 60, 30);
    EXPECT_LT(angle_between(dir(before), dir(v.camera)), 2e-3f) << "a primary drag never orbits";
    EXPECT_GT(vec_distance(before.eye, v.camera.eye), 1e-3f);

    before = v.camera;
    // During a middle drag the pivot is the picked point and the drag marker holds it.
    d->move_to(at[0], at[1]);
    d->frame();
    // The press, moves and release are spelled out here because drag() lets the button go before
    // it returns, and the pivot and anchor exist only while the button is held.
    d->button(PointerButton::Middle, true, at[0], at[1]);
    d->frame();
    d->move_to(at[0] + 40, at[1]);
    d->frame();
    d->move_to(at[0] + 80, at[1] + 10);
    d->frame();
    ASSERT_TRUE(panel(*d).drag().active);
    ASSERT_TRUE(panel(*d).drag().anchor);
    ASSERT_TRUE(v.orbit_pivot);
    // Exact equality is meant: the marker and the orbit must share one point, since a marker
    // merely close to the pivot would slide over the model as the view turns.
    EXPECT_EQ(*panel(*d).drag().anchor, *v.orbit_pivot);
    d->button(PointerButton::Middle, false, at[0] + 80, at[1] + 10);
    d->frame();
    EXPECT_GT(angle_between(dir(before), dir(v.camera)), 0.05f) << "a middle drag orbits";
    EXPECT_FALSE(panel(*d).drag().active);
    // The pivot must be cleared together with the drag, or a later movement could still turn about
    // a point picked for this one.
    EXPECT_FALSE(v.orbit_pivot);

    before = v.camera;
    // The first modifier is Shift. drag() holds the key from before the press until after the
    // release, so the whole drag is seen as a shifted one.
    drag(*d, PointerButton::Middle, at, 50, 20, Modifiers{true, false, false});
    EXPECT_LT(angle_between(dir(before), dir(v.camera)), 2e-3f) << "Shift+middle pans";
    EXPECT_GT(vec_distance(before.eye, v.camera.eye), 1e-3f);

    before = v.camera;
    drag(*d, PointerButton::Secondary, at, 50, 0);
    EXPECT_GT(angle_between(dir(before), dir(v.camera)), 0.05f) << "a secondary drag looks around";
    // Looking turns the camera in place, so besides the angle growing the eye has to stay where it
    // is. This is what tells it apart from an orbit, which carries the eye round the pivot.
    EXPECT_LT(vec_distance(before.eye, v.camera.eye), 1e-4f);
}

TEST_F(ViewerPanelTest, WheelDolliesTowardThePointerAndHugeDeltasStayFinite) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    const auto at = on_model(*d);
    d->move_to(at[0], at[1]);
    d->frame();
    const Vec3 eye = v.camera.eye;
    InputEvent wheel;
    // The wheel event carries its own position, set to the same model point the pointer was moved
    // to, so that the dolly has something under it to aim at.
    wheel.type = InputEvent::Type::Wheel;
    wheel.position = at;
    wheel.wheel = {0, 1};
    d->push(wheel);
    d->frame();
    EXPECT_GT(vec_distance(v.camera.eye, eye), 1e-3f) << "a notch moves the eye";
    // The deltas run one after another on the same camera, with no reset between them, so damage
    // done by one would still show after the next. Squaring 1e30 already overflows a float, so an
    // unlimited step would soon reach infinity.
    for (float huge : {1e30f, -1e30f, 1e9f}) {
        wheel.wheel = {0, huge};
        d->push(wheel);
        d->frame();
        EXPECT_TRUE(finite(v.camera.eye) && finite(v.camera.target)) << huge;
    }
}

TEST_F(ViewerPanelTest, TouchPinchPansAndZoomsAndLatchesOrbitUntilEverythingIsUp) {
    auto d = open(true, true);
    ViewerPanel& p = panel(*d);
    Viewer& v = p.viewer();
    ASSERT_TRUE(v.touch_mode);
    d->app().windows.help = false;  // the touch help shown once would cover the view
    d->frame();
    const auto at = on_model(*d);
    // Each call sends one two-finger event and runs one frame. The position is the absolute centre
    // of the fingers, while the zoom is a factor for this step, so 1.0 means the spread did not
    // change.
    auto gesture = [&](float x, float y, float zoom) {
        InputEvent g;
        g.type = InputEvent::Type::Gesture;
        g.touch = true;
        g.fingers = 2;
        g.position = {x, y};
        g.zoom = zoom;
        d->push(g);
        d->frame();
    };
    d->move_to(at[0], at[1]);
    // The finger is pressed as a pointer and stays down through all the gestures below. That press
    // is what the latch has to outlive: the pinch ends, but this finger is still on the glass.
    d->button(PointerButton::Primary, true, at[0], at[1]);  // the first finger
    d->frame();
    const Camera before = v.camera;
    // This event gives the pinch its starting centre. The next one lies 30 points to the right,
    // and that difference is the pan.
    gesture(at[0], at[1], 1.0f);
    gesture(at[0] + 30, at[1], 1.0f);  // both fingers move: a pan
    EXPECT_LT(angle_between(dir(before), dir(v.camera)), 2e-3f);
    EXPECT_GT(vec_distance(before.eye, v.camera.eye), 1e-3f);
    const float dist = vec_distance(v.camera.eye, v.camera.target);
    const Vec3 eye = v.camera.eye;
    gesture(at[0] + 30, at[1], 1.2f);  // spread: zoom in
    EXPECT_GT(vec_distance(eye, v.camera.eye), 1e-3f);
    (void)dist;
    // A factor of 0, infinity or NaN must leave the camera finite. They are sent in the middle of
    // a live gesture, so the latch checked below has to survive them as well.
    for (float zoom : {0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
        gesture(at[0] + 30, at[1], zoom);
    EXPECT_TRUE(finite(v.camera.eye) && finite(v.camera.target));
    ASSERT_TRUE(p.gesture_latched());

    // One finger lifted, the other drags: no orbit.
    Camera held = v.camera;
    // Five moves of 15 points carry the remaining finger 75 points, from 30 to 105 right of the
    // start, which would be plenty to orbit if the latch had let go.
    for (int i = 1; i <= 5; ++i) {
        d->move_to(at[0] + 30 + static_cast<float>(15 * i), at[1]);
        d->frame();
    }
    EXPECT_LT(angle_between(dir(held), dir(v.camera)), 2e-3f) << "no orbit until every finger is up";
    d->button(PointerButton::Primary, false, at[0] + 105, at[1]);
    d->frames(2);
    // The latch drops once the last finger is up. If it stayed set, the new touch below could not
    // orbit.
    EXPECT_FALSE(p.gesture_latched());

    // A new touch orbits.
    held = v.camera;
    drag(*d, PointerButton::Primary, at, 60, 0);
    EXPECT_GT(angle_between(dir(held), dir(v.camera)), 0.05f) << "one finger orbits in the touch layout";
}

// A slow frame takes in several gesture events: the spread they add up to
// zooms as far as one event of their product would, and a regrip's spread
// (another finger, not a moving one) is left out.
TEST_F(ViewerPanelTest, GestureZoomStepsOfOneFrameCompound) {
    // Every call opens a new driver on the same model, so all runs begin from the same camera and
    // their end positions can be compared directly. The returned eye is the whole result of the
    // steps given.
    auto eye_after = [&](std::vector<std::pair<float, bool>> steps) {
        auto d = open(true, true);
        Viewer& v = panel(*d).viewer();
        d->app().windows.help = false;
        d->frame();
        const auto at = on_model(*d);
        auto push = [&](float zoom, bool regrip) {
            InputEvent g;
            g.type = InputEvent::Type::Gesture;
            g.touch = true;
            g.fingers = 2;
            g.position = at;
            g.zoom = zoom;
            g.regrip = regrip;
            d->push(g);
        };
        // The start gets a frame to itself, so the steps that follow belong to a pinch already
        // under way and are not taken as its beginning.
        push(1.0f, false);  // the pinch starts
        d->frame();
        // All steps are queued before the single frame below, which makes that frame take them in
        // together. A frame after each push would test the ordinary one-step case instead.
        for (const auto& [zoom, regrip] : steps) push(zoom, regrip);
        d->frame();
        return v.camera.eye;
    };
    const Vec3 one = eye_after({{1.21f, false}});
    // 1.1 times 1.1 is 1.21, so two steps must land where the single one does. Keeping only the
    // last step of the frame would zoom by 1.1 and stop short.
    EXPECT_LT(vec_distance(one, eye_after({{1.1f, false}, {1.1f, false}})), 1e-3f);
    // The 1.5 is marked as a regrip and must drop out, leaving 1.21 again. Counted in, the product
    // would be 1.815.
    EXPECT_LT(vec_distance(one, eye_after({{1.1f, false}, {1.5f, true}, {1.1f, false}})), 1e-3f);
    // Without this check the two above would also pass if zooming did nothing, since then all the
    // eyes would be equal.
    EXPECT_GT(vec_distance(one, eye_after({{1.1f, false}})), 1e-2f) << "the steps are not all the same";
}

// Fingers through the window's translation, as SDL sends them: the gesture's
// centre is the mean of the fingers down. When one of two fingers lifts and
// another lands while the first is still down, the centre moves by half the
// distance between the two, but no finger moved: the view must not pan.
TEST_F(ViewerPanelTest, AFingerSwappedDuringAPinchDoesNotPanTheView) {
    struct Case {
        const char* name;
        bool pointer_lifts;  // the pointer's finger is the one replaced
        bool one_frame;      // the lift, the landing and the next gesture reach one frame
    };
    for (const Case c :
         {Case{"the other finger, frame by frame", false, false}, Case{"the other finger, in one frame", false, true},
          Case{"the pointer's finger, frame by frame", true, false},
          Case{"the pointer's finger, in one frame", true, true}}) {
        SCOPED_TRACE(c.name);
        // The GPU is switched off because only the camera is looked at here, and picking goes
        // through the viewer's model.
        auto d = open(false, true);
        ViewerPanel& p = panel(*d);
        Viewer& v = p.viewer();
        d->app().windows.help = false;
        d->frame();
        const auto at = on_model(*d);
        // SDL gives finger positions as fractions of the window. The helpers below divide by this
        // size and the translator is given the same one, so points come back unchanged; with two
        // different sizes every touch would land elsewhere.
        const std::array<float, 2> screen{1360.0f, 860.0f};
        SdlTranslator t;
        t.window_size = screen;
        // The fingers on the glass with their latest positions in points. The gesture helper takes
        // its count and its centre from this map, so it has to change with each finger event.
        std::map<SDL_FingerID, std::array<float, 2>> down;
        // The translator decides how many input events come out of one SDL event, so everything it
        // queued is passed on. With frame false the events wait in the driver and share a frame
        // with whatever is delivered next.
        auto deliver = [&](const SDL_Event& e, bool frame) {
            std::deque<InputEvent> q;
            t.add(e, q);
            for (auto& x : q) d->push(x);
            if (frame) d->frame();
        };
        // The map is updated before the event goes out, so a gesture sent afterwards already
        // counts a landed finger and leaves out a lifted one.
        auto finger = [&](Uint32 type, SDL_FingerID id, std::array<float, 2> pos, bool frame = true) {
            SDL_Event e{};
            e.type = type;
            e.tfinger.fingerId = id;
            e.tfinger.x = pos[0] / screen[0];
            e.tfinger.y = pos[1] / screen[1];
            if (type == SDL_FINGERUP) down.erase(id);
            else down[id] = pos;
            deliver(e, frame);
        };
        auto gesture = [&](bool frame = true) {
            SDL_Event e{};
            e.type = SDL_MULTIGESTURE;
            e.mgesture.numFingers = static_cast<Uint16>(down.size());
            // Adding each finger's share gives the mean. When the other finger is swapped, the
            // fingers at -60 and +100 points have their centre at +20; with the new one at 0 and
            // 120 lower, it is at -30 and 60 lower. That jump of 50 across and 60 down is what
            // must not become a pan.
            for (const auto& [id, f] : down) {
                e.mgesture.x += f[0] / screen[0] / static_cast<float>(down.size());
                e.mgesture.y += f[1] / screen[1] / static_cast<float>(down.size());
            }
            e.mgesture.dDist = 0.000001f;  // SDL's value for an unchanged spread
            deliver(e, frame);
        };
        // The two fingers start 80 points either side of the model point, so their centre lies on
        // it. The replacement lands 120 points lower, far enough that a centre taken over by
        // mistake would move the eye well past the tolerance.
        std::array<float, 2> a{at[0] - 80, at[1]}, b{at[0] + 80, at[1]};
        const std::array<float, 2> n{at[0], at[1] + 120};
        finger(SDL_FINGERDOWN, 1, a);
        finger(SDL_FINGERDOWN, 2, b);
        gesture();
        Camera held = v.camera;
        a[0] += 20, b[0] += 20;  // both move: the view pans
        // Both motions are held back from the frame so that they arrive with the gesture. A frame
        // between them would show one finger moved and the other not.
        finger(SDL_FINGERMOTION, 1, a, false);
        finger(SDL_FINGERMOTION, 2, b, false);
        gesture();
        ASSERT_GT(vec_distance(held.eye, v.camera.eye), 1e-3f) << "two fingers moving together pan";

        held = v.camera;
        // In the one-frame cases neither the lift nor the landing runs a frame, so the panel first
        // sees them along with the gesture below and cannot rely on a frame with a single finger
        // in between.
        finger(SDL_FINGERUP, c.pointer_lifts ? 1 : 2, c.pointer_lifts ? a : b, !c.one_frame);
        // The new finger has an id of its own, so it cannot be mistaken for the lifted one coming
        // back or moving.
        finger(SDL_FINGERDOWN, 3, n, !c.one_frame);
        gesture();
        EXPECT_LT(vec_distance(held.eye, v.camera.eye), 1e-5f) << "no finger moved, yet the view panned";
        EXPECT_TRUE(p.gesture_latched());

        // The gesture goes on from the new fingers.
        held = v.camera;
        // The position is changed through the reference and then written to the same key by the
        // helper. That is allowed during the loop because assigning to an existing key moves
        // nothing in the map; only an erase would.
        for (auto& [id, f] : down) {
            f[1] -= 20;
            finger(SDL_FINGERMOTION, id, f, false);
        }
        gesture();
        // This is the counterpart of the check above: ignoring the swap must not turn into
        // ignoring the new pair, which has to pan from its own centre.
        EXPECT_GT(vec_distance(held.eye, v.camera.eye), 1e-3f) << "the new pair pans";
        // The loop runs over a copy because each lift erases its finger from the map, which would
        // invalidate the iterator of a loop over the map itself.
        for (const auto& [id, f] : std::map(down)) finger(SDL_FINGERUP, id, f);
        d->frames(2);
        EXPECT_FALSE(p.gesture_latched());
        EXPECT_TRUE(finite(v.camera.eye) && finite(v.camera.target));
    }
}

TEST_F(ViewerPanelTest, RandomInputNeverBreaksTheCameraOrLeavesADragStuck) {
    auto d = open(false);
    Viewer& v = panel(*d).viewer();
    // The seed is fixed, so with the same standard library a failure at a given frame can be
    // repeated and stepped through.
    std::mt19937 rng(18);
    // The ranges reach 200 points past a window of 1360 by 860 on every side, so presses and
    // releases also happen outside the view and outside the window.
    std::uniform_real_distribution<float> xs(-200.0f, 1560.0f), ys(-200.0f, 1060.0f), unit(0, 1);
    std::array<bool, 3> down{};
    for (int i = 0; i < 3000; ++i) {
        const float r = unit(rng);
        // One draw picks the kind of input by its band: below 0.45 is a move, up to 0.7 a button,
        // up to 0.8 the wheel, and so on in ever narrower bands. From 0.99 upward nothing is sent
        // and the frame simply runs. A new kind of input needs a band of its own, in rising order.
        if (r < 0.45f) {
            d->move_to(xs(rng), ys(rng));
        } else if (r < 0.7f) {
            // The factor just under 3 keeps the cast at 0, 1 or 2 even if the draw rounds up to 1;
            // a draw of 0.5 gives 1.4995 and so button 1. The 4.999 factors below guard their
            // five-entry arrays the same way.
            const int b = static_cast<int>(unit(rng) * 2.999f);
            down[b] = unit(rng) < 0.5f;  // releases without presses included
            d->button(static_cast<PointerButton>(b), down[b], xs(rng), ys(rng));
        } else if (r < 0.8f) {
            InputEvent w;
            w.type = InputEvent::Type::Wheel;
            w.position = {xs(rng), ys(rng)};
            const float big[] = {1.0f, -3.0f, 1e12f, -1e12f, 0.0f};
            w.wheel = {0, big[static_cast<size_t>(unit(rng) * 4.999f)]};
            d->push(w);
        } else if (r < 0.85f) {
            d->key(unit(rng) < 0.5f ? Key::L : Key::Space);
        } else if (r < 0.9f) {
            d->hold(unit(rng) < 0.5f ? Key::W : Key::LeftShift, unit(rng) < 0.5f);
        } else if (r < 0.93f) {
            InputEvent g;
            g.type = InputEvent::Type::PointerGone;
            d->push(g);
        } else if (r < 0.95f) {
            InputEvent g;  // two fingers, zoom factors of 0, infinity and NaN included
            g.type = InputEvent::Type::Gesture;
            g.touch = true;
            g.fingers = 2;
            g.position = {xs(rng), ys(rng)};
            const float zooms[] = {1.1f, 0.0f, std::numeric_limits<float>::infinity(), std::nanf(""), 0.9f};
            g.zoom = zooms[static_cast<size_t>(unit(rng) * 4.999f)];
            d->push(g);
        } else if (r < 0.97f) {
            InputEvent t;  // a finger, lifted or not, that may never have gone down
            t.type = InputEvent::Type::PointerButton;
            t.touch = true;
            t.pressed = unit(rng) < 0.5f;
            t.position = {xs(rng), ys(rng)};
            down[0] = t.pressed;
            d->push(t);
        } else if (r < 0.98f) {
            if (unit(rng) < 0.5f) d->key(Key::Num3, Modifiers{true, false, false});
            else d->key(Key::Escape);
        } else if (r < 0.99f) {
            // The layout may flip while a button, finger or gesture is in progress, so state begun
            // under one layout has to end properly under the other.
            d->app().viewer->open_viewer()->touch_mode = unit(rng) < 0.5f;
        }
        // About one frame in fifty lasts no time at all, which would bring out any division by the
        // frame time in speeds or easing.
        d->frame(unit(rng) < 0.02f ? 0.0 : 1.0 / 60.0);
        // The check runs every frame and stops at the first bad one, because a NaN spreads and
        // would hide the input that caused it.
        ASSERT_TRUE(finite(v.camera.eye) && finite(v.camera.target)) << "frame " << i;
    }
    // Everything that could still be held is let go, whether or not it is down, and Escape then
    // leaves a walk that may be running. What remains active after these frames is truly stuck.
    for (int b = 0; b < 3; ++b) d->button(static_cast<PointerButton>(b), false, 10, 10);
    d->hold(Key::W, false);
    d->hold(Key::LeftShift, false);
    d->key(Key::Escape);
    d->frames(4);
    EXPECT_FALSE(panel(*d).drag().active);
    EXPECT_FALSE(v.orbit_pivot);
    EXPECT_FALSE(v.walk);
    // The grab belongs to the window and not to the viewer, so it is checked apart from the walk:
    // ending the walk without releasing it would leave the user without a pointer.
    EXPECT_FALSE(d->window().cursor_grabbed);
    EXPECT_FALSE(v.hold_drag_active);
    EXPECT_EQ(v.hold_drag.phase, HoldDrag::Phase::Idle);
    EXPECT_FALSE(v.loupe_finger);
}


TEST_F(ViewerPanelTest, ShiftThreeWalksEscapeRestoresTheCameraAndTheCursorCommandsComeInOrder) {
    auto d = open();
    ViewerPanel& p = panel(*d);
    Viewer& v = p.viewer();
    const Camera before = v.camera;
    // The tool is switched on by hand so that the check below shows the walk turning it off, and
    // not merely that it was off already.
    v.dimension_tool = true;
    d->key(Key::Num3, Modifiers{true, false, false});
    d->frame();
    ASSERT_TRUE(v.walk);
    EXPECT_FALSE(v.dimension_tool);
    EXPECT_TRUE(v.selection.empty());
    EXPECT_NEAR(v.camera.fov_y, kWalkFovY, 1e-6f);
    // This is a reference to the driver's growing list, not a copy, so the checks at the end of
    // the test see the commands added when the walk stops.
    const auto& cmds = d->window().cursor_commands;
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "grab");
    EXPECT_EQ(cmds[1], "hide");
    EXPECT_EQ(cmds[2], "warp");  // the pointer is not at the view's centre
    const ViewRect r = rect(*d);
    EXPECT_NEAR(d->window().warps.back()[0], (r.left + r.right) / 2, 1e-3f);
    EXPECT_NEAR(d->window().warps.back()[1], (r.top + r.bottom) / 2, 1e-3f);

    // The mouse looks without a button; clicks do nothing while walking.
    const float yaw = v.walk->yaw;
    InputEvent look;
    look.type = InputEvent::Type::PointerMove;
    look.position = {r.left + 10, r.top + 10};
    // The motion is relative, as from a grabbed pointer, and moving left raises the yaw. No button
    // is pressed before it, so any turn comes from the motion alone.
    look.motion = {-200, 0};
    d->push(look);
    d->frame();
    EXPECT_GT(v.walk->yaw, yaw);
    click(*d, PointerButton::Primary, on_model(*d));
    EXPECT_TRUE(v.selection.empty());

    d->key(Key::Escape);
    d->frame();
    EXPECT_FALSE(v.walk);
    // Exact equality covers the whole camera, including the field of view the walk replaced, so it
    // has to be put back from a saved copy and not worked out again.
    EXPECT_EQ(v.camera, before);
    EXPECT_FALSE(d->window().cursor_grabbed);
    EXPECT_TRUE(d->window().cursor_shown);
    // The last two entries are compared instead of fixed positions, since the walk may have added
    // further warps in between.
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], "release");
    EXPECT_EQ(cmds.back(), "show");
}

TEST_F(ViewerPanelTest, AViewerDroppedMidWalkGivesTheCursorBack) {
    auto d = open();
    d->key(Key::Num3, Modifiers{true, false, false});
    d->frame();
    ASSERT_TRUE(panel(*d).viewer().walk);
    ASSERT_TRUE(d->window().cursor_grabbed);
    // No frame runs between this reset and the checks, so the cursor has to be given back by the
    // panel's destruction itself. For the same reason the test keeps no reference to the viewer,
    // which would now dangle.
    d->app().viewer.reset();  // a load finishing replaces it the same way
    EXPECT_FALSE(d->window().cursor_grabbed);
    EXPECT_TRUE(d->window().cursor_shown);
}

TEST_F(ViewerPanelTest, ATouchDoubleTapSelectsAndFrames) {
    auto d = open(false, true);
    d->app().windows.help = false;
    d->frame();
    Viewer& v = panel(*d).viewer();
    const auto at = on_model(*d);
    const Camera before = v.camera;
    // The time given passes in the frame before the press and so sets the gap to the previous tap.
    // The press and the release then take 0.03 s each, short enough to be a tap and not a hold.
    auto tap = [&](std::array<float, 2> p, double dt) {
        d->move_to(p[0], p[1]);
        d->frame(dt);
        d->button(PointerButton::Primary, true, p[0], p[1]);
        d->frame(0.03);
        d->button(PointerButton::Primary, false, p[0], p[1]);
        d->frame(0.03);
    };
    tap(at, 0.5);
    ASSERT_FALSE(v.selection.empty());
    // The first tap must leave the camera alone, or the model would move from under the finger
    // before the second one lands.
    EXPECT_EQ(v.camera, before) << "one tap selects only";
    tap({at[0] + 20, at[1]}, 0.05);  // 0.11 s and 20 points later
    EXPECT_FALSE(v.selection.empty());
    EXPECT_NE(v.camera.target, before.target) << "a double tap frames what it selected";
    // The pair is used up once it has framed, so a quick third tap cannot count as another double
    // tap with the second.
    EXPECT_FALSE(v.double_tap.armed);
}

TEST_F(ViewerPanelTest, AHeldFingerOpensTheLoupeAndALiftPlacesTheOlderSampleButADriftNeverOpensIt) {
    auto d = open(true, true);
    d->app().windows.help = false;
    d->frame();
    Viewer& v = panel(*d).viewer();
    v.dimension_tool = true;
    const auto at = on_model(*d);
    d->move_to(at[0], at[1]);
    d->frame();
    d->button(PointerButton::Primary, true, at[0], at[1]);
    d->frame(0.02);
    ASSERT_EQ(v.hold_drag.phase, HoldDrag::Phase::Pressed);
    // Together with the frame of the press this makes 0.22 s, about half the hold time.
    d->frames(10, 0.02);  // 0.2 s
    EXPECT_FALSE(v.loupe_finger);
    // Twelve more frames bring the press to 0.46 s, just past the hold time, with the finger still
    // in its place.
    d->frames(12, 0.02);  // past 0.4 s
    ASSERT_TRUE(v.hold_drag_active);
    ASSERT_TRUE(v.loupe_finger);
    EXPECT_TRUE(d->record().has_text(std::string(v.hover_snap->label)));
    // Slide, then lift 20 ms after the last move: the point is where the finger was 65 ms before.
    for (int i = 1; i <= 6; ++i) {
        // The slide goes 2 points every 0.03 s and ends 12 points to the right, leaving a trail of
        // timed samples for the lift to look back on.
        d->move_to(at[0] + 2.0f * static_cast<float>(i), at[1]);
        d->frame(0.03);
    }
    d->move_to(at[0] + 30, at[1]);  // the last move, a jerk
    d->frame(0.02);
    d->button(PointerButton::Primary, false, at[0] + 30, at[1]);
    d->frame(0.02);
    ASSERT_TRUE(v.pending_point);
    const ViewRect r = rect(*d);
    const auto placed = screen_point(v, v.pending_point->point, r, v.view_aspect);
    ASSERT_TRUE(placed);
    // The slide's last samples lie 10 and 12 points right of the start, about 20 points short of
    // the lift at 30, so the bound of 40 leaves room for an older sample to be the one placed.
    EXPECT_LT(std::fabs((*placed)[0] - (at[0] + 30)), 40.0f);
    d->frames(2);
    EXPECT_FALSE(v.hold_drag_active);
    EXPECT_FALSE(v.loupe_finger);
    EXPECT_EQ(v.hold_drag.phase, HoldDrag::Phase::Idle);

    // An 11-point drift in the first 0.4 s: no loupe, ever.
    v.pending_point.reset();
    d->button(PointerButton::Primary, true, at[0], at[1]);
    d->frame(0.02);
    d->move_to(at[0] + 11, at[1]);
    d->frame(0.02);
    // The finger now rests for 0.6 s, longer than the hold time. The drift must have ruled the
    // loupe out for the whole press, not just restarted the wait.
    d->frames(30, 0.02);
    EXPECT_FALSE(v.loupe_finger);
    EXPECT_FALSE(v.hold_drag_active);
    d->button(PointerButton::Primary, false, at[0] + 11, at[1]);
    d->frames(2);
}

TEST_F(ViewerPanelTest, AfterAResizeFramesComeUntilTheRenderersTargetMatchesThenStop) {
    auto d = open();
    // Frames while the loop is asked for the next one at once; the count of frames run.
    auto frames_asked_for = [&] {
        // Taking the request also clears it, so each turn asks whether the frame just run wants
        // another. A result of 100 means the view never settled, which is why callers compare with
        // that number.
        int n = 0;
        while (n < 100) {
            d->frame();
            ++n;
            if (!d->app().services.repaint.take_request()) break;
        }
        return n;
    };
    // With no renderer or no targets yet the size reads as 0 by 0, which cannot match a real view,
    // so the comparison fails plainly instead of reading through a null pointer.
    auto target = [&] {
        return d->resources().read([](const TypeMap& m) {
            const Renderer* r = m.get<Renderer>();
            return r && r->targets ? std::array<uint32_t, 2>{r->targets->width, r->targets->height}
                                   : std::array<uint32_t, 2>{0, 0};
        });
    };
    // The size the view needs: its rectangle in pixels at the tier's render scale.
    auto wanted = [&] {
        // The rectangle is read again on each call, so after a resize the wanted size follows the
        // new layout. It is rounded to whole pixels because the target's sides are integers.
        const ViewRect r = rect(*d);
        const float s = tier_settings(chosen_tier(d->app().settings)).render_scale;
        return std::array<uint32_t, 2>{static_cast<uint32_t>(std::round(r.width() * s)),
                                       static_cast<uint32_t>(std::round(r.height() * s))};
    };
    // The view has to be settled before the resizes, or frames left over from opening would be
    // counted as caused by them.
    ASSERT_LT(frames_asked_for(), 100) << "a still view settles";
    ASSERT_EQ(target(), wanted());
    // The window first shrinks and then grows, so the target has to be replaced in both directions
    // and a larger old one may not simply be kept.
    for (const auto [w, h] : {std::array<float, 2>{1000, 640}, std::array<float, 2>{1360, 860}}) {
        SCOPED_TRACE(w);
        const auto before = target();
        d->resize(w, h);
        const int n = frames_asked_for();
        EXPECT_LT(n, 100) << "the frames stop once the target matches";
        EXPECT_GE(n, 3) << "the renderer keeps its old target until the new size has held, and frames come meanwhile";
        EXPECT_NE(target(), before);
        EXPECT_EQ(target(), wanted());
        const Viewer& v = panel(*d).viewer();
        {
            // Width and height are read under one lock so that they belong to the same picture.
            // The braces end the lock before the next frame runs, so the frame does not run while
            // the test holds the mutex.
            std::lock_guard lock(v.render_stats->mutex);
            EXPECT_EQ(v.render_stats->width, target()[0]);
            EXPECT_EQ(v.render_stats->height, target()[1]);
        }
        d->frame();
        EXPECT_FALSE(d->app().services.repaint.take_request()) << "a settled view asks for nothing";
    }
}

// Groups nested four deep around one box, none a member or a plate, and a member with a plate
// inside an assembly: a click on either box picks a chain of four.
struct NestedChains {
    // Each list holds object ids from the outermost to the innermost, the order the viewer's
    // selection has after a click, so the tests can compare the two directly and use an index as
    // the focused level.
    std::shared_ptr<const core::ModelTables> model;
    std::vector<uint32_t> groups, steel;
};
NestedChains nested_chains() {
    core::testing::TestModel t;
    NestedChains n;
    uint32_t parent = 0;
    for (const char* name : {"Site", "Block", "Bay", "Crate"}) {
        // Each object becomes the parent of the next, so after the loop the variable holds the
        // innermost one, Crate, which gets the box.
        parent = t.object(name, parent);
        n.groups.push_back(parent);
    }
    t.box(parent, {-3, -1, 0}, {-1, 1, 2});
    const uint32_t assembly = t.object("Assembly");
    const uint32_t member = t.object("B101", assembly);
    const uint32_t plate = t.object("PL1", member);
    const uint32_t part = t.object("Cut", plate);
    // The flags are what set this chain apart from the plain groups: they make B101 the level a
    // click shows and PL1 the one a double click steps to, while the assembly and the cut are
    // passed over.
    t.m.objects[member].member = true;
    t.m.objects[plate].plate = true;
    // This box spans x from 1 to 3 and the other from -3 to -1, so a gap of 2 keeps them apart and
    // each can be picked alone.
    t.box(part, {1, -1, 0}, {3, 1, 2});
    n.steel = {assembly, member, plate, part};
    n.model = std::make_shared<const core::ModelTables>(t.finish());
    return n;
}

TEST_F(ViewerPanelTest, EachMouseDoubleClickStepsOneLevelDownTheChain) {
    const NestedChains chains = nested_chains();
    auto d = open_model(chains.model);
    Viewer& v = panel(*d).viewer();
    // The box hangs on the innermost object, so the last id of the chain is the one a pick
    // reports.
    auto over = [&](const std::vector<uint32_t>& chain) { return point_over(*d, chain.back()); };
    auto double_click = [&](std::array<float, 2> at) {
        d->frame(0.5);  // well apart from the last click
        click(*d, PointerButton::Primary, at);
        click(*d, PointerButton::Primary, at);
    };
    struct Case {
        const char* name;
        // The chain is held by reference, so the model's chains have to outlive the cases, as they
        // do here.
        const std::vector<uint32_t>& chain;
        size_t first;                // the level a single click shows
        std::vector<size_t> levels;  // after each double click
    };
    const Case cases[] = {
        {"plain groups: one deeper each time, round to the outermost", chains.groups, 0, {1, 2, 3, 0, 1}},
        {"a member goes to its plate, the plate back to the member", chains.steel, 1, {2, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto at = over(c.chain);
        d->frame(0.5);
        click(*d, PointerButton::Primary, at);
        ASSERT_EQ(v.selection, c.chain);
        EXPECT_EQ(v.focused, c.first);
        for (size_t level : c.levels) {
            // A lone click puts the focus back at the first level, yet the levels add up from one
            // double click to the next. The level from before the pair must therefore survive its
            // first click: the second double click on the groups goes to 2, not again to 1.
            double_click(at);
            EXPECT_EQ(v.selection, c.chain);
            EXPECT_EQ(v.focused, level);
        }
        d->frame(0.5);
        click(*d, PointerButton::Primary, at);
        EXPECT_EQ(v.focused, c.first) << "a single click shows the chain at its first level again";
    }
    // A double click on the other box starts that chain at the level one below its first.
    double_click(over(chains.groups));
    EXPECT_EQ(v.selection, chains.groups);
    EXPECT_EQ(v.focused, 1u);
}

// SDL events stamped with chosen times, through the window's own translator into the driver.
class StampedSdl {
public:
    // The size must agree with the divisors in finger(), because the translator multiplies the
    // fractions back into points with it.
    explicit StampedSdl(UiDriver& d) : d_(d) { t_.window_size = {1360, 860}; }
    void mouse(Uint32 type, std::array<float, 2> at, double when) {
        SDL_Event e{};
        e.type = type;
        // SDL_Event is a union, so only the member that belongs to the event's type may be filled:
        // motion for a move, button for a press or a release.
        if (type == SDL_MOUSEMOTION) {
            e.motion.x = static_cast<Sint32>(at[0]);
            e.motion.y = static_cast<Sint32>(at[1]);
        } else {
            e.button.button = SDL_BUTTON_LEFT;
            // Each press claims to be a single click, so a double can be recognised only from the
            // times of the events and not from SDL's own count.
            e.button.clicks = 1;
            e.button.x = static_cast<Sint32>(at[0]);
            e.button.y = static_cast<Sint32>(at[1]);
        }
        send(e, when);
    }
    void finger(Uint32 type, std::array<float, 2> at, double when) {
        SDL_Event e{};
        e.type = type;
        e.tfinger.fingerId = 1;
        e.tfinger.x = at[0] / 1360;
        e.tfinger.y = at[1] / 860;
        send(e, when);
    }

private:
    void send(SDL_Event& e, double when) {
        // SDL stamps events in whole milliseconds, so 0.12 s becomes 120. Rounding keeps a product
        // that falls just under a whole number from losing a millisecond.
        e.common.timestamp = static_cast<Uint32>(std::lround(when * 1000));
        std::deque<InputEvent> q;
        t_.add(e, q);
        // No frame is run here, so the events pile up in the driver until the test runs one, which
        // is how several clicks come to share a slow frame.
        for (InputEvent& x : q) d_.push(std::move(x));
    }
    UiDriver& d_;
    SdlTranslator t_;
};

// A slow frame takes in several presses and the frames after it show them one by one: a double
// click, and a double tap, go by the events' own times, not by the frames that show them.
TEST_F(ViewerPanelTest, DoubleClicksAndDoubleTapsGoByTheEventsOwnTimes) {
    // In each case the frames mislead in the opposite way to the events: the true double is shown
    // by slow frames, and the two singles are shown by quick frames that would look like a double.
    struct Case {
        const char* name;
        double gap;       // between the two presses, by the events' times
        double first_dt;  // the frame that takes in both clicks
        double frame_dt;  // the frames after it
        bool twice;
    };
    const Case cases[] = {
        {"presses 0.12 s apart shown by frames of 0.25 s: a double", 0.12, 0.25, 0.25, true},
        {"presses 0.5 s apart shown by frames of 1/60 s after a stall: two singles", 0.5, 0.6, 1.0 / 60, false},
    };
    auto both = [](StampedSdl& sdl, const Case& c, double t, auto&& press, auto&& release) {
        // For the gap of 0.12 the presses fall at 0.01 and 0.13 and the last release at 0.17,
        // inside the first frame of 0.25 s. For 0.5 the last release is at 0.55, inside 0.6. A
        // longer gap needs a longer first frame.
        for (double at : {t + 0.01, t + 0.01 + c.gap}) {
            press(sdl, at);
            release(sdl, at + 0.04);
        }
    };
    {
        SCOPED_TRACE("mouse: the next level of the chain");
        const NestedChains chains = nested_chains();
        auto d = open_model(chains.model);
        Viewer& v = panel(*d).viewer();
        StampedSdl sdl(*d);
        const auto at = point_over(*d, chains.groups.back());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A second of rest keeps the last press of one case from pairing with the first press
            // of the next. The time is read after it, so the stamps start at the driver's present
            // clock.
            d->frame(1.0);
            const double t = d->now();
            sdl.mouse(SDL_MOUSEMOTION, at, t);
            both(
                sdl, c, t, [&](StampedSdl& s, double w) { s.mouse(SDL_MOUSEBUTTONDOWN, at, w); },
                [&](StampedSdl& s, double w) { s.mouse(SDL_MOUSEBUTTONUP, at, w); });
            d->frame(c.first_dt);
            // The clicks may be spread over the following frames, one press at a time, so a few
            // more have to run before the result is complete.
            d->frames(5, c.frame_dt);
            EXPECT_EQ(v.selection, chains.groups);
            // The second case starts with the level left at 1 by the first, so ending at 0 also
            // shows that two single clicks go back to the outermost group.
            EXPECT_EQ(v.focused, c.twice ? 1u : 0u);
        }
    }
    {
        SCOPED_TRACE("touch: a double tap frames what it selects");
        auto d = open(false, true);
        d->app().windows.help = false;
        d->frame();
        Viewer& v = panel(*d).viewer();
        StampedSdl sdl(*d);
        const auto at = on_model(*d);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            d->frame(1.0);
            // The camera is taken anew for each case, because the double tap of the first one has
            // already moved the target.
            const Camera before = v.camera;
            both(
                sdl, c, d->now(), [&](StampedSdl& s, double w) { s.finger(SDL_FINGERDOWN, at, w); },
                [&](StampedSdl& s, double w) { s.finger(SDL_FINGERUP, at, w); });
            d->frame(c.first_dt);
            d->frames(5, c.frame_dt);
            EXPECT_FALSE(v.selection.empty());
            EXPECT_EQ(v.camera.target != before.target, c.twice);
        }
    }
}

TEST(LoupePlacement, SizeSidesAndLiftLag) {
    const ViewRect small{0, 0, 300, 200};
    EXPECT_FLOAT_EQ(loupe_place(small, {150, 150}).radius, 56.0f);  // 112 points wide
    const ViewRect view{0, 0, 1000, 800};
    // With the finger 5 points from the top there is no room above it, so the loupe goes to a
    // side. At 900 of 1000 points across, the left has more room.
    const LoupePlace top_right = loupe_place(view, {900, 5});
    EXPECT_LT(top_right.centre[0], 900) << "beside the finger, on the side with more room";
    const LoupePlace mid = loupe_place(view, {500, 500});
    EXPECT_FLOAT_EQ(mid.centre[0], 500);
    EXPECT_LT(mid.centre[1], 500) << "above the finger when it fits";

    DoubleTap taps;
    EXPECT_FALSE(double_tap_detector(taps, 1.0, 100, 100));
    // Taps 0.3 s and 40 points apart still pair. The third comes only 0.2 s later at the same
    // spot, so it is refused solely because the pair before it is complete.
    EXPECT_TRUE(double_tap_detector(taps, 1.3, 140, 100));
    EXPECT_FALSE(double_tap_detector(taps, 1.5, 140, 100)) << "a third tap starts a new pair";

    HoldDrag hold;
    hold.press(0.0, {10, 10});
    EXPECT_EQ(track_hold_drag(hold, 0.39, 10, 10, true).kind, HoldDragEvent::Kind::None);
    // The hold time is inclusive: at 0.39 s nothing happens, and at exactly 0.40 s the hold
    // starts.
    EXPECT_EQ(track_hold_drag(hold, 0.40, 10, 10, true).kind, HoldDragEvent::Kind::HoldStarted);
    track_hold_drag(hold, 0.45, 20, 10, true);
    track_hold_drag(hold, 0.50, 30, 10, true);
    track_hold_drag(hold, 0.58, 40, 10, true);
    // A lift at 0.60 looks for samples no later than 0.535. The one from 0.58 is too new, so the
    // one from 0.50 at x 30 is used, and neither 40 nor the lift's own 50. This drops the jerk a
    // finger makes as it leaves the glass.
    const HoldDragEvent up = track_hold_drag(hold, 0.60, 50, 10, false);
    EXPECT_EQ(up.kind, HoldDragEvent::Kind::Released);
    EXPECT_EQ(up.position[0], 30) << "the newest sample at least 65 ms old";
    EXPECT_EQ(hold.phase, HoldDrag::Phase::Idle);
    EXPECT_EQ(track_hold_drag(hold, 0.7, 50, 10, false).kind, HoldDragEvent::Kind::None)
        << "a lift that never went down";
}

}  // namespace
}  // namespace kivoro::app
