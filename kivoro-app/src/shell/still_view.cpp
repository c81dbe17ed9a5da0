/*
 * Draws a model from a fixed diagonal viewpoint, worked out anew at each draw from the model's
 * bounds and the area's shape. StillView::draw uploads the draw lists under the resources' write
 * lock, takes its view from iso_camera, and queues a paint callback that carries the frame's
 * settings. iso_camera places the eye and gets its matrix from look_at_reverse.
 */
#include "kivoro/app/shell/shell_viewer.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/paint.hpp"

namespace kivoro::app {

// Builds a column-major view-projection with reversed depth and no far plane: clip z is the
// constant near_plane and w is the distance along the view direction, so depth is near_plane / w.
// With near_plane 1.5, a point 1.5 away gets depth 1 and one 15 away gets 0.1. up must not be
// parallel to the view direction, or their cross product gives no side axis.
Mat4 look_at_reverse(const core::Vec3& eye, const core::Vec3& target, const core::Vec3& up, float fov_y, float aspect,
                     float near_plane) {
    auto sub = [](core::Vec3 a, core::Vec3 b) { return core::Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto norm = [](core::Vec3 a) {
        const float l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        return l > 0 ? core::Vec3{a[0] / l, a[1] / l, a[2] / l} : core::Vec3{0, 0, 1};
    };
    auto cross = [](core::Vec3 a, core::Vec3 b) {
        return core::Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto dot = [](core::Vec3 a, core::Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto f = norm(sub(target, eye));
    const auto s = norm(cross(f, up));
    const auto u = cross(s, f);
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    Mat4 m{};
    const core::Vec3 rows[3] = {s, u, {-f[0], -f[1], -f[2]}};
    const float tr[3] = {-dot(s, eye), -dot(u, eye), dot(f, eye)};
    for (int c = 0; c < 3; ++c) {
        m[4 * c + 0] = t / aspect * rows[0][c];
        m[4 * c + 1] = t * rows[1][c];
        m[4 * c + 2] = 0.0f;
        m[4 * c + 3] = -rows[2][c];
    }
    m[12] = t / aspect * tr[0];
    m[13] = t * tr[1];
    m[14] = near_plane;
    m[15] = -tr[2];
    return m;
}

IsoCamera iso_camera(const core::Aabb& b, float aspect) {
    IsoCamera cam;
    core::Vec3 lo = b.min, hi = b.max;
    if (b.is_empty()) lo = {-1, -1, -1}, hi = {1, 1, 1};
    cam.target = {(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    const float radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 0.01f);
    const float fov = 0.7853982f;  // 45 degrees vertically
    // The narrower of the vertical and horizontal half angles decides, so the bounding sphere fits
    // both ways. At aspect 0.5 that is atan(0.414 * 0.5), about 11.7 degrees, against 22.5
    // vertically.
    const float half = std::min(fov * 0.5f, std::atan(std::tan(fov * 0.5f) * std::max(aspect, 0.05f)));
    const float distance = radius / std::sin(half) * 1.05f;
    const float k = 1.0f / std::sqrt(3.0f);
    cam.eye = {cam.target[0] + distance * k, cam.target[1] - distance * k, cam.target[2] + distance * k};
    // The near plane lies halfway between the eye and the sphere's front. For the cube that stands
    // in for empty bounds, radius 1.73 and distance 4.75 give about 1.51.
    cam.view_proj = look_at_reverse(cam.eye, cam.target, {0, 0, 1}, fov, std::max(aspect, 0.05f),
                                    std::max(distance - radius, distance * 0.01f) * 0.5f);
    return cam;
}

StillView::StillView(std::shared_ptr<const core::ModelTables> model)
    : model_(std::move(model)), visibility_(model_->objects.size(), 1) {}

bool StillView::draw(const ViewerDrawArgs& a) {
    const float w = a.max[0] - a.min[0], h = a.max[1] - a.min[1];
    // An area under one point either way is skipped, which also keeps w / h below from dividing by
    // zero.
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
    frame.tier.edges = static_cast<uint8_t>(a.tier.edges && a.show_edges);
    if (!a.show_shadows) frame.tier.cascades = 0;
    frame.gamma = a.gamma;
    frame.stats = stats_;
    // This only queues the scene; it is painted later, when ImGui's draw data is rendered.
    a.callbacks->add(ImGui::GetWindowDrawList(), new_scene_paint_callback(a.min, a.max, std::move(frame)));
    return false;
}

}  // namespace kivoro::app
