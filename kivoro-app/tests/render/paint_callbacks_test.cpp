/*
 * Checks the type-keyed store that paint callbacks share, and the conversion of a GUI rectangle in
 * points to an OpenGL viewport in pixels.
 */
#include <gtest/gtest.h>

#include "kivoro/app/render/paint_callbacks.hpp"

namespace kivoro::app {
namespace {

TEST(PaintResources, ValuesByType) {
    PaintCallbackResources resources;
    EXPECT_EQ(resources.read([](const TypeMap& m) { return m.get<int>(); }), nullptr);
    resources.write([](TypeMap& m) {
        m.insert(41);
        m.insert(std::string("x"));
    });
    // get returns a pointer into the map, so the stored value is changed in place and the next
    // read sees 42.
    resources.write([](TypeMap& m) { ++*m.get<int>(); });
    EXPECT_EQ(resources.read([](const TypeMap& m) { return *m.get<int>(); }), 42);
    EXPECT_EQ(resources.read([](const TypeMap& m) { return *m.get<std::string>(); }), "x");
    resources.write([](TypeMap& m) { m.remove<int>(); });
    EXPECT_EQ(resources.read([](const TypeMap& m) { return m.get<int>(); }), nullptr);
}

TEST(PaintResources, ViewportIsInPixelsFromTheBottom) {
    // A 100 x 50 point rectangle at (10, 20) in a 2x window of 400 pixels height.
    const auto vp = PaintCallbacks::viewport_for({10, 20}, {110, 70}, ImVec2(0, 0), ImVec2(2, 2), 400);
    EXPECT_EQ(vp, (std::array<int, 4>{20, 400 - 140, 200, 100}));
    // The display origin is subtracted first: the top left becomes (0, 0) and the bottom 70 - 20 =
    // 50, which is 100 - 50 = 50 pixels above the lower edge.
    const auto shifted = PaintCallbacks::viewport_for({10, 20}, {110, 70}, ImVec2(10, 20), ImVec2(1, 1), 100);
    EXPECT_EQ(shifted, (std::array<int, 4>{0, 50, 100, 50}));
}

}  // namespace
}  // namespace kivoro::app
