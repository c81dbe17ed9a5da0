// Asking the window for a frame. A RepaintHandle is cheap to copy and safe
// to use from any thread: request() raises a flag and wakes the event loop
// (through the waker the window installs, an SDL user event); request_after()
// sets a deadline and, when it is the earliest, wakes the loop to wait for it.
// The loop takes both each time it wakes; a wake alone draws no frame.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kivoro::app {

class RepaintHandle {
public:
    using Clock = std::chrono::steady_clock;
    RepaintHandle();

    void request() const;
    // A frame no later than `seconds` from now (the earliest deadline wins).
    void request_after(double seconds) const;

    // The loop's side.
    void set_waker(std::function<void()> wake) const;
    bool take_request() const;
    std::optional<Clock::time_point> take_deadline_due(Clock::time_point now) const;  // none while not due
    std::optional<Clock::time_point> deadline() const;

private:
    struct State {
        std::atomic<bool> requested{false};
        std::mutex mutex;
        std::optional<Clock::time_point> deadline;
        std::function<void()> wake;
    };
    std::shared_ptr<State> state_;
};

// The process-wide once-cell the hand-off watcher reads: the first handle set stays.
void publish_repaint_handle(const RepaintHandle& handle);
std::optional<RepaintHandle> published_repaint_handle();

}  // namespace kivoro::app
