// The two records the renderer reads from the viewer each frame: the
// SceneFrame (camera, fixed colours, tier, display switches, weld pulse and
// the texel-snapped sun-shadow cascades) and the DrawListSource.
#include <algorithm>
#include <cmath>

#include "kivoro/app/viewer/viewer.hpp"
#include "vec.hpp"

namespace kivoro::app {

using namespace vec;

namespace {

// Look-at from the sun direction to the origin, up +Z: rows and translation.
constexpr Vec3 kLightRows[3] = {
    {0.86641854f, 0.49931842f, 0.0f}, {-0.38246915f, 0.6636614f, 0.6428616f}, {0.32099265f, -0.5569872f, 0.76598245f}};
constexpr Vec3 kLightTranslation{0, 0, -1};

core::Mat4 identity() {
    core::Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1;
    return m;
}

constexpr std::array<Ndc, 4> kNdcCorners{{{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}};

}  // namespace

float weld_pulse(bool field_welds_shown, double time) {
    if (!field_welds_shown) return 1.0f;
    const double u = std::fmod(time, 1.5) / 1.5;
    const double e = std::pow(2.0, 10 * (0.5 - 0.5 * std::cos(6.283185307179586 * u)));
    return static_cast<float>((e - 1) / 1023 * 0.85 + 0.15);
}

std::array<Vec3, 4> view_slice_corners(const Camera& camera, float aspect, const std::array<Ndc, 4>& corners,
                                       float depth) {
    std::array<Vec3, 4> out{};
    const Vec3 f = camera.forward();
    for (size_t i = 0; i < 4; ++i) {
        const CameraRay ray = camera.screen_ray(corners[i][0], corners[i][1], aspect);
        const float t = depth / std::max(dot(ray.direction, f), 1e-4f);
        out[i] = add(ray.origin, mul(ray.direction, t));
    }
    return out;
}

ShadowCascades empty_cascades() {
    ShadowCascades c;
    for (size_t j = 0; j < 4; ++j) {
        c.light_view[j] = identity();
        c.light_vp[j] = identity();
        c.half_size[j] = 0;
        c.far[j] = kFloatMax;
        c.texel[j] = 0;
        c.inv_range[j] = 0;
    }
    c.count = 0;
    c.filter = ShadowFilter::Off;
    return c;
}

void fit_cascade(ShadowCascades& out, const CascadeContext& context, size_t j, const std::array<Vec3, 8>& points,
                 float far) {
    if (j >= 4) return;
    Vec3 c{0, 0, 0};
    for (const auto& p : points) c = add(c, p);
    c = mul(c, 1.0f / 8);
    float r = 0;
    for (const auto& p : points) r = std::max(r, distance(p, c));
    const float n = std::ceil(16 * r) / 16;
    const float m = static_cast<float>(std::max<uint32_t>(context.map_size, 4));
    const float q = n / (1 - 2 / m);
    const float texel = 2 * q / m;
    const Vec3 p{dot(kLightRows[0], c) + kLightTranslation[0], dot(kLightRows[1], c) + kLightTranslation[1],
                 dot(kLightRows[2], c) + kLightTranslation[2]};
    const float sx = std::round(p[0] / texel) * texel;
    const float sy = std::round(p[1] / texel) * texel;
    const float d = distance(c, context.centre) + context.scene_radius + n;
    core::Mat4 view{};
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) view[col * 4 + row] = kLightRows[row][col];
    view[12] = kLightTranslation[0] - sx;
    view[13] = kLightTranslation[1] - sy;
    view[14] = kLightTranslation[2] - d - p[2];
    view[15] = 1;
    core::Mat4 proj{};
    proj[0] = 1 / q;
    proj[5] = 1 / q;
    proj[10] = -1 / (d + q);
    proj[15] = 1;
    out.light_view[j] = view;
    out.light_vp[j] = mat4_multiply(proj, view);
    out.half_size[j] = q;
    out.far[j] = far;
    out.texel[j] = texel;
    out.inv_range[j] = 1 / (d + q);
}

ShadowCascades frame_cascades(const Viewer& v, const TierSettings& tier) {
    ShadowCascades out = empty_cascades();
    out.map_size = tier.shadow_map;
    if (v.unlit || !v.show_shadows || v.xray || tier.shadow_map == 0 || tier.cascades == 0) return out;
    out.filter = tier.pcf ? ShadowFilter::Pcf : ShadowFilter::Single;
    const CascadeContext context{v.model_centre, v.model_radius, tier.shadow_map};
    const Camera& cam = v.camera;
    if (cam.perspective) {
        const float d = cam.distance();
        const float near = std::min(1.0f, std::max(0.005f, 0.002f * d));
        const float dist = std::min(800.0f, std::max(50.0f, v.model_radius + distance(cam.eye, v.model_centre)));
        const uint32_t n = std::min<uint32_t>(tier.cascades, 4);
        static constexpr float kOne[1] = {1};
        static constexpr float kTwo[2] = {0.25f, 1};
        static constexpr float kFour[4] = {0.123f, 0.2926f, 0.536f, 1};
        const float* fractions = n == 1 ? kOne : n == 2 ? kTwo : kFour;
        float start = near;
        for (uint32_t k = 0; k < n; ++k) {
            const float pushed = start + 0.001f;
            const float product = fractions[k] * dist;
            const float end = std::isnan(pushed) ? product : std::max(pushed, product);
            const auto a = view_slice_corners(cam, v.view_aspect, kNdcCorners, start);
            const auto b = view_slice_corners(cam, v.view_aspect, kNdcCorners, end);
            fit_cascade(out, context, k, {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]}, end);
            ++out.count;
            start = end;
        }
        return out;
    }
    const Vec3 f = cam.forward();
    const float c = dot(sub(v.model_centre, cam.eye), f);
    std::array<Vec3, 8> corners{};
    for (size_t i = 0; i < 4; ++i) {
        const CameraRay ray = cam.screen_ray(kNdcCorners[i][0], kNdcCorners[i][1], v.view_aspect);
        corners[i] = add(ray.origin, mul(f, c - v.model_radius));
        corners[i + 4] = add(ray.origin, mul(f, c + v.model_radius));
    }
    fit_cascade(out, context, 0, corners, kFloatMax);
    out.count = 1;
    return out;
}

BuiltFrame build_scene_frame(const Viewer& v, const SceneInput& input) {
    BuiltFrame built;
    SceneFrame& f = built.frame;
    f.view_proj = v.camera.view_projection(v.view_aspect, v.model_radius);
    f.shadows = frame_cascades(v, input.tier);
    f.viewport_points = input.view_points;
    f.tier = input.tier;
    f.tier.edges = input.show_edges && input.tier.edges ? input.tier.edges : 0;
    if (input.lightened) {
        f.tier.min_line_px /= 0.55f;
        f.tier.min_mesh_px /= 0.55f;
    }
    f.eye = v.camera.eye;
    f.xray_alpha = v.xray ? 0.75f : 1.0f;
    f.weld_pulse = weld_pulse(v.field_welds_shown, input.time);
    f.gamma = v.gamma;
    f.unlit = v.unlit ? 1 : 0;
    f.highlight_on_top = v.highlights_on_top ? 1 : 0;
    f.moving = input.moving ? 1 : 0;
    f.stats = v.render_stats;
    if (v.render_stats) {
        const auto wanted = frame_target_size(f, input.pixels_per_point);
        std::lock_guard lock(v.render_stats->mutex);
        const uint32_t w = v.render_stats->width, h = v.render_stats->height;
        if ((w != 0 || h != 0) && (w != wanted[0] || h != wanted[1])) built.repaint_now = true;
    }
    if (v.field_welds_shown &&
        std::any_of(v.field_welds.begin(), v.field_welds.end(), [&](uint32_t w) { return !v.is_weld_done(w); }))
        built.repaint_after = 0.033;
    return built;
}

DrawListSource draw_list_source(Viewer& v) {
    DrawListSource s;
    s.model = v.model_tables.get();
    s.visibility = v.object_visible;
    s.draw_lists_dirty = &v.draw_lists_dirty;
    s.highlights_dirty = &v.redraw;
    s.field_welds_shown = v.field_welds_shown ? 1 : 0;
    s.field_welds = v.field_welds;
    const Viewer* viewer = &v;
    s.is_weld_done = [viewer](uint32_t object) { return viewer->is_weld_done(object); };
    s.selection_chain = v.selection;
    s.focused = v.focused < v.selection.size() ? v.focused : SIZE_MAX;
    s.selected_welds = v.weld_selection;
    s.erection_plans = *v.erection_plans_shared();  // kept alive by the viewer's cache
    s.erection_plan = v.erection_plan;
    s.erection_step = v.erection.step;
    s.piece_by_piece = v.erection.piece_mode ? 1 : 0;
    s.playback = v.erection.phase;
    return s;
}

}  // namespace kivoro::app
