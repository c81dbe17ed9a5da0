/*
 * Draws the scene picture and its magnifier into the window in two stages: a prepare stage that
 * renders into off-screen targets, and a paint stage that copies a finished target with one
 * triangle. The scene's prepare leaves its frame in the shared Renderer and the loupe's prepare
 * derives a narrower frame from it, so the scene has to go first. The scene's prepare also clears
 * loupe_ready, which would undo a loupe prepared before it. A warm-up function runs the two loupe
 * stages as separate steps.
 */
#include "kivoro/app/render/paint.hpp"

#include <algorithm>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/vec.hpp"

namespace kivoro::app {
namespace {

// Needs no vertex data: the vertex stages compute the three corners from the vertex index. A null
// `extra` means the pipeline reads no uniform group of its own, as the plain blit does.
void paint_with(const gl::Pipeline& pipeline, const FrameTargets& targets, const gl::BindGroup* extra) {
    gl::set_pipeline(pipeline);
    gl::bind(targets.blit);
    if (extra) gl::bind(*extra);
    gl::draw(pipeline, 0, 3);
}

}  // namespace

void SceneCallback::prepare(const ScreenDescriptor& screen, TypeMap& resources) {
    auto* renderer = resources.get<Renderer>();
    if (!renderer) return;
    // Both flags describe the current frame, so they are cleared before any drawing. A
    // shadow_recorded left over from an earlier frame would make the loupe throw away a usable
    // shadow cache.
    renderer->loupe_ready = false;
    renderer->shadow_recorded = false;
    FrameStats unused;
    FrameStats& stats = frame_.stats ? *frame_.stats : unused;
    if (renderer->holds_picture(frame_, screen.pixels_per_point)) {
        // A still view: the picture drawn last is this frame's.
    } else if (renderer->picture_pending()) {
        // No picture of this model is shown before all of it is drawn.
        if (!renderer->render_frame_piece(frame_, screen.pixels_per_point, stats, renderer->piece_seconds)) {
            // With no last_frame the loupe and its warm-up do not render from a half-drawn
            // picture.
            renderer->last_frame.reset();
            return;
        }
    } else {
        renderer->render_frame(frame_, screen.pixels_per_point, stats);
    }
    renderer->last_frame = frame_;
    // The stored copy outlives this frame, so it lets go of the caller's counters.
    renderer->last_frame->stats.reset();
}

void SceneCallback::paint(const TypeMap& resources) {
    const auto* renderer = resources.get<Renderer>();
    if (!renderer || !renderer->targets || renderer->picture_in_pieces()) return;
    paint_with(renderer->blit_pipeline, *renderer->targets, nullptr);
}

// Puts a crop in front of the scene's projection so that the loupe's part fills the clip square.
// With center x 0.75 and span 0.1, cx is 0.5, m[0] is 10 and m[12] is -5: x 0.4 lands on -1 and
// 0.6 on 1. The y sign flips because center counts from the top. Spans must not be zero, as they
// are divisors.
SceneFrame loupe_frame(const SceneFrame& last, const LoupeCallback& loupe, float pixels_per_point) {
    SceneFrame f = last;
    const float cx = 2.0f * loupe.center[0] - 1.0f;
    const float cy = 1.0f - 2.0f * loupe.center[1];
    const float sx = loupe.span[0], sy = loupe.span[1];
    Mat4 m{};
    m[0] = 1.0f / sx;
    m[12] = -cx / sx;
    m[5] = 1.0f / sy;
    m[13] = -cy / sy;
    m[10] = 1.0f;
    m[15] = 1.0f;
    f.view_proj = core::vec::mat4_multiply(m, last.view_proj);
    f.viewport_points = {loupe.diameter, loupe.diameter};
    // A screen at 1 pixel per point renders at scale 2, one at 1.5 at about 1.33, and from 2
    // upwards at 1.
    f.tier.render_scale = std::clamp(2.0f / std::max(pixels_per_point, 1.0f), 1.0f, 2.0f);
    if (f.tier.sky_gradient) {
        // The sky triangle spans the whole target, so its end colours are cut to the visible part.
        // With cy 0 and sy 0.25 the top colour is taken at 0.625 of the gradient and the bottom at
        // 0.375.
        const float t_top = std::clamp((cy + sy + 1.0f) / 2.0f, 0.0f, 1.0f);
        const float t_bottom = std::clamp((cy - sy + 1.0f) / 2.0f, 0.0f, 1.0f);
        for (int i = 0; i < 4; ++i) {
            const float top = last.sky_top[i], bottom = last.sky_bottom[i];
            f.sky_top[i] = bottom + t_top * (top - bottom);
            f.sky_bottom[i] = bottom + t_bottom * (top - bottom);
        }
    }
    f.stats.reset();
    return f;
}

void LoupeCallback::prepare(const ScreenDescriptor& screen, TypeMap& resources) {
    auto* r = resources.get<Renderer>();
    if (!r) return;
    r->loupe_ready = false;
    LoupeUniform u{center, span};
    // Without a finished scene frame or a usable size, `u` keeps center and span, and paint
    // magnifies the scene's own picture instead.
    const bool own_frame = r->last_frame && r->last_globals && !(span[0] <= 0.0f) && !(diameter < 1.0f) &&
                           !(span[1] <= 0.0f);
    if (own_frame) {
        const SceneFrame frame = loupe_frame(*r->last_frame, *this, screen.pixels_per_point);
        const Globals scene_globals = *r->last_globals;
        // Marking the cache stale makes shadow_cache_matches fail, so a shadow pass recorded
        // earlier in this frame is not taken as already drawn.
        if (r->shadow_recorded) r->shadow_cache.mark_stale();
        // The swap directs the render into the loupe's targets; the second swap gives the scene
        // its picture back for the blit.
        std::swap(r->targets, r->loupe_targets);
        r->resize_now = true;
        FrameStats throwaway;
        r->render_frame(frame, screen.pixels_per_point, throwaway);
        r->resize_now = false;
        std::swap(r->targets, r->loupe_targets);
        // The scene's globals, copied before the loupe's render, go back into the buffer and into
        // last_globals, so a still view that is not rendered again keeps its own values.
        gl::write_buffer(r->globals, 0, sizeof scene_globals, &scene_globals);
        r->last_globals = scene_globals;
        r->loupe_ready = r->loupe_targets.has_value();
        // The loupe's target already holds just the magnified part, so center and span must not
        // crop it a second time.
        if (r->loupe_ready) u = LoupeUniform{};
    }
    gl::write_buffer(r->loupe, 0, sizeof u, &u);
}

void LoupeCallback::paint(const TypeMap& resources) {
    const auto* r = resources.get<Renderer>();
    if (!r) return;
    const FrameTargets* source = nullptr;
    if (r->loupe_targets && r->loupe_ready) source = &*r->loupe_targets;
    else if (r->targets) source = &*r->targets;
    if (!source) return;
    paint_with(r->loupe_pipeline, *source, &r->loupe_group);
}

bool warm_loupe(TypeMap& resources, const ScreenDescriptor& screen, int step) {
    auto* r = resources.get<Renderer>();
    if (!r || !r->last_frame || !r->last_globals || r->picture_in_pieces()) return false;
    // The dimension window's magnifier at 4x over the middle of the view.
    const float diameter = 220.0f;
    const auto& view = r->last_frame->viewport_points;
    // In a view 1100 points wide the span is 220 / 4 / 1100 = 0.05, so 55 points fill the 220
    // point circle. The lower bound of 1 keeps an empty view from dividing by zero.
    LoupeCallback loupe(
        {0.5f, 0.5f}, {diameter / 4.0f / std::max(view[0], 1.0f), diameter / 4.0f / std::max(view[1], 1.0f)}, diameter);
    if (step == 0) {
        // A shadow pass the scene just recorded would be recorded again for it.
        if (r->shadow_recorded) return false;
        loupe.prepare(screen, resources);
        r->loupe_ready = false;  // the frame it drew is no loupe's
        return true;
    }
    if (!r->loupe_targets) return true;  // no loupe frame was drawn: nothing to paint
    gl::StateGuard guard;
    // One pixel is enough to run the loupe pipeline once, and the scissor keeps the draw from
    // touching more.
    glViewport(0, 0, 1, 1);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 1, 1);
    paint_with(r->loupe_pipeline, *r->loupe_targets, &r->loupe_group);
    return true;
}

RectPaintCallback new_scene_paint_callback(std::array<float, 2> min, std::array<float, 2> max, SceneFrame frame) {
    return {min, max, std::make_shared<SceneCallback>(std::move(frame))};
}

// `at` is the circle's centre: at (100, 80) with diameter 220 the rectangle runs from (-10, -30)
// to (210, 190).
RectPaintCallback new_loupe_paint_callback(std::array<float, 2> at, LoupeCallback loupe) {
    const float h = loupe.diameter * 0.5f;
    return {{at[0] - h, at[1] - h}, {at[0] + h, at[1] + h}, std::make_shared<LoupeCallback>(std::move(loupe))};
}

}  // namespace kivoro::app
