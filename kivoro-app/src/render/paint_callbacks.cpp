/*
 * Runs custom OpenGL painting inside Dear ImGui's draw lists. Callbacks are added while the lists
 * are built, prepared before those are rendered, and painted from paint_step when ImGui reaches
 * their command. The lists hold raw pointers to the entries, so clear must wait until rendering is
 * over.
 */
#include "kivoro/app/render/paint_callbacks.hpp"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>

namespace kivoro::app {

void PaintCallbacks::add(ImDrawList* draw_list, RectPaintCallback callback) {
    // Allocated on its own so that the address given to ImGui stays valid when entries_ grows.
    auto entry = std::make_unique<Entry>(Entry{std::move(callback), this});
    draw_list->AddCallback(&PaintCallbacks::paint_step, entry.get());
    // The callback changes pipeline, viewport and scissor; this command makes the ImGui backend
    // set its own state again before the next draw.
    draw_list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    entries_.push_back(std::move(entry));
}

void PaintCallbacks::prepare(const ScreenDescriptor& screen) {
    for (auto& e : entries_) resources_.write([&](TypeMap& map) { e->callback.callback->prepare(screen, map); });
}

void PaintCallbacks::clear() { entries_.clear(); }

// Converts top-left UI points into OpenGL's bottom-left pixels. With scale 2, height 800 and y
// from 10 to 110, the edges are 20 and 220, giving y 580 and height 200. Edges are rounded, not
// sizes, so touching rectangles share a pixel edge.
std::array<int, 4> PaintCallbacks::viewport_for(const std::array<float, 2>& min, const std::array<float, 2>& max,
                                                const ImVec2& pos, const ImVec2& scale, int framebuffer_height) {
    const int x0 = static_cast<int>(std::lround((min[0] - pos.x) * scale.x));
    const int x1 = static_cast<int>(std::lround((max[0] - pos.x) * scale.x));
    const int y0 = static_cast<int>(std::lround((min[1] - pos.y) * scale.y));
    const int y1 = static_cast<int>(std::lround((max[1] - pos.y) * scale.y));
    return {x0, framebuffer_height - y1, x1 - x0, y1 - y0};
}

void PaintCallbacks::paint_step(const ImDrawList*, const ImDrawCmd* cmd) {
    const auto* entry = static_cast<const Entry*>(cmd->UserCallbackData);
    const ImDrawData* data = ImGui::GetDrawData();
    if (entry == nullptr || data == nullptr) return;
    const ImVec2 pos = data->DisplayPos, scale = data->FramebufferScale;
    const int fb_height = static_cast<int>(data->DisplaySize.y * scale.y);
    const auto& cb = entry->callback;
    const auto vp = viewport_for(cb.min, cb.max, pos, scale, fb_height);
    if (vp[2] <= 0 || vp[3] <= 0) return;
    const auto clip = viewport_for({cmd->ClipRect.x, cmd->ClipRect.y}, {cmd->ClipRect.z, cmd->ClipRect.w}, pos,
                                   {scale.x, scale.y}, fb_height);
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    glEnable(GL_SCISSOR_TEST);
    // glScissor rejects negative sizes, so an inverted clip rectangle becomes an empty one.
    glScissor(clip[0], clip[1], std::max(clip[2], 0), std::max(clip[3], 0));
    entry->owner->resources_.read([&](const TypeMap& map) { cb.callback->paint(map); });
}

}  // namespace kivoro::app
