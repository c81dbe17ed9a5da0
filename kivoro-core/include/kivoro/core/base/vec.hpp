// Small 3-vector maths over std::array<float, 3> and std::array<double, 3>
// (the model's Vec3 and DVec3), the column-major 4 x 4 product, and the total
// order of f32 as an integer key.
// Pure inline functions; any thread.
// Nothing fails.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace kivoro::core::vec {

template <class T>
using V3 = std::array<T, 3>;

template <class T>
constexpr V3<T> add(const V3<T>& a, const V3<T>& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
template <class T>
constexpr V3<T> sub(const V3<T>& a, const V3<T>& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
template <class T>
constexpr V3<T> scale(const V3<T>& a, std::type_identity_t<T> s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}
template <class T>
constexpr T dot(const V3<T>& a, const V3<T>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
template <class T>
constexpr V3<T> cross(const V3<T>& a, const V3<T>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
template <class T>
T length(const V3<T>& a) {
    return std::sqrt(dot(a, a));
}
// a / |a|, or the zero vector when the length is 0 or not finite.
template <class T>
V3<T> normalize(const V3<T>& a) {
    const T len = length(a);
    if (!(len > 0) || !std::isfinite(len)) return {0, 0, 0};
    return scale(a, T(1) / len);
}

constexpr V3<double> widen(const V3<float>& v) { return {v[0], v[1], v[2]}; }
constexpr V3<float> narrow(const V3<double>& v) {
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// Column-major 4 x 4 product a b (a applied after b).
template <class T>
constexpr std::array<T, 16> mat4_multiply(const std::array<T, 16>& a, const std::array<T, 16>& b) {
    std::array<T, 16> out{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            T s = 0;
            for (int k = 0; k < 4; ++k) s += a[k * 4 + row] * b[col * 4 + k];
            out[col * 4 + row] = s;
        }
    return out;
}

// Key whose signed order is the IEEE total order of f32:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
constexpr int32_t total_order_key(float f) {
    auto i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

}  // namespace kivoro::core::vec
