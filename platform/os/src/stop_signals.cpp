#include "kivoro/os/stop_signals.hpp"

#include <atomic>
#include <cerrno>
#include <optional>

#include "kivoro/os/threads.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace kivoro::os {

#ifdef _WIN32

void end_on_stop_signals() {}
struct StopSignalRoute::State {};
StopSignalRoute::StopSignalRoute(std::function<void()>) {}
StopSignalRoute::~StopSignalRoute() = default;

#else

namespace {

// The writing end of the routes' pipe while a route lives, else -1. The pipe
// is the process's for good: a signal that read the descriptor just before
// a route ended never writes to a descriptor closed and reused meanwhile.
std::atomic<int> route_fd{-1};
int route_pipe[2] = {-1, -1};
constexpr char kStop = 's', kQuit = 'q';

extern "C" void on_stop_signal(int sig) {
    const int fd = route_fd.load();
    if (fd < 0) {
        // The default action, once this handler returns and the signal is unblocked.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    const int saved = errno;
    (void)!::write(fd, &kStop, 1);
    errno = saved;
}

}  // namespace

void end_on_stop_signals() {
    static_assert(std::atomic<int>::is_always_lock_free);
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(sig, &sa, nullptr);
    }
}

struct StopSignalRoute::State {
    std::optional<NamedThread> reader;
};

StopSignalRoute::StopSignalRoute(std::function<void()> on_stop) : state_(std::make_unique<State>()) {
    if (route_pipe[0] < 0 && ::pipe2(route_pipe, O_CLOEXEC) != 0) return;  // no route: the signals end the process
    const int in = route_pipe[0];
    auto started = NamedThread::start("kivoro-signals", 0, [in, on_stop = std::move(on_stop)] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(in, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == kQuit) return;
            on_stop();
        }
    });
    if (auto* t = std::get_if<NamedThread>(&started)) {
        state_->reader.emplace(std::move(*t));
        route_fd.store(route_pipe[1]);
    }
}

StopSignalRoute::~StopSignalRoute() {
    route_fd.store(-1);
    if (state_->reader) {
        (void)!::write(route_pipe[1], &kQuit, 1);
        state_->reader->join();
    }
}

#endif

}  // namespace kivoro::os
