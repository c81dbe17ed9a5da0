// Keeps the renderer's texture size limit in step with the frame's quality
// tier: with a model open and a renderer in the window's GPU state, a limit
// that differs from the renderer's rebuilds the material textures at the new
// limit (under the resources' write lock). Nothing otherwise.
// UI thread; nothing to fail (no renderer or no model: no change).
#pragma once

#include <cstdint>

#include "kivoro/app/viewer_panel/shell_frame.hpp"
#include "kivoro/app/viewer_panel/shell_viewer.hpp"

namespace kivoro::app {

// True when the materials were rebuilt.
bool sync_texture_limit(const ShellViewer* viewer, ShellFrame& frame, uint32_t texture_limit);

}  // namespace kivoro::app
