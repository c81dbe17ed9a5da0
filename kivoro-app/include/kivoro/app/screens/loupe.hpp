// The loupe: a round magnified view of the last rendered frame around a
// finger or pointer, with its rim, a crosshair, the snapped point with its
// label and the line from the dimension's first point. `draw_loupe` draws one
// of a given place, size and zoom (the touch hold, the dimension window);
// `place_loupe` chooses a place beside the finger first. The picture comes
// from the renderer's loupe paint callback, added to `callbacks` when given.
// UI thread only (Dear ImGui); place_loupe is pure. Nothing fails.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "kivoro/app/render/paint_callbacks.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

struct LoupeSnap {
    std::array<float, 2> point{};  // screen point, points
    uint32_t colour = 0xFFFFFFFF;  // 0xRRGGBBAA, premultiplied
    std::string label;
};

struct LoupeContent {
    std::array<float, 2> finger{};               // points
    std::optional<LoupeSnap> snap;               // the snapped point
    std::optional<std::array<float, 2>> anchor;  // the dimension's first point on screen
};

struct LoupePlace {
    std::array<float, 2> centre{};
    float radius = 0;
};

// ImGui's straight-alpha colour of a premultiplied 0xRRGGBBAA.
ImU32 straight_colour(uint32_t premultiplied);

// Where `place_loupe` puts the loupe for a finger in `view`.
LoupePlace loupe_place(const ViewRect& view, std::array<float, 2> finger);

// The loupe at `centre` with `radius` (points), magnifying `zoom` times.
void draw_loupe(ImDrawList* painter, PaintCallbacks* callbacks, const ViewRect& view, std::array<float, 2> centre,
                float radius, float zoom, const LoupeContent& content);

// A shadowed loupe at `loupe_place`, zoom 4.
void place_loupe(ImDrawList* painter, PaintCallbacks* callbacks, const ViewRect& view, const LoupeContent& content);

}  // namespace kivoro::app
