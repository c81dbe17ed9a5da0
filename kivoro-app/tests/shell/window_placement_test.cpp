// Where the window opens: the wanted size when it fits the monitor's work
// area with its frame, else the largest size of the same shape that does,
// centred in the work area (a window taller than the work area would hide
// its own title bar).
#include <gtest/gtest.h>

#include "kivoro/app/shell/window.hpp"

namespace kivoro::app {
namespace {

TEST(WindowPlacement, FitsTheWorkAreaWithItsFrameAndIsCentred) {
    const std::array<int, 4> frame{31, 8, 8, 8};  // title bar, left, bottom, right
    struct Case {
        const char* name;
        std::array<int, 4> area;
        WindowPlacement want;
    };
    const Case cases[] = {
        // 1920 × 1080 at 100 %, a 40-pixel task bar: the wanted size.
        {"fits", {0, 0, 1920, 1040}, {280, 101, 1360, 860}},
        // The same screen at 150 % and 200 %, in points: shrunk, shape kept.
        {"150 %", {0, 0, 1280, 693}, {123, 31, 1034, 654}},
        {"200 %", {0, 0, 960, 520}, {100, 31, 760, 481}},
        // A second monitor to the right, above the first's top.
        {"offset monitor", {1920, -200, 1920, 1040}, {2200, -99, 1360, 860}},
        // Narrow rather than short: the width decides.
        {"narrow", {0, 0, 1000, 1040}, {8, 220, 984, 622}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowPlacement p = place_window({1360, 860}, c.area, frame);
        // The frame included, the window lies inside the work area.
        EXPECT_GE(p.x - frame[1], c.area[0]);
        EXPECT_GE(p.y - frame[0], c.area[1]);
        EXPECT_LE(p.x + p.width + frame[3], c.area[0] + c.area[2]);
        EXPECT_LE(p.y + p.height + frame[2], c.area[1] + c.area[3]);
        EXPECT_NEAR(static_cast<double>(p.width) / p.height, 1360.0 / 860.0, 0.01);
        EXPECT_EQ(p.width, c.want.width);
        EXPECT_EQ(p.height, c.want.height);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
    }
}

TEST(WindowPlacement, ANoRoomWorkAreaStillGivesAWindow) {
    const WindowPlacement p = place_window({1360, 860}, {0, 0, 10, 10}, {31, 8, 8, 8});
    EXPECT_GE(p.width, 1);
    EXPECT_GE(p.height, 1);
}

}  // namespace
}  // namespace kivoro::app
