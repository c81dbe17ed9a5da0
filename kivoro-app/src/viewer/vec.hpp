// Small f32 vector helpers of the viewer (model space is right-handed, Z up).
#pragma once

#include <array>
#include <cmath>

#include "kivoro/core/model/model.hpp"

namespace kivoro::app::vec {

using core::Vec3;

inline Vec3 add(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 mul(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float dot(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float length2(Vec3 a) { return dot(a, a); }
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }
inline float distance(Vec3 a, Vec3 b) { return length(sub(a, b)); }
inline bool finite(Vec3 a) { return std::isfinite(a[0]) && std::isfinite(a[1]) && std::isfinite(a[2]); }
// Zero when the length is zero or not finite.
inline Vec3 normalize(Vec3 a) {
    const float l = length(a);
    if (!(l > 0.0f) || !std::isfinite(l)) return {0, 0, 0};
    return mul(a, 1.0f / l);
}
inline Vec3 lerp(Vec3 a, Vec3 b, float t) { return add(a, mul(sub(b, a), t)); }
// Rotation of `v` about the unit axis `k` by `angle` (Rodrigues).
inline Vec3 rotate(Vec3 v, Vec3 k, float angle) {
    const float c = std::cos(angle), s = std::sin(angle);
    return add(add(mul(v, c), mul(cross(k, v), s)), mul(k, dot(k, v) * (1.0f - c)));
}

}  // namespace kivoro::app::vec
