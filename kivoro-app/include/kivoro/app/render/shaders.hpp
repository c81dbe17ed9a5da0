// The renderer's four GLSL 4.50 shader sources ("scene", "shadow", "blit",
// "loupe"), the records they read (vertex, Globals, loupe uniform), the GL
// slots they are bound at, and a CPU copy of the lighting, shadow and
// highlight formulas that the pixel tests compare against.
// Constants and pure functions; any thread. Nothing fails.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "kivoro/core/model/model.hpp"

namespace kivoro::app {

using core::Vec3;
using core::Vec4;
using Mat4 = std::array<float, 16>;  // column-major

// The vertex of every mesh chunk and of the highlight vertex buffer (28 bytes).
struct GpuVertex {
    std::array<float, 3> pos;
    std::array<int8_t, 4> normal;  // snorm x, y, z; fourth byte 0
    std::array<float, 2> uv;
    std::array<uint8_t, 4> color;  // r, g, b, a
};
static_assert(sizeof(GpuVertex) == 28);

// The scene shader's uniform, 528 bytes in std140 layout.
struct Globals {
    Mat4 view_proj{};
    Vec4 eye{};
    Vec4 light{};
    Vec4 params{};  // x alpha multiplier, y back-face tint, z sky gradient on, w weld pulse
    Vec4 sky_top{};
    Vec4 sky_bottom{};
    Vec4 highlight{};
    Vec4 edge{};
    Vec4 flags{};  // x unlit, y 1 / gamma
    Vec4 cam_fwd{};
    std::array<Mat4, 4> light_vp{};
    Vec4 cascade_far{};
    Vec4 cascade_texel{};
    Vec4 cascade_inv_range{};
    Vec4 shadow{};  // x cascade count, y PCF radius in texels, z 1 / map size
};
static_assert(sizeof(Globals) == 528);

struct LoupeUniform {
    std::array<float, 2> center{0.5f, 0.5f};
    std::array<float, 2> span{1.0f, 1.0f};
};
static_assert(sizeof(LoupeUniform) == 16);

// GL binding points and texture units the sources are written against.
namespace slot {
inline constexpr unsigned globals = 0;     // uniform block of "g"
inline constexpr unsigned shadow_vp = 1;   // uniform block of "shadow"
inline constexpr unsigned loupe = 2;       // uniform block of "loupe"
inline constexpr unsigned shadow_tex = 0;  // texture unit of "g" (depth array + comparison sampler)
inline constexpr unsigned material = 1;    // texture unit of "tex"
inline constexpr unsigned blit_src = 2;    // texture unit of "blit"
}  // namespace slot

// Sources: entry points are GLSL functions; a stage's main() calls one.
std::string_view scene_shader_source();
std::string_view shadow_shader_source();
std::string_view blit_shader_source();
std::string_view loupe_shader_source();

// CPU reference of the scene shader.
struct Shade {
    float s = 0.0f;     // light level
    float tint = 1.0f;  // 1 front face, back-face tint for a back face
};
// One comparison sample: layer, map coordinates u, v and reference depth; 1 when lit.
using ShadowSampler = std::function<float(uint32_t layer, float u, float v, float reference)>;

float sun_visibility(const Globals& g, const Vec3& world, const Vec3& n, float ndl, const ShadowSampler& sample);
Shade shade(const Globals& g, const Vec3& n_in, bool front, const Vec3& world, const ShadowSampler& sample);
Vec3 lift(const Globals& g, const Vec3& rgb);
// fs_highlight's colour for a vertex alpha (0..1) on a surface of light level s.
Vec4 highlight_color(const Globals& g, float vertex_alpha, float s);

}  // namespace kivoro::app
