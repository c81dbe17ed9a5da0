/*
 * Wraps OpenGL direct state access in owning handles, resource factories, bind groups and
 * pipelines. Shader text goes through make_shader_module, which compiles a shader per entry name;
 * link_program joins a vertex shader and an optional fragment shader, and make_pipeline adds a
 * vertex array and the fixed state. Before a draw, set_pipeline, the buffer setters and bind put
 * that state in place, since the draw functions take just the topology from the pipeline.
 * StateGuard reads the caller's GL state when built and writes it back when destroyed. The GL
 * calls need a context current on the calling thread.
 */
#include "kivoro/app/render/gl.hpp"

#include <spdlog/spdlog.h>

#include <cassert>
#include <memory>

namespace kivoro::app::gl {
namespace {

// The explicit length lets the text be a view without a terminating null. The id must already name
// a real object, which holds here because the factories use glCreate* calls; a name from glGen*
// would not exist until first bound.
void label(GLenum identifier, GLuint id, std::string_view text) {
    if (text.empty()) return;
    glObjectLabel(identifier, id, static_cast<GLsizei>(text.size()), text.data());
}

// spdlog::get returns null for an unregistered name, so messages fall back to the default logger.
std::shared_ptr<spdlog::logger> logger() {
    auto log = spdlog::get("calvorin_kivoro::app");
    return log ? log : spdlog::default_logger();
}

}  // namespace

// The current object is deleted before the other's id is taken over, and zeroing the source leaves
// a single owner. Without the self check, assigning a handle to itself would delete the object it
// holds.
Object& Object::operator=(Object&& other) noexcept {
    if (this != &other) {
        reset();
        kind_ = other.kind_;
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

// Id 0 means an empty handle. Clearing the id after the delete makes a second call do nothing, so
// GL, which may hand the same number out again, is not asked to delete a newer object.
void Object::reset() {
    if (id_ == 0) return;
    switch (kind_) {
    case Kind::Buffer: glDeleteBuffers(1, &id_); break;
    case Kind::Texture: glDeleteTextures(1, &id_); break;
    case Kind::Sampler: glDeleteSamplers(1, &id_); break;
    case Kind::Shader: glDeleteShader(id_); break;
    case Kind::Program: glDeleteProgram(id_); break;
    case Kind::VertexArray: glDeleteVertexArrays(1, &id_); break;
    case Kind::Framebuffer: glDeleteFramebuffers(1, &id_); break;
    }
    id_ = 0;
}

// Length excludes the terminating null, so at most 255 characters come back; an object without a
// label gives an empty string.
std::string object_label(GLenum identifier, GLuint id) {
    char text[256] = {};
    GLsizei length = 0;
    glGetObjectLabel(identifier, id, sizeof text, &length, text);
    return std::string(text, static_cast<size_t>(length));
}

// Storage is immutable: its size is fixed here, and only the contents can change later.
// GL_DYNAMIC_STORAGE_BIT is what permits write_buffer, since glNamedBufferSubData fails on
// immutable storage made without it. Null data leaves the contents undefined until written.
Object make_buffer(std::string_view text, GLsizeiptr size, const void* data, GLbitfield extra_flags) {
    GLuint id = 0;
    glCreateBuffers(1, &id);
    glNamedBufferStorage(id, size, data, GL_DYNAMIC_STORAGE_BIT | extra_flags);
    label(GL_BUFFER, id, text);
    return Object(Kind::Buffer, id);
}

void write_buffer(const Object& buffer, GLintptr offset, GLsizeiptr size, const void* data) {
    glNamedBufferSubData(buffer.id(), offset, size, data);
}

Object make_texture(std::string_view text, const TextureDesc& d) {
    GLuint id = 0;
    glCreateTextures(d.target, 1, &id);
    const auto w = static_cast<GLsizei>(d.width), h = static_cast<GLsizei>(d.height);
    // The target decides which fields count: layers matter for arrays alone, and samples replace
    // levels for multisample textures, which have no mip chain. Other targets take the plain 2D
    // path, so a target with another shape needs its own case.
    switch (d.target) {
    case GL_TEXTURE_2D_ARRAY:
        glTextureStorage3D(id, static_cast<GLsizei>(d.levels), d.format, w, h, static_cast<GLsizei>(d.layers));
        break;
    case GL_TEXTURE_2D_MULTISAMPLE:
        // GL_TRUE asks for fixed sample locations; attachments of one framebuffer must agree on
        // this setting.
        glTextureStorage2DMultisample(id, static_cast<GLsizei>(d.samples), d.format, w, h, GL_TRUE);
        break;
    default: glTextureStorage2D(id, static_cast<GLsizei>(d.levels), d.format, w, h); break;
    }
    label(GL_TEXTURE, id, text);
    return Object(Kind::Texture, id);
}

Object make_sampler(std::string_view text, const SamplerDesc& d) {
    GLuint id = 0;
    glCreateSamplers(1, &id);
    glSamplerParameteri(id, GL_TEXTURE_WRAP_S, static_cast<GLint>(d.wrap_s));
    glSamplerParameteri(id, GL_TEXTURE_WRAP_T, static_cast<GLint>(d.wrap_t));
    glSamplerParameteri(id, GL_TEXTURE_WRAP_R, static_cast<GLint>(d.wrap_r));
    glSamplerParameteri(id, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(d.mag));
    glSamplerParameteri(id, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(d.min));
    glSamplerParameterf(id, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(id, GL_TEXTURE_MAX_LOD, 32.0f);
    // In compare mode a lookup returns the result of testing the reference against the stored
    // depth, not the depth itself. GL_NONE leaves ordinary sampling on.
    if (d.compare != GL_NONE) {
        glSamplerParameteri(id, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glSamplerParameteri(id, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(d.compare));
    }
    // Anisotropy is an extension parameter here, so setting it without the extension would raise a
    // GL error; values up to 1 mean no anisotropy and are skipped.
    if (d.max_anisotropy > 1.0f && epoxy_has_gl_extension("GL_EXT_texture_filter_anisotropic"))
        glSamplerParameterf(id, GL_TEXTURE_MAX_ANISOTROPY_EXT, d.max_anisotropy);
    label(GL_SAMPLER, id, text);
    return Object(Kind::Sampler, id);
}

Object make_framebuffer(std::string_view text) {
    GLuint id = 0;
    glCreateFramebuffers(1, &id);
    label(GL_FRAMEBUFFER, id, text);
    return Object(Kind::Framebuffer, id);
}

namespace {

// Builds one stage from shared source by wrapping it in a generated head and tail. For entry
// vs_blit, the head defines KV_VERTEX and the tail is "void main() { vs_blit(); }". The source
// must not carry its own #version, which has to come first in a shader. A failed compile is logged
// and gives an empty handle.
Object compile(std::string_view module_label, std::string_view source, GLenum stage, std::string_view entry) {
    const std::string head = std::string("#version 450 core\n#define ") +
                             (stage == GL_VERTEX_SHADER ? "KV_VERTEX" : "KV_FRAGMENT") + " 1\n#line 1\n";
    const std::string tail = "\nvoid main() { " + std::string(entry) + "(); }\n";
    const char* parts[] = {head.c_str(), source.data(), tail.c_str()};
    // Explicit lengths are needed because the source view may lack a terminating null.
    const GLint lengths[] = {static_cast<GLint>(head.size()), static_cast<GLint>(source.size()),
                             static_cast<GLint>(tail.size())};
    GLuint id = glCreateShader(stage);
    glShaderSource(id, 3, parts, lengths);
    glCompileShader(id);
    GLint ok = 0;
    glGetShaderiv(id, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[4096] = {};
        glGetShaderInfoLog(id, sizeof log, nullptr, log);
        logger()->error("shader module \"{}\" entry {} did not compile: {}", module_label, entry, log);
        glDeleteShader(id);
        return {};
    }
    label(GL_SHADER, id, module_label);
    return Object(Kind::Shader, id);
}

}  // namespace

// Each entry becomes a separate shader object from the same source. An entry that does not compile
// still gets a map element, holding an empty handle, which link_program treats like an absent one.
ShaderModule make_shader_module(std::string_view text, std::string_view source,
                                std::span<const std::string_view> vertex_entries,
                                std::span<const std::string_view> fragment_entries) {
    ShaderModule module;
    module.label = text;
    for (auto entry : vertex_entries)
        module.vertex.emplace(std::string(entry), compile(text, source, GL_VERTEX_SHADER, entry));
    for (auto entry : fragment_entries)
        module.fragment.emplace(std::string(entry), compile(text, source, GL_FRAGMENT_SHADER, entry));
    return module;
}

// Bindings pair with layout slots by position, so both lists must match the layout in length and
// order. The group keeps plain GL ids and owns nothing: it has to be rebuilt when a buffer,
// texture or sampler in it is replaced.
BindGroup make_bind_group(std::string_view text, const BindGroupLayout& layout, std::vector<UniformBinding> uniforms,
                          std::vector<TextureBinding> textures) {
    assert(uniforms.size() == layout.uniform_slots.size());
    assert(textures.size() == layout.texture_units.size());
    return BindGroup{std::string(text), layout.uniform_slots, layout.texture_units, std::move(uniforms),
                     std::move(textures)};
}

// Dynamic offsets are handed out in order to the uniforms marked dynamic and added to their base
// offset. With uniforms fixed, dynamic, dynamic and offsets {256, 512}, the first keeps its base,
// the second moves by 256 and the third by 512. Once offsets run out, the remaining uniforms use
// their base. GL requires the final offset to be a multiple of its uniform buffer offset
// alignment.
void bind(const BindGroup& group, std::span<const uint32_t> dynamic_offsets) {
    size_t next_dynamic = 0;
    for (size_t i = 0; i < group.uniforms.size(); ++i) {
        const auto& u = group.uniforms[i];
        GLintptr offset = u.offset;
        if (u.dynamic && next_dynamic < dynamic_offsets.size()) offset += dynamic_offsets[next_dynamic++];
        glBindBufferRange(GL_UNIFORM_BUFFER, group.uniform_slots[i], u.buffer, offset, u.size);
    }
    for (size_t i = 0; i < group.textures.size(); ++i) {
        glBindTextureUnit(group.texture_units[i], group.textures[i].texture);
        glBindSampler(group.texture_units[i], group.textures[i].sampler);
    }
}

// Returns a result even on failure, with linked left unset by a success, so callers can check that
// flag. The handle takes the program at once and therefore owns it on each path.
LinkedProgram link_program(const PipelineDesc& d) {
    LinkedProgram p;
    GLuint program = glCreateProgram();
    p.program = Object(Kind::Program, program);
    label(GL_PROGRAM, program, d.label);
    bool complete = false;
    if (auto vs = d.module->vertex.find(d.vertex_entry); vs != d.module->vertex.end() && vs->second) {
        glAttachShader(program, vs->second.id());
        complete = true;
    }
    // An empty fragment entry is a valid depth-only program. A named entry that is missing or
    // failed to compile clears complete, and linking is skipped.
    if (!d.fragment_entry.empty()) {
        auto fs = d.module->fragment.find(d.fragment_entry);
        if (fs != d.module->fragment.end() && fs->second) glAttachShader(program, fs->second.id());
        else complete = false;
    }
    if (complete) {
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        p.linked = ok != 0;
        if (!ok) {
            char log[4096] = {};
            glGetProgramInfoLog(program, sizeof log, nullptr, log);
            logger()->error("pipeline \"{}\" did not link: {}", d.label, log);
        }
    } else {
        logger()->error("pipeline \"{}\" lacks a shader entry of module \"{}\"", d.label, d.module->label);
    }
    return p;
}

Pipeline make_pipeline(const PipelineDesc& d) { return make_pipeline(d, link_program(d)); }

// Takes over an already linked program, which lets linking happen earlier or on another thread.
// Vertex arrays are not shared between contexts, so this part must run in the context that draws.
Pipeline make_pipeline(const PipelineDesc& d, LinkedProgram program) {
    Pipeline p;
    p.label = d.label;
    p.stride = d.vertex_layout.stride;
    p.topology = d.topology;
    p.depth = d.depth;
    p.depth_write = d.depth_write;
    p.depth_func = d.depth_func;
    p.blend = d.blend;
    p.samples = d.samples;
    p.program = std::move(program.program);
    p.linked = program.linked;

    GLuint vao = 0;
    glCreateVertexArrays(1, &vao);
    p.vertex_array = Object(Kind::VertexArray, vao);
    label(GL_VERTEX_ARRAY, vao, d.label);
    for (const auto& a : d.vertex_layout.attributes) {
        glEnableVertexArrayAttrib(vao, a.location);
        glVertexArrayAttribFormat(vao, a.location, a.components, a.type, a.normalized ? GL_TRUE : GL_FALSE, a.offset);
        // Attributes all read from binding point 0, the one set_vertex_buffer fills, so the vertex
        // data is interleaved in a single buffer.
        glVertexArrayAttribBinding(vao, a.location, 0);
    }
    return p;
}

// Sets depth, blend, cull and colour mask outright instead of relying on what the previous
// pipeline left. The depth mask also governs glClear: after a pipeline without depth writes, a
// depth clear has no effect until the mask is turned on again.
void set_pipeline(const Pipeline& p) {
    glUseProgram(p.program.id());
    glBindVertexArray(p.vertex_array.id());
    glDisable(GL_CULL_FACE);
    if (p.depth) {
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(p.depth_func);
        glDepthMask(p.depth_write ? GL_TRUE : GL_FALSE);
    } else {
        glDisable(GL_DEPTH_TEST);
        glDepthMask(GL_FALSE);
    }
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    switch (p.blend) {
    case Blend::None: glDisable(GL_BLEND); break;
    case Blend::Alpha:
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        // Colour is weighted by source alpha, while alpha itself uses a factor of one so coverage
        // accumulates. Source alpha 0.5 over destination alpha 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    case Blend::Premultiplied:
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        // The source colour already contains its alpha, so its factor is one; scaling it again
        // would darken translucent edges.
        glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        break;
    }
}

// The binding is stored in this pipeline's vertex array, so another pipeline drawing the same
// buffer needs its own call.
void set_vertex_buffer(const Pipeline& p, GLuint buffer) {
    glVertexArrayVertexBuffer(p.vertex_array.id(), 0, buffer, 0, p.stride);
}

void set_index_buffer(const Pipeline& p, GLuint buffer) { glVertexArrayElementBuffer(p.vertex_array.id(), buffer); }

void draw(const Pipeline& p, uint32_t first, uint32_t count) {
    glDrawArrays(p.topology, static_cast<GLint>(first), static_cast<GLsizei>(count));
}

// First counts indices, while GL wants a byte offset into the bound index buffer: first 6 becomes
// 24 with 32-bit indices. Widening before the multiplication keeps large values from wrapping on
// 64-bit builds.
void draw_indexed(const Pipeline& p, uint32_t first, uint32_t count) {
    glDrawElements(p.topology, static_cast<GLsizei>(count), GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(static_cast<uintptr_t>(first) * 4));
}

StateGuard::StateGuard() {
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fb_);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fb_);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program_);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &vertex_array_);
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active_texture_);
    // GL_SAMPLER_BINDING reports the active unit, so each of units 0 to 2 is made active in turn.
    // The active unit was read beforehand and is put back right after the loop; the destructor
    // does not need to touch it, as glBindSampler names its unit.
    for (GLenum unit = 0; unit < 3; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        glGetIntegerv(GL_SAMPLER_BINDING, &samplers_[unit]);
    }
    glActiveTexture(static_cast<GLenum>(active_texture_));
    glGetIntegerv(GL_VIEWPORT, viewport_);
    glGetIntegerv(GL_SCISSOR_BOX, scissor_);
    glGetIntegerv(GL_CLIP_ORIGIN, &clip_origin_);
    glGetIntegerv(GL_CLIP_DEPTH_MODE, &clip_depth_);
    glGetIntegerv(GL_DEPTH_FUNC, &depth_func_);
    glGetIntegerv(GL_BLEND_SRC_RGB, &blend_src_rgb_);
    glGetIntegerv(GL_BLEND_DST_RGB, &blend_dst_rgb_);
    glGetIntegerv(GL_BLEND_SRC_ALPHA, &blend_src_a_);
    glGetIntegerv(GL_BLEND_DST_ALPHA, &blend_dst_a_);
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depth_mask_);
    glGetBooleanv(GL_COLOR_WRITEMASK, color_mask_);
    scissor_test_ = glIsEnabled(GL_SCISSOR_TEST);
    depth_test_ = glIsEnabled(GL_DEPTH_TEST);
    blend_ = glIsEnabled(GL_BLEND);
    cull_ = glIsEnabled(GL_CULL_FACE);
}

StateGuard::~StateGuard() {
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(draw_fb_));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fb_));
    glUseProgram(static_cast<GLuint>(program_));
    glBindVertexArray(static_cast<GLuint>(vertex_array_));
    for (GLuint unit = 0; unit < 3; ++unit) glBindSampler(unit, static_cast<GLuint>(samplers_[unit]));
    glViewport(viewport_[0], viewport_[1], viewport_[2], viewport_[3]);
    glScissor(scissor_[0], scissor_[1], scissor_[2], scissor_[3]);
    glClipControl(static_cast<GLenum>(clip_origin_), static_cast<GLenum>(clip_depth_));
    glDepthFunc(static_cast<GLenum>(depth_func_));
    glBlendFuncSeparate(static_cast<GLenum>(blend_src_rgb_), static_cast<GLenum>(blend_dst_rgb_),
                        static_cast<GLenum>(blend_src_a_), static_cast<GLenum>(blend_dst_a_));
    glDepthMask(depth_mask_);
    glColorMask(color_mask_[0], color_mask_[1], color_mask_[2], color_mask_[3]);
    scissor_test_ ? glEnable(GL_SCISSOR_TEST) : glDisable(GL_SCISSOR_TEST);
    depth_test_ ? glEnable(GL_DEPTH_TEST) : glDisable(GL_DEPTH_TEST);
    blend_ ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
    cull_ ? glEnable(GL_CULL_FACE) : glDisable(GL_CULL_FACE);
}

// Puts the window origin at the upper left and maps clip depth 0 to 1 directly to window depth.
// StateGuard saves and restores both settings.
void use_offscreen_clip() { glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE); }

}  // namespace kivoro::app::gl
