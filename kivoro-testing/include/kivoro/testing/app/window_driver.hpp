// Drives the publisher window frame by frame in a headless Dear ImGui
// context: widgets are found by label in the recorded frame and clicked with
// the pointer, while jobs and reads run on real worker threads.
// The test's own thread only (it owns the ImGui context); the jobs it starts
// run on their own workers. A label not shown is a click that returns false.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/app/uikit/open_file.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::app::test {

namespace fs = std::filesystem;

inline fs::path sample_model() {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    const fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../../../..";
    return root / "platform/sketchup-sdk/samples/sample-frame.kskp";
}

// Runs the window in its own ImGui context, one frame at a time.
class WindowDriver {
public:
    explicit WindowDriver(core::PublisherSettings s) : settings(std::move(s)) { ui::set_recorder(&record); }
    ~WindowDriver() {
        // Jobs still running hold only their own shares of the log and cache.
        wait_idle();
        ui::set_recorder(nullptr);
    }
    void frame() {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        io.KeyMap[ImGuiKey_Enter] = kEnterKey;
        io.KeysDown[kEnterKey] = enter;
        record.clear();
        gui.window_frame("publisher", [&] { publish_window(ui, settings, session); });
    }
    // Each step aims where the last frame drew the widget: a running job's
    // growing log moves the widgets below it between frames.
    bool click(std::string_view label) {
        auto aim = [&] {
            const ui::RecordedWidget* w = record.find(label);
            if (!w || !w->enabled) return false;
            mouse = ImVec2((w->rect[0] + w->rect[2]) * 0.5f, (w->rect[1] + w->rect[3]) * 0.5f);
            return true;
        };
        frame();
        if (!aim()) return false;
        frame();
        aim();
        down = true;
        frame();
        aim();
        down = false;
        frame();
        return true;
    }
    // Presses and releases Enter in the focused widget.
    void press_enter() {
        enter = true;
        frame();
        enter = false;
        frame();
    }
    bool run_until(const std::function<bool()>& done, double seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Frames until the file dialog has closed and the frame after took its outcome.
    bool wait_dialog_closed(double seconds = 10) {
        const bool closed = run_until([] { return !file_dialog_open(); }, seconds);
        frame();
        return closed;
    }
    // No job running and no refresh pending.
    bool idle() { return !running_job(ui) && !ui.refresh_task; }
    // A job that ends between a frame and the check is taken in (and its
    // refresh started) by the next frame, so idle must hold across one.
    bool wait_idle() {
        return run_until([&] {
            if (!idle()) return false;
            frame();
            return idle();
        });
    }
    std::vector<core::PublishJob> jobs() const { return core::job_log_snapshot(ui.job_log); }

    kivoro::testing::GuiContext gui{{.display_size = ImVec2(1200, 900)}};  // ImGui's own font
    PublishUi ui;
    core::PublisherSettings settings;
    std::optional<core::Session> session;  // signed out unless set
    ui::FrameRecord record;
    ImVec2 mouse{-1, -1};
    bool down = false;
    bool enter = false;
    static constexpr int kEnterKey = 13;
};

// Serves the fixture's server folder through the loopback sshd: the settings
// log in to it with its key already trusted, and the tree belongs to the
// server's user (PublishServerFixture::give_to). Call again after writing into the tree.
inline void serve_over_sshd(const kivoro::testing::PublishServerFixture& server, core::PublisherSettings& settings,
                            PublishUi& ui) {
    namespace rt = remote::test;
    server.give_to(rt::sshd().user);
    settings.ssh_host = "127.0.0.1:" + std::to_string(rt::sshd().port);
    settings.ssh_user = rt::sshd().user;
    settings.ssh_password = rt::target(rt::sshd().port).password;
    settings.remote_root = kivoro::testing::service_side_path(server.local(kivoro::testing::kServerRoot));
    settings.ssh_known_hosts = rt::trusted_keys(rt::sshd().port);
    ui.store_cache = std::make_shared<remote::StoreCache>(rt::options());
}

}  // namespace kivoro::app::test
