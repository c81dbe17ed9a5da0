/*
 * Syncs the renderer's materials to a changed texture limit under the resources' write lock;
 * without a viewer, resources, renderer or change it returns false.
 */
#include "kivoro/app/viewer_panel/texture_limit.hpp"

#include "kivoro/app/render/gpu.hpp"

namespace kivoro::app {

bool sync_texture_limit(const ShellViewer* viewer, ShellFrame& frame, uint32_t texture_limit) {
    if (!viewer || !frame.resources) return false;
    return frame.resources->write([&](TypeMap& map) {
        Renderer* r = map.get<Renderer>();
        if (!r || r->texture_limit == texture_limit) return false;
        r->sync_materials(viewer->model(), texture_limit);
        return true;
    });
}

}  // namespace kivoro::app
