// End-to-end tests of the real window: starts bin/kivoro-e2e-host (or another
// program of the build) with its own home, data folders and TZ, reads the
// labels file the host rewrites after every frame, and drives the window by
// label. Every wait is a condition wait with a limit; a test fails (never
// skips) when the display, a tool or the host is missing. Fingers go to the
// host's standard input (Xvfb has no touch device); each finger call returns
// once frames have taken its events in.
// Two forms behind one interface (src/e2e_host.cpp): on POSIX the host runs
// on an Xvfb display of the test program's own (started on first use and
// stopped by process id when the program ends, so tests running at once
// never share one) and is driven with xdotool; on Windows (under Wine, on the
// display Wine draws on) it is started with CreateProcessW, found by its
// process id and driven with SendInput. Shell commands (`run`: ImageMagick's
// import and compare) are POSIX sh commands on both; under Wine they run in a
// Unix child whose output comes back through files.
// The test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/testing/text_files.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::test {

namespace e2e_detail {

inline std::string env_or(const char* name, const std::string& fallback = "") {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Standard output of a POSIX sh command, or none when it failed (under
// Wine: a Unix /bin/sh child, its output and exit status read from files).
std::optional<std::string> run(const std::string& command);

// A single-quoted shell word.
inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// A path as `run`'s shell names it (under Wine: the Unix path of a Windows one).
std::string shell_path(const std::filesystem::path& path);

// This test program's process id (for names of its own).
uint32_t own_process_id();

inline std::string source_dir() { return env_or("KIVORO_SOURCE_DIR", "."); }

}  // namespace e2e_detail

// An Xvfb display of its own, started by `script` (scripts/services.d/xvfb.bash)
// with its process id and log in `state`; stopped by that process id and
// `state` removed on destruction. name() (":N") is empty when it did not start.
class XvfbDisplay {
public:
    explicit XvfbDisplay(std::filesystem::path state,
                         std::filesystem::path script = e2e_detail::source_dir() + "/scripts/services.d/xvfb.bash")
        : script_(std::move(script)), state_(std::move(state)) {
        auto out = e2e_detail::run("bash " + e2e_detail::quoted(e2e_detail::shell_path(script_)) + " start " +
                                   e2e_detail::quoted(e2e_detail::shell_path(state_)));
        if (!out) return;
        const auto at = out->find("KIVORO_TEST_DISPLAY=");
        if (at == std::string::npos) return;
        name_ = out->substr(at + 20);
        while (!name_.empty() && std::isspace(static_cast<unsigned char>(name_.back()))) name_.pop_back();
    }
    ~XvfbDisplay() {
        (void)e2e_detail::run("bash " + e2e_detail::quoted(e2e_detail::shell_path(script_)) + " stop " +
                              e2e_detail::quoted(e2e_detail::shell_path(state_)));
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
    }
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;
    const std::string& name() const { return name_; }

private:
    std::filesystem::path script_, state_;
    std::string name_;
};

// The test program's display: on POSIX an Xvfb of its own, started on first
// use and stopped when the program ends; under Wine the display Wine draws
// on (DISPLAY, set by scripts/test-windows). Empty when there is none.
class XvfbEnvironment : public ::testing::Environment {
public:
    const std::string& display();
    void TearDown() override { xvfb_.reset(); }

private:
    std::optional<XvfbDisplay> xvfb_;
    std::string wine_display_;
};

inline XvfbEnvironment* const xvfb_environment = static_cast<XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new XvfbEnvironment));

#ifdef _WIN32
// The per-user registry values that place the known folders ("AppData",
// "My Pictures"; Wine ignores USERPROFILE for them and puts Pictures in the
// Unix home): `redirect` sets one to a folder of the test's own, in "User
// Shell Folders" and in the "Shell Folders" the system caches them in; all
// are put back as they were by `restore` or on destruction.
class ShellFolders {
public:
    ShellFolders();
    ~ShellFolders();
    ShellFolders(const ShellFolders&) = delete;
    ShellFolders& operator=(const ShellFolders&) = delete;
    void redirect(const wchar_t* name, const std::filesystem::path& folder);
    void restore();

private:
    struct Saved;
    std::vector<Saved> saved_;
};
#endif

// One widget of the last frame the host wrote.
struct E2eWidget {
    std::string kind;  // "button", "label", "field", "area"
    std::string label;
    std::string id;
    std::array<float, 4> rect{};  // min x, min y, max x, max y in window points
    bool enabled = true;
    float centre_x() const { return (rect[0] + rect[2]) * 0.5f; }
    float centre_y() const { return (rect[1] + rect[3]) * 0.5f; }
};

// The open viewer as the frame left it.
struct E2eViewerState {
    std::array<float, 3> eye{}, target{};
    std::vector<uint32_t> selection;
    bool dimension_tool = false;
    bool hold = false;   // a measuring hold is on
    bool loupe = false;  // the loupe is drawn
};

// The primary button's last press or release as the frame that took it saw
// it: how many the host has taken, and the labels and whole ids of the
// enabled widgets that lay under the pointer then.
struct E2eButtonEdge {
    uint64_t count = 0;
    std::vector<std::string> under;
    bool over(std::string_view label) const {
        for (const auto& u : under)
            if (u == label) return true;
        return false;
    }
};

struct E2eFrame {
    uint64_t frame = 0;
    uint64_t fingers_done = 0;  // finger lines whose event a frame has taken in
    std::optional<E2eViewerState> viewer;
    std::string title;
    bool signed_in = false;
    bool model_open = false;
    bool loading = false;
    float mouse[2] = {-1, -1};  // the pointer as the frame saw it
    bool mouse_down = false;    // and its primary button
    E2eButtonEdge press, release;
    std::vector<E2eWidget> widgets;
    std::vector<std::string> texts;
    // A button with that label first, else any widget with it, else the
    // widget of that whole id (fields without a visible label: "##login_id").
    const E2eWidget* find(std::string_view label) const {
        for (const auto& w : widgets)
            if (w.label == label && w.kind == "button") return &w;
        for (const auto& w : widgets)
            if (w.label == label) return &w;
        for (const auto& w : widgets)
            if (w.id == label) return &w;
        return nullptr;
    }
    bool has_text(std::string_view text) const {
        for (const auto& t : texts)
            if (t == text) return true;
        return false;
    }
    bool has_text_containing(std::string_view part) const {
        for (const auto& t : texts)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
};

// Reads a labels file; none while it is absent or unreadable.
inline std::optional<E2eFrame> read_e2e_frame(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto parsed = core::strict_json::parse(s.str());
    if (!parsed) return std::nullopt;
    const auto* v = &parsed.value();
    E2eFrame f;
    auto flag = [&](const char* key) {
        const auto* m = v->find(key);
        return m && m->boolean;
    };
    if (const auto* n = v->find("frame")) f.frame = std::strtoull(n->text.c_str(), nullptr, 10);
    if (const auto* n = v->find("fingers_done")) f.fingers_done = std::strtoull(n->text.c_str(), nullptr, 10);
    if (const auto* t = v->find("title")) f.title = t->text;
    if (const auto* vs = v->find("viewer"); vs && vs->kind == core::strict_json::Value::Kind::Object) {
        E2eViewerState state;
        auto point = [&](const char* key, std::array<float, 3>& out) {
            if (const auto* m = vs->find(key); m && m->items.size() == 3)
                for (size_t i = 0; i < 3; ++i) out[i] = std::strtof(m->items[i].text.c_str(), nullptr);
        };
        auto on = [&](const char* key) {
            const auto* m = vs->find(key);
            return m && m->boolean;
        };
        point("eye", state.eye);
        point("target", state.target);
        if (const auto* m = vs->find("selection"))
            for (const auto& id : m->items)
                state.selection.push_back(static_cast<uint32_t>(std::strtoul(id.text.c_str(), nullptr, 10)));
        state.dimension_tool = on("dimension_tool");
        state.hold = on("hold");
        state.loupe = on("loupe");
        f.viewer = std::move(state);
    }
    f.signed_in = flag("signed_in");
    f.model_open = flag("model_open");
    f.loading = flag("loading");
    f.mouse_down = flag("mouse_down");
    auto edge = [&](const char* key, E2eButtonEdge& out) {
        const auto* m = v->find(key);
        if (!m) return;
        if (const auto* n = m->find("count")) out.count = std::strtoull(n->text.c_str(), nullptr, 10);
        if (const auto* u = m->find("under"))
            for (const auto& item : u->items) out.under.push_back(item.text);
    };
    edge("press", f.press);
    edge("release", f.release);
    if (const auto* m = v->find("mouse"); m && m->items.size() == 2)
        for (size_t i = 0; i < 2; ++i) f.mouse[i] = std::strtof(m->items[i].text.c_str(), nullptr);
    if (const auto* ws = v->find("widgets"))
        for (const auto& item : ws->items) {
            E2eWidget w;
            if (const auto* m = item.find("kind")) w.kind = m->text;
            if (const auto* m = item.find("label")) w.label = m->text;
            if (const auto* m = item.find("id")) w.id = m->text;
            if (const auto* m = item.find("enabled")) w.enabled = m->boolean;
            if (const auto* r = item.find("rect"); r && r->items.size() == 4)
                for (size_t i = 0; i < 4; ++i) w.rect[i] = std::strtof(r->items[i].text.c_str(), nullptr);
            f.widgets.push_back(std::move(w));
        }
    if (const auto* ts = v->find("texts"))
        for (const auto& t : ts->items) f.texts.push_back(t.text);
    return f;
}

struct E2eOptions {
    std::string server;             // the company server's address (the loopback HTTPS server's scenario)
    std::string ca;                 // its CA file
    std::vector<std::string> args;  // program arguments: a model path, "--demo", a link
    int width = 1360, height = 860;
    bool touch = false;
    std::string tz = "UTC";
    std::vector<std::string> env;  // more NAME=value for the host ("PATH=/stand-ins:...")
    // Another program of the build's bin/ in place of the host ("calvorin-kivoro"):
    // started with `args` alone, it writes no labels file.
    std::string program;
    // The system's file dialog is answered by answer_file_dialog: on POSIX a
    // stand-in zenity on PATH that waits for the answer; on Windows the
    // system's own dialog, answered by keys.
    bool answered_file_dialog = false;
};

// One running host. Stopped (closed, then killed if it does not end) when destroyed.
class E2eHost {
public:
    E2eHost();
    E2eHost(const E2eHost&) = delete;
    E2eHost& operator=(const E2eHost&) = delete;
    ~E2eHost();

    // Starts the host; false (with a test failure) when it cannot run or shows no window.
    bool start(const E2eOptions& o) {
        const std::string bin = e2e_detail::env_or("KIVORO_BINARY_DIR");
        if (bin.empty()) {
            ADD_FAILURE() << "KIVORO_BINARY_DIR is not set";
            return false;
        }
        display_ = xvfb_environment->display();
        if (display_.empty()) {
            ADD_FAILURE() << "no X display (scripts/services.d/xvfb.bash)";
            return false;
        }
        if (auto missing = missing_tool()) {
            ADD_FAILURE() << *missing << " is not installed";
            return false;
        }
        if (root_.empty()) {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            root_ = std::filesystem::temp_directory_path() /
                    ("kivoro-e2e-" + std::to_string(e2e_detail::own_process_id()) + "-" +
                     (info ? info->name() : "host"));
            std::filesystem::remove_all(root_);
            std::filesystem::create_directories(root_ / "home");
        }
        width_ = o.width;
        height_ = o.height;
        labels_ = o.program.empty() ? root_ / "labels.json" : std::filesystem::path();
        if (!labels_.empty()) std::filesystem::remove(labels_);
        log_ = root_ / "host.log";
        env_ = {{"LOCALAPPDATA", core::path_text(root_ / "local")},
                {"TZ", o.tz},
                {"KIVORO_LOG", "info"},
                {"KIVORO_LOG_STYLE", "never"}};
        add_system_folders();
        if (o.answered_file_dialog) add_file_dialog_stand_in();
        for (const auto& e : o.env) {
            const auto eq = e.find('=');
            env_.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
        }
        program_ = std::filesystem::path(bin) / "bin" / (o.program.empty() ? "kivoro-e2e-host" : o.program);
        std::vector<std::string> args;
        if (o.program.empty()) {
            args = {"--labels", core::path_text(labels_), "--size",
                    std::to_string(o.width) + "x" + std::to_string(o.height)};
            if (!o.server.empty()) args.insert(args.end(), {"--server", o.server});
            if (!o.ca.empty()) args.insert(args.end(), {"--ca", o.ca});
            if (o.touch) args.push_back("--touch");
            args.push_back("--");
        }
        args.insert(args.end(), o.args.begin(), o.args.end());
        fingers_sent_ = 0;
        if (!launch(args)) {
            ADD_FAILURE() << "could not start " << core::path_text(program_);
            return false;
        }
        if (!wait_until([&] {
                window_ = find_window();
                return !window_.empty() && (labels_.empty() || read_e2e_frame(labels_).has_value());
            })) {
            ADD_FAILURE() << "the host showed no window: " << log();
            return false;
        }
        return true;
    }

    // The newest frame the program wrote; empty while there is none. Under
    // Wine the file can fail to open for a moment while the program replaces
    // it: the read is tried again for a while, and the last frame read stands
    // in if it never succeeds, never an empty frame.
    E2eFrame frame() const {
        std::optional<E2eFrame> f = read_e2e_frame(labels_);
        if (f) return last_frame_ = *f;
        if (labels_.empty() || !std::filesystem::exists(labels_)) return E2eFrame{};
        if (wait_until([&] { return (f = read_e2e_frame(labels_)).has_value(); }, 5.0)) return last_frame_ = *f;
        return last_frame_;
    }
    // Waits for a frame that satisfies `done`.
    bool wait_for(const std::function<bool(const E2eFrame&)>& done, double seconds = 60.0) const {
        return wait_until([&] { return done(frame()); }, seconds);
    }
    bool wait_for_label(std::string_view label, double seconds = 60.0) const {
        return wait_for([&](const E2eFrame& f) { return f.find(label) != nullptr; }, seconds);
    }
    bool wait_for_text(std::string_view text, double seconds = 60.0) const {
        return wait_for([&](const E2eFrame& f) { return f.has_text(text); }, seconds);
    }
    // Waits for an enabled widget labelled `label` and clicks its centre. A
    // widget that moves (a row above it came or went, a refresh ended) is
    // followed: the button goes down only once a frame has shown the widget
    // under the pointer. The click counts only when the frame that took the
    // press and the frame that took the release both had the widget under
    // the pointer, as the program's buttons act only then; otherwise nothing
    // acted and the click is tried again. A press that went to what took the
    // widget's place is let go over the widget's new place, where neither acts.
    bool click(std::string_view label, double seconds = 60.0) {
        for (int tries = 0; tries < 10; ++tries) {
            auto w = enabled_widget(label, seconds);
            if (!w) return false;
            const int ix = static_cast<int>(w->centre_x()), iy = static_cast<int>(w->centre_y());
            if (!move_pointer(ix, iy)) return false;
            E2eFrame seen;
            if (!wait_for([&](const E2eFrame& f) { return pointer_at(seen = f, ix, iy); }, 30)) {
                // No frame saw the pointer arrive: look the window up again
                // and move once more rather than press where nothing looked.
                window_ = find_window();
                continue;
            }
            if (!shows_under(seen, label, ix, iy)) continue;
            if (press_and_release(label, seen)) return true;
        }
        ADD_FAILURE() << label << " kept moving from under the pointer, or no frame saw it pressed";
        return false;
    }
    // The first frame's enabled widget labelled `label`, waited for.
    std::optional<E2eWidget> enabled_widget(std::string_view label, double seconds = 60.0) const {
        std::optional<E2eWidget> w;
        (void)wait_for(
            [&](const E2eFrame& f) {
                const E2eWidget* found = f.find(label);
                if (!found || !found->enabled) return false;
                w = *found;
                return true;
            },
            seconds);
        return w;
    }
    static bool pointer_at(const E2eFrame& f, int x, int y) {
        return std::fabs(f.mouse[0] - static_cast<float>(x)) < 0.5f &&
               std::fabs(f.mouse[1] - static_cast<float>(y)) < 0.5f;
    }
    // Whether `f` shows the enabled widget labelled `label` under window point (x, y).
    static bool shows_under(const E2eFrame& f, std::string_view label, int x, int y) {
        const E2eWidget* w = f.find(label);
        return w && w->enabled && static_cast<float>(x) >= w->rect[0] && static_cast<float>(x) <= w->rect[2] &&
               static_cast<float>(y) >= w->rect[1] && static_cast<float>(y) <= w->rect[3];
    }
    // Clicks at window point (x, y): moves there, waits for a frame that saw the
    // pointer there (so hovering, snapping and picking ran at that point, however
    // slowly frames come), then presses, waits for a frame that saw the button
    // down, and releases: a press and release never fall into one frame.
    bool click_at(float x, float y) {
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        if (!move_pointer(ix, iy)) return false;
        (void)wait_for([&](const E2eFrame& f) { return pointer_at(f, ix, iy); }, 10);
        if (!press(1)) return false;
        (void)wait_for([](const E2eFrame& f) { return f.mouse_down; }, 10);
        if (!release(1)) return false;
        (void)wait_for([](const E2eFrame& f) { return !f.mouse_down; }, 10);
        return true;
    }
    // ---- The pointer and keys, as the user's devices give them (the window gets them first) ----
    // Moves the pointer to window point (x, y), or by (dx, dy) from where it is.
    bool move_pointer(int x, int y);
    bool move_pointer_by(int dx, int dy);
    // Presses or releases a mouse button (1 primary, 2 middle, 3 secondary).
    bool press(int button);
    bool release(int button);
    // ---- Fingers (window points; finger ids are the test's own) ----
    // Sends raw lines ("finger down|move|up ID X Y", "gesture X Y DIST THETA FINGERS")
    // and waits until frames have taken every one in.
    bool finger_lines(const std::vector<std::string>& lines, double seconds = 30.0) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        if (!write_fingers(text)) {
            ADD_FAILURE() << "the host takes no fingers: " << log();
            return false;
        }
        fingers_sent_ += lines.size();
        const uint64_t want = fingers_sent_;
        if (!wait_for([&](const E2eFrame& f) { return f.fingers_done >= want; }, seconds)) {
            ADD_FAILURE() << "the host took " << frame().fingers_done << " of " << want << " finger events";
            return false;
        }
        return true;
    }
    static std::string finger_line(const char* what, int id, float x, float y) {
        std::ostringstream s;
        s << "finger " << what << " " << id << " " << x << " " << y;
        return s.str();
    }
    static std::string gesture_line(float x, float y, float dist, float theta, int fingers = 2) {
        std::ostringstream s;
        s << "gesture " << x << " " << y << " " << dist << " " << theta << " " << fingers;
        return s.str();
    }
    bool finger_down(float x, float y, int id = 1) { return finger_lines({finger_line("down", id, x, y)}); }
    bool finger_move(float x, float y, int id = 1) { return finger_lines({finger_line("move", id, x, y)}); }
    bool finger_up(float x, float y, int id = 1) { return finger_lines({finger_line("up", id, x, y)}); }
    // A quick tap: down, then up at the same point on the next frame.
    bool tap(float x, float y, int id = 1) {
        return finger_lines({finger_line("down", id, x, y), finger_line("up", id, x, y)});
    }
    // Two taps, one frame apart each event (well inside a double tap's time).
    bool double_tap(float x, float y, int id = 1) {
        return finger_lines({finger_line("down", id, x, y), finger_line("up", id, x, y), finger_line("down", id, x, y),
                             finger_line("up", id, x, y)});
    }
    // Waits for an enabled widget labelled `label` that a further frame shows
    // in the same place (a window's first, hidden frame puts its widgets
    // elsewhere) and taps its centre.
    bool tap_label(std::string_view label, double seconds = 60.0) {
        for (int tries = 0; tries < 50; ++tries) {
            auto w = enabled_widget(label, seconds);
            if (!w || !finger_lines({"frame"})) return false;
            const E2eFrame now = frame();  // held: `find` points into it
            const E2eWidget* again = now.find(label);
            if (again && again->enabled && again->rect == w->rect) return tap(w->centre_x(), w->centre_y());
        }
        ADD_FAILURE() << label << " never stayed in place";
        return false;
    }
    // One finger from (x0, y0) to (x1, y1) in `steps` moves, then lifted.
    bool drag(float x0, float y0, float x1, float y1, int steps = 8, int id = 1) {
        std::vector<std::string> lines{finger_line("down", id, x0, y0)};
        for (int i = 1; i <= steps; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(steps);
            lines.push_back(finger_line("move", id, x0 + (x1 - x0) * t, y0 + (y1 - y0) * t));
        }
        lines.push_back(finger_line("up", id, x1, y1));
        return finger_lines(lines);
    }
    // Two fingers about (cx, cy), `gap0` apart, spreading to `gap1` (a pinch out
    // zooms in) while their centre moves by (dx, dy); SDL's multi-gesture with
    // each step's change of finger distance relative to the window's diagonal.
    bool two_finger(float cx, float cy, float gap0, float gap1, float dx = 0, float dy = 0, int steps = 8) {
        const float diagonal = std::hypot(static_cast<float>(width_), static_cast<float>(height_));
        std::vector<std::string> lines{finger_line("down", 1, cx - gap0 / 2, cy),
                                       finger_line("down", 2, cx + gap0 / 2, cy)};
        float gap = gap0;
        for (int i = 1; i <= steps; ++i) {
            const float t = static_cast<float>(i) / static_cast<float>(steps);
            const float g = gap0 + (gap1 - gap0) * t, x = cx + dx * t, y = cy + dy * t;
            lines.push_back(finger_line("move", 1, x - g / 2, y));
            lines.push_back(finger_line("move", 2, x + g / 2, y));
            lines.push_back(gesture_line(x, y, (g - gap) / diagonal, 0));
            gap = g;
        }
        lines.push_back(finger_line("up", 2, cx + dx + gap1 / 2, cy + dy));
        lines.push_back(finger_line("up", 1, cx + dx - gap1 / 2, cy + dy));
        return finger_lines(lines);
    }
    // A finger put down at (x, y) and held until a frame satisfies `done`, then lifted.
    bool hold(float x, float y, const std::function<bool(const E2eFrame&)>& done, double seconds = 30.0, int id = 1) {
        if (!finger_down(x, y, id)) return false;
        const bool held = wait_for(done, seconds);
        return finger_up(x, y, id) && held;
    }

    // Types `text` into the focused field (the window gets the keyboard first).
    bool type(const std::string& text);
    // Presses a key by its X name ("Return", "Escape", "l", "ctrl+Print"); or
    // only puts it down or lets it up.
    bool key(const std::string& name);
    bool key_down(const std::string& name);
    bool key_up(const std::string& name);
    // A picture of the whole display (ImageMagick's import).
    bool screenshot(const std::filesystem::path& png) const;
    // A picture of the host's window alone.
    bool screenshot_window(const std::filesystem::path& png) const;
    // Answers the open file dialog with `path` (see E2eOptions::answered_file_dialog).
    bool answer_file_dialog(const std::string& path);
    // The window's title and inner size as the display has them (none when it is gone).
    std::string window_title() const;
    std::optional<std::array<int, 2>> window_size() const;
    // Closes the window as the user would and waits for the exit code (-1: none).
    int close(double seconds = 30.0);
    // Starts the same program (or `program` of the build's bin/) again with
    // the same folders and `args`, its errors into `log` (or thrown away), and
    // waits for its exit code (-1: none).
    int run_again(const std::vector<std::string>& args, const std::filesystem::path& log = {}, double seconds = 60.0,
                  const std::string& program = {});
    std::string log() const { return kivoro::testing::read_text(log_); }
    const std::string& window() const { return window_; }
    const std::string& display() const { return display_; }
    // The host's private folders: home, local (LOCALAPPDATA), config.
    const std::filesystem::path& root() const { return root_; }
    // The roaming data folder the host's system gives it (XDG_DATA_HOME; on
    // Windows the known folder below the host's USERPROFILE).
    std::filesystem::path roaming() const;
    // Whether the host is still running.
    bool running();

private:
    // Presses and releases the primary button where the pointer is (over
    // `label` in `seen`); whether the program took it as a click of `label`.
    // A press or release no frame saw (lost on its way, as under Wine it can
    // be) is never counted as a click.
    bool press_and_release(std::string_view label, const E2eFrame& seen) {
        if (!press(1)) return false;
        E2eFrame pressed;
        const bool seen_down = wait_for([&](const E2eFrame& f) { return (pressed = f).press.count > seen.press.count; },
                                        30);
        const bool on_it = seen_down && pressed.press.over(label);
        if (seen_down && !on_it) {
            if (const E2eWidget* moved = pressed.find(label))
                (void)move_pointer(static_cast<int>(moved->centre_x()), static_cast<int>(moved->centre_y()));
        }
        if (!release(1)) return false;
        E2eFrame released;
        const bool seen_up = wait_for(
            [&](const E2eFrame& f) { return (released = f).release.count > seen.release.count; }, 30);
        return on_it && seen_up && released.release.over(label);
    }
    struct Native;
    // The tool the form needs that is missing, if any.
    static std::optional<std::string> missing_tool();
    // HOME and the data folders of this system's form into env_.
    void add_system_folders();
    // The stand-in dialog of this system's form, if it needs one, into env_.
    void add_file_dialog_stand_in();
    bool launch(const std::vector<std::string>& args);
    std::string find_window() const;
    bool write_fingers(const std::string& text);
    void kill_now();

    std::filesystem::path root_, labels_, log_, program_;
    mutable E2eFrame last_frame_;  // the last frame() read
    std::vector<std::pair<std::string, std::string>> env_;
    std::string display_, window_;
    std::unique_ptr<Native> native_;
    uint64_t fingers_sent_ = 0;
    int width_ = 1360, height_ = 860;
};

}  // namespace kivoro::test
