// The headless context on EGL's surfaceless platform (Mesa, Linux).
#include <epoxy/egl.h>

#include "kivoro/testing/headless_gl.hpp"

namespace kivoro::app {

// Each failure after eglInitialize undoes what was opened so far before returning its message. On
// success the context stays current on the calling thread.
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
    // The offscreen target's direct state access calls are core from OpenGL 4.5 on.
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        eglTerminate(display);
        return std::string("No OpenGL 4.5 core context could be created.");
    }
    // With no surface there is no default framebuffer to draw on, so drawing needs a framebuffer
    // object.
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

// The first callback makes the new context current on the thread that calls it; the second
// releases and destroys it there. Both hold the bare display handle, so they must run before this
// object terminates the display.
GlWorkerContext HeadlessGl::shared_context() const {
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION,           4,       EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLDisplay display = display_;
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, static_cast<EGLContext>(context_), attributes);
    if (context == EGL_NO_CONTEXT) return {};
    return {[display, context] {
                // The bound API is per-thread state, so the worker thread binds it again.
                return eglBindAPI(EGL_OPENGL_API) && eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
            },
            [display, context] {
                // A context that is still current is not freed until it is released, hence this
                // order.
                eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
                eglDestroyContext(display, context);
            }};
}

void HeadlessGl::make_current() const {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(context_));
}

void HeadlessGl::release_current() {
    // Works from the thread's own current display, since a static method has no display_; with
    // nothing current it does nothing.
    if (EGLDisplay display = eglGetCurrentDisplay(); display != EGL_NO_DISPLAY)
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
}

HeadlessGl::~HeadlessGl() {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglTerminate(display_);
}

}  // namespace kivoro::app
