#include "kivoro/app/render/warm_up.hpp"

#include <array>
#include <iterator>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/app/render/frame_targets.hpp"
#include "kivoro/app/render/gl.hpp"
#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/shaders.hpp"
#include "kivoro/app/render/shadow.hpp"
#include "kivoro/app/render/upload.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/os/heap.hpp"

namespace kivoro::app {
namespace {

constexpr uint32_t kSide = 4;  // of the scene's and the shadow's targets

// The pipelines (pipeline_descs' order) in the order a picture first draws
// them. Blit and loupe (1 and 2) draw into the window, whose format no
// target here can have.
constexpr std::size_t kOrder[] = {0, 3, 4, 8, 5, 6, 7, 9, 10};
constexpr std::size_t kShadow = 0;
static_assert(std::size(kOrder) == PipelineWarmUp::kPipelines);

// The pipelines that sample a material (opaque and transparent, in
// pipeline_descs' order), and the kinds of mipmapped texture llvmpipe
// builds a draw's code apart for: each side a power of two or not. The
// white material, of one level, is drawn with every pipeline above.
constexpr std::size_t kTextured[] = {4, 5};
constexpr std::array<uint32_t, 2> kTextureKinds[] = {{4, 4}, {3, 3}, {4, 3}, {3, 4}};
static_assert(std::size(kTextured) * std::size(kTextureKinds) == PipelineWarmUp::kTexturedDraws);

// What the draws are made with: the renderer's own kinds of targets, and
// textures and samplers of the formats and states it draws with.
struct DrawState {
    FrameTargets scene;
    ShadowMap shadow;
    gl::Object zeros;  // every vertex, index and uniform: all zero, so no triangle has area
    gl::Object material, compare, material_sampler;

    explicit DrawState(uint32_t samples)
        : scene(make_frame_targets({kSide, kSide}, samples)),
          shadow(new_shadow_map(kSide, 2)),
          zeros(gl::make_buffer("", 4096)),
          material(make_material_texture(Pixels{1, 1, {255, 255, 255, 255}})),
          compare(gl::make_sampler("", shadow_sampler_desc())),
          material_sampler(gl::make_sampler("", material_sampler_desc())) {}

    void bind() const {
        glBindBufferRange(GL_UNIFORM_BUFFER, slot::globals, zeros.id(), 0, sizeof(Globals));
        glBindBufferRange(GL_UNIFORM_BUFFER, slot::shadow_vp, zeros.id(), 0, 64);
        glBindTextureUnit(slot::shadow_tex, shadow.texture.id());
        glBindSampler(slot::shadow_tex, compare.id());
        glBindTextureUnit(slot::material, material.id());
        glBindSampler(slot::material, material_sampler.id());
        gl::use_offscreen_clip();
        glViewport(0, 0, static_cast<GLsizei>(kSide), static_cast<GLsizei>(kSide));
    }

    // One draw of `p` on the target its picture steps use.
    void draw(const gl::Pipeline& p, bool to_shadow) const {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to_shadow ? shadow.layer_framebuffers[0].id() : scene.framebuffer.id());
        gl::set_pipeline(p);
        if (p.stride == 0) return gl::draw(p, 0, 3);
        gl::set_vertex_buffer(p, zeros.id());
        gl::set_index_buffer(p, zeros.id());
        gl::draw_indexed(p, 0, 6);
    }
};

// Draws the textured pipelines with each kind of texture; gives the number
// of draws. llvmpipe looks a draw's code up in its cache by the draw state
// and by the program's code as it stands, and building a program's first
// draw changes that code. The window's programs find their first draws'
// code in the cache, so theirs stays as linked: each draw here is the first
// of a program of its own, so that it is looked up and kept the same way.
uint32_t draw_textured(const DrawState& state, const std::vector<gl::PipelineDesc>& descs,
                       const std::atomic<bool>& stop) {
    uint32_t draws = 0;
    for (const auto side : kTextureKinds) {
        if (stop) break;
        const gl::Object texture = make_material_texture(
            Pixels{side[0], side[1], std::vector<uint8_t>(std::size_t{side[0]} * side[1] * 4)});
        glBindTextureUnit(slot::material, texture.id());
        for (std::size_t i : kTextured) {
            if (stop) break;
            os::return_free_heap();  // as in draw_each
            const gl::Pipeline p = gl::make_pipeline(descs[i]);
            if (!p.linked) continue;  // counted above
            state.draw(p, false);
            ++draws;
        }
    }
    glBindTextureUnit(slot::material, state.material.id());
    return draws;
}

}  // namespace

std::unique_ptr<PipelineWarmUp> PipelineWarmUp::start(GlWorkerContext context, uint32_t samples) {
    if (!context.make_current) return nullptr;
    std::unique_ptr<PipelineWarmUp> w(new PipelineWarmUp());
    PipelineWarmUp* self = w.get();
    auto started = os::NamedThread::start(
        "kivoro-warm", 0, [self, samples, context = std::move(context)]() mutable { self->run(context, samples); });
    if (auto* error = std::get_if<std::string>(&started)) {
        log_for("calvorin_kivoro::render")->warn("no thread to build the pipelines' code ahead: {}", *error);
        return nullptr;
    }
    w->thread_.emplace(std::move(std::get<os::NamedThread>(started)));
    return w;
}

void PipelineWarmUp::run(GlWorkerContext& context, uint32_t samples) {
    if (context.make_current()) {
        outcome_.current = true;
        draw_each(samples);
        glFinish();  // every object draw_each made is deleted before the context goes
    }
    if (context.release) context.release();
    // The driver's compiler freed what it took, on this thread's arena.
    os::return_free_heap();
    ended_ = true;
}

void PipelineWarmUp::draw_each(uint32_t samples) {
    const DrawState state(samples);
    const ShaderModules modules = compile_shader_modules();
    const std::vector<gl::PipelineDesc> descs = pipeline_descs(modules, samples);
    state.bind();
    for (std::size_t i : kOrder) {
        if (stop_) break;
        // What the driver's compiler took for the draw before (its program
        // now deleted) goes back at once: these draws run while the model's
        // buffers are made, and the open's peak would count it otherwise.
        os::return_free_heap();
        const gl::Pipeline p = gl::make_pipeline(descs[i]);
        if (!p.linked) {
            ++outcome_.unlinked;
            continue;
        }
        state.draw(p, i == kShadow);
        ++outcome_.draws;
    }
    outcome_.textured = draw_textured(state, descs, stop_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glFinish();
    while (glGetError() != GL_NO_ERROR) ++outcome_.gl_errors;
}

std::optional<PipelineWarmUp::Outcome> PipelineWarmUp::outcome() const {
    if (!ended_) return std::nullopt;
    return outcome_;
}

PipelineWarmUp::~PipelineWarmUp() {
    stop_ = true;
    if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace kivoro::app
