// Odd finger input never leaves a press held: positions outside the window
// are clamped, an up without its down and gestures without two fingers are
// dropped, another window's fingers are not ours, and the pointer's finger
// releases also when a second finger joined it; the first gesture after a
// finger landed or lifted says so, so the view takes its centre as a new anchor.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cmath>

#include "kivoro/app/shell/window.hpp"

namespace kivoro::app {
namespace {

SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y, Uint32 window = 0) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    e.tfinger.windowID = window;
    return e;
}

int presses(const std::deque<InputEvent>& q, bool pressed) {
    int n = 0;
    for (const auto& e : q)
        if (e.type == InputEvent::Type::PointerButton && e.pressed == pressed) ++n;
    return n;
}

TEST(FingerInput, PositionsAreClampedToTheWindow) {
    SdlTranslator t;
    t.window_size = {800, 600};
    std::deque<InputEvent> q;
    t.add(finger(SDL_FINGERDOWN, 1, -0.5f, 1.7f), q);
    t.add(finger(SDL_FINGERMOTION, 1, NAN, 0.5f), q);
    t.add(finger(SDL_FINGERUP, 1, 2.0f, INFINITY), q);
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[1].position, (std::array<float, 2>{0, 600}));
    EXPECT_EQ(q[2].position, (std::array<float, 2>{0, 300}));
    EXPECT_EQ(q[4].position, (std::array<float, 2>{800, 0}));
    EXPECT_EQ(presses(q, true), 1);
    EXPECT_EQ(presses(q, false), 1);
}

TEST(FingerInput, StrayEventsChangeNothing) {
    SdlTranslator t;
    t.window_size = {800, 600};
    t.window_id = 3;
    std::deque<InputEvent> q;
    t.add(finger(SDL_FINGERUP, 9, 0.5f, 0.5f), q);       // an up without a down
    t.add(finger(SDL_FINGERMOTION, 9, 0.5f, 0.5f), q);   // a move of no finger
    t.add(finger(SDL_FINGERDOWN, 4, 0.5f, 0.5f, 7), q);  // over another window
    SDL_Event g{};
    g.type = SDL_MULTIGESTURE;
    g.mgesture.numFingers = 0;
    t.add(g, q);
    EXPECT_TRUE(q.empty());
    // A finger over this window still works, and a repeated down of it is not a second press.
    t.add(finger(SDL_FINGERDOWN, 4, 0.5f, 0.5f, 3), q);
    t.add(finger(SDL_FINGERDOWN, 4, 0.5f, 0.5f, 3), q);
    EXPECT_EQ(presses(q, true), 1);
    t.add(finger(SDL_FINGERUP, 4, 0.5f, 0.5f, 3), q);
    t.add(finger(SDL_FINGERUP, 4, 0.5f, 0.5f, 3), q);
    EXPECT_EQ(presses(q, false), 1);
}

TEST(FingerInput, ThePointersFingerReleasesAfterASecondJoined) {
    SdlTranslator t;
    t.window_size = {800, 600};
    std::deque<InputEvent> q;
    t.add(finger(SDL_FINGERDOWN, 1, 0.25f, 0.25f), q);
    t.add(finger(SDL_FINGERDOWN, 2, 0.75f, 0.75f), q);   // two fingers at once: no second press
    t.add(finger(SDL_FINGERMOTION, 1, 0.3f, 0.25f), q);  // the gesture speaks for them now
    EXPECT_EQ(presses(q, true), 1);
    EXPECT_EQ(q.size(), 2u);
    t.add(finger(SDL_FINGERUP, 1, 0.3f, 0.25f), q);  // the first lifts first: released
    EXPECT_EQ(presses(q, false), 1);
    t.add(finger(SDL_FINGERUP, 2, 0.75f, 0.75f), q);
    EXPECT_EQ(presses(q, false), 1);
    EXPECT_TRUE(t.fingers.empty());
    // Next time the other order: the second lifting first changes nothing, the first releases.
    q.clear();
    t.add(finger(SDL_FINGERDOWN, 5, 0.5f, 0.5f), q);
    t.add(finger(SDL_FINGERDOWN, 6, 0.6f, 0.5f), q);
    t.add(finger(SDL_FINGERUP, 6, 0.6f, 0.5f), q);
    EXPECT_EQ(presses(q, false), 0);
    t.add(finger(SDL_FINGERUP, 5, 0.5f, 0.5f), q);
    EXPECT_EQ(presses(q, true), 1);
    EXPECT_EQ(presses(q, false), 1);
}

TEST(FingerInput, TheFirstGestureAfterTheFingersChangedIsARegrip) {
    SdlTranslator t;
    t.window_size = {800, 600};
    std::deque<InputEvent> q;
    auto gesture = [&] {
        SDL_Event g{};
        g.type = SDL_MULTIGESTURE;
        g.mgesture.numFingers = 2;
        g.mgesture.x = g.mgesture.y = 0.5f;
        q.clear();
        t.add(g, q);
        return q.size() == 1 && q[0].type == InputEvent::Type::Gesture && q[0].regrip;
    };
    t.add(finger(SDL_FINGERDOWN, 1, 0.4f, 0.5f), q);
    t.add(finger(SDL_FINGERDOWN, 2, 0.6f, 0.5f), q);
    EXPECT_TRUE(gesture());
    EXPECT_FALSE(gesture()) << "the same fingers moving go on from the last centre";
    t.add(finger(SDL_FINGERMOTION, 2, 0.65f, 0.5f), q);
    EXPECT_FALSE(gesture());
    t.add(finger(SDL_FINGERUP, 2, 0.65f, 0.5f), q);  // swapped for another while the first stays down
    t.add(finger(SDL_FINGERDOWN, 3, 0.5f, 0.8f), q);
    EXPECT_TRUE(gesture());
    EXPECT_FALSE(gesture());
    t.add(finger(SDL_FINGERUP, 9, 0.5f, 0.5f), q);  // an up without its down changes nothing
    EXPECT_FALSE(gesture());
}

}  // namespace
}  // namespace kivoro::app
