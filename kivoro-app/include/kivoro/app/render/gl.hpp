// Thin layer over OpenGL 4.5 core (through libepoxy) in the shape the renderer
// is written in: labelled objects, shader modules with named entry points,
// bind groups (uniform ranges, texture units with samplers, dynamic offsets)
// and pipelines (program, vertex format, fixed depth/blend state).
// Every call needs a current GL context on the calling thread; GL errors are
// left to the GL debug output.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivoro::app::gl {

enum class Kind : uint8_t { Buffer, Texture, Sampler, Shader, Program, VertexArray, Framebuffer };

// Owns one GL object name and deletes it on destruction. Move-only.
class Object {
public:
    Object() = default;
    Object(Kind kind, GLuint id) : kind_(kind), id_(id) {}
    Object(Object&& other) noexcept : kind_(other.kind_), id_(other.id_) { other.id_ = 0; }
    Object& operator=(Object&& other) noexcept;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { reset(); }

    GLuint id() const { return id_; }
    explicit operator bool() const { return id_ != 0; }
    void reset();

private:
    Kind kind_ = Kind::Buffer;
    GLuint id_ = 0;
};

// The label GL keeps for an object (glGetObjectLabel); `identifier` is GL_BUFFER, GL_TEXTURE, ...
std::string object_label(GLenum identifier, GLuint id);

// Factories label what they make (an empty label leaves the object unlabelled).
// Immutable buffer storage, optionally initialised; always writable with glNamedBufferSubData.
Object make_buffer(std::string_view label, GLsizeiptr size, const void* data = nullptr, GLbitfield extra_flags = 0);
void write_buffer(const Object& buffer, GLintptr offset, GLsizeiptr size, const void* data);

struct TextureDesc {
    GLenum target = GL_TEXTURE_2D;  // GL_TEXTURE_2D, GL_TEXTURE_2D_ARRAY, GL_TEXTURE_2D_MULTISAMPLE
    GLenum format = GL_RGBA8;
    uint32_t width = 1;
    uint32_t height = 1;
    uint32_t layers = 1;  // GL_TEXTURE_2D_ARRAY only
    uint32_t levels = 1;
    uint32_t samples = 1;  // GL_TEXTURE_2D_MULTISAMPLE only
};
Object make_texture(std::string_view label, const TextureDesc& desc);

struct SamplerDesc {
    GLenum wrap_s = GL_CLAMP_TO_EDGE;
    GLenum wrap_t = GL_CLAMP_TO_EDGE;
    GLenum wrap_r = GL_CLAMP_TO_EDGE;
    GLenum mag = GL_LINEAR;
    GLenum min = GL_LINEAR;    // includes the filter between mip levels
    GLenum compare = GL_NONE;  // e.g. GL_LEQUAL for a comparison sampler
    float max_anisotropy = 1.0f;
};
Object make_sampler(std::string_view label, const SamplerDesc& desc);

Object make_framebuffer(std::string_view label);

// A shader module: one GLSL source compiled once per entry point. Each entry
// is a function of the source; the stage's main() calls it.
struct ShaderModule {
    std::string label;
    std::map<std::string, Object, std::less<>> vertex;
    std::map<std::string, Object, std::less<>> fragment;
};
// Compile failures are logged with the driver's message; the entry then has no shader.
ShaderModule make_shader_module(std::string_view label, std::string_view source,
                                std::span<const std::string_view> vertex_entries,
                                std::span<const std::string_view> fragment_entries);

// GL slots a bind group fills: uniform-buffer binding points and texture units
// (a texture binding and its sampler binding share one unit).
struct BindGroupLayout {
    std::string label;
    std::vector<GLuint> uniform_slots;
    std::vector<GLuint> texture_units;
};

struct UniformBinding {
    GLuint buffer = 0;
    GLintptr offset = 0;
    GLsizeiptr size = 0;
    bool dynamic = false;  // the offset given at bind time is added
};
struct TextureBinding {
    GLuint texture = 0;
    GLuint sampler = 0;
};
struct BindGroup {
    std::string label;
    std::vector<GLuint> uniform_slots;
    std::vector<GLuint> texture_units;
    std::vector<UniformBinding> uniforms;
    std::vector<TextureBinding> textures;
};
BindGroup make_bind_group(std::string_view label, const BindGroupLayout& layout, std::vector<UniformBinding> uniforms,
                          std::vector<TextureBinding> textures);
// Dynamic offsets apply, in order, to the dynamic uniform bindings.
void bind(const BindGroup& group, std::span<const uint32_t> dynamic_offsets = {});

struct VertexAttribute {
    GLuint location = 0;
    GLint components = 3;
    GLenum type = GL_FLOAT;
    bool normalized = false;
    GLuint offset = 0;
};
// No attributes: the pipeline draws generated vertices and binds no buffer.
struct VertexLayout {
    GLsizei stride = 0;
    std::vector<VertexAttribute> attributes;
};

enum class Blend : uint8_t { None, Alpha, Premultiplied };

struct PipelineDesc {
    std::string_view label = {};
    const ShaderModule* module = nullptr;
    std::string_view vertex_entry = {};
    std::string_view fragment_entry = {};  // empty: depth only
    VertexLayout vertex_layout = {};
    GLenum topology = GL_TRIANGLES;
    bool depth = true;  // false: the target has no depth
    bool depth_write = false;
    GLenum depth_func = GL_ALWAYS;
    Blend blend = Blend::None;
    uint32_t samples = 1;
};

struct Pipeline {
    std::string label;
    Object program;
    Object vertex_array;
    GLsizei stride = 0;
    GLenum topology = GL_TRIANGLES;
    bool depth = true;
    bool depth_write = false;
    GLenum depth_func = GL_ALWAYS;
    Blend blend = Blend::None;
    uint32_t samples = 1;
    bool linked = false;
};
// Link failures are logged; the pipeline then has `linked` false and draws nothing useful.
Pipeline make_pipeline(const PipelineDesc& desc);
// A pipeline's program alone, which a context shared with the drawing one
// may link ahead; make_pipeline then adds the vertex array (a context's own).
struct LinkedProgram {
    Object program;
    bool linked = false;
};
LinkedProgram link_program(const PipelineDesc& desc);
Pipeline make_pipeline(const PipelineDesc& desc, LinkedProgram program);

// Sets program, vertex array and the fixed state; faces are never culled.
// The scissor is left as it is (the GUI's paint step sets it).
void set_pipeline(const Pipeline& pipeline);
void set_vertex_buffer(const Pipeline& pipeline, GLuint buffer);
void set_index_buffer(const Pipeline& pipeline, GLuint buffer);  // 32-bit indices
void draw(const Pipeline& pipeline, uint32_t first, uint32_t count);
void draw_indexed(const Pipeline& pipeline, uint32_t first, uint32_t count);

// Saves the GL state an offscreen pass changes and puts it back on destruction,
// so the GUI's renderer finds what it left.
class StateGuard {
public:
    StateGuard();
    ~StateGuard();
    StateGuard(const StateGuard&) = delete;
    StateGuard& operator=(const StateGuard&) = delete;

private:
    GLint draw_fb_ = 0, read_fb_ = 0, program_ = 0, vertex_array_ = 0, active_texture_ = GL_TEXTURE0;
    GLint samplers_[3]{};  // texture units the renderer binds samplers on
    GLint viewport_[4]{};
    GLint scissor_[4]{};
    GLint clip_origin_ = GL_LOWER_LEFT, clip_depth_ = GL_NEGATIVE_ONE_TO_ONE;
    GLint depth_func_ = GL_LESS, blend_src_rgb_ = GL_ONE, blend_dst_rgb_ = GL_ZERO;
    GLint blend_src_a_ = GL_ONE, blend_dst_a_ = GL_ZERO;
    GLboolean depth_mask_ = GL_TRUE, color_mask_[4]{GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    GLboolean scissor_test_ = GL_FALSE, depth_test_ = GL_FALSE, blend_ = GL_FALSE, cull_ = GL_FALSE;
};

// The convention of every offscreen pass: clip origin upper left (row 0 of a
// target is the top of the picture) and clip depth 0..1.
void use_offscreen_clip();

}  // namespace kivoro::app::gl
