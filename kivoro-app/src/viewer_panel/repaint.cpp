/*
 * A flag and the earliest pending deadline, held in state that copies of a handle share, tell the
 * frame loop when to draw again. The request calls record the wish first and then run the waker,
 * if one is set; the loop collects it with the take calls, which clear what they return. The first
 * handle published stays in a process-wide cell.
 */
#include "kivoro/app/viewer_panel/repaint.hpp"

namespace kivoro::app {

RepaintHandle::RepaintHandle() : state_(std::make_shared<State>()) {}

void RepaintHandle::request() const {
    state_->requested.store(true);
    // Copied under the lock and called outside it, so a waker that uses this handle again cannot
    // deadlock on the mutex.
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        wake = state_->wake;
    }
    if (wake) wake();
}

void RepaintHandle::request_after(double seconds) const {
    const auto at = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds < 0 ? 0.0 : seconds));
    std::function<void()> wake;
    {
        std::lock_guard lock(state_->mutex);
        // An earlier deadline stands: with one 0.3 s away, a request for 0.5 s returns here
        // without a wake.
        if (state_->deadline && *state_->deadline <= at) return;
        state_->deadline = at;
        wake = state_->wake;
    }
    // A loop waiting for a later deadline (or none) waits again for this one.
    if (wake) wake();
}

void RepaintHandle::set_waker(std::function<void()> wake) const {
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
}

bool RepaintHandle::take_request() const { return state_->requested.exchange(false); }

std::optional<RepaintHandle::Clock::time_point> RepaintHandle::take_deadline_due(Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->deadline || *state_->deadline > now) return std::nullopt;
    auto d = state_->deadline;
    state_->deadline.reset();
    return d;
}

std::optional<RepaintHandle::Clock::time_point> RepaintHandle::deadline() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadline;
}

namespace {
std::mutex g_cell_mutex;
std::optional<RepaintHandle> g_cell;
}  // namespace

void publish_repaint_handle(const RepaintHandle& handle) {
    std::lock_guard lock(g_cell_mutex);
    if (!g_cell) g_cell = handle;
}

std::optional<RepaintHandle> published_repaint_handle() {
    std::lock_guard lock(g_cell_mutex);
    return g_cell;
}

}  // namespace kivoro::app
