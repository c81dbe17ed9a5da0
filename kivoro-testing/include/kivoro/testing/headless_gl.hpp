// A headless OpenGL 4.5 core context (EGL's surfaceless platform with Mesa;
// on Windows a hidden window's), for tests and tools that render without a display, plus an offscreen
// framebuffer that stands in for a window's target.
// The context is current on the thread that made it, and used there only. A
// context that cannot be made is a returned sentence.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kivoro/app/render/gl_worker.hpp"

namespace kivoro::app {

// Whether a test that needs a GL context must fail, not skip, when none can
// be made: yes when the environment variable CI is set to anything but "",
// "0" or "false" (any case); CI services set CI=true, so a CI without GL
// never passes quietly.
bool gl_required();

class HeadlessGl {
public:
    // Creates the context and makes it current on the calling thread, or
    // returns why that was not possible.
    static std::variant<std::unique_ptr<HeadlessGl>, std::string> create();
    ~HeadlessGl();
    HeadlessGl(const HeadlessGl&) = delete;
    HeadlessGl& operator=(const HeadlessGl&) = delete;

    std::string renderer_name() const;
    // Makes the context current on the calling thread again, after a window
    // of the program's own (run_window) made and ended its own.
    void make_current() const;
    // Leaves no headless context current on the calling thread, before such
    // a window makes its own (X11's GLX refuses it over a current EGL one).
    static void release_current();
    // A second context shared with this one, for a GL worker
    // (GlWorker::start): its make_current makes it current on the calling
    // thread, its release destroys it. Empty when none can be made.
    GlWorkerContext shared_context() const;

private:
    HeadlessGl() = default;
    void* display_ = nullptr;
    void* context_ = nullptr;
};

// An RGBA8 framebuffer of a fixed size, bound as the draw target by bind().
class OffscreenTarget {
public:
    OffscreenTarget(uint32_t width, uint32_t height);
    ~OffscreenTarget();
    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;

    void bind() const;
    GLuint framebuffer() const { return framebuffer_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // RGBA bytes, rows top to bottom (the window's top row first).
    std::vector<uint8_t> read_top_down() const;

private:
    uint32_t width_, height_;
    GLuint framebuffer_ = 0, color_ = 0;
};

}  // namespace kivoro::app
