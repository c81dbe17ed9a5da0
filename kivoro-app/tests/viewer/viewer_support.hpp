// Shared by the viewer tests: the synthetic frame as a viewer (the same model
// the sample file holds), small hand-built models, and vector checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/query_fixtures.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::app {

inline void PrintTo(const Toast& t, std::ostream* os) {
    *os << "{\"" << t.text << "\", " << t.seconds << ", " << (t.error ? "error" : "not an error") << "}";
}

}  // namespace kivoro::app

namespace kivoro::app::testing {

inline const core::ModelTables& sample_tables() {
    static const core::ModelTables tables = core::make_synthetic_frame();
    return tables;
}

inline app::Viewer sample_viewer() { return app::Viewer::create(sample_tables()); }

inline float dist(const core::Vec3& a, const core::Vec3& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

#define EXPECT_VEC_NEAR(a, b, tol) EXPECT_LE(::kivoro::app::testing::dist((a), (b)), (tol))

// The first object whose label (instance name) is `name`.
inline uint32_t object_named(const core::ModelTables& m, std::string_view name) {
    for (uint32_t i = 0; i < m.objects.size(); ++i)
        if (m.objects[i].info && m.objects[i].info->instance_name == name) return i;
    ADD_FAILURE() << "no object named " << name;
    return 0;
}

// The first member whose instance name starts with `prefix` ('B' beams, 'C' columns).
inline uint32_t first_member(const core::ModelTables& m, char prefix) {
    for (uint32_t i = 0; i < m.objects.size(); ++i)
        if (m.objects[i].member && m.objects[i].info && m.objects[i].info->instance_name.starts_with(prefix)) return i;
    ADD_FAILURE() << "no member " << prefix;
    return 0;
}

// Projects a world point to NDC with the viewer's camera.
inline std::array<float, 2> to_ndc(const app::Viewer& v, const core::Vec3& p) {
    const auto m = v.camera.view_projection(v.view_aspect, v.model_radius);
    float c[4];
    for (int r = 0; r < 4; ++r) c[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
    return {c[0] / c[3], c[1] / c[3]};
}

}  // namespace kivoro::app::testing
