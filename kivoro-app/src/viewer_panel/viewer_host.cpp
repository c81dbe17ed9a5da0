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

bool viewer_host(const ViewerHostEnv& env) {
    // 1. No open viewer: nothing happens.
    if (!env.viewer || !env.settings || !env.frame) return false;
    const ImVec2 min(env.min[0], env.min[1]), max(env.max[0], env.max[1]);

    // 2. Hidden behind the document view: keep the room, draw and upload nothing.
    if (env.hide) {
        ImGui::SetCursorScreenPos(min);
        ImGui::Dummy(ImVec2(std::max(max.x - min.x, 0.0f), std::max(max.y - min.y, 0.0f)));
        return false;
    }

    Viewer* v = env.viewer->open_viewer();
    ShellFrame& frame = *env.frame;
    if (v) {
        // 3. Insets.
        v->view_insets = env.insets;
        // 4. Draw lists, under the write lock (the upload changes the renderer).
        //    It does work only when the viewer marked them dirty.
        if (frame.resources) {
            frame.resources->write([&](TypeMap& map) {
                if (auto* r = map.get<Renderer>()) r->upload_draw_lists(draw_list_source(*v));
                return 0;
            });
        }
        // 6. Display settings, every frame, so a change shows in the next one.
        v->show_shadows = env.settings->show_shadows;
        v->gamma = env.settings->gamma;
    }

    // 5, 7. The panel over the area's full rectangle.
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
    const bool moved = env.viewer->draw(args);

    // 8. Done field welds into the settings, in the set's own order.
    if (v && v->welds_changed) {
        v->welds_changed = false;
        env.settings->weld_done = std::vector<std::string>(v->done_welds.begin(), v->done_welds.end());
    }

    // 9. Changed dimensions and comments (a failed save waits for the next change or the close).
    if (env.save_annotations && v && v->annotations_dirty) env.save_annotations();

    // 10, 11. The statistics, the axis-lock banner and the newest dimension's readout over the view.
    const ViewRect view{min.x, min.y, max.x, max.y};
    if (v) {
        std::optional<std::string> stats;
        if (env.show_frame_stats)
            stats = frame_stats_text(copy_stats(*v->render_stats), env.tier_index, frame.input.delta);
        paint_view_overlays(ImGui::GetWindowDrawList(), *v, view, stats);
    }

    // 12. The dimension window, on the desktop and outside a walk.
    if (v && env.dimension_window && !env.touch_mode && !walking(*v)) {
        std::optional<std::array<float, 2>> pointer;
        if (frame.input.pointer_inside) pointer = frame.input.pointer;
        std::optional<std::array<float, 4>> window;
        if (auto r = dimension_window_rect()) window = std::array<float, 4>{r->min.x, r->min.y, r->max.x, r->max.y};
        const auto hover = dimension_hover(*v, view, pointer, window);
        draw_dimension_window(*v, view, env.settings->magnifier_zoom, hover, *env.dimension_window, frame.callbacks);
    }

    // 13. While the camera moves, the next frame at once and one step of the automatic quality.
    if (moved) {
        frame.repaint.request();
        if (env.auto_quality)
            auto_quality_step(*env.auto_quality, env.settings->tier, env.settings->auto_quality, frame.input.delta);
    }
    return moved;
}

}  // namespace kivoro::app
