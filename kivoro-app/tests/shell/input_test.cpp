// SDL events into our frame input, and frames never holding a press and its release.
#include <gtest/gtest.h>

#include <SDL.h>

#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/shell/window.hpp"

namespace kivoro::app {
namespace {

// The coordinates are fractions of the window from 0 to 1, as SDL reports touches, not pixels.
// Everything not set here stays zero, the timestamp included.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

TEST(SdlInput, ALoneFingerIsThePointerAndSeveralAreOneGesture) {
    SdlTranslator t;
    // The translator needs the size to turn fractions into pixels: 0.5 of 1000 by 500 gives (500,
    // 250), and the motion to 0.6 gives x = 600.
    t.window_size = {1000, 500};
    std::deque<InputEvent> q;
    t.add(finger(SDL_FINGERDOWN, 7, 0.5f, 0.5f), q);
    t.add(finger(SDL_FINGERMOTION, 7, 0.6f, 0.5f), q);
    // Two SDL events give three of ours: the touch first moves the pointer to its place and then
    // presses, so the press never lands at an old position.
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].type, InputEvent::Type::PointerMove);
    EXPECT_EQ(q[1].type, InputEvent::Type::PointerButton);
    EXPECT_TRUE(q[1].pressed);
    EXPECT_TRUE(q[1].touch);
    EXPECT_EQ(q[1].position, (std::array<float, 2>{500, 250}));
    EXPECT_EQ(q[2].position, (std::array<float, 2>{600, 250}));

    // Only the queue is emptied. The translator still counts finger 7 as down, which is what makes
    // finger 8 the second one.
    q.clear();
    t.add(finger(SDL_FINGERDOWN, 8, 0.1f, 0.1f), q);  // a second finger: no pointer events
    t.add(finger(SDL_FINGERMOTION, 8, 0.2f, 0.1f), q);
    SDL_Event g{};
    g.type = SDL_MULTIGESTURE;
    g.mgesture.numFingers = 2;
    g.mgesture.dDist = 0.25f;
    g.mgesture.dTheta = 0.1f;
    g.mgesture.x = 0.5f;
    g.mgesture.y = 0.5f;
    t.add(g, q);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, InputEvent::Type::Gesture);
    // SDL reports the change in finger distance, and the zoom is a factor around one: 1 + 0.25 =
    // 1.25.
    EXPECT_FLOAT_EQ(q[0].zoom, 1.25f);
    EXPECT_EQ(q[0].fingers, 2);

    q.clear();
    SDL_Event m{};
    m.type = SDL_MOUSEBUTTONDOWN;
    m.button.which = SDL_TOUCH_MOUSEID;  // made by SDL from a touch: dropped
    t.add(m, q);
    EXPECT_TRUE(q.empty());
}

TEST(SdlInput, EventsCarryTheirStampsOnTheGuiClock) {
    SdlTranslator t;
    t.ticks_at_zero = 5000;  // SDL's tick count when the GUI clock started
    std::deque<InputEvent> q;
    SDL_Event m{};
    m.type = SDL_MOUSEBUTTONDOWN;
    m.button.button = SDL_BUTTON_LEFT;
    // Against a start at 5000 ms, 5250 becomes 250 ms or 0.25 s, 4990 is held at zero instead of
    // going negative, and 0 means no stamp and gives a negative time.
    for (Uint32 stamp : {5250u, 4990u, 0u}) {
        m.common.timestamp = stamp;
        t.add(m, q);
    }
    ASSERT_EQ(q.size(), 3u);
    EXPECT_DOUBLE_EQ(q[0].time, 0.25);
    EXPECT_EQ(q[1].time, 0.0) << "stamped before the clock started";
    EXPECT_LT(q[2].time, 0.0) << "no stamp: the frame's time stands in";
    FrameInput in;
    in.time = 0.4;
    // The negative time makes button_time fall back to the frame's own 0.4.
    in.events = {q[2]};
    EXPECT_EQ(in.button_time(PointerButton::Primary, true), 0.4);
}

TEST(SdlInput, KeysCarryTheirOwnModifiers) {
    SdlTranslator t;
    std::deque<InputEvent> q;
    SDL_Event k{};
    k.type = SDL_KEYDOWN;
    k.key.keysym.sym = SDLK_3;
    k.key.keysym.scancode = SDL_SCANCODE_3;
    k.key.keysym.mod = KMOD_LSHIFT;
    k.key.repeat = 1;
    t.add(k, q);
    // Only the key symbol changes; the scancode is still that of the 3 key, so Back has to be
    // found by its symbol.
    k.key.keysym.sym = SDLK_AC_BACK;
    k.key.keysym.mod = 0;
    t.add(k, q);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].key, Key::Num3);
    EXPECT_TRUE(q[0].modifiers.shift);
    EXPECT_TRUE(q[0].repeat);
    EXPECT_EQ(q[1].key, Key::Back);
}

TEST(FrameEvents, APressAndItsReleaseFallIntoTwoFrames) {
    std::deque<InputEvent> q;
    InputEvent down;
    down.type = InputEvent::Type::PointerButton;
    down.pressed = true;
    InputEvent up = down;
    up.pressed = false;
    InputEvent kd;
    kd.type = InputEvent::Type::KeyDown;
    kd.key = Key::X;
    InputEvent ku = kd;
    ku.type = InputEvent::Type::KeyUp;
    // The first frame ends before the release, because its press is already in that frame. The key
    // release behind it waits too, which keeps the order of the queue.
    q = {kd, down, up, ku};
    auto first = take_frame_events(q);
    ASSERT_EQ(first.size(), 2u);  // the key press and the button press
    auto second = take_frame_events(q);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_FALSE(second[0].pressed);
    EXPECT_EQ(second[1].type, InputEvent::Type::KeyUp);

    FrameInput in;
    // This array carries the held keys from one frame to the next. The second call sees no key
    // release, so without the focus event Ctrl and Print would still count as held.
    std::array<bool, static_cast<size_t>(Key::Count)> held{};
    InputEvent ctrl;
    ctrl.type = InputEvent::Type::KeyDown;
    ctrl.key = Key::LeftCtrl;
    InputEvent print = ctrl;
    print.key = Key::Print;
    in.events = {ctrl, print};
    apply_held_state(in, held);
    EXPECT_TRUE(in.modifiers.ctrl);
    EXPECT_TRUE(in.ctrl_print_down);
    InputEvent lost;
    lost.type = InputEvent::Type::FocusLost;
    in.events = {lost};
    apply_held_state(in, held);
    EXPECT_FALSE(in.ctrl_print_down);  // losing the focus lets every key go
}

}  // namespace
}  // namespace kivoro::app
