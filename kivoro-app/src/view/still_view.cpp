/*
 * Shows a model from a fixed corner view that fits its bounds to the drawing area. For each draw
 * the model's lists are offered to the renderer first, then a camera is worked out from the
 * bounds, and a paint callback holding the frame is added to the current ImGui window's draw list.
 */
#include "kivoro/app/view/shell_viewer.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/paint.hpp"
#include "kivoro/app/viewer/camera.hpp"

namespace kivoro::app {

IsoCamera iso_camera(const core::Aabb& b, float aspect) {
    core::Vec3 lo = b.min, hi = b.max;
    // Empty bounds have no usable centre, so a cube with sides of 2 around the origin stands in.
    if (b.is_empty()) lo = {-1, -1, -1}, hi = {1, 1, 1};
    const core::Vec3 centre{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // Half the box's diagonal: a 2 by 2 by 1 box gives 1.5. The minimum keeps a single point from
    // giving a zero radius.
    const float radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 0.01f);
    aspect = std::max(aspect, 0.05f);
    Camera cam;
    const float k = 1.0f / std::sqrt(3.0f);
    cam.target = centre;
    // Only the direction of this eye position lasts: fit_sphere reads it, then moves the eye to
    // the distance that fits.
    cam.eye = {centre[0] + k * radius, centre[1] - k * radius, centre[2] + k * radius};
    cam.up = {0, 0, 1};
    cam.fit_sphere(centre, radius, {1.0f, 1.0f, aspect});
    return {cam.eye, cam.target, cam.view_projection(aspect, radius)};
}

StillView::StillView(std::shared_ptr<const core::ModelTables> model)
    : model_(std::move(model)), visibility_(model_->objects.size(), 1) {}

bool StillView::draw(const ViewerDrawArgs& a) {
    const float w = a.max[0] - a.min[0], h = a.max[1] - a.min[1];
    // An area under one unit is skipped, which also keeps h from being zero in the aspect ratio
    // below.
    if (w < 1.0f || h < 1.0f || !a.resources || !a.callbacks) return false;
    a.resources->write([&](TypeMap& map) {
        if (auto* r = map.get<Renderer>()) {
            DrawListSource src;
            src.model = model_.get();
            src.visibility = visibility_;
            src.draw_lists_dirty = &draw_lists_dirty_;
            src.highlights_dirty = &highlights_dirty_;
            r->upload_draw_lists(src);
        }
        return 0;
    });
    const IsoCamera cam = iso_camera(model_->bounds, w / h);
    SceneFrame frame;
    frame.view_proj = cam.view_proj;
    frame.eye = cam.eye;
    frame.viewport_points = {w, h};
    frame.tier = a.tier;
    // Edges need both the quality tier and the caller's switch; neither can turn them on alone.
    frame.tier.edges = static_cast<uint8_t>(a.tier.edges && a.show_edges);
    if (!a.show_shadows) frame.tier.cascades = 0;
    frame.gamma = a.gamma;
    frame.stats = stats_;
    a.callbacks->add(ImGui::GetWindowDrawList(), new_scene_paint_callback(a.min, a.max, std::move(frame)));
    return false;
}

}  // namespace kivoro::app
