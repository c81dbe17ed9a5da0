// The vector maths and the total order of f32 shared by the query modules
// (from core base), and a box's centre.
#pragma once

#include "kivoro/core/base/vec.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core::qmath {

using namespace vec;

inline Vec3 box_centre(const Aabb& b) {
    return {(b.min[0] + b.max[0]) * 0.5f, (b.min[1] + b.max[1]) * 0.5f, (b.min[2] + b.max[2]) * 0.5f};
}

}  // namespace kivoro::core::qmath
