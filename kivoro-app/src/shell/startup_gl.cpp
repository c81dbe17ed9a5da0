#include "kivoro/app/shell/startup_gl.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "kivoro/os/threads.hpp"

#if defined(__linux__)
#include <X11/Xlib.h>
#include <dlfcn.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace kivoro::app {

struct GlDriverAhead::Ahead {
#if defined(__linux__)
    // Written by the thread, read after its join.
    void* gl = nullptr;  // the GL library SDL opens too
    Display* display = nullptr;
#elif defined(_WIN32)
    HMODULE gl = nullptr;  // written by the thread, read after its join
#endif
    std::optional<os::NamedThread> thread;
};

namespace {

#if defined(__linux__)
// Whether SDL will open an X window: DISPLAY set, SDL_VIDEODRIVER unset or "x11".
bool on_x_display() {
    const char* display = std::getenv("DISPLAY");
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    return display && *display && (!driver || !*driver || std::string_view(driver) == "x11");
}
#endif

// The thread's work: the GL library and the display's driver loaded.
void load_driver([[maybe_unused]] GlDriverAhead::Ahead& a) {
#if defined(__linux__)
    // The library SDL loads for an OpenGL window; without it SDL reports the failure.
    a.gl = dlopen("libGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!a.gl) return;
    using QueryExtensions = const char* (*)(Display*, int);
    const auto query = reinterpret_cast<QueryExtensions>(dlsym(a.gl, "glXQueryExtensionsString"));
    if (!query) return;
    a.display = XOpenDisplay(nullptr);
    // The first GLX request on a connection loads the screen's driver.
    if (a.display) (void)query(a.display, DefaultScreen(a.display));
#elif defined(_WIN32)
    // The system's GL library, which SDL loads for an OpenGL window (by
    // name, so it finds this one loaded, not a copy beside the program).
    a.gl = LoadLibraryExW(L"opengl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!a.gl) return;
    // Describing a pixel format of the screen loads the display's GL
    // driver (under Wine, its X11 side and the Unix GL driver).
    HDC screen = GetDC(nullptr);
    if (!screen) return;
    PIXELFORMATDESCRIPTOR format{};
    (void)DescribePixelFormat(screen, 1, sizeof format, &format);
    ReleaseDC(nullptr, screen);
#endif
}

}  // namespace

GlDriverAhead::GlDriverAhead() {
#if defined(__linux__)
    if (!on_x_display()) return;
    // Xlib's threads first, before any connection exists (SDL asks for them too).
    if (!XInitThreads()) return;
#endif
#if defined(__linux__) || defined(_WIN32)
    auto ahead = std::make_unique<Ahead>();
    auto started = os::NamedThread::start("kivoro-gl-ahead", 0, [a = ahead.get()] { load_driver(*a); });
    if (auto* thread = std::get_if<os::NamedThread>(&started)) {
        ahead->thread = std::move(*thread);
        ahead_ = std::move(ahead);
    }
#endif
}

GlDriverAhead::~GlDriverAhead() { release(); }

void GlDriverAhead::release() {
    if (!ahead_) return;
    if (ahead_->thread) ahead_->thread->join();
#if defined(__linux__)
    if (ahead_->display) XCloseDisplay(ahead_->display);
    if (ahead_->gl) dlclose(ahead_->gl);
#elif defined(_WIN32)
    if (ahead_->gl) FreeLibrary(ahead_->gl);
#endif
    ahead_.reset();
}

}  // namespace kivoro::app
