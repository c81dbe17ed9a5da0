// The real program on an Xvfb display, for the benchmarks that run it: the
// process (killed by its id when the bench is done with it), its per-frame
// trace lines, its CPU time, and the folders of a build. The bench's own thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::bench {

namespace fs = std::filesystem;
using kivoro::test::wait_until;
using kivoro::test::e2e_detail::quoted;
using kivoro::test::e2e_detail::run;
using kivoro::testing::read_text;

// The number in the log's last "frame N drawn" line (0 before the first frame).
inline uint64_t frames_drawn(const std::string& log) {
    const auto end = log.rfind(" drawn");
    if (end == std::string::npos) return 0;
    const auto start = log.rfind("frame ", end);
    if (start == std::string::npos) return 0;
    return std::strtoull(log.c_str() + start + 6, nullptr, 10);
}

// User plus system CPU seconds of a running process, or none once it has gone.
inline std::optional<double> cpu_seconds(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    if (!(fields >> utime >> stime)) return std::nullopt;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The program on that display; killed if it is still running when destroyed.
class Program {
public:
    Program(const std::string& command) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
        pid_ = -1;
        return false;
    }

private:
    pid_t pid_ = -1;
};

// A build folder's bin/ holds this program and the real one; its sample/ the model.
inline fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

inline fs::path source_dir() {
    if (const char* s = std::getenv("KIVORO_SOURCE_DIR"); s && *s) return s;
    return build_dir().parent_path();
}

// The shell command that starts `program` on `model` with fresh home and data
// folders below `root`, on the display `x` names ("DISPLAY=... "), every frame
// traced into `log`; LP_NUM_THREADS is `lp_threads` unless that is empty.
inline std::string program_command(const std::string& x, const fs::path& root, const fs::path& program,
                                   const fs::path& model, const fs::path& log, const std::string& lp_threads) {
    return "exec env " + x + "HOME=" + quoted((root / "home").string()) +
           " LOCALAPPDATA=" + quoted((root / "local").string()) + " XDG_DATA_HOME=" + quoted((root / "data").string()) +
           " XDG_CONFIG_HOME=" + quoted((root / "config").string()) +
           (lp_threads.empty() ? std::string() : " LP_NUM_THREADS=" + quoted(lp_threads)) +
           " KIVORO_LOG=calvorin_kivoro=trace KIVORO_LOG_STYLE=never " + quoted(program.string()) + " " +
           quoted(model.string()) + " 2>" + quoted(log.string());
}

// Waits (up to `seconds`) for the program's visible window and its log's
// "model on screen"; `on_window` runs once when the window is found. The
// window's id, or "" when the program ended or the model did not come.
inline std::string wait_for_model_on_screen(const std::string& x, Program& p, const fs::path& log, double seconds,
                                            const std::function<void(const std::string&)>& on_window = {}) {
    std::string window;
    const bool shown = wait_until(
        [&] {
            if (window.empty()) {
                window = run(x + "xdotool search --onlyvisible --pid " + std::to_string(p.pid()) +
                             " 2>/dev/null | head -n1")
                             .value_or("");
                while (!window.empty() && std::isspace(static_cast<unsigned char>(window.back()))) window.pop_back();
                if (!window.empty() && on_window) on_window(window);
            }
            return !p.running() || (!window.empty() && read_text(log).find("model on screen") != std::string::npos);
        },
        seconds);
    return shown && p.running() ? window : std::string();
}

// The window's width and height in pixels (0 when xdotool cannot say).
inline std::array<int, 2> window_size(const std::string& x, const std::string& window) {
    const auto geometry = run(x + "xdotool getwindowgeometry --shell " + window).value_or("");
    auto number = [&](const char* key) {
        const auto at = geometry.find(key);
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + std::strlen(key));
    };
    return {number("WIDTH="), number("HEIGHT=")};
}

// Waits (up to `seconds`) until no frame has been drawn for a second.
inline bool wait_for_frames_to_stop(const fs::path& log, double seconds) {
    uint64_t last = frames_drawn(read_text(log));
    auto still_since = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
            const uint64_t now = frames_drawn(read_text(log));
            if (now != last) {
                last = now;
                still_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still_since > std::chrono::seconds(1);
        },
        seconds);
}

// The times of the "frame N drawn in T ms" lines of frames after `after`, in order.
inline std::vector<double> frame_times_after(const std::string& log, uint64_t after) {
    std::vector<double> out;
    for (std::size_t at = log.find("frame "); at != std::string::npos; at = log.find("frame ", at + 6)) {
        char* end = nullptr;
        const uint64_t n = std::strtoull(log.c_str() + at + 6, &end, 10);
        if (end == log.c_str() + at + 6 || std::string_view(end).substr(0, 10) != " drawn in ") continue;
        if (n > after) out.push_back(std::strtod(end + 10, nullptr));
    }
    return out;
}

// The hand on the mouse: `button` held while the pointer sweeps right at an
// even pace (4 px every 20 ms) for `seconds`; `before_release` runs at the
// end with the button still down. The drag's real time in seconds.
inline double scripted_drag(const std::string& x, int button, double seconds,
                            const std::function<void()>& before_release = {}) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    (void)run(x + "xdotool mousedown " + std::to_string(button));
    int steps = 0;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        (void)run(x + "xdotool mousemove_relative -- 4 0");
        ++steps;
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * steps));
    }
    if (before_release) before_release();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    (void)run(x + "xdotool mouseup " + std::to_string(button));
    return took;
}

}  // namespace kivoro::bench
