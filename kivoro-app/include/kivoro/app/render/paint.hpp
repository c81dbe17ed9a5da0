// The renderer's two paint callbacks: the scene callback renders the viewer's
// SceneFrame and blits it into the viewer rectangle; the loupe callback draws
// the touch magnifier, from a magnified frame of its own when it can, else by
// magnifying the scene picture. Both find the Renderer in the paint-callback
// resources and do nothing when it is not there.
// UI thread only, inside the GUI's paint pass with its GL context current.
// Nothing fails.
#pragma once

#include <array>

#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/paint_callbacks.hpp"

namespace kivoro::app {

struct Renderer;

class SceneCallback : public PaintCallback {
public:
    explicit SceneCallback(SceneFrame frame) : frame_(std::move(frame)) {}
    void prepare(const ScreenDescriptor& screen, TypeMap& resources) override;
    void paint(const TypeMap& resources) override;

private:
    SceneFrame frame_;
};

struct LoupeCallback : PaintCallback {
    std::array<float, 2> center{0.5f, 0.5f};  // in 0..1 of the viewer rectangle, y downward
    std::array<float, 2> span{1.0f, 1.0f};    // part of the frame the square shows, per axis
    float diameter = 0.0f;                    // side of the square, points

    LoupeCallback(std::array<float, 2> c, std::array<float, 2> s, float d) : center(c), span(s), diameter(d) {}
    void prepare(const ScreenDescriptor& screen, TypeMap& resources) override;
    void paint(const TypeMap& resources) override;
};

// `min`, `max`: the viewer rectangle in points.
RectPaintCallback new_scene_paint_callback(std::array<float, 2> min, std::array<float, 2> max, SceneFrame frame);
// Over the square of side `diameter` centred on `at` (points).
RectPaintCallback new_loupe_paint_callback(std::array<float, 2> at, LoupeCallback loupe);

// The loupe drawn once where it is never seen, so that the driver has made
// what it draws with (a software rasteriser compiles each shader variant at
// its first draw, tens of milliseconds) before the first point is placed.
// `step` 0 renders a loupe frame of the last scene frame into the loupe's
// targets; step 1 paints the magnifier into the bottom-left pixel of the
// framebuffer bound for drawing: the window's back buffer right after a swap,
// which the next frame clears. Window thread.
// False (nothing drawn, to be tried again) while step 0 finds no finished
// scene frame or a shadow pass the scene just recorded; true otherwise.
bool warm_loupe(TypeMap& resources, const ScreenDescriptor& screen, int step);

// The loupe's frame: `last` magnified to show `center` +- `span` / 2 in a
// `diameter`-point square, sky gradient continued.
SceneFrame loupe_frame(const SceneFrame& last, const LoupeCallback& loupe, float pixels_per_point);

}  // namespace kivoro::app
