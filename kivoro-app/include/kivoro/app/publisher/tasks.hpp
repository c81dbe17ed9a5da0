// Untitled background reads of the publisher screen: a worker hands its one
// result to the screen through a TaskSlot, which the screen polls each frame
// without blocking. A worker that throws or never starts closes the slot
// without a result.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kivoro::app {

template <class T>
struct TaskSlot {
    std::mutex lock;
    std::optional<T> value;
    bool closed = false;
};

// Starts `body` on a worker thread; "" or the system's reason it could not.
using ThreadStarter = std::function<std::string(std::function<void()> body)>;
// Asks the window for a repaint after that many seconds.
using RepaintRequest = std::function<void(double seconds)>;

// Runs `work` through `start`; its result (none when it threw or never ran)
// lands in the slot, and a repaint is asked for unless `quiet`.
template <class T>
std::shared_ptr<TaskSlot<T>> start_task(const ThreadStarter& start, const RepaintRequest& repaint,
                                        std::function<T()> work, bool quiet = false) {
    auto slot = std::make_shared<TaskSlot<T>>();
    const std::string error = start([slot, repaint = quiet ? RepaintRequest() : repaint, work = std::move(work)] {
        std::optional<T> got;
        try {
            got = work();
        } catch (...) {}
        {
            std::lock_guard l(slot->lock);
            slot->value = std::move(got);
            slot->closed = true;
        }
        if (repaint) repaint(0);
    });
    if (!error.empty()) {
        std::lock_guard l(slot->lock);
        slot->closed = true;
    }
    return slot;
}

// None while the task runs (a repaint is asked for 100 ms later); else its
// result, possibly none, and the slot is cleared.
template <class T>
std::optional<std::optional<T>> take_task(const RepaintRequest& repaint, std::shared_ptr<TaskSlot<T>>& slot) {
    std::optional<T> got;
    {
        std::lock_guard l(slot->lock);
        if (!slot->closed) {
            if (repaint) repaint(0.1);
            return std::nullopt;
        }
        got = std::move(slot->value);
    }
    slot.reset();
    return got;
}

}  // namespace kivoro::app
