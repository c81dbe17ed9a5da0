/*
 * Holds the GLSL sources of the scene, shadow, blit and loupe pipelines, and repeats the scene's
 * lighting in C++. The C++ functions follow the shader functions of the same purpose step by step
 * and with the same constants, so a change on one side has to be made on the other. On the CPU,
 * shade works out the light level, asking sun_visibility for the shadowed share through a sampler
 * the caller supplies, and highlight_color turns such a level into an overlay colour by way of
 * lift. Nothing is kept between calls: the inputs come from Globals and the arguments.
 */
#include "kivoro/app/render/shaders.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/core/base/vec.hpp"

namespace kivoro::app {
namespace {

// KV_VERTEX and KV_FRAGMENT select which stage's code is compiled. The uniform block is std140, so
// its order and sizes must agree with the Globals bytes uploaded to it. The nudges are ordered:
// highlighted faces at 0.00006, lines at 0.00015 and highlighted lines at 0.0004, so each overlay
// wins the depth test over the ones before it. The sky sits at depth 0, the far end in reverse
// depth. In fs_highlight the vertex alpha selects the kind of highlight and is not an opacity.
constexpr std::string_view kScene = R"glsl(
layout(std140, binding = 0) uniform GlobalsBlock {
    mat4 view_proj;
    vec4 eye;
    vec4 light;
    vec4 params;
    vec4 sky_top;
    vec4 sky_bottom;
    vec4 highlight;
    vec4 edge;
    vec4 flags;
    vec4 cam_fwd;
    mat4 light_vp[4];
    vec4 cascade_far;
    vec4 cascade_texel;
    vec4 cascade_inv_range;
    vec4 shadow;
} g;

// Full-viewport triangle from the vertex index 0, 1, 2.
vec2 corner(int i) { return vec2(i == 1 ? 3.0 : -1.0, i == 2 ? 3.0 : -1.0); }

// With reverse depth a larger z is nearer: pulls an overlay towards the camera.
vec4 nudge(vec4 c, float k) { return vec4(c.x, c.y, c.z * (1.0 + k), c.w); }

#ifdef KV_VERTEX
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 normal;
layout(location = 2) in vec2 uv_in;
layout(location = 3) in vec4 color_in;
out VsOut {
    vec3 n;
    vec2 uv;
    vec4 color;
    vec3 world;
    float sky_y;
} vo;

void transform() {
    gl_Position = g.view_proj * vec4(pos, 1.0);
    vo.n = normal.xyz;
    vo.uv = uv_in;
    vo.color = color_in;
    vo.world = pos;
    vo.sky_y = 0.0;
}

void vs_main() { transform(); }

void vs_highlight() {
    transform();
    gl_Position = nudge(gl_Position, 0.00006);
}

void vs_line() { gl_Position = nudge(g.view_proj * vec4(pos, 1.0), 0.00015); }

void vs_line_highlight() { gl_Position = nudge(g.view_proj * vec4(pos, 1.0), 0.0004); }

void vs_sky() {
    vec2 c = corner(gl_VertexID);
    gl_Position = vec4(c, 0.0, 1.0);
    vo.sky_y = c.y * 0.5 + 0.5;
}
#endif

#ifdef KV_FRAGMENT
layout(binding = 0) uniform sampler2DArrayShadow shadow_tex;
layout(binding = 1) uniform sampler2D tex;
in VsOut {
    vec3 n;
    vec2 uv;
    vec4 color;
    vec3 world;
    float sky_y;
} vi;
layout(location = 0) out vec4 out_color;

float sun_visibility(vec3 world, vec3 n, float ndl) {
    int count = min(int(g.shadow.x), 4);
    if (count == 0 || ndl <= 0.0) return 1.0;
    float depth = dot(world - g.eye.xyz, g.cam_fwd.xyz);
    int ci = 0;
    for (int k = 0; k < 3; ++k) {
        if (k < count - 1 && depth > g.cascade_far[k]) ci = k + 1;
    }
    float last = g.cascade_far[count - 1];
    if (depth > last) return 1.0;
    float texel = g.cascade_texel[ci];
    vec3 p = world + n * (texel * 1.5);
    vec4 lp = g.light_vp[ci] * vec4(p, 1.0);
    float u = lp.x * 0.5 + 0.5;
    float v = 0.5 - lp.y * 0.5;
    float slope = clamp(sqrt(max(1.0 - ndl * ndl, 0.0)) / max(ndl, 0.05), 0.0, 6.0);
    float z = lp.z - texel * (0.75 + 0.35 * slope) * g.cascade_inv_range[ci];
    if (u < 0.0 || u > 1.0 || v < 0.0 || v > 1.0 || z > 1.0) return 1.0;
    int r = int(g.shadow.y);
    float sum = 0.0;
    for (int y = -r; y <= r; ++y) {
        for (int x = -r; x <= r; ++x) {
            vec2 at = vec2(u, v) + vec2(float(x), float(y)) * g.shadow.z;
            sum += texture(shadow_tex, vec4(at, float(ci), z));
        }
    }
    float lit = sum / float((2 * r + 1) * (2 * r + 1));
    return mix(lit, 1.0, smoothstep(0.9, 1.0, depth / last));
}

// x: light level, y: tint. A vertex without a normal (all zero) gets no sun
// and half the sky instead of the undefined result of normalising it.
vec2 shade(vec3 n_in, bool front, vec3 world) {
    float len = length(n_in);
    vec3 n = len > 0.0 ? n_in / len : vec3(0.0);
    if (!front) n = -n;
    float ndl = max(dot(n, g.light.xyz), 0.0);
    float hemi = 0.5 + 0.5 * n.z;
    float s;
    if (g.shadow.x > 0.5) {
        s = 0.36 + 0.46 * ndl * sun_visibility(world, n, ndl) + 0.20 * hemi;
    } else {
        s = 0.42 + 0.36 * ndl + 0.22 * hemi;
    }
    return vec2(s, front ? 1.0 : g.params.y);
}

vec3 lift(vec3 rgb) {
    float k = g.flags.y;
    if (k <= 0.0 || k >= 0.999) return rgb;
    return pow(max(rgb, vec3(0.0)), vec3(k));
}

void fs_main() {
    vec4 c = texture(tex, vi.uv) * vi.color;
    if (g.flags.x > 0.5) {
        vec3 rgb = lift(c.rgb * (gl_FrontFacing ? 1.0 : 0.78) * 0.92);
        out_color = vec4(rgb, c.a * g.params.x);
        return;
    }
    vec2 st = shade(vi.n, gl_FrontFacing, vi.world);
    out_color = vec4(lift(c.rgb * st.x * st.y), c.a * g.params.x);
}

void fs_highlight() {
    float s = shade(vi.n, gl_FrontFacing, vi.world).x;
    vec3 grey = lift(vec3(s));
    float a = vi.color.a;
    if (a > 0.95) {
        out_color = vec4(mix(grey, g.highlight.rgb, 0.65), g.highlight.a);
    } else if (a > 0.7) {
        out_color = vec4(mix(grey, vec3(1.0, 0.0, 0.0), 0.85), 0.08 + 0.6 * g.params.w);
    } else if (a > 0.5) {
        out_color = vec4(mix(grey, vec3(1.0, 0.65, 0.10), 0.7), 0.6);
    } else {
        out_color = vec4(mix(grey, vec3(0.10, 0.80, 0.25), 0.7), 0.5);
    }
}

void fs_line() { out_color = g.edge; }

void fs_line_highlight() { out_color = vec4(g.highlight.rgb, 1.0); }

void fs_sky() { out_color = mix(g.sky_bottom, g.sky_top, clamp(vi.sky_y, 0.0, 1.0)); }
#endif
)glsl";

// Writes depth alone, so there is no fragment stage. Its matrix has a uniform block apart from the
// scene's, at binding 1, because it changes from one cascade to the next.
constexpr std::string_view kShadow = R"glsl(
layout(std140, binding = 1) uniform ShadowU { mat4 vp; } sh;
#ifdef KV_VERTEX
layout(location = 0) in vec3 pos;
void vs_shadow() { gl_Position = sh.vp * vec4(pos, 1.0); }
#endif
)glsl";

// Shared by "blit" and "loupe": the full-viewport triangle with v running downwards.
#define KV_BLIT_VERTEX                                                                   \
    "#ifdef KV_VERTEX\n"                                                                 \
    "out vec2 uv;\n"                                                                     \
    "void vs_blit() {\n"                                                                 \
    "    vec2 c = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n" \
    "    gl_Position = vec4(c, 0.0, 1.0);\n"                                             \
    "    uv = vec2(c.x * 0.5 + 0.5, 0.5 - c.y * 0.5);\n"                                 \
    "}\n"                                                                                \
    "void vs_loupe() { vs_blit(); }\n"                                                   \
    "#endif\n"

// The triangle's corners (-1, -1), (3, -1) and (-1, 3) get uv (0, 1), (2, 1) and (0, -1), so the
// visible square receives exactly 0 to 1 both ways, with v 0 at the top.
constexpr std::string_view kBlit = KV_BLIT_VERTEX R"glsl(
#ifdef KV_FRAGMENT
layout(binding = 2) uniform sampler2D src;
in vec2 uv;
layout(location = 0) out vec4 out_color;
void fs_blit() { out_color = texture(src, uv); }
#endif
)glsl";

// `r` is 0 in the middle and 1 on the rim, and fwidth makes the edge fade over about one pixel.
// Colour is multiplied by coverage before output, so the blend state has to expect premultiplied
// alpha. The lookup covers half of `span` to either side of `center`; center 0.5 with span 1 shows
// the whole source.
constexpr std::string_view kLoupe = KV_BLIT_VERTEX R"glsl(
#ifdef KV_FRAGMENT
layout(binding = 2) uniform sampler2D src;
layout(std140, binding = 2) uniform LoupeU { vec2 center; vec2 span; } loupe;
in vec2 uv;
layout(location = 0) out vec4 out_color;
void fs_loupe() {
    float r = length((uv - vec2(0.5)) * 2.0);
    float w = max(fwidth(r), 0.0001);
    float a = 1.0 - smoothstep(1.0 - w, 1.0, r);
    if (a <= 0.0) discard;
    vec4 c = textureLod(src, loupe.center + (uv - vec2(0.5)) * loupe.span, 0.0);
    out_color = vec4(c.rgb * a, a);
}
#endif
)glsl";

#undef KV_BLIT_VERTEX

// The same curve as the GLSL built-in, needed for the shadow fade below. With edges 0.9 and 1.0, x
// 0.95 gives t 0.5 and a result of 0.5. The edges must differ, as their distance is a divisor.
float smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

Vec3 mix3(const Vec3& a, const Vec3& b, float f) {
    return {a[0] * (1 - f) + b[0] * f, a[1] * (1 - f) + b[1] * f, a[2] * (1 - f) + b[2] * f};
}

}  // namespace

std::string_view scene_shader_source() { return kScene; }
std::string_view shadow_shader_source() { return kShadow; }
std::string_view blit_shader_source() { return kBlit; }
std::string_view loupe_shader_source() { return kLoupe; }

// C++ twin of the shader's function: 1 means full sun, 0 full shadow. `sample` stands in for the
// depth comparison lookup and receives layer, u, v and the reference depth. `n` must be unit
// length and already turned towards the viewer, as shade passes it.
float sun_visibility(const Globals& g, const Vec3& world, const Vec3& n, float ndl, const ShadowSampler& sample) {
    // The cascade arrays have four entries, so a larger count is cut before it is used as an
    // index.
    const int count = std::min(static_cast<int>(g.shadow[0]), 4);
    // A face turned from the sun skips the lookups; shade multiplies the result by ndl, so its
    // value does not matter there.
    if (count <= 0 || ndl <= 0.0f) return 1.0f;
    const Vec3 rel{world[0] - g.eye[0], world[1] - g.eye[1], world[2] - g.eye[2]};
    const float depth = core::vec::dot(rel, {g.cam_fwd[0], g.cam_fwd[1], g.cam_fwd[2]});
    int ci = 0;
    // With far ends 10, 40 and 160 and depth 25, only the first end is passed, so cascade 1 is
    // chosen. The last end is left to the check that follows, beyond which nothing is shadowed.
    for (int k = 0; k < 3; ++k)
        if (k < count - 1 && depth > g.cascade_far[k]) ci = k + 1;
    const float last = g.cascade_far[count - 1];
    if (depth > last) return 1.0f;
    const float texel = g.cascade_texel[ci];
    // Moves the point 1.5 texels along its normal, so that a surface does not shadow itself
    // through the map's coarse steps.
    const float p[4] = {world[0] + n[0] * texel * 1.5f, world[1] + n[1] * texel * 1.5f, world[2] + n[2] * texel * 1.5f,
                        1.0f};
    const Mat4& m = g.light_vp[ci];
    float lp[4];
    // Matrices are stored by columns, hence the stride of 4. The result is used without a divide
    // by w, so light_vp has to be an orthographic projection.
    for (int r = 0; r < 4; ++r) lp[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * p[3];
    const float u = lp[0] * 0.5f + 0.5f;
    // Flipped because v runs downwards while light-space y runs upwards.
    const float v = 0.5f - lp[1] * 0.5f;
    // The tangent of the angle between normal and sun. At ndl 0.5 it is 0.866 / 0.5 = 1.73, so the
    // bias becomes 0.75 + 0.35 * 1.73, about 1.36 texels, which inv_range turns into depth units.
    // The floor of 0.05 and the cap of 6 keep grazing faces from getting an unbounded bias.
    const float slope = std::clamp(std::sqrt(std::max(1.0f - ndl * ndl, 0.0f)) / std::max(ndl, 0.05f), 0.0f, 6.0f);
    const float z = lp[2] - texel * (0.75f + 0.35f * slope) * g.cascade_inv_range[ci];
    // Outside the map nothing is known about casters, so the point counts as lit.
    if (u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f || z > 1.0f) return 1.0f;
    const int radius = static_cast<int>(g.shadow[1]);
    float sum = 0.0f;
    // Radius 1 averages 3 x 3 = 9 lookups one texel apart, radius 0 takes a single one. shadow[2]
    // is the size of a texel in u and v.
    for (int y = -radius; y <= radius; ++y)
        for (int x = -radius; x <= radius; ++x)
            sum += sample(static_cast<uint32_t>(ci), u + static_cast<float>(x) * g.shadow[2],
                          v + static_cast<float>(y) * g.shadow[2], z);
    const float lit = sum / static_cast<float>((2 * radius + 1) * (2 * radius + 1));
    // Shadows fade out over the last tenth of the range instead of ending in a line. At 95 of 100
    // the weight is 0.5, so a fully shadowed point returns 0.5.
    const float f = smoothstep(0.9f, 1.0f, depth / last);
    return lit * (1.0f - f) + f;
}

// Works out light level and tint separately, so that highlights can use the level without the
// back-face tint.
Shade shade(const Globals& g, const Vec3& n_in, bool front, const Vec3& world, const ShadowSampler& sample) {
    const float len = std::sqrt(core::vec::dot(n_in, n_in));
    // A zero normal stays zero, which leaves no sun and a hemisphere term of 0.5, where a division
    // would give NaN.
    Vec3 n = len > 0.0f ? Vec3{n_in[0] / len, n_in[1] / len, n_in[2] / len} : Vec3{0.0f, 0.0f, 0.0f};
    // Turned before the sun and sky terms are taken, so a back face is lit from the side being
    // seen.
    if (!front) n = {-n[0], -n[1], -n[2]};
    const float ndl = std::max(core::vec::dot(n, {g.light[0], g.light[1], g.light[2]}), 0.0f);
    const float hemi = 0.5f + 0.5f * n[2];
    Shade out;
    // The weights differ because shadowed scenes need more contrast between sun and shade: a face
    // up towards an overhead sun gets 0.36 + 0.46 + 0.20 = 1.02, and 0.56 in full shadow. Without
    // shadows the same face gets 0.42 + 0.36 + 0.22 = 1.
    if (g.shadow[0] > 0.5f) out.s = 0.36f + 0.46f * ndl * sun_visibility(g, world, n, ndl, sample) + 0.20f * hemi;
    else out.s = 0.42f + 0.36f * ndl + 0.22f * hemi;
    out.tint = front ? 1.0f : g.params[1];
    return out;
}

// Brightens midtones through a power below 1: with k 0.5, 0.25 becomes 0.5 while 0 and 1 stay.
// Values of k outside the open range 0 to 0.999 leave the colour as it is. Negative channels are
// raised to 0 first, since a fractional power of them is NaN.
Vec3 lift(const Globals& g, const Vec3& rgb) {
    const float k = g.flags[1];
    if (k <= 0.0f || k >= 0.999f) return rgb;
    return {std::pow(std::max(rgb[0], 0.0f), k), std::pow(std::max(rgb[1], 0.0f), k),
            std::pow(std::max(rgb[2], 0.0f), k)};
}

// `a` is a code carried in the vertex alpha and `s` the level from shade. The tests run from high
// to low with strict limits, so 0.8 is red and exactly 0.7 falls to orange. The red opacity
// follows params[3], from 0.08 at 0 to 0.68 at 1.
Vec4 highlight_color(const Globals& g, float a, float s) {
    const Vec3 grey = lift(g, {s, s, s});
    Vec3 rgb;
    float alpha;
    if (a > 0.95f) {
        rgb = mix3(grey, {g.highlight[0], g.highlight[1], g.highlight[2]}, 0.65f);
        alpha = g.highlight[3];
    } else if (a > 0.7f) {
        rgb = mix3(grey, {1.0f, 0.0f, 0.0f}, 0.85f);
        alpha = 0.08f + 0.6f * g.params[3];
    } else if (a > 0.5f) {
        rgb = mix3(grey, {1.0f, 0.65f, 0.10f}, 0.7f);
        alpha = 0.6f;
    } else {
        rgb = mix3(grey, {0.10f, 0.80f, 0.25f}, 0.7f);
        alpha = 0.5f;
    }
    return {rgb[0], rgb[1], rgb[2], alpha};
}

}  // namespace kivoro::app
