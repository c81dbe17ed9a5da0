#include "kivoro/app/viewer_panel/viewer_host.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"

namespace kivoro::app {

namespace {

// Insets, the draw lists (under the write lock, as the upload changes the
// renderer; it does work only when the viewer marked them dirty) and the
// display settings, every frame, so a change shows in the next one.
void prepare_viewer(const ViewerHostEnv& env, Viewer& v, ShellFrame& frame) {
    v.view_insets = env.insets;
    if (frame.resources) {
        frame.resources->write([&](TypeMap& map) {
            if (auto* r = map.get<Renderer>()) r->upload_draw_lists(draw_list_source(v));
            return 0;
        });
    }
    v.show_shadows = env.settings->show_shadows;
    v.gamma = env.settings->gamma;
}

// The panel's arguments: the area's full rectangle and the frame's wiring.
ViewerDrawArgs panel_args(const ViewerHostEnv& env, ShellFrame& frame) {
    ViewerDrawArgs args;
    args.min = env.min;
    args.max = env.max;
    args.tier = env.tier;
    args.show_edges = env.settings->show_edges;
    args.show_shadows = env.settings->show_shadows;
    args.gamma = env.settings->gamma;
    args.pixels_per_point = frame.input.pixels_per_point;
    args.resources = frame.resources;
    args.callbacks = frame.callbacks;
    args.input = &frame.input;
    args.repaint = frame.repaint;
    args.window = frame.window;
    return args;
}

// Done field welds into the settings, in the set's own order, then changed
// dimensions and comments saved (a failed save waits for the next change or
// the close).
void keep_viewer_changes(const ViewerHostEnv& env, Viewer& v) {
    if (v.welds_changed) {
        v.welds_changed = false;
        env.settings->weld_done = std::vector<std::string>(v.done_welds.begin(), v.done_welds.end());
    }
    if (env.save_annotations && v.annotations_dirty) env.save_annotations();
}

// The statistics, the axis-lock banner and the newest dimension's readout over
// the view, then the dimension window, on the desktop and outside a walk.
void paint_over_view(const ViewerHostEnv& env, Viewer& v, const ShellFrame& frame, const ViewRect& view) {
    std::optional<std::string> stats;
    if (env.show_frame_stats) stats = frame_stats_text(copy_stats(*v.render_stats), env.tier_index, frame.input.delta);
    paint_view_overlays(ImGui::GetWindowDrawList(), v, view, stats);
    if (!env.dimension_window || env.touch_mode || walking(v)) return;
    std::optional<std::array<float, 2>> pointer;
    if (frame.input.pointer_inside) pointer = frame.input.pointer;
    std::optional<std::array<float, 4>> window;
    if (auto r = dimension_window_rect()) window = std::array<float, 4>{r->min.x, r->min.y, r->max.x, r->max.y};
    const auto hover = dimension_hover(v, view, pointer, window);
    draw_dimension_window(v, view, env.settings->magnifier_zoom, hover, *env.dimension_window, frame.callbacks);
}

}  // namespace

bool viewer_host(const ViewerHostEnv& env) {
    // No open viewer: nothing happens.
    if (!env.viewer || !env.settings || !env.frame) return false;
    const ImVec2 min(env.min[0], env.min[1]), max(env.max[0], env.max[1]);

    // Hidden behind the document view: keep the room, draw and upload nothing.
    if (env.hide) {
        ImGui::SetCursorScreenPos(min);
        ImGui::Dummy(ImVec2(std::max(max.x - min.x, 0.0f), std::max(max.y - min.y, 0.0f)));
        return false;
    }

    Viewer* v = env.viewer->open_viewer();
    ShellFrame& frame = *env.frame;
    if (v) prepare_viewer(env, *v, frame);
    const bool moved = env.viewer->draw(panel_args(env, frame));
    if (v) {
        keep_viewer_changes(env, *v);
        paint_over_view(env, *v, frame, ViewRect{min.x, min.y, max.x, max.y});
    }

    // While the camera moves, the next frame at once and one step of the automatic quality.
    if (moved) {
        frame.repaint.request();
        if (env.auto_quality)
            auto_quality_step(*env.auto_quality, env.settings->tier, env.settings->auto_quality, frame.input.delta);
    }
    return moved;
}

}  // namespace kivoro::app
