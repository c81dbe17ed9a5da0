#include "kivoro/testing/headless_gl.hpp"

#include <epoxy/egl.h>

#include <cstdlib>
#include <cstring>

namespace kivoro::app {

bool gl_required() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    std::string value(ci);
    for (char& c : value) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return !value.empty() && value != "0" && value != "false";
}

std::variant<std::unique_ptr<HeadlessGl>, std::string> HeadlessGl::create() {
    if (!epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless"))
        return std::string("EGL offers no surfaceless platform here.");
    EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor))
        return std::string("The surfaceless EGL display could not be opened.");
    if (!eglBindAPI(EGL_OPENGL_API)) {
        eglTerminate(display);
        return std::string("EGL cannot bind desktop OpenGL.");
    }
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        eglTerminate(display);
        return std::string("No OpenGL 4.5 core context could be created.");
    }
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        eglDestroyContext(display, context);
        eglTerminate(display);
        return std::string("The OpenGL context could not be made current.");
    }
    std::unique_ptr<HeadlessGl> gl(new HeadlessGl());
    gl->display_ = display;
    gl->context_ = context;
    return gl;
}

HeadlessGl::~HeadlessGl() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglTerminate(display_);
}

std::string HeadlessGl::renderer_name() const { return reinterpret_cast<const char*>(glGetString(GL_RENDERER)); }

OffscreenTarget::OffscreenTarget(uint32_t width, uint32_t height) : width_(width), height_(height) {
    glCreateTextures(GL_TEXTURE_2D, 1, &color_);
    glTextureStorage2D(color_, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glCreateFramebuffers(1, &framebuffer_);
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, color_, 0);
}

OffscreenTarget::~OffscreenTarget() {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &color_);
}

void OffscreenTarget::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
}

std::vector<uint8_t> OffscreenTarget::read_top_down() const {
    const size_t row = size_t{width_} * 4;
    std::vector<uint8_t> bottom_up(row * height_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(color_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(bottom_up.size()), bottom_up.data());
    std::vector<uint8_t> out(bottom_up.size());
    for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(out.data() + row * y, bottom_up.data() + row * (height_ - 1 - y), row);
    return out;
}

}  // namespace kivoro::app
