// SIGTERM and SIGINT, the system's requests to stop. After
// `end_on_stop_signals` they end the process at once, as with no handler at
// all, even while a display connection hangs (and a window system started
// later leaves them so); a signal ignored when the process started stays
// ignored. While a `StopSignalRoute` lives they call its function instead,
// on a thread of its own ("kivoro-signals"), never inside the signal.
// POSIX; on Windows both do nothing. Main thread.
#pragma once

#include <functional>
#include <memory>

namespace kivoro::os {

void end_on_stop_signals();

class StopSignalRoute {
public:
    explicit StopSignalRoute(std::function<void()> on_stop);
    StopSignalRoute(const StopSignalRoute&) = delete;
    StopSignalRoute& operator=(const StopSignalRoute&) = delete;
    ~StopSignalRoute();  // joins its thread; the signals end the process again

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kivoro::os
