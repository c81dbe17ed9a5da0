// A GL context shared with the one current on the thread that makes it, for
// a worker thread to draw into objects the first context then uses: the
// window's (SDL's), or an EGL one (the headless tests'). Made on the thread
// whose context it shares, made current on the worker and released there
// before it is destroyed (on any thread). None (nullptr) when no such
// context can be made.
#pragma once

#include <memory>

namespace kivoro::app {

class SharedGlContext {
public:
    static std::unique_ptr<SharedGlContext> share_current();
    ~SharedGlContext();
    SharedGlContext(const SharedGlContext&) = delete;
    SharedGlContext& operator=(const SharedGlContext&) = delete;

    // On the worker thread: whether the context is now current there.
    bool make_current() const;
    // On the worker thread: leaves no context current there.
    void release_current() const;

private:
    enum class Kind { Sdl, Egl };
    SharedGlContext(Kind kind, void* display, void* context) : kind_(kind), display_(display), context_(context) {}
    Kind kind_;
    void* display_;  // SDL_Window* or EGLDisplay
    void* context_;  // SDL_GLContext or EGLContext
};

}  // namespace kivoro::app
