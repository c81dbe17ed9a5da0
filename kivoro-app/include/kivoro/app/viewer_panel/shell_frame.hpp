// What the window shell hands the application record each frame: the input,
// a repaint handle, the paint-callback resources (where the Renderer lives;
// null without a GPU), the frame's paint callbacks and the window commands.
// UI thread, for one frame; plain values, nothing fails.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "kivoro/app/render/paint_callbacks.hpp"
#include "kivoro/app/viewer_panel/frame_input.hpp"
#include "kivoro/app/viewer_panel/repaint.hpp"

namespace kivoro::app {

class WindowControl {
public:
    virtual ~WindowControl() = default;
    virtual void set_title(const std::string& title) = 0;
    virtual void unminimise_and_focus() = 0;
    virtual void request_attention() = 0;
    virtual void set_cursor_grab(bool grab) = 0;
    virtual void show_cursor(bool show) = 0;
    // Moves the pointer to (x, y) points in the window; the move's own motion is not raw motion.
    virtual void warp_pointer(float x, float y) = 0;
    virtual void close() = 0;
};

// A window that records the commands (the ui driver and tests).
class RecordingWindow : public WindowControl {
public:
    void set_title(const std::string& t) override { title = t; }
    void unminimise_and_focus() override { ++focus_requests; }
    void request_attention() override { ++attention_requests; }
    void set_cursor_grab(bool g) override {
        cursor_grabbed = g;
        cursor_commands.push_back(g ? "grab" : "release");
    }
    void show_cursor(bool s) override {
        cursor_shown = s;
        cursor_commands.push_back(s ? "show" : "hide");
    }
    void warp_pointer(float x, float y) override {
        warps.push_back({x, y});
        cursor_commands.push_back("warp");
    }
    void close() override { closed = true; }
    std::string title;
    int focus_requests = 0;
    int attention_requests = 0;
    bool cursor_grabbed = false;
    bool cursor_shown = true;
    std::vector<std::string> cursor_commands;  // "grab", "release", "show", "hide", "warp", in order
    std::vector<std::array<float, 2>> warps;
    bool closed = false;
};

struct ShellFrame {
    const FrameInput& input;
    RepaintHandle repaint;
    PaintCallbackResources* resources = nullptr;
    PaintCallbacks* callbacks = nullptr;
    WindowControl* window = nullptr;
};

}  // namespace kivoro::app
