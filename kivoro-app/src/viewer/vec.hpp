// Small f32 vector helpers of the viewer (model space is right-handed, Z up):
// the core's vector maths and a few of the viewer's own.
#pragma once

#include <array>
#include <cmath>

#include "kivoro/core/base/vec.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app::vec {

using core::Vec3;
using core::vec::add;
using core::vec::cross;
using core::vec::dot;
using core::vec::length;
using core::vec::mat4_multiply;
using core::vec::normalize;  // zero when the length is zero or not finite
using core::vec::sub;

inline Vec3 mul(Vec3 a, float s) { return core::vec::scale(a, s); }
inline float length2(Vec3 a) { return dot(a, a); }
inline float distance(Vec3 a, Vec3 b) { return length(sub(a, b)); }
inline bool finite(Vec3 a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }
inline Vec3 lerp(Vec3 a, Vec3 b, float t) { return add(a, mul(sub(b, a), t)); }
// Rotation of `v` about the unit axis `k` by `angle` (Rodrigues).
inline Vec3 rotate(Vec3 v, Vec3 k, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    return add(add(mul(v, c), mul(cross(k, v), s)), mul(k, dot(k, v) * (1.0f - c)));
}

}  // namespace kivoro::app::vec
