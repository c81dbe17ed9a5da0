#include "kivoro/os/stop_signals.hpp"
#include "kivoro/app/shell/window.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/paint.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/shell/font_texture.hpp"
#include "kivoro/app/shell/startup_gl.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/logging.hpp"

namespace kivoro::app {
namespace {

Key key_from_sdl(SDL_Keycode k) {
    if (k >= SDLK_a && k <= SDLK_z) return static_cast<Key>(static_cast<int>(Key::A) + (k - SDLK_a));
    if (k >= SDLK_0 && k <= SDLK_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (k - SDLK_0));
    if (k >= SDLK_F1 && k <= SDLK_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (k - SDLK_F1));
    switch (k) {
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_RETURN: return Key::Enter;
    case SDLK_KP_ENTER: return Key::KeypadEnter;
    case SDLK_TAB: return Key::Tab;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_SPACE: return Key::Space;
    case SDLK_LEFT: return Key::Left;
    case SDLK_RIGHT: return Key::Right;
    case SDLK_UP: return Key::Up;
    case SDLK_DOWN: return Key::Down;
    case SDLK_HOME: return Key::Home;
    case SDLK_END: return Key::End;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_PRINTSCREEN: return Key::Print;
    case SDLK_AC_BACK: return Key::Back;
    case SDLK_LSHIFT: return Key::LeftShift;
    case SDLK_RSHIFT: return Key::RightShift;
    case SDLK_LCTRL: return Key::LeftCtrl;
    case SDLK_RCTRL: return Key::RightCtrl;
    case SDLK_LALT: return Key::LeftAlt;
    case SDLK_RALT: return Key::RightAlt;
    default: return Key::None;
    }
}

class SdlWindow : public WindowControl {
public:
    explicit SdlWindow(SDL_Window* w) : window_(w) {}
    void set_title(const std::string& t) override { SDL_SetWindowTitle(window_, t.c_str()); }
    void unminimise_and_focus() override {
        SDL_RestoreWindow(window_);
        SDL_RaiseWindow(window_);
    }
    void request_attention() override {
#if SDL_VERSION_ATLEAST(2, 0, 16)
        SDL_FlashWindow(window_, SDL_FLASH_BRIEFLY);
#endif
    }
    void set_cursor_grab(bool g) override { SDL_SetWindowGrab(window_, g ? SDL_TRUE : SDL_FALSE); }
    void show_cursor(bool s) override { SDL_ShowCursor(s ? SDL_ENABLE : SDL_DISABLE); }
    void warp_pointer(float x, float y) override {
        const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
        if (translator) translator->warped_to = std::array<int, 2>{px, py};
        SDL_WarpMouseInWindow(window_, px, py);
    }
    void close() override { closing = true; }
    bool closing = false;
    SdlTranslator* translator = nullptr;

private:
    SDL_Window* window_;
};

// True while a window that appeared in this frame is still hidden: ImGui
// measures a new window in its first frame and shows it only in the next
// (the top bar after a click that skips the sign-in).
bool new_window_hidden() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (w->Active && w->Hidden && !(w->Flags & ImGuiWindowFlags_ChildWindow)) return true;
    return false;
}

// True when a table drawn this frame has a column sized to its contents
// whose contents this frame differ from those its width was taken from: the
// next frame gives it its new width (a button appearing in a fitted column).
bool table_column_settling() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int n = 0; n < g.Tables.GetMapSize(); ++n) {
        const ImGuiTable* t = g.Tables.TryGetMapData(n);
        if (!t || t->LastFrameActive != g.FrameCount) continue;
        for (int c = 0; c < t->ColumnsCount; ++c) {
            const ImGuiTableColumn& col = t->Columns[c];
            if (!col.IsEnabled || (col.Flags & ImGuiTableColumnFlags_WidthStretch) ||
                col.InitStretchWeightOrWidth > 0.0f)
                continue;
            float content = ImMax(col.ContentMaxXFrozen, col.ContentMaxXUnfrozen) - col.WorkMinX;
            if (!(col.Flags & ImGuiTableColumnFlags_NoHeaderWidth))
                content = ImMax(content, col.ContentMaxXHeadersIdeal - col.WorkMinX);
            if (ImFabs(content - col.WidthAuto) > 0.5f) return true;
        }
    }
    return false;
}

// True when a shown auto-sizing window's contents this frame differ from
// those its size was taken from: the next frame changes its size, so one
// must come even with nothing else to draw (a tool bar gaining a column).
// Also while a new window is still hidden, and while a fitted table column
// is still to take its contents' width.
bool gui_layout_settling() {
    if (new_window_hidden()) return true;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (!w->WasActive || w->Hidden || !(w->Flags & ImGuiWindowFlags_AlwaysAutoResize)) continue;
        const ImVec2 ideal(IM_FLOOR(ImMax(w->DC.CursorMaxPos.x, w->DC.IdealMaxPos.x) - w->DC.CursorStartPos.x),
                           IM_FLOOR(ImMax(w->DC.CursorMaxPos.y, w->DC.IdealMaxPos.y) - w->DC.CursorStartPos.y));
        if (ideal.x != w->ContentSizeIdeal.x || ideal.y != w->ContentSizeIdeal.y) return true;
    }
    return table_column_settling();
}

}  // namespace

namespace {

void add_key(const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    e.type = ev.type == SDL_KEYDOWN ? InputEvent::Type::KeyDown : InputEvent::Type::KeyUp;
    e.key = key_from_sdl(ev.key.keysym.sym);
    e.physical = key_from_sdl(SDL_GetKeyFromScancode(ev.key.keysym.scancode));
    e.modifiers = {(ev.key.keysym.mod & KMOD_SHIFT) != 0, (ev.key.keysym.mod & KMOD_CTRL) != 0,
                   (ev.key.keysym.mod & KMOD_ALT) != 0};
    e.repeat = ev.key.repeat != 0;
    if (e.key == Key::None) return;
    q.push_back(e);
}

// A mouse's motion (not a finger's); the motion a warp made is no raw motion.
void add_mouse_motion(SdlTranslator& t, const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    if (ev.motion.which == SDL_TOUCH_MOUSEID) return;
    e.type = InputEvent::Type::PointerMove;
    e.position = {static_cast<float>(ev.motion.x), static_cast<float>(ev.motion.y)};
    if (t.warped_to && (*t.warped_to)[0] == ev.motion.x && (*t.warped_to)[1] == ev.motion.y) t.warped_to.reset();
    else e.motion = {static_cast<float>(ev.motion.xrel), static_cast<float>(ev.motion.yrel)};
    q.push_back(e);
}

void add_mouse_button(const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    if (ev.button.which == SDL_TOUCH_MOUSEID) return;
    e.type = InputEvent::Type::PointerButton;
    e.position = {static_cast<float>(ev.button.x), static_cast<float>(ev.button.y)};
    e.button = ev.button.button == SDL_BUTTON_LEFT    ? PointerButton::Primary
               : ev.button.button == SDL_BUTTON_RIGHT ? PointerButton::Secondary
                                                      : PointerButton::Middle;
    e.pressed = ev.type == SDL_MOUSEBUTTONDOWN;
    e.clicks = ev.button.clicks;
    q.push_back(e);
}

// Keeps the set of fingers down; true when this finger event moves or
// presses the pointer (the lone finger), false when the gesture speaks for it.
bool track_finger(SdlTranslator& t, const SDL_Event& ev) {
    const int64_t id = ev.tfinger.fingerId;
    const auto it = std::find(t.fingers.begin(), t.fingers.end(), id);
    if (ev.type == SDL_FINGERDOWN) {
        if (it != t.fingers.end()) return false;
        t.fingers.push_back(id);
        t.fingers_changed = true;
        if (t.fingers.size() != 1) return false;
        t.lone_finger = id;
        return true;
    }
    if (ev.type == SDL_FINGERUP) {
        if (it == t.fingers.end()) return false;  // an up without its down
        t.fingers.erase(it);
        t.fingers_changed = true;
        // The pointer's finger lifting always releases, also after others joined it.
        return t.finger_pressed && id == t.lone_finger;
    }
    return it != t.fingers.end() && t.finger_pressed && id == t.lone_finger && t.fingers.size() == 1;
}

void add_finger(SdlTranslator& t, const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    if (t.window_id != 0 && ev.tfinger.windowID != 0 && ev.tfinger.windowID != t.window_id) return;
    if (!track_finger(t, ev)) return;  // several fingers: the gesture speaks for them
    auto unit = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; };
    e.touch = true;
    e.position = {unit(ev.tfinger.x) * t.window_size[0], unit(ev.tfinger.y) * t.window_size[1]};
    if (ev.type == SDL_FINGERMOTION) {
        e.type = InputEvent::Type::PointerMove;
    } else {
        InputEvent move = e;
        move.type = InputEvent::Type::PointerMove;
        q.push_back(move);
        e.type = InputEvent::Type::PointerButton;
        e.pressed = ev.type == SDL_FINGERDOWN;
        t.finger_pressed = e.pressed;
    }
    q.push_back(e);
}

void add_gesture(SdlTranslator& t, const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    if (ev.mgesture.numFingers < 2) return;  // no gesture without two fingers
    e.type = InputEvent::Type::Gesture;
    e.touch = true;
    e.position = {ev.mgesture.x * t.window_size[0], ev.mgesture.y * t.window_size[1]};
    e.zoom = 1.0f + ev.mgesture.dDist;
    e.rotation = ev.mgesture.dTheta;
    e.fingers = ev.mgesture.numFingers;
    // Another set of fingers has another centre: the gesture takes it as its new anchor.
    e.regrip = t.fingers_changed;
    t.fingers_changed = false;
    q.push_back(e);
}

void add_window_event(const SDL_Event& ev, InputEvent e, std::deque<InputEvent>& q) {
    if (ev.window.event == SDL_WINDOWEVENT_LEAVE) e.type = InputEvent::Type::PointerGone;
    else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) e.type = InputEvent::Type::FocusGained;
    else if (ev.window.event == SDL_WINDOWEVENT_FOCUS_LOST) e.type = InputEvent::Type::FocusLost;
    else if (ev.window.event == SDL_WINDOWEVENT_CLOSE) e.type = InputEvent::Type::CloseRequested;
    else return;
    q.push_back(e);
}

}  // namespace

void SdlTranslator::add(const SDL_Event& ev, std::deque<InputEvent>& q) {
    InputEvent e;
    // SDL stamps each event when it takes it from the system, which may be many frames before a
    // slow frame shows it; double clicks and taps are judged by these times.
    if (ev.common.timestamp != 0)
        e.time = std::max(static_cast<int32_t>(ev.common.timestamp - ticks_at_zero), 0) / 1000.0;
    switch (ev.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: return add_key(ev, e, q);
    case SDL_TEXTINPUT:
        e.type = InputEvent::Type::Text;
        e.text = ev.text.text;
        q.push_back(e);
        return;
    case SDL_MOUSEMOTION: return add_mouse_motion(*this, ev, e, q);
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return add_mouse_button(ev, e, q);
    case SDL_MOUSEWHEEL:
        e.type = InputEvent::Type::Wheel;
        e.wheel = {static_cast<float>(ev.wheel.x), static_cast<float>(ev.wheel.y)};
        q.push_back(e);
        return;
    case SDL_FINGERDOWN:
    case SDL_FINGERUP:
    case SDL_FINGERMOTION: return add_finger(*this, ev, e, q);
    case SDL_MULTIGESTURE: return add_gesture(*this, ev, e, q);
    case SDL_WINDOWEVENT: return add_window_event(ev, e, q);
    case SDL_QUIT:
        e.type = InputEvent::Type::CloseRequested;
        q.push_back(e);
        return;
    default: return;
    }
}


WindowPlacement place_window(std::array<int, 2> wanted, std::array<int, 4> work_area, std::array<int, 4> frame) {
    const int64_t room_w = std::max(work_area[2] - frame[1] - frame[3], 1),
                  room_h = std::max(work_area[3] - frame[0] - frame[2], 1);
    int64_t w = std::max(wanted[0], 1), h = std::max(wanted[1], 1);
    if (w > room_w || h > room_h) {
        // The side that runs out of room first is the work area's; the other keeps the shape.
        if (room_w * h <= room_h * w) {
            h = std::max<int64_t>(room_w * h / w, 1);
            w = room_w;
        } else {
            w = std::max<int64_t>(room_h * w / h, 1);
            h = room_h;
        }
    }
    WindowPlacement p;
    p.width = static_cast<int>(w);
    p.height = static_cast<int>(h);
    const int outer_w = p.width + frame[1] + frame[3], outer_h = p.height + frame[0] + frame[2];
    p.x = work_area[0] + std::max(0, (work_area[2] - outer_w) / 2) + frame[1];
    p.y = work_area[1] + std::max(0, (work_area[3] - outer_h) / 2) + frame[0];
    return p;
}

void restore_gui_memory(KvStorage* storage) {
    if (!storage) return;
    if (auto text = storage->get("imgui")) ImGui::LoadIniSettingsFromMemory(text->c_str(), text->size());
}

void save_gui_memory(KvStorage* storage) {
    if (!storage) return;
    size_t n = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&n);
    // The window layout is a convenience, and the store logs its own failure.
    (void)storage->set("imgui", std::string(text, n));
}

void run_app_frame(App& app, const FrameInput& input, RepaintHandle& repaint, PaintCallbackResources* resources,
                   WindowControl* window, std::array<int, 2> fb, bool show_new_windows) {
    ImGuiIO& io = ImGui::GetIO();
    feed_imgui(input, io);
    begin_gl_backend_frame();
    ImGui::NewFrame();
    std::optional<PaintCallbacks> callbacks;
    if (resources) callbacks.emplace(*resources);
    ShellFrame frame{input, repaint, resources, callbacks ? &*callbacks : nullptr, window};
    app.frame_step(frame);
    ui::FrameRecord* record = ui::recorder();
    const size_t widgets = record ? record->widgets.size() : 0, texts = record ? record->texts.size() : 0;
    app.frame_ui(frame);
    if (auto after = ui::take_frame_request()) repaint.request_after(*after);  // a hover text's delay
    if (show_new_windows && new_window_hidden()) {
        // ImGui has measured the new windows: the UI runs once more, without
        // the input, and that pass is the one drawn and recorded. The frame
        // step, the input and the first pass's paint callbacks stay this
        // frame's only.
        ImGui::EndFrame();
        if (callbacks) callbacks->clear();
        if (record) {
            record->input_pass = record->widgets;
            record->widgets.resize(widgets);
            record->texts.resize(texts);
        }
        FrameInput quiet = input;
        quiet.events.clear();
        quiet.press_gap = {-1.0, -1.0, -1.0};
        quiet.delta = 1e-4f;
        feed_imgui(quiet, io);
        ImGui::NewFrame();
        ShellFrame shown{quiet, repaint, resources, callbacks ? &*callbacks : nullptr, window};
        app.frame_ui(shown);
        if (auto after = ui::take_frame_request()) repaint.request_after(*after);
    }
    ImGui::Render();
    ScreenDescriptor screen;
    screen.size_in_pixels = {static_cast<uint32_t>(fb[0]), static_cast<uint32_t>(fb[1])};
    screen.pixels_per_point = input.pixels_per_point;
    if (callbacks) callbacks->prepare(screen);
    glViewport(0, 0, fb[0], fb[1]);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.106f, 0.106f, 0.118f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (callbacks) callbacks->clear();
}

namespace {

// Sets the window system's hints and starts it; the failure's sentence, else none.
std::optional<std::string> start_window_system() {
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    // On Windows: aware of each monitor's scale, with window sizes in points
    // and the drawable in pixels, so pixels per point is the window's DPI ÷ 96
    // (elsewhere these hints do nothing).
    SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
    SDL_SetHint(SDL_HINT_WINDOWS_DPI_SCALING, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        return std::string("Could not start the window system: ") + SDL_GetError();
    }
    // Without a display SDL falls back to drivers that show nothing; a
    // window no one can see would run on for good. Only a driver asked for
    // by name (SDL_VIDEODRIVER) may be one of those.
    const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
    const char* named = std::getenv("SDL_VIDEODRIVER");
    if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") && !(named && *named)) {
        SDL_Quit();
        return "Could not start the window system: no display is available (neither DISPLAY nor WAYLAND_DISPLAY "
               "names one that answers).";
    }
    return std::nullopt;
}

// On a small or much scaled monitor the wanted size may not fit: a
// window taller than the work area hides its own title bar.
void fit_to_work_area(SDL_Window* sdl, const WindowOptions& options) {
    if (SDL_Rect area; SDL_GetDisplayUsableBounds(std::max(SDL_GetWindowDisplayIndex(sdl), 0), &area) == 0) {
        std::array<int, 4> frame{};
        SDL_GetWindowBordersSize(sdl, &frame[0], &frame[1], &frame[2], &frame[3]);
        const WindowPlacement p = place_window({options.width, options.height}, {area.x, area.y, area.w, area.h},
                                               frame);
        if (p.width != options.width || p.height != options.height) {
            SDL_SetWindowSize(sdl, p.width, p.height);
            SDL_SetWindowPosition(sdl, p.x, p.y);
        }
    }
}

void set_window_icon(SDL_Window* sdl, const WindowOptions& options) {
    if (options.icon.width <= 0) return;
    SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(options.icon.rgba.data()),
                                                           options.icon.width, options.icon.height, 32,
                                                           options.icon.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (icon) {
        SDL_SetWindowIcon(sdl, icon);
        SDL_FreeSurface(icon);
    }
}

// The shown window, its current GL context, and a second context shared
// with it for the renderer's GL worker (null until the first frame is
// shown, and when none could be made).
struct GlWindow {
    SDL_Window* sdl = nullptr;
    SDL_GLContext gl = nullptr;
    SDL_GLContext worker = nullptr;
    SDL_GLContext warm = nullptr;  // the pipelines' warm-up's (PipelineWarmUp)
};

// A context shared with the window's, made here while the window's is
// current (SDL makes the new one current, so the window's is made current
// again). The worker makes it current over the same window; it never draws
// into the window. Null, and the renderer does its GL work on this thread,
// where the driver refuses one, and on Windows, where a second thread's
// shared context ends the program at its first GL call (seen under Wine).
SDL_GLContext make_worker_context(SDL_Window* sdl, SDL_GLContext gl) {
#ifdef _WIN32
    (void)sdl, (void)gl;
    return nullptr;
#endif
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    SDL_GLContext worker = SDL_GL_CreateContext(sdl);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    if (!worker) log_for("calvorin_kivoro")->warn("no GL context for a worker: {}", SDL_GetError());
    SDL_GL_MakeCurrent(sdl, gl);
    return worker;
}

// The worker's side of that context: made current on its thread, released there last.
GlWorkerContext shared_context(SDL_Window* sdl, SDL_GLContext worker) {
    if (!worker) return {};
    return {[sdl, worker] { return SDL_GL_MakeCurrent(sdl, worker) == 0; },
            [sdl] { SDL_GL_MakeCurrent(sdl, nullptr); }};
}

// Opens the window and makes its OpenGL 4.5 context current; on failure
// the window system is stopped and the failure's sentence comes back.
std::optional<std::string> open_gl_window(const WindowOptions& options, GlWindow& out) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 4);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 5);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_Window* sdl = SDL_CreateWindow(
        options.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width, options.height,
        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN);
    if (!sdl) {
        std::string error = std::string("Could not open the window: ") + SDL_GetError();
        SDL_Quit();
        return error;
    }
    fit_to_work_area(sdl, options);
    SDL_ShowWindow(sdl);
    set_window_icon(sdl, options);
    SDL_GLContext gl = SDL_GL_CreateContext(sdl);
    if (!gl) {
        std::string error = std::string("Could not make an OpenGL 4.5 context: ") + SDL_GetError();
        SDL_DestroyWindow(sdl);
        SDL_Quit();
        return error;
    }
    SDL_GL_MakeCurrent(sdl, gl);
    SDL_GL_SetSwapInterval(0);
    out = {sdl, gl, nullptr};
    return std::nullopt;
}

// Makes the worker's context and hands the renderer its GL worker, which
// links the programs from then on and makes the models' buffers. Called
// once the first frame is shown: the shared context costs the start a few
// milliseconds on a software rasteriser, and the first frame draws no
// scene. A model whose upload began before it goes on uploading on this
// thread, a slice a frame.
void start_gl_worker(GlWindow& w, PaintCallbackResources& resources) {
    w.worker = make_worker_context(w.sdl, w.gl);
    resources.write([&](TypeMap& map) {
        auto* r = map.get<Renderer>();
        if (!r) return 0;
        if (w.worker) w.warm = make_worker_context(w.sdl, w.gl);
        r->use_worker(GlWorker::start(shared_context(w.sdl, w.worker)), shared_context(w.sdl, w.warm));
        return 0;
    });
}

// The window's pixels per point: its drawable's width over its own.
float pixels_per_point(SDL_Window* sdl) {
    int ww = 0, wh = 0, fw = 0, fh = 0;
    SDL_GetWindowSize(sdl, &ww, &wh);
    SDL_GL_GetDrawableSize(sdl, &fw, &fh);
    return ww > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.0f;
}

// Makes ImGui's context over the built fonts (used at the window's
// density) with its GL back end; returns the window's pixels per point.
float start_imgui(SDL_Window* sdl, FontsAhead& fonts) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(fonts.atlas());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // kept in the shell's storage instead
    io.BackendPlatformName = "kivoro_sdl2";
    ImGui::StyleColorsDark();
    ImGui_ImplOpenGL3_Init("#version 450");
    const float ppp = pixels_per_point(sdl);
    fonts.use(ppp);
    return ppp;
}

// The window loop: waits for input or a due repaint, then draws one frame.
// Lives on the UI thread for the run; the window's translator points into it.
class WindowLoop {
public:
    using Clock = std::chrono::steady_clock;
    struct Parts {
        const WindowOptions& options;
        GlWindow& gl;
        App& app;
        KvStorage* store;
        RepaintHandle& repaint;
        PaintCallbackResources& resources;
        SdlWindow& window;
        GlDriverAhead& gl_driver;
        float ppp;
    };
    explicit WindowLoop(Parts parts) : p_(parts), ppp_(parts.ppp) {
        translate_.ticks_at_zero = SDL_GetTicks();
        p_.window.translator = &translate_;
    }
    WindowLoop(const WindowLoop&) = delete;
    WindowLoop& operator=(const WindowLoop&) = delete;

    // Runs until the window closes.
    void run() {
        while (step()) {}
    }

private:
    // One pass of the loop: waits, then draws when a frame is owed; false once the window closes.
    bool step() {
        take_window_events();
        const auto t = Clock::now();
        save_when_due(t);
        const bool due = p_.repaint.take_deadline_due(t).has_value();
        // A wake alone is no frame: request_after wakes the loop to wait for its new deadline.
        const bool asked = p_.repaint.take_request();
        if (queue_.empty() && owed_ == 0 && !due && !asked) return true;
        std::array<int, 2> fb{};
        const bool had_input = read_frame_input(t, fb);
        if (input_.close_requested) return false;
        draw_frame(t, fb);
        owe_frames(had_input, asked, due);
        return !p_.window.closing;
    }

    // How long to wait for an event (ms, -1: until one comes): none while
    // input or frames are owed, else until the next save or repaint deadline.
    int wait_timeout(Clock::time_point now) const {
        if (!queue_.empty() || owed_ > 0) return 0;
        auto until = next_save_;
        if (auto d = p_.repaint.deadline(); d && *d < until) until = *d;
        return static_cast<int>(
            std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
    }

    // Waits for the window's events and queues them as input.
    void take_window_events() {
        SDL_Event ev;
        if (!SDL_WaitEventTimeout(&ev, wait_timeout(Clock::now()))) return;
        int ww = 0, wh = 0;
        do {
            if (ev.type == SDL_WINDOWEVENT &&
                (ev.window.event == SDL_WINDOWEVENT_EXPOSED || ev.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
                 ev.window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED))
                owed_ = std::max(owed_, 1);
            SDL_GetWindowSize(p_.gl.sdl, &ww, &wh);
            translate_.window_size = {static_cast<float>(ww), static_cast<float>(wh)};
            translate_.window_id = SDL_GetWindowID(p_.gl.sdl);
            translate_.add(ev, queue_);
        } while (SDL_PollEvent(&ev));
    }

    void save_when_due(Clock::time_point t) {
        if (t < next_save_) return;
        p_.app.save(p_.store);
        save_gui_memory(p_.store);
        next_save_ = t + std::chrono::seconds(30);
    }

    // Fills the frame's input (time, events, held keys, sizes); `fb` gets the
    // drawable's size. True when the frame has input events of its own.
    bool read_frame_input(Clock::time_point t, std::array<int, 2>& fb) {
        input_.time = std::chrono::duration<double>(t - start_).count();
        input_.delta = static_cast<float>(std::max(input_.time - last_time_, 1e-4));
        last_time_ = input_.time;
        input_.events = take_frame_events(queue_);
        const bool had_input = !input_.events.empty();
        apply_held_state(input_, held_);
        int ww = 0, wh = 0;
        SDL_GetWindowSize(p_.gl.sdl, &ww, &wh);
        SDL_GL_GetDrawableSize(p_.gl.sdl, &fb[0], &fb[1]);
        // Another monitor's scale (or the system's scale changed): the fonts
        // are rasterised again at the new pixel size.
        const float new_ppp = ww > 0 ? static_cast<float>(fb[0]) / static_cast<float>(ww) : 1.0f;
        if (new_ppp != ppp_) {
            ppp_ = new_ppp;
            build_fonts(ppp_);
            ImGui_ImplOpenGL3_DestroyFontsTexture();  // made again as the frame starts
        }
        input_.pixels_per_point = ppp_;
        input_.screen_points = {static_cast<float>(ww), static_cast<float>(wh)};
        return had_input;
    }

    // Runs the app's frame, shows it and notes the milestones of the run.
    void draw_frame(Clock::time_point t, std::array<int, 2> fb) {
        App& app = p_.app;
        run_app_frame(app, input_, p_.repaint, &p_.resources, &p_.window, fb, true);
        // A focused text field of the touch layout asks for the platform's text input (a system keyboard).
        if (app.touch_mode && ImGui::GetIO().WantTextInput != (SDL_IsTextInputActive() == SDL_TRUE)) {
            if (ImGui::GetIO().WantTextInput) SDL_StartTextInput();
            else SDL_StopTextInput();
        }
        SDL_GL_SwapWindow(p_.gl.sdl);
        if (model_shown_ && loupe_warmed_ < 2) warm_loupe_step();
        if (p_.options.after_frame) p_.options.after_frame(app);
        ++frames_drawn_;
        log_->trace("frame {} drawn in {:.1f} ms", frames_drawn_,
                    std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (frames_drawn_ == 1) after_first_frame();
        if (!model_shown_ && app.viewer && !app.loading && scene_drawn()) after_model_shown();
        if (p_.gl.warm) drop_warm_context();
    }

    void after_first_frame() {
        log_->info("first frame drawn");
        p_.gl_driver.release();
        start_gl_worker(p_.gl, p_.resources);
        // Behind the first frame, while a model may be loading: the tool
        // bar's icons, decoded and resized on a thread of their own, so that
        // the frame that first shows it only makes their textures.
        icon_cache().use_ahead(
            std::make_unique<IconsAhead>(button_icon_pictures(kIconButtonWidth, kIconButtonHeight, ppp_)));
        // Behind the first frame, while a model may be loading: the scene programs.
        p_.resources.write([](TypeMap& map) {
            if (auto* r = map.get<Renderer>()) r->warm_scene_programs();
            return 0;
        });
    }

    // The pipelines' warm-up's context goes once its thread has ended, and
    // with it what the driver keeps for a context.
    void drop_warm_context() {
        const bool ended = p_.resources.write([](TypeMap& map) {
            auto* r = map.get<Renderer>();
            return !r || r->end_warm_up();
        });
        if (!ended) return;
        SDL_GL_DeleteContext(p_.gl.warm);
        p_.gl.warm = nullptr;
    }

    // On screen once the renderer has drawn a scene of it, not when the
    // viewer first exists (its first frames wait for the layout).
    bool scene_drawn() {
        return p_.resources.write([](TypeMap& map) {
            const auto* r = map.get<Renderer>();
            return r != nullptr && r->last_frame.has_value();
        });
    }

    void after_model_shown() {
        model_shown_ = true;
        log_->info("model on screen");
        // The snap index waits for its first use (the dimension tool's first
        // hover), which builds it off this thread: a model only looked at
        // never holds it.
        p_.repaint.request();  // the loupe's warm-up, in the frames that follow
    }

    // Once the model is on screen, a step a frame behind the swap: the
    // loupe's first use (the dimension tool's magnifier) then compiles nothing.
    void warm_loupe_step() {
        ScreenDescriptor screen;
        screen.pixels_per_point = ppp_;
        const bool done = p_.resources.write([&](TypeMap& map) { return warm_loupe(map, screen, loupe_warmed_); });
        if (done || ++loupe_warm_tries_ > 30) {
            ++loupe_warmed_;
            loupe_warm_tries_ = 0;
        }
        if (loupe_warmed_ < 2) p_.repaint.request();
        else log_->info("the loupe is drawn ahead of its first use");
    }

    // The frames still owed after this one: ImGui's settling, the layout
    // following input, and auto-sizing windows that still change size.
    void owe_frames(bool had_input, bool asked, bool due) {
        owed_ = std::max(0, owed_ - 1);
        if (had_input) owed_ = std::max(owed_, 1);  // one more frame for the layout to follow the input
        if (had_input || asked || due) settling_ = 0;
        if (owed_ == 0 && settling_ < 4 && gui_layout_settling()) {
            owed_ = 1;
            ++settling_;
        }
    }

    Parts p_;
    float ppp_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point next_save_ = start_ + std::chrono::seconds(30);
    std::deque<InputEvent> queue_;
    std::array<bool, static_cast<size_t>(Key::Count)> held_{};
    SdlTranslator translate_;
    FrameInput input_;
    int owed_ = 2;  // first frames: ImGui settles its layout
    double last_time_ = 0.0;
    uint64_t frames_drawn_ = 0;
    bool model_shown_ = false;
    // The warm_loupe steps done, and the frames the next one has waited.
    int loupe_warmed_ = 0, loupe_warm_tries_ = 0;
    int settling_ = 0;  // frames drawn in a row only for auto-sizing windows to settle
    std::shared_ptr<spdlog::logger> log_ = log_for("calvorin_kivoro");
};

// Saves the app and the GUI's memory, then takes down the app, the
// renderer, ImGui, the GL context, the window and the window system.
void close_window(std::unique_ptr<App> app, KvStorage* store, PaintCallbackResources& resources, RepaintHandle& repaint,
                  GlWindow window) {
    app->save(store);
    save_gui_memory(store);
    app.reset();
    resources.write([](TypeMap& map) {
        map.remove<Renderer>();
        return 0;
    });
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext();
    // Released by their threads, which went with the renderer.
    if (window.worker) SDL_GL_DeleteContext(window.worker);
    if (window.warm) SDL_GL_DeleteContext(window.warm);
    SDL_GL_DeleteContext(window.gl);
    SDL_DestroyWindow(window.sdl);
    // Threads that outlive the window (the hand-off watcher, detached
    // requests) must not push events into a stopped SDL.
    repaint.set_waker({});
    SDL_Quit();
}

}  // namespace

core::Done run_window(const WindowOptions& options, const AppCreator& create) {
    // Until the loop runs, a stop request ends the process: connecting to a
    // display that never answers must not make it unstoppable.
    os::end_on_stop_signals();
    WindowAhead ahead;
    return run_window(options, create, ahead);
}

core::Done run_window(const WindowOptions& options, const AppCreator& create, WindowAhead& ahead) {
    if (auto error = start_window_system()) return core::failed(std::move(*error));
    GlWindow gl_window;
    if (auto error = open_gl_window(options, gl_window)) return core::failed(std::move(*error));
    const float ppp = start_imgui(gl_window.sdl, ahead.fonts);

    auto storage = KvStorage::open(roaming_data_folder());
    KvStorage* store = storage ? &*storage : nullptr;
    restore_gui_memory(store);

    PaintCallbackResources resources;
    RepaintHandle repaint;
    const Uint32 wake_event = SDL_RegisterEvents(1);
    repaint.set_waker([wake_event] {
        SDL_Event e{};
        e.type = wake_event;
        SDL_PushEvent(&e);
    });
    ShellCreation creation{&resources, repaint, store};
    std::unique_ptr<App> app = create(creation);
    SdlWindow window(gl_window.sdl);
    WindowLoop loop({options, gl_window, *app, store, repaint, resources, window, ahead.gl_driver, ppp});
    // From here a stop request closes the window as the user would (saved).
    const os::StopSignalRoute stop_route([] {
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    });
    loop.run();
    close_window(std::move(app), store, resources, repaint, gl_window);
    return core::done();
}

}  // namespace kivoro::app
