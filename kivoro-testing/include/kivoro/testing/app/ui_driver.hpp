// The ui driver: runs the real frame UI of an App in a headless EGL context
// with the real OpenGL3 back end and a stepped clock, injects pointer, key,
// text and finger input, and records every widget through the ui layer, so
// tests click by label and read the texts on screen and the App.
// The test's own thread only (it owns the GL and ImGui contexts). Without a GL
// context driver_gl() is null (the tests then skip).
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/imgui_context.hpp"

namespace kivoro::app::testing {

inline HeadlessGl* driver_gl() {
    static std::unique_ptr<HeadlessGl> gl = [] {
        auto made = HeadlessGl::create();
        return std::holds_alternative<std::string>(made) ? nullptr
                                                         : std::move(std::get<std::unique_ptr<HeadlessGl>>(made));
    }();
    // A window the test ran in-process (run_window) leaves no context current.
    if (gl) gl->make_current();
    return gl.get();
}

// A private folder tree for one test: roaming and local data, models.
struct TestFolders {
    TestFolders() {
        root = std::filesystem::temp_directory_path() /
               ("kivoro-shell-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "roaming");
        std::filesystem::create_directories(root / "local");
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }
    ~TestFolders() { std::filesystem::remove_all(root); }
    AppServices services() const {
        AppServices s;
        s.roaming = root / "roaming";
        s.models_dir = root / "local" / "models";
        s.handoff = core::HandoffFolder(root / "local" / "Handoff");
        s.vault = std::make_shared<dataprotect::Vault>(root / "roaming" / "CalvorinKivoro");
        return s;
    }
    std::filesystem::path root;
};

class UiDriver {
public:
    UiDriver(LaunchArgs launch, AppServices services, bool gpu = true, float width = 1360, float height = 860)
        : target_(static_cast<uint32_t>(width), static_cast<uint32_t>(height)) {
        input_.screen_points = {width, height};
        services.repaint = repaint_;
        if (gpu) services.resources = &resources_;
        gpu_ = gpu;
        app_ = std::make_unique<App>(std::move(launch), std::move(services));
        ui::set_recorder(&record_);
    }
    ~UiDriver() {
        ui::set_recorder(nullptr);
        app_.reset();
        resources_.write([](TypeMap& m) {
            m.remove<Renderer>();
            return 0;
        });
    }

    App& app() { return *app_; }
    const ui::FrameRecord& record() const { return record_; }
    RecordingWindow& window() { return window_; }
    double now() const { return input_.time; }
    PaintCallbackResources& resources() { return resources_; }
    RepaintHandle& repaint() { return repaint_; }                            // what the frames asked of the window
    std::vector<uint8_t> pixels() const { return target_.read_top_down(); }  // the last frame's, RGBA

    // Runs one frame `dt` seconds after the last.
    void frame(double dt = 1.0 / 60.0) {
        input_.time += dt;
        input_.delta = static_cast<float>(dt);
        input_.events = take_frame_events(queue_);
        apply_held_state(input_, held_);
        record_.clear();
        target_.bind();
        run_app_frame(*app_, input_, repaint_, gpu_ ? &resources_ : nullptr, &window_,
                      {static_cast<int>(target_.width()), static_cast<int>(target_.height())});
        input_.close_requested = false;
    }
    void frames(int n, double dt = 1.0 / 60.0) {
        for (int i = 0; i < n; ++i) frame(dt);
    }
    // Frames until `done` holds (background work runs in real time meanwhile).
    bool run_until(const std::function<bool()>& done, double real_seconds = 30.0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(real_seconds);
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // The window's size in points from the next frame on, as after a resize (at most the
    // size it was made with: the drawing target keeps its pixels).
    void resize(float width, float height) { input_.screen_points = {width, height}; }
    void push(InputEvent e) { queue_.push_back(std::move(e)); }
    void move_to(float x, float y) {
        InputEvent e;
        e.type = InputEvent::Type::PointerMove;
        e.position = {x, y};
        push(e);
    }
    void button(PointerButton b, bool pressed, float x, float y) {
        InputEvent e;
        e.type = InputEvent::Type::PointerButton;
        e.button = b;
        e.pressed = pressed;
        e.position = {x, y};
        push(e);
    }
    // Clicks the centre of the widget labelled `label` in the last frame; false when it is not there.
    bool click(std::string_view label) { return click_widget(record_.find(label)); }
    // The same by the widget's id (fields whose label is hidden, "##name").
    bool click_id(std::string_view id) {
        const ui::RecordedWidget* found = nullptr;
        for (const auto& w : record_.widgets)
            if (w.id == id) found = &w;
        return click_widget(found);
    }
    bool click_widget(const ui::RecordedWidget* w) {
        if (!w || !w->enabled) return false;
        const float x = (w->rect[0] + w->rect[2]) * 0.5f, y = (w->rect[1] + w->rect[3]) * 0.5f;
        move_to(x, y);
        frame();
        button(PointerButton::Primary, true, x, y);
        frame();
        button(PointerButton::Primary, false, x, y);
        frame();
        return true;
    }
    void key(Key k, Modifiers m = {}) {
        InputEvent down;
        down.type = InputEvent::Type::KeyDown;
        down.key = down.physical = k;
        down.modifiers = m;
        InputEvent up = down;
        up.type = InputEvent::Type::KeyUp;
        push(down);
        push(up);
    }
    void hold(Key k, bool down) {
        InputEvent e;
        e.type = down ? InputEvent::Type::KeyDown : InputEvent::Type::KeyUp;
        e.key = e.physical = k;
        push(e);
    }
    void type(std::string text) {
        InputEvent e;
        e.type = InputEvent::Type::Text;
        e.text = std::move(text);
        push(e);
    }

private:
    bool have_gl_ = driver_gl() != nullptr;
    kivoro::testing::GuiContext gui_{{.fonts = build_fonts, .gl_backend = true}};  // after the GL context
    OffscreenTarget target_;
    PaintCallbackResources resources_;
    RepaintHandle repaint_;
    RecordingWindow window_;
    ui::FrameRecord record_;
    FrameInput input_;
    std::deque<InputEvent> queue_;
    std::array<bool, static_cast<size_t>(Key::Count)> held_{};
    std::unique_ptr<App> app_;
    bool gpu_ = true;
};

}  // namespace kivoro::app::testing
