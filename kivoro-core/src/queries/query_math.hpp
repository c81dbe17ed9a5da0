// Small vector helpers and the total order of f32 shared by the query modules.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "kivoro/core/model/model.hpp"

namespace kivoro::core::qmath {

inline Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

inline DVec3 dsub(const DVec3& a, const DVec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline DVec3 dadd(const DVec3& a, const DVec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline DVec3 dscale(const DVec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double ddot(const DVec3& a, const DVec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline DVec3 dcross(const DVec3& a, const DVec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dlength(const DVec3& a) { return std::sqrt(ddot(a, a)); }
inline DVec3 widen(const Vec3& v) { return {v[0], v[1], v[2]}; }
inline Vec3 narrow(const DVec3& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Key whose signed order is the IEEE total order of f32:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline int32_t total_order_key(float f) {
    auto i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

inline Vec3 box_centre(const Aabb& b) {
    return {(b.min[0] + b.max[0]) * 0.5f, (b.min[1] + b.max[1]) * 0.5f, (b.min[2] + b.max[2]) * 0.5f};
}

}  // namespace kivoro::core::qmath
