// The real program (or a peer) as a child process whose standard error the
// benchmarks read line by line, each line with the time it arrived.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::bench {

// A child on this process's DISPLAY whose standard error lines are kept with
// their arrival times; killed (SIGTERM) and reaped when destroyed. Mesa keeps
// its shader cache under the account's home from the password database, not
// $HOME, unless XDG_CACHE_HOME names a folder: `cache` does. `env` adds
// "NAME=value" settings. The bench's own thread (a reader thread of its own).
class Child {
    using Clock = std::chrono::steady_clock;
    using path = std::filesystem::path;

public:
    Child(const std::vector<std::string>& argv, const path& home, const path& cache = {},
          const std::vector<std::string>& env = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("HOME", home.c_str(), 1);
            if (!cache.empty()) ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
            ::setenv("KIVORO_LOG", "trace", 1);
            ::setenv("KIVORO_LOG_STYLE", "never", 1);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string buf;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buf.append(chunk, static_cast<size_t>(n));
                size_t nl;
                while ((nl = buf.find('\n')) != std::string::npos) {
                    std::lock_guard lock(m_);
                    lines_.push_back({Clock::now(), buf.substr(0, nl)});
                    buf.erase(0, nl + 1);
                    cv_.notify_all();
                }
            }
            ::close(fd);
        });
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // The arrival time of the first line containing `text` after line `from`.
    std::optional<Clock::time_point> wait_line(const std::string& text, size_t from = 0, double seconds = 60) {
        std::unique_lock lock(m_);
        const auto until = Clock::now() +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            for (size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].second.find(text) != std::string::npos) return lines_[i].first;
            if (cv_.wait_until(lock, until) == std::cv_status::timeout) return std::nullopt;
        }
    }
    size_t count(const std::string& text) {
        std::lock_guard lock(m_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const auto& l) { return l.second.find(text) != std::string::npos; });
    }
    size_t size() {
        std::lock_guard lock(m_);
        return lines_.size();
    }
    // The lines after the first containing `from`, up to the first containing `to`, without either.
    std::vector<std::pair<Clock::time_point, std::string>> lines_between(const std::string& from,
                                                                         const std::string& to) {
        std::lock_guard lock(m_);
        std::vector<std::pair<Clock::time_point, std::string>> out;
        bool in = false;
        for (const auto& l : lines_) {
            if (!in) {
                in = l.second.find(from) != std::string::npos;
                continue;
            }
            if (l.second.find(to) != std::string::npos) break;
            out.push_back(l);
        }
        return out;
    }
    pid_t pid() const { return pid_; }
    double cpu_seconds() const {
        std::string s = kivoro::testing::read_text("/proc/" + std::to_string(pid_) + "/stat");
        const auto close = s.rfind(')');
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        unsigned long long ut = 0, st = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) ut = std::stoull(field);
            if (i == 15) st = std::stoull(field);
        }
        return static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    int wait_exit() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
};

// A field of /proc/{pid}/status in KiB ("VmHWM:", "VmRSS:"); 0 when gone.
inline long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

}  // namespace kivoro::bench
