// The view's overlays: the model's own dimensions, the viewer's dimensions
// with their end markers, the dimension being placed, comments, the waiting
// comment with its hint, the drag marker and the snap under the pointer, all
// emitted as ImDrawList primitives over the rendered model. Points that
// project behind the eye or to non-finite positions are skipped.
// UI thread (ImGui draw lists); nothing fails: what cannot be drawn is skipped.
#pragma once

#include <imgui.h>

#include <array>
#include <optional>

#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

struct OverlayInput {
    ViewRect rect;
    std::optional<std::array<float, 2>> pointer;  // over the view, points
    std::optional<Vec3> drag_anchor;              // while a drag is under way
};

// The legs of start → end along each non-zero axis of `frame`, each with its length.
void draw_axis_legs(ImDrawList* painter, const Viewer& viewer, const ViewRect& rect, const Vec3& start, const Vec3& end,
                    const Frame3& frame);
void draw_overlays(ImDrawList* painter, const Viewer& viewer, const OverlayInput& input);

}  // namespace kivoro::app
