// The viewer host over a bare GUI context (no GPU): a view too small to
// draw changes nothing, the inset eases the lens shift, the document view
// hides the view, settings reach the viewer, done welds reach the settings,
// annotations are saved only when they changed, and only a moving camera
// asks for the next frame at once.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cmath>

#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/viewer_panel/viewer_host.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::app {
namespace {

// Runs the viewer host one simulated frame at a time and checks what the frame leaves behind. A
// test changes the env, the settings, the viewer or the event queue, then calls frame(), which
// carries them through ImGui into viewer_host and returns its answer. Results are read from the
// viewer, the recorded widgets, the save counter and the repaint handle. Repaint requests outlast
// the frame that made them, so tests take old ones out before the frame they measure. The env and
// the recorder point into the harness, so it must stay at one address.
class HostHarness {
public:
    HostHarness() {
        input.screen_points = {1200, 800};
        // Built once and shared as const by the harnesses, while each harness gets its own panel,
        // so viewer state does not pass from one test to the next.
        static const auto model = std::make_shared<const core::ModelTables>(core::make_synthetic_frame());
        panel = std::make_unique<ViewerPanel>(model);
        env.viewer = panel.get();
        env.settings = &settings;
        env.min = {0, 0};
        env.max = {1200, 800};
        // Takes the dirty mark as well as counting, so that one change gives one save and the
        // following frame finds nothing new.
        env.save_annotations = [this] {
            ++saves;
            panel->take_annotations_dirty();
        };
        ui::set_recorder(&record);
    }
    // The recorder is unhooked first because it points at a member about to be destroyed; the
    // panel then goes while the GUI context still exists.
    ~HostHarness() {
        ui::set_recorder(nullptr);
        panel.reset();
    }
    Viewer& viewer() { return panel->viewer(); }

    bool frame(double dt = 0.1) {
        // The clock and the delta advance by the same dt, so easing and key movement depend on
        // simulated time and not on how fast the test runs.
        input.time += dt;
        input.delta = static_cast<float>(dt);
        input.events = take_frame_events(queue);
        apply_held_state(input, held);
        feed_imgui(input, ImGui::GetIO());
        // Emptied before the host runs, so find() sees only what this frame drew.
        record.clear();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 800));
        ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        PaintCallbacks callbacks(resources);  // no renderer in it: the scene frame is built, never drawn
        ShellFrame f{input, repaint, &resources, &callbacks, &window};
        // The shell frame is a local, so the env may point at it only during the call and is set
        // back to null below.
        env.frame = &f;
        const bool moved = viewer_host(env);
        env.frame = nullptr;
        ImGui::End();
        ImGui::EndFrame();
        return moved;
    }

    // Frames until one asks for no other frame at once.
    void frames_until_still() {
        // The limit is 100 frames of 0.1 s, ten simulated seconds, so a view that never settles
        // fails the test instead of hanging it.
        for (int i = 0; i < 100; ++i) {
            frame();
            if (!repaint.take_request()) return;
        }
        ADD_FAILURE() << "the view never came to rest";
    }

    // Declared first, so the context exists before the panel is made and outlives the other
    // members.
    kivoro::testing::GuiContext gui;  // ImGui's own font
    std::unique_ptr<ViewerPanel> panel;
    Settings settings = Settings::defaults();
    ViewerHostEnv env;
    FrameInput input;
    std::deque<InputEvent> queue;
    // Kept between frames: one KeyDown event holds its key until the KeyUp arrives.
    std::array<bool, static_cast<size_t>(Key::Count)> held{};
    RepaintHandle repaint;
    PaintCallbackResources resources;
    RecordingWindow window;
    ui::FrameRecord record;
    int saves = 0;
};

TEST(ViewerHost, AViewSevenPointsHighChangesNothing) {
    HostHarness h;
    const float aspect = h.viewer().view_aspect;
    h.env.max = {1200, 7};
    EXPECT_FALSE(h.frame());
    EXPECT_EQ(h.viewer().view_aspect, aspect);
    // The scene camera must still be waiting, so that the first frame with a usable size can place
    // it.
    EXPECT_TRUE(h.viewer().scene_camera_pending);
}

TEST(ViewerHost, AThreeHundredPointInsetOfTwelveHundredEasesTheLensShiftToAQuarter) {
    HostHarness h;
    h.frame();  // the scene camera, no inset
    ASSERT_FALSE(h.viewer().scene_camera_pending);
    h.repaint.take_request();
    h.env.insets = {300, 0, 0, 0};
    h.frame(0.1);
    // The inset takes 300 of 1200 points, which leaves 0.75 of the width visible and makes 0.25
    // the shift to reach.
    EXPECT_NEAR(h.viewer().visible_fraction[0], 0.75f, 1e-6f);
    // Easing closes the gap by exp(-14 dt): after 0.1 s the shift is 0.25 * (1 - 0.247), about
    // 0.188.
    EXPECT_NEAR(h.viewer().lens_shift[0], 0.25f * (1 - std::exp(-1.4f)), 1e-5f);
    EXPECT_EQ(h.viewer().camera.lens_shift, h.viewer().lens_shift);
    EXPECT_TRUE(h.repaint.take_request()) << "easing asks for the next frame";
    // The gap shrinks about fourfold a frame, from 0.25 to 0.062, 0.015, 0.004 and 0.0009, so it
    // is within 0.002 after four frames and eight more are ample.
    for (int i = 0; i < 8 && h.viewer().lens_shift[0] != 0.25f; ++i) h.frame(0.1);
    EXPECT_EQ(h.viewer().lens_shift[0], 0.25f) << "snaps to the end within 0.002";
    h.repaint.take_request();
    EXPECT_FALSE(h.frame());
    EXPECT_FALSE(h.repaint.take_request()) << "a still view asks for nothing";
}

TEST(ViewerHost, TheDocumentViewHidesTheViewUntilItCloses) {
    HostHarness h;
    h.env.hide = true;
    h.frame();
    EXPECT_EQ(h.record.find("viewer_panel"), nullptr);
    EXPECT_TRUE(h.viewer().scene_camera_pending);
    h.env.hide = false;
    h.frame();
    EXPECT_NE(h.record.find("viewer_panel"), nullptr);
    EXPECT_FALSE(h.viewer().scene_camera_pending);
}

TEST(ViewerHost, SettingsReachTheViewerAndDoneWeldsReachTheSettings) {
    HostHarness h;
    h.settings.show_shadows = false;
    h.settings.gamma = 2.2f;
    // Given out of order on purpose: the settings are expected to hold the names sorted.
    h.viewer().done_welds = {"weld-b", "weld-a"};
    h.viewer().welds_changed = true;
    h.frame();
    EXPECT_FALSE(h.viewer().show_shadows);
    EXPECT_EQ(h.viewer().gamma, 2.2f);
    EXPECT_EQ(h.settings.weld_done, (std::vector<std::string>{"weld-a", "weld-b"}));
    EXPECT_FALSE(h.viewer().welds_changed);
    // With the change flag already down, the next frame must leave the emptied list alone; a copy
    // made each frame would fill it again.
    h.settings.weld_done.clear();
    h.frame();
    EXPECT_TRUE(h.settings.weld_done.empty()) << "copied only when the set changed";
}

TEST(ViewerHost, AnnotationsAreSavedOnlyWhenTheyChanged) {
    HostHarness h;
    h.frame();
    h.frame();
    EXPECT_EQ(h.saves, 0);
    h.viewer().annotations_dirty = true;
    h.frame();
    EXPECT_EQ(h.saves, 1);
    h.frame();
    EXPECT_EQ(h.saves, 1);
}

TEST(ViewerHost, AMovingCameraAsksForTheNextFrameAtOnce) {
    HostHarness h;
    h.frame();
    h.repaint.take_request();
    InputEvent w;
    w.type = InputEvent::Type::KeyDown;
    w.key = w.physical = Key::W;
    h.queue.push_back(w);
    // A copy, not a reference, so it keeps the position from before the key press.
    const Vec3 eye = h.viewer().camera.eye;
    EXPECT_TRUE(h.frame(1.0 / 60));
    EXPECT_TRUE(h.repaint.take_request());
    EXPECT_NE(h.viewer().camera.eye, eye);
    w.type = InputEvent::Type::KeyUp;
    h.queue.push_back(w);
    // Sixty frames of 1/60 s give the movement one simulated second to die away after the key is
    // released.
    for (int i = 0; i < 60; ++i) h.frame(1.0 / 60);  // the fly ramp runs out
    h.repaint.take_request();
    EXPECT_FALSE(h.frame(1.0 / 60));
    EXPECT_FALSE(h.repaint.take_request());
}

TEST(ViewerHost, UnfinishedWeldsPulseEvery33MillisecondsNotEveryFrame) {
    HostHarness h;
    h.frame();
    h.viewer().toggle_field_welds_shown();
    ASSERT_TRUE(h.viewer().field_welds_shown);
    ASSERT_FALSE(h.viewer().field_welds.empty());
    h.frame();
    h.repaint.take_request();
    // Deadlines are on the real clock, not on input.time, so the wait is measured from just before
    // the frame.
    const auto before = RepaintHandle::Clock::now();
    EXPECT_FALSE(h.frame());
    EXPECT_FALSE(h.repaint.take_request()) << "no frame at once";
    const auto deadline = h.repaint.deadline();
    ASSERT_TRUE(deadline);
    const double wait = std::chrono::duration<double>(*deadline - before).count();
    // The bounds are wide around 33 ms: the lower one rules out an immediate repaint, the upper
    // one leaves room for a slow machine.
    EXPECT_GT(wait, 0.02);
    EXPECT_LT(wait, 0.5);
}

TEST(ViewerHost, LightenedTouchFramesKeepComingForAFractionOfASecondAfterAMoveButNotWithTheMouse) {
    for (const bool touch : {true, false}) {
        HostHarness h;
        h.panel->set_touch_mode(touch);
        InputEvent at;
        at.type = InputEvent::Type::PointerMove;
        at.position = {600, 400};
        h.queue.push_back(at);
        h.frame();
        h.frame();
        InputEvent wheel;
        wheel.type = InputEvent::Type::Wheel;
        wheel.wheel = {0, 1};
        h.queue.push_back(wheel);
        EXPECT_TRUE(h.frame(0.05));
        // Clears both the request and the deadline left by the moving frame; looking an hour ahead
        // makes a pending deadline count as due. What is read below then comes from the still
        // frame alone.
        h.repaint.take_request();
        (void)h.repaint.take_deadline_due(RepaintHandle::Clock::now() + std::chrono::hours(1));
        const auto before = RepaintHandle::Clock::now();
        EXPECT_FALSE(h.frame(0.05));  // still, 0.05 s after the move
        const auto deadline = h.repaint.deadline();
        if (!touch) {
            EXPECT_FALSE(deadline) << "no lightened frames with the mouse";
            continue;
        }
        ASSERT_TRUE(deadline);
        const double wait = std::chrono::duration<double>(*deadline - before).count();
        // Of the 0.3 s after the move, 0.05 s has passed in simulated time, and 0.02 s is added:
        // 0.27 s, accepted from 0.22 to 0.32.
        EXPECT_NEAR(wait, 0.3 - 0.05 + 0.02, 0.05);
    }
}

TEST(ViewerHost, AWaitingCommentUnderAStillPointerKeepsFramesComing) {
    HostHarness h;
    InputEvent at;
    at.type = InputEvent::Type::PointerMove;
    at.position = {600, 400};
    h.queue.push_back(at);
    // The view must be at rest first, or its own requests would hide whether the waiting comment
    // asks for frames.
    h.frames_until_still();
    h.viewer().comment_to_place = "Check";
    for (int i = 0; i < 3; ++i) {
        h.frame();
        // Taking the request clears it, so each of the three frames has to ask anew.
        EXPECT_TRUE(h.repaint.take_request()) << "frame " << i;
    }
    h.viewer().comment_to_place.reset();
    h.frame();
    EXPECT_FALSE(h.repaint.take_request());
}

TEST(ViewerHost, AMiddleClickDuringADragDoesNotApproach) {
    HostHarness h;
    h.frame();
    Viewer& v = h.viewer();
    std::optional<std::array<float, 2>> hit;
    // Searches the middle of the view in steps of 10 points for a spot on the model. pick_at takes
    // -1 to 1 with y upward, so (600, 400) becomes (0, 0) and (300, 200) becomes (-0.5, 0.5).
    for (float y = 200; y < 600 && !hit; y += 10)
        for (float x = 300; x < 900 && !hit; x += 10)
            if (v.pick_at(x / 600 - 1, 1 - y / 400, v.view_aspect)) hit = std::array<float, 2>{x, y};
    // Without a spot on the model the click would have nothing to approach, and the checks below
    // would pass without proving anything.
    ASSERT_TRUE(hit);
    auto button = [&](PointerButton b, bool pressed, float x) {
        InputEvent e;
        e.type = InputEvent::Type::PointerButton;
        e.button = b;
        e.pressed = pressed;
        e.position = {x, (*hit)[1]};
        h.queue.push_back(e);
    };
    auto move = [&](float x) {
        InputEvent e;
        e.type = InputEvent::Type::PointerMove;
        e.position = {x, (*hit)[1]};
        h.queue.push_back(e);
    };
    const float x = (*hit)[0];
    move(x - 30);  // a look drag, then a middle click at the model while it lasts
    h.frame();
    // Press and move go into separate frames, and the 30 points of travel must be enough to make
    // the drag active, as asserted below.
    button(PointerButton::Secondary, true, x - 30);
    h.frame();
    move(x);
    h.frame();
    ASSERT_TRUE(h.panel->drag().active);
    const Vec3 eye = v.camera.eye;
    button(PointerButton::Middle, true, x);
    button(PointerButton::Middle, false, x);
    // Four frames, 0.2 s in all, give a wrongly started approach time to move the eye.
    for (int i = 0; i < 4; ++i) h.frame(0.05);
    EXPECT_FALSE(v.approach.active);
    EXPECT_EQ(v.camera.eye, eye) << "the eye stays while the drag lasts";
    button(PointerButton::Secondary, false, x);
    h.frame();
}

TEST(ViewerHost, NoViewerDoesNothing) {
    HostHarness h;
    // Only the env's pointer is cleared; the harness still owns its panel, so teardown is
    // unchanged.
    h.env.viewer = nullptr;
    EXPECT_FALSE(h.frame());
    EXPECT_EQ(h.record.find("viewer_panel"), nullptr);
}

}  // namespace
}  // namespace kivoro::app
