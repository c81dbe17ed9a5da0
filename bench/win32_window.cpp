// The Windows start benchmark's floor: a trivial Win32 window with an OpenGL
// context made through WGL (4.5 core through wglCreateContextAttribsARB when
// the driver offers it, else the legacy context), the program's window size,
// one clear and SwapBuffers, then "first frame drawn" on standard error and
// exit. It links only the system's user32, gdi32 and opengl32 and nothing of
// ours, so its start is what any such window costs on this system.
#include <windows.h>

#include <GL/gl.h>

#include <cstdio>

namespace {

constexpr int kWidth = 1360;
constexpr int kHeight = 860;

// WGL_ARB_create_context and WGL_ARB_create_context_profile.
constexpr int kContextMajor = 0x2091;
constexpr int kContextMinor = 0x2092;
constexpr int kContextProfileMask = 0x9126;
constexpr int kContextCoreProfile = 0x0001;
using CreateContextAttribs = HGLRC(WINAPI*)(HDC, HGLRC, const int*);

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_CLOSE) {
        DestroyWindow(window);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

// A 4.5 core context on `dc`, made current, replacing the current legacy one;
// the legacy one stays when the driver has no such context.
HGLRC core_context(HDC dc, HGLRC legacy) {
    auto create = reinterpret_cast<CreateContextAttribs>(
        reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
    if (!create) return legacy;
    const int attributes[] = {kContextMajor, 4, kContextMinor, 5, kContextProfileMask, kContextCoreProfile, 0};
    HGLRC core = create(dc, nullptr, attributes);
    if (!core || !wglMakeCurrent(dc, core)) {
        if (core) wglDeleteContext(core);
        wglMakeCurrent(dc, legacy);
        return legacy;
    }
    wglDeleteContext(legacy);
    return core;
}

}  // namespace

int main() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = L"KivoroWin32Floor";
    if (!RegisterClassW(&wc)) return 1;
    RECT frame{0, 0, kWidth, kHeight};
    AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = CreateWindowW(wc.lpszClassName, L"floor", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance,
                                nullptr);
    if (!window) return 1;
    HDC dc = GetDC(window);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.cDepthBits = 24;
    pfd.cStencilBits = 8;
    const int format = ChoosePixelFormat(dc, &pfd);
    if (!format || !SetPixelFormat(dc, format, &pfd)) return 1;
    HGLRC legacy = wglCreateContext(dc);
    if (!legacy || !wglMakeCurrent(dc, legacy)) return 1;
    HGLRC gl = core_context(dc, legacy);
    ShowWindow(window, SW_SHOWNORMAL);
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SwapBuffers(dc);
    glFinish();
    std::fprintf(stderr, "first frame drawn\n");
    std::fflush(stderr);
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(gl);
    ReleaseDC(window, dc);
    // The window goes with the process.
    return 0;
}
