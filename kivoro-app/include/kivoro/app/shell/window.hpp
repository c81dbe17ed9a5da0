// The window shell: an SDL2 window with the program's icon, an OpenGL 4.5
// core context, Dear ImGui with its OpenGL3 back end, and a reactive loop on
// the calling (UI) thread that sleeps until input, a repaint request or the
// next repaint deadline. Each frame runs App::frame_step and App::frame_ui
// (the UI twice when a window appears), then the paint callbacks' prepare
// steps and the draw. The settings are saved every 30 s and when the window
// closes.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/startup_gl.hpp"
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/core/base/result.hpp"

union SDL_Event;

namespace kivoro::app {

struct IconImage {
    std::vector<uint8_t> rgba;
    int width = 0;
    int height = 0;
};
// The built-in 256 × 256 icon; empty when it cannot be decoded.
IconImage load_window_icon();

struct WindowOptions {
    std::string title = "Calvorin Kivoro";
    int width = 1360;  // inner size, points
    int height = 860;
    IconImage icon;
    // Called after each drawn frame, on the UI thread (test hosts read the frame's widgets here).
    std::function<void(App&)> after_frame;
};
WindowOptions native_options();

// What the shell gives the application's creator.
struct ShellCreation {
    PaintCallbackResources* resources = nullptr;
    RepaintHandle repaint;
    KvStorage* storage = nullptr;
};
using AppCreator = std::function<std::unique_ptr<App>(ShellCreation&)>;

// Where the window opens, in points: the wanted inner size when it fits the
// monitor's work area with the window's frame around it, else the largest
// inner size of the same shape that fits (never below 1 × 1); centred in the
// work area, frame included. `frame` is the frame's top, left, bottom and
// right thickness.
struct WindowPlacement {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const WindowPlacement&) const = default;
};
WindowPlacement place_window(std::array<int, 2> wanted, std::array<int, 4> work_area, std::array<int, 4> frame);

// What a start that opens the window begins first, beside its own set-up:
// the GL driver's load and the fonts' build (for one pixel per point, the
// usual density; another builds them again). Begin it after
// os::end_on_stop_signals; UI thread.
struct WindowAhead {
    GlDriverAhead gl_driver;
    FontsAhead fonts{1.0f};
};

// Runs the window until it closes; fails when the window system, the window
// or its GL context could not be made. `ahead` is what the caller began at
// its own start (the driver released once the first frame is shown);
// without it the window begins both itself.
core::Done run_window(const WindowOptions& options, const AppCreator& create, WindowAhead& ahead);
core::Done run_window(const WindowOptions& options, const AppCreator& create);

// One frame of the application over the current ImGui context and GL
// context: feeds the input, runs the frame step and UI, renders through the
// OpenGL3 back end into the bound framebuffer of `framebuffer_size` pixels.
// With `show_new_windows`, a frame in which a window appears (hidden by ImGui
// while it measures it) runs the UI once more without input before drawing,
// so the drawn frame shows it. Shared by the window loop and the ui driver.
void run_app_frame(App& app, const FrameInput& input, RepaintHandle& repaint, PaintCallbackResources* resources,
                   WindowControl* window, std::array<int, 2> framebuffer_size, bool show_new_windows = false);

// SDL events as our input events: keys with their own modifiers, text,
// pointer, wheel; a lone finger is the pointer, several fingers are one
// gesture (SDL's multi-gesture); mouse events SDL makes from touches are dropped.
struct SdlTranslator {
    std::array<float, 2> window_size{1, 1};       // points, for finger positions
    uint32_t window_id = 0;                       // fingers over other windows are dropped (0: any)
    std::vector<int64_t> fingers;                 // down now, in the order they came
    int64_t lone_finger = 0;                      // the finger that is the pointer while it is alone
    bool finger_pressed = false;                  // its press is held
    bool fingers_changed = false;                 // a finger landed or lifted since the last gesture
    std::optional<std::array<int, 2>> warped_to;  // the pointer was moved there; its motion event is not raw motion
    uint32_t ticks_at_zero = 0;                   // SDL's tick count (ms) when the GUI clock read 0: events' times
    void add(const SDL_Event& event, std::deque<InputEvent>& queue);
};

// Keeps ImGui's own memory (window places) in the storage under "imgui".
void restore_gui_memory(KvStorage* storage);
void save_gui_memory(KvStorage* storage);

}  // namespace kivoro::app
