// The headless context on Windows, which has no EGL: an OpenGL 4.5 core
// context of a hidden window (WGL), never shown, drawn through the
// offscreen target like the EGL one. The window is a plain Win32 one, not
// SDL's: the program's own window shell starts and ends SDL (SDL_Quit
// destroys every SDL window), and a test program runs it in-process.
#include <windows.h>

#include <epoxy/wgl.h>

#include "kivoro/testing/headless_gl.hpp"

namespace kivoro::app {
namespace {

constexpr wchar_t kWindowClass[] = L"KivoroHeadlessGl";

// The class of the hidden windows, registered once.
bool register_window_class() {
    static const bool registered = [] {
        WNDCLASSW c{};
        c.style = CS_OWNDC;
        c.lpfnWndProc = DefWindowProcW;
        c.hInstance = GetModuleHandleW(nullptr);
        c.lpszClassName = kWindowClass;
        return RegisterClassW(&c) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

std::variant<std::unique_ptr<HeadlessGl>, std::string> HeadlessGl::create() {
    if (!register_window_class()) return std::string("No window class for a hidden GL window.");
    HWND window = CreateWindowExW(0, kWindowClass, L"headless", WS_OVERLAPPEDWINDOW, 0, 0, 16, 16, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    if (!window) return std::string("No hidden GL window.");
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof(pfd);
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(dc, &pfd);
    if (format == 0 || !SetPixelFormat(dc, format, &pfd)) {
        DestroyWindow(window);
        return std::string("The hidden GL window has no OpenGL pixel format.");
    }
    // A legacy context first: WGL gives the one that asks for a version only through it.
    HGLRC legacy = wglCreateContext(dc);
    if (!legacy || !wglMakeCurrent(dc, legacy)) {
        if (legacy) wglDeleteContext(legacy);
        DestroyWindow(window);
        return std::string("No OpenGL context could be created.");
    }
    HGLRC context = nullptr;
    if (epoxy_has_wgl_extension(dc, "WGL_ARB_create_context_profile")) {
        const int attributes[] = {
            WGL_CONTEXT_MAJOR_VERSION_ARB,    4, WGL_CONTEXT_MINOR_VERSION_ARB, 5, WGL_CONTEXT_PROFILE_MASK_ARB,
            WGL_CONTEXT_CORE_PROFILE_BIT_ARB, 0};
        context = wglCreateContextAttribsARB(dc, nullptr, attributes);
    }
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(legacy);
    if (!context || !wglMakeCurrent(dc, context)) {
        if (context) wglDeleteContext(context);
        DestroyWindow(window);
        return std::string("No OpenGL 4.5 core context could be created.");
    }
    std::unique_ptr<HeadlessGl> gl(new HeadlessGl());
    gl->display_ = window;
    gl->context_ = context;
    return gl;
}

GlWorkerContext HeadlessGl::shared_context() const {
    // None, as the program makes none on Windows: a second thread's shared
    // context ends the process at its first GL call (seen under Wine).
    return {};
}

void HeadlessGl::make_current() const {
    wglMakeCurrent(GetDC(static_cast<HWND>(display_)), static_cast<HGLRC>(context_));
}

void HeadlessGl::release_current() {
    if (wglGetCurrentContext()) wglMakeCurrent(nullptr, nullptr);
}

HeadlessGl::~HeadlessGl() {
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(static_cast<HGLRC>(context_));
    DestroyWindow(static_cast<HWND>(display_));
}

}  // namespace kivoro::app
