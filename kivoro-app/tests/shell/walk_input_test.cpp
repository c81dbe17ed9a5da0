// Raw mouse motion for the walker: SDL's relative motion reaches the input,
// and the motion of our own pointer warp to the view centre does not.
#include <SDL.h>
#include <gtest/gtest.h>

#include "kivoro/app/shell/window.hpp"

namespace kivoro::app {
namespace {

SDL_Event motion(int x, int y, int dx, int dy) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = dx;
    e.motion.yrel = dy;
    return e;
}

TEST(WalkInput, AWarpsOwnMotionIsNotRawMotion) {
    SdlTranslator t;
    std::deque<InputEvent> q;
    t.add(motion(100, 80, 7, -3), q);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.back().motion, (std::array<float, 2>{7, -3}));

    t.warped_to = std::array<int, 2>{680, 430};
    t.add(motion(680, 430, 580, 350), q);  // the warp itself
    EXPECT_EQ(q.back().position, (std::array<float, 2>{680, 430}));
    EXPECT_EQ(q.back().motion, (std::array<float, 2>{0, 0}));
    EXPECT_FALSE(t.warped_to);
    t.add(motion(684, 430, 4, 0), q);  // the user's next move counts again
    EXPECT_EQ(q.back().motion, (std::array<float, 2>{4, 0}));
}

}  // namespace
}  // namespace kivoro::app
