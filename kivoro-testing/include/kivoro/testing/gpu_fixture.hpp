// Shared by the renderer's GL tests: one headless context for the test
// program, a fresh Renderer per test, a tiny hand-made model (flat quads and
// edge lines) and a perspective reverse-depth camera looking down -z.
// Without a context a GPU test skips, or fails when gl_required() (CI=true).
// The test's own thread only (the context is current there).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <variant>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::app::testing {

// The program's one context, made on first use, and why it could not be made.
struct SharedGl {
    std::unique_ptr<HeadlessGl> gl;
    std::string failure;
};
inline const SharedGl& shared_gl_state() {
    static const SharedGl state = [] {
        SharedGl s;
        auto made = HeadlessGl::create();
        if (auto* why = std::get_if<std::string>(&made)) s.failure = *why;
        else s.gl = std::move(std::get<std::unique_ptr<HeadlessGl>>(made));
        return s;
    }();
    return state;
}

inline std::string no_gl_text() {
    return "no headless OpenGL 4.5 context here: " + shared_gl_state().failure +
           (gl_required() ? " (CI is set, so GPU tests must run)" : "");
}

// The shared context, or null. With CI set, a test that finds none has
// failed, even if it goes on to skip.
inline HeadlessGl* shared_gl() {
    HeadlessGl* gl = shared_gl_state().gl.get();
    if (!gl && gl_required()) ADD_FAILURE() << no_gl_text();
    return gl;
}

// The test program's GL worker, over a context shared with shared_gl()'s:
// started on first use and never ended, since Mesa's llvmpipe crashes in
// later draws of a context one of whose shared contexts was destroyed (the
// program ends its worker only as it closes its window). Null when no
// shared context can be made.
inline std::shared_ptr<GlWorker> shared_gl_worker() {
    static auto* const worker = new std::shared_ptr<GlWorker>(
        shared_gl() ? GlWorker::start(shared_gl()->shared_context()) : nullptr);
    return *worker;
}

// Ends the current test when there is no context: a failure when
// gl_required(), else a skip that says why.
#define KIVORO_REQUIRE_GL()                                                                         \
    do {                                                                                            \
        if (!::kivoro::app::testing::shared_gl_state().gl) {                                        \
            if (::kivoro::app::gl_required()) GTEST_FAIL() << ::kivoro::app::testing::no_gl_text(); \
            else GTEST_SKIP() << ::kivoro::app::testing::no_gl_text();                              \
        }                                                                                           \
    } while (false)

// Builds ModelTables by hand: objects in order, each with its own quads and lines.
class ModelMaker {
public:
    ModelMaker() { m.tags.push_back(core::Tag{"Untagged", std::nullopt, true}); }
    uint32_t material(core::Vec4 rgba, std::optional<uint32_t> texture = std::nullopt) {
        m.materials.push_back(core::Material{"m" + std::to_string(m.materials.size()), rgba, texture});
        return static_cast<uint32_t>(m.materials.size() - 1);
    }
    uint32_t object(std::optional<uint32_t> parent = std::nullopt) {
        core::ModelObject o;
        o.name = "o" + std::to_string(m.objects.size());
        o.parent = parent;
        o.first_part = o.part_end = static_cast<uint32_t>(m.parts.size());
        o.first_line_set = o.line_set_end = static_cast<uint32_t>(m.line_sets.size());
        m.objects.push_back(o);
        const auto id = static_cast<uint32_t>(m.objects.size() - 1);
        if (parent) m.objects[*parent].children.push_back(id);
        return id;
    }
    // Corners in order a, b, c, d; triangles (a, b, c) and (a, c, d). Counter-clockwise
    // seen from where `normal` points keeps them front faces.
    void quad(uint32_t object, uint32_t material, std::array<core::Vec3, 4> corners, core::Vec3 normal) {
        core::Part p;
        p.object = object;
        p.material = material;
        p.vertex_start = static_cast<uint32_t>(m.vertices.size());
        p.index_start = static_cast<uint32_t>(m.indices.size());
        const core::Vec2 uvs[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int i = 0; i < 4; ++i) {
            m.vertices.push_back(core::ModelVertex{corners[i], normal, uvs[i]});
            p.aabb.add_point(corners[i]);
        }
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) m.indices.push_back(p.vertex_start + i);
        p.vertex_end = static_cast<uint32_t>(m.vertices.size());
        p.index_end = static_cast<uint32_t>(m.indices.size());
        m.parts.push_back(p);
        m.objects[object].part_end = static_cast<uint32_t>(m.parts.size());
        m.objects[object].aabb.add_box(p.aabb);
    }
    // Horizontal square at height z, centred on (cx, cy), facing +z.
    void square(uint32_t object, uint32_t material, float cx, float cy, float half, float z) {
        quad(object, material,
             {{{cx - half, cy - half, z},
               {cx + half, cy - half, z},
               {cx + half, cy + half, z},
               {cx - half, cy + half, z}}},
             {0, 0, 1});
    }
    // Gives the part made last enough more triangles, all on its first vertex
    // (so they cover no pixel), to fill a render chunk of its own.
    void own_chunk() {
        auto& part = m.parts.back();
        m.indices.insert(m.indices.end(), 3 * size_t{kChunkMaxTriangles}, part.vertex_start);
        part.index_end = static_cast<uint32_t>(m.indices.size());
    }
    void lines(uint32_t object, std::vector<core::Vec3> points) {
        core::LineSet s;
        s.object = object;
        s.point_start = static_cast<uint32_t>(m.line_points.size());
        for (const auto& p : points) {
            m.line_points.push_back(p);
            m.objects[object].aabb.add_point(p);
        }
        s.point_end = static_cast<uint32_t>(m.line_points.size());
        m.line_sets.push_back(s);
        m.objects[object].line_set_end = static_cast<uint32_t>(m.line_sets.size());
    }
    core::ModelTables finish() {
        m.bounds = core::Aabb{};
        for (const auto& o : m.objects) m.bounds.add_box(o.aabb);
        m.object_hidden_bits.assign(m.objects.size(), 0);
        return m;
    }
    core::ModelTables m;
};

// Reverse-depth perspective (far at infinity) times a look-at from `eye` to `target`.
inline Mat4 look_at_reverse(const core::Vec3& eye, const core::Vec3& target, const core::Vec3& up, float fov_y,
                            float aspect, float near_plane) {
    auto sub = [](core::Vec3 a, core::Vec3 b) { return core::Vec3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
    auto norm = [](core::Vec3 a) {
        const float l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        return core::Vec3{a[0] / l, a[1] / l, a[2] / l};
    };
    auto cross = [](core::Vec3 a, core::Vec3 b) {
        return core::Vec3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    auto dot = [](core::Vec3 a, core::Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto f = norm(sub(target, eye));
    const auto s = norm(cross(f, up));
    const auto u = cross(s, f);
    // view rows: s, u, -f
    const float t = 1.0f / std::tan(fov_y * 0.5f);
    // proj rows: (t/aspect,0,0,0) (0,t,0,0) (0,0,0,near) (0,0,-1,0)
    Mat4 m{};
    const core::Vec3 rows[3] = {s, u, {-f[0], -f[1], -f[2]}};
    const float tr[3] = {-dot(s, eye), -dot(u, eye), dot(f, eye)};
    for (int c = 0; c < 3; ++c) {
        m[4 * c + 0] = t / aspect * rows[0][c];
        m[4 * c + 1] = t * rows[1][c];
        m[4 * c + 2] = 0.0f;
        m[4 * c + 3] = -rows[2][c];
    }
    m[12] = t / aspect * tr[0];
    m[13] = t * tr[1];
    m[14] = near_plane;
    m[15] = -tr[2];
    return m;
}

// Looking straight down at the origin from height `height` (screen up = +y).
inline Mat4 top_view(float height) { return look_at_reverse({0, 0, height}, {0, 0, 0}, {0, 1, 0}, 0.9f, 1.0f, 0.1f); }

// A frame over a square viewer of `side` points at tier "Ultra" with 1 sample,
// edges and transparency on, sky gradient on, no shadows.
inline SceneFrame test_frame(float side, float eye_height = 5.0f) {
    SceneFrame f;
    f.view_proj = top_view(eye_height);
    f.eye = {0, 0, eye_height};
    f.viewport_points = {side, side};
    f.tier = tier_settings(Tier::Ultra);
    f.tier.msaa = 1;
    f.gamma = 1.0f;
    f.stats = std::make_shared<FrameStats>();
    return f;
}

// RGBA bytes of the renderer's resolved frame, rows top to bottom.
inline std::vector<uint8_t> read_resolve(const Renderer& r) {
    std::vector<uint8_t> out(size_t{r.targets->width} * r.targets->height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(r.targets->resolve.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()),
                      out.data());
    return out;
}

struct Rgba {
    int r, g, b, a;
};
inline Rgba pixel(const std::vector<uint8_t>& img, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * width + x) * 4;
    return {img[i], img[i + 1], img[i + 2], img[i + 3]};
}
inline int to_byte(float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

// Marks every object shown and both flags dirty, and uploads.
struct Viewer {
    core::ModelTables model;
    std::vector<uint8_t> visibility;
    uint8_t draw_dirty = 1, hl_dirty = 1;
    std::vector<uint32_t> selection;
    size_t focused = SIZE_MAX;
    DrawListSource source() {
        DrawListSource s;
        s.model = &model;
        s.visibility = visibility;
        s.draw_lists_dirty = &draw_dirty;
        s.highlights_dirty = &hl_dirty;
        s.selection_chain = selection;
        s.focused = focused;
        return s;
    }
};

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        KIVORO_REQUIRE_GL();
        renderer = std::make_unique<Renderer>(Renderer::create({GL_RGBA8, forced_samples(), gl_renderer()}));
    }
    virtual std::function<bool(GLenum, uint32_t)> forced_samples() { return {}; }
    // The renderer takes the test context for a hardware one, so the full
    // (4-sample) path is what the picture tests check; empty asks GL.
    virtual std::string gl_renderer() { return "test context taken as hardware"; }

    // Uploads `model` with everything shown and renders `frame` once.
    void show(core::ModelTables model, const std::vector<uint32_t>& selection = {}) {
        viewer.model = std::move(model);
        viewer.visibility.assign(viewer.model.objects.size(), 1);
        viewer.selection = selection;
        viewer.focused = selection.empty() ? SIZE_MAX : 0;
        viewer.draw_dirty = viewer.hl_dirty = 1;
        renderer->upload_plan(viewer.model, 4096);
        renderer->upload_draw_lists(viewer.source());
    }
    std::vector<uint8_t> render(const SceneFrame& frame, float ppp = 1.0f) {
        renderer->render_frame(frame, ppp, *frame.stats);
        return read_resolve(*renderer);
    }

    std::unique_ptr<Renderer> renderer;
    Viewer viewer;
};

}  // namespace kivoro::app::testing
