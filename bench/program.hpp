// The real program on an Xvfb display, for the benchmarks that run it: the
// process (killed by its id when the bench is done with it), its per-frame
// trace lines, its CPU time, and the folders of a build. The bench's own thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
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

}  // namespace kivoro::bench
