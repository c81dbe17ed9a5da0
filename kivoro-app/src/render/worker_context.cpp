/*
 * Makes a second GL context that shares objects with the one current on the calling thread, so
 * that another thread can make GL objects the first one sees. share_current tries SDL's current
 * context first and, where EGL is built in, EGL's, and gives null when neither can be shared. The
 * kind it stores decides how make_current, release_current and the destructor read the two untyped
 * handles.
 */
#include "kivoro/app/render/worker_context.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#ifndef _WIN32
#include <epoxy/egl.h>
#endif

namespace kivoro::app {
namespace {

// A context of SDL's window sharing the current one; SDL makes the new one
// current, so the window's is made current again.
SDL_GLContext share_sdl(SDL_Window* window, SDL_GLContext current) {
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    SDL_GLContext made = SDL_GL_CreateContext(window);
    // SDL keeps this attribute for every context made later, so it is put back at once; left at 1,
    // an unrelated context would share too.
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    // Runs even when creation failed: the caller tests the result only after its own context is
    // current again.
    SDL_GL_MakeCurrent(window, current);
    return made;
}

#ifndef _WIN32
// An EGL context sharing the current one, of its config (none for a
// config-less context), made current later without a surface.
EGLContext share_egl(EGLDisplay display, EGLContext current) {
    // make_current passes EGL_NO_SURFACE for both surfaces, which a context with a
    // version-dependent default framebuffer needs this extension for.
    if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context")) return EGL_NO_CONTEXT;
    EGLint config_id = 0;
    eglQueryContext(display, current, EGL_CONFIG_ID, &config_id);
    EGLConfig config = EGL_NO_CONFIG_KHR;
    // With EGL_CONFIG_ID in the list EGL ignores the other attributes, so one config at most can
    // match.
    if (config_id != 0) {
        const EGLint wanted[] = {EGL_CONFIG_ID, config_id, EGL_NONE};
        EGLint found = 0;
        if (!eglChooseConfig(display, wanted, &config, 1, &found) || found != 1) return EGL_NO_CONTEXT;
    }
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Version and profile are copied from the current context: a 4.5 core one asks for major 4,
    // minor 5 and the core bit.
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 major,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 minor,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 (profile & GL_CONTEXT_CORE_PROFILE_BIT) ? EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT
                                                                         : EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    // The bound API is state of each thread and decides what eglCreateContext makes, which is why
    // make_current binds it again on its own thread.
    if (!eglBindAPI(EGL_OPENGL_API)) return EGL_NO_CONTEXT;
    return eglCreateContext(display, config, current, attributes);
}
#endif

}  // namespace

std::unique_ptr<SharedGlContext> SharedGlContext::share_current() {
#ifdef _WIN32
    // A second thread's shared context ends the program at its first GL
    // call on Windows (seen under Wine): the window thread records alone.
    return nullptr;
#endif
    if (SDL_GLContext current = SDL_GL_GetCurrentContext()) {
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        if (!window) return nullptr;
        SDL_GLContext made = share_sdl(window, current);
        if (!made) return nullptr;
        return std::unique_ptr<SharedGlContext>(new SharedGlContext(Kind::Sdl, window, made));
    }
#ifndef _WIN32
    if (!epoxy_has_egl()) return nullptr;
    EGLContext current = eglGetCurrentContext();
    EGLDisplay display = eglGetCurrentDisplay();
    if (current == EGL_NO_CONTEXT || display == EGL_NO_DISPLAY) return nullptr;
    EGLContext made = share_egl(display, current);
    if (made == EGL_NO_CONTEXT) return nullptr;
    return std::unique_ptr<SharedGlContext>(new SharedGlContext(Kind::Egl, display, made));
#else
    return nullptr;
#endif
}

// Deletes the context alone; the window or display it was made from is left as it is.
SharedGlContext::~SharedGlContext() {
    if (kind_ == Kind::Sdl) {
        SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context_));
        return;
    }
#ifndef _WIN32
    eglDestroyContext(static_cast<EGLDisplay>(display_), static_cast<EGLContext>(context_));
#endif
}

bool SharedGlContext::make_current() const {
    if (kind_ == Kind::Sdl)
        return SDL_GL_MakeCurrent(static_cast<SDL_Window*>(display_), static_cast<SDL_GLContext>(context_)) == 0;
#ifndef _WIN32
    return eglBindAPI(EGL_OPENGL_API) && eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE,
                                                        EGL_NO_SURFACE, static_cast<EGLContext>(context_));
#else
    return false;
#endif
}

// Unbinds on the calling thread, so it has to run on the thread that called make_current.
void SharedGlContext::release_current() const {
    if (kind_ == Kind::Sdl) {
        SDL_GL_MakeCurrent(static_cast<SDL_Window*>(display_), nullptr);
        return;
    }
#ifndef _WIN32
    eglMakeCurrent(static_cast<EGLDisplay>(display_), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
#endif
}

}  // namespace kivoro::app
