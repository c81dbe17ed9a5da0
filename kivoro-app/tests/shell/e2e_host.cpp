// kivoro-e2e-host: the real App in the real window shell, for end-to-end
// tests under Xvfb. After every drawn frame it writes what the widget layer
// recorded (kind, label, id, rectangle in window points, enabled; every text
// drawn) to the labels file, replacing it whole by a rename, so a test
// reads a complete frame and clicks by label with xdotool. With each frame go
// the pointer and its primary button as that frame saw them, and for the
// button's last press and last release the widgets under the pointer in the
// frame that took it ("press", "release"), so a test knows whether a click
// took even when the widgets moved between the two.
//
// Xvfb has no touch device, so fingers come as lines on standard input, one
// event a line, positions in window points:
//   finger down|move|up ID X Y
//   gesture X Y DIST THETA FINGERS      (SDL's multi-gesture: dDist, dTheta)
//   frame                               (no event: just one more frame)
// Each frame pushes the next waiting event into the real event loop with
// SDL_PushEvent (so every event gets a frame of its own); the labels file's
// "fingers_done" counts the lines whose event a drawn frame has taken in.
// Like the program, the host is the running copy of its local folder: a
// later start with --bake or --show hands its request over to this window.
//
//   kivoro-e2e-host --labels FILE [--server URL] [--ca FILE] [--size WxH]
//                   [--touch] [--] [program arguments: a model path, --demo, a link]
//
// Test code only; never shipped.
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SDL_MAIN_HANDLED
#define SDL_MAIN_HANDLED  // a plain main on Windows too
#endif
#include <SDL.h>
#include <imgui.h>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <poll.h>
#include <unistd.h>
#endif

#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/os/heap.hpp"
#include "kivoro/process/process.hpp"

#ifdef _WIN32
// Last: its macros ("near", "far") would clash with the program's headers.
#include <windows.h>
#endif

namespace {
namespace fs = std::filesystem;
using namespace kivoro;

struct HostOptions {
    fs::path labels;
    std::string server;
    std::string ca;
    int width = 1360;
    int height = 860;
    bool touch = false;
    std::vector<std::string> program_args;
};

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "%s\nusage: kivoro-e2e-host --labels FILE [--server URL] [--ca FILE] [--size WxH] [--touch] [--] "
                 "[arguments]\n",
                 why.c_str());
    return 2;
}

// The pushed-finger channel: a reader thread collects standard input's lines
// and asks for a frame; the UI thread turns one line a frame into an SDL event.
class FingerFeed {
public:
    explicit FingerFeed(app::RepaintHandle repaint) : repaint_(std::move(repaint)) {
        reader_ = std::thread([this] { read(); });
    }
    FingerFeed(const FingerFeed&) = delete;
    FingerFeed& operator=(const FingerFeed&) = delete;
    ~FingerFeed() {
        stop_ = true;
        reader_.join();
    }

    // On the UI thread after a drawn frame: what that frame took in is done,
    // then the next line's event goes into the loop.
    void after_frame() {
        done_ = pushed_;
        std::string line;
        {
            std::lock_guard lock(mutex_);
            if (lines_.empty()) return;
            line = std::move(lines_.front());
            lines_.pop_front();
        }
        ++pushed_;
        SDL_Event ev{};
        if (line != "frame") {  // "frame" pushes nothing: the test just sees one more frame drawn
            if (parse(line, ev)) SDL_PushEvent(&ev);
            else std::fprintf(stderr, "kivoro-e2e-host: finger line not understood: %s\n", line.c_str());
        }
        repaint_.request();  // a frame comes even when the loop drops the event
    }
    uint64_t done() const { return done_; }

private:
    // Up to `size` bytes of standard input, waiting at most 50 ms for some:
    // 0 when none came, -1 at the end of input.
    static long read_some(char* buf, size_t size) {
#ifdef _WIN32
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        DWORD ready = 0, got = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr)) return -1;
        if (ready == 0) {
            Sleep(50);  // an anonymous pipe cannot be waited on
            return 0;
        }
        if (!ReadFile(in, buf, static_cast<DWORD>(std::min<size_t>(size, ready)), &got, nullptr) || got == 0) return -1;
        return static_cast<long>(got);
#else
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 50);
        if (ready <= 0) return 0;
        const ssize_t n = ::read(STDIN_FILENO, buf, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;  // a signal or no data yet: not the end
        return n <= 0 ? -1 : static_cast<long>(n);
#endif
    }

    void read() {
        std::string partial;
        char buf[4096];
        while (!stop_) {
            const long n = read_some(buf, sizeof buf);
            if (n == 0) continue;
            if (n < 0) return;  // end of input: no more fingers
            partial.append(buf, static_cast<size_t>(n));
            size_t at;
            bool any = false;
            while ((at = partial.find('\n')) != std::string::npos) {
                std::string line = partial.substr(0, at);
                partial.erase(0, at + 1);
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                any = true;
            }
            if (any) repaint_.request();
        }
    }

    static bool parse(const std::string& line, SDL_Event& ev) {
        SDL_Window* window = SDL_GL_GetCurrentWindow();
        int w = 1, h = 1;
        if (window) SDL_GetWindowSize(window, &w, &h);
        const float sw = static_cast<float>(std::max(w, 1)), sh = static_cast<float>(std::max(h, 1));
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "finger") {
            std::string what;
            long long id = 0;
            float x = 0, y = 0;
            if (!(in >> what >> id >> x >> y)) return false;
            if (what == "down") ev.type = SDL_FINGERDOWN;
            else if (what == "move") ev.type = SDL_FINGERMOTION;
            else if (what == "up") ev.type = SDL_FINGERUP;
            else return false;
            ev.tfinger.timestamp = SDL_GetTicks();
            ev.tfinger.touchId = kTouchDevice;
            ev.tfinger.fingerId = id;
            ev.tfinger.x = x / sw;
            ev.tfinger.y = y / sh;
            ev.tfinger.pressure = ev.type == SDL_FINGERUP ? 0.0f : 1.0f;
            ev.tfinger.windowID = window ? SDL_GetWindowID(window) : 0;
            return true;
        }
        if (kind == "gesture") {
            float x = 0, y = 0, dist = 0, theta = 0;
            int fingers = 0;
            if (!(in >> x >> y >> dist >> theta >> fingers) || fingers < 0 || fingers > 0xffff) return false;
            ev.type = SDL_MULTIGESTURE;
            ev.mgesture.timestamp = SDL_GetTicks();
            ev.mgesture.touchId = kTouchDevice;
            ev.mgesture.x = x / sw;
            ev.mgesture.y = y / sh;
            ev.mgesture.dDist = dist;
            ev.mgesture.dTheta = theta;
            ev.mgesture.numFingers = static_cast<Uint16>(fingers);
            return true;
        }
        return false;
    }

    static constexpr SDL_TouchID kTouchDevice = 7;
    app::RepaintHandle repaint_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
    uint64_t pushed_ = 0, done_ = 0;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The primary button's last press and last release, each as the frame that
// took it saw it: how many there have been, and the labels and whole ids of
// the enabled widgets under the pointer in the UI pass that took the input.
// A button acts on the release, and only when the press and the release both
// came over it, so a test tells from these whether a click took, whatever
// moved in the frames between or after them.
struct ButtonEdge {
    uint64_t count = 0;
    std::vector<std::string> under;

    void take(const std::vector<app::ui::RecordedWidget>& widgets, ImVec2 at) {
        ++count;
        under.clear();
        for (const auto& w : widgets) {
            if (!w.enabled || at.x < w.rect[0] || at.x > w.rect[2] || at.y < w.rect[1] || at.y > w.rect[3]) continue;
            under.push_back(w.label);
            if (w.id != w.label) under.push_back(w.id);
        }
    }
    nlohmann::json json() const { return {{"count", count}, {"under", under}}; }
};

// The edges come from the button's state frame to frame: a frame that ran
// its UI twice shows no press or release to the second pass.
struct PointerEdges {
    ButtonEdge press, release;
    bool down = false;

    // After a drawn frame: the edge that frame took in, if any.
    void note(const app::ui::FrameRecord& record) {
        const ImGuiIO& io = ImGui::GetIO();
        if (io.MouseDown[0] == down) return;
        down = io.MouseDown[0];
        (down ? press : release).take(record.input_pass.empty() ? record.widgets : record.input_pass, io.MousePos);
    }
};

nlohmann::json vec3(const app::Vec3& v) { return {v[0], v[1], v[2]}; }

// The open viewer's state a test checks: camera, selection, the loupe.
nlohmann::json viewer_state(const app::App& a) {
    const app::Viewer* v = a.viewer ? a.viewer->open_viewer() : nullptr;
    if (!v) return nullptr;
    return {{"eye", vec3(v->camera.eye)},  {"target", vec3(v->camera.target)},
            {"selection", v->selection},   {"dimension_tool", v->dimension_tool},
            {"hold", v->hold_drag_active}, {"loupe", v->loupe_finger.has_value() && v->dimension_tool}};
}

// The frame's record as JSON, replacing `path` whole: readers see the old
// frame or the new one, never a part; false when it was not replaced. The
// file is a channel to the test, so it is not flushed to disk.
bool write_record(const fs::path& path, uint64_t frame, const app::ui::FrameRecord& record, const app::App& a,
                  uint64_t fingers_done, const PointerEdges& edges) {
    nlohmann::json widgets = nlohmann::json::array();
    for (const auto& w : record.widgets)
        widgets.push_back({{"kind", w.kind},
                           {"label", w.label},
                           {"id", w.id},
                           {"rect", {w.rect[0], w.rect[1], w.rect[2], w.rect[3]}},
                           {"enabled", w.enabled}});
    nlohmann::json doc = {{"frame", frame},
                          {"title", a.window_title},
                          {"signed_in", a.session.has_value()},
                          {"model_open", a.viewer != nullptr},
                          {"loading", a.loading.has_value()},
                          // Where the frame saw the pointer, so a test clicks only once a frame
                          // has hovered the point it moved to.
                          {"mouse", {ImGui::GetIO().MousePos.x, ImGui::GetIO().MousePos.y}},
                          {"mouse_down", ImGui::GetIO().MouseDown[0]},
                          {"press", edges.press.json()},
                          {"release", edges.release.json()},
                          {"fingers_done", fingers_done},
                          {"viewer", viewer_state(a)},
                          {"widgets", std::move(widgets)},
                          {"texts", record.texts}};
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text << '\n';
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    os::set_heap_for_large_arrays();  // as the program does
    const std::vector<std::string> args = process::program_arguments(argc, argv);
    HostOptions o;
    bool rest = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (rest) {
            o.program_args.push_back(a);
        } else if (a == "--") {
            rest = true;
        } else if (a == "--labels") {
            if (!value(v)) return usage("--labels needs a file");
            o.labels = v;
        } else if (a == "--server") {
            if (!value(o.server)) return usage("--server needs an address");
        } else if (a == "--ca") {
            if (!value(o.ca)) return usage("--ca needs a file");
        } else if (a == "--size") {
            if (!value(v) || std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 || o.height <= 0)
                return usage("--size needs WIDTHxHEIGHT");
        } else if (a == "--touch") {
            o.touch = true;
        } else {
            o.program_args.push_back(a);
        }
    }
    if (o.labels.empty()) return usage("--labels is missing");

    app::start_logging();
    // The running copy, as the program claims it: a later start hands its
    // --bake and --show over to this window through the hand-off folder.
    const core::HandoffFolder handoff = core::handoff_dir();
    const app::InstanceGuard instance = app::claim_instance(handoff, handoff.lock_instance());
    app::LaunchArgs launch = app::parse_launch_args(o.program_args, core::parse_project_code);
    app::WindowOptions options = app::native_options();
    options.width = o.width;
    options.height = o.height;
    app::ui::FrameRecord record;
    app::ui::set_recorder(&record);
    uint64_t frames = 0;
    PointerEdges edges;
    std::unique_ptr<FingerFeed> fingers;
    std::optional<app::RepaintHandle> repaint;  // the window's, once it exists
    options.after_frame = [&](app::App& a) {
        if (fingers) fingers->after_frame();
        edges.note(record);
        // On Windows the rename fails while the test is reading the file: the
        // frame's labels must still reach it, so another frame comes.
        if (!write_record(o.labels, ++frames, record, a, fingers ? fingers->done() : 0, edges))
            if (repaint) repaint->request_after(0.01);
        record.clear();
    };
    core::HttpOptions http;
    http.extra_ca_file = o.ca;
    const core::Done shown = app::run_window(options, [&](app::ShellCreation& c) {
        app::AppServices s = app::shell_services(c);
        s.models_dir = app::models_dir();
        s.handoff = handoff;
        s.touch_mode = o.touch;
        fingers = std::make_unique<FingerFeed>(c.repaint);
        repaint = c.repaint;
        s.client = app::AccountClient::real(http);
        s.server_url = o.server;
        return std::make_unique<app::App>(std::move(launch), std::move(s));
    });
    fingers.reset();
    app::ui::set_recorder(nullptr);
    if (shown) return 0;
    std::fprintf(stderr, "%s\n", shown.error().message.c_str());
    return 1;
}
