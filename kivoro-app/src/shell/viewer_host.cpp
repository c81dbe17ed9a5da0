#include "kivoro/app/shell/viewer_host.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivoro/app/render/gpu.hpp"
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
    if (env.save_annotations && env.viewer->annotations_dirty()) env.save_annotations();

    // 13. While the camera moves, the next frame at once.
    if (moved) frame.repaint.request();
    return moved;
}

}  // namespace kivoro::app
