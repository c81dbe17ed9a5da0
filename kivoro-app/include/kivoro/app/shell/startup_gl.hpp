// The GL driver loaded ahead of the window: on an X display (DISPLAY set and
// SDL_VIDEODRIVER unset or "x11") a thread of its own opens a second
// connection and asks GLX for the screen's extensions, which loads the GL
// vendor's driver (with Mesa, the driver and LLVM, their relocations and
// initialisers) while the UI thread starts SDL; the window's context then
// finds it loaded. On Windows the thread loads the system's GL library and
// describes a pixel format of the screen, which loads the display's driver.
// Elsewhere (Wayland, no display) it does nothing.
// UI thread; made before SDL starts. Nothing fails: without X or GLX the
// window loads the driver itself, as it always may.
#pragma once

#include <memory>

namespace kivoro::app {

class GlDriverAhead {
public:
    GlDriverAhead();
    ~GlDriverAhead();  // as release()
    GlDriverAhead(const GlDriverAhead&) = delete;
    GlDriverAhead& operator=(const GlDriverAhead&) = delete;
    // Waits for the thread and closes its connection; the window's own
    // context keeps the driver. Call once the window's context exists.
    void release();
    struct Ahead;  // what the thread loaded (in the source)

private:
    std::unique_ptr<Ahead> ahead_;
};

}  // namespace kivoro::app
