// Worker tasks: one thread per task, named "kivoro-task" with a 256 MiB
// stack, never joined; the job's one result comes back through a channel of
// its own that the UI polls. A job that throws ends without a result (the
// receiver reports the channel closed), as does one whose thread could not
// start; that failure is logged ("could not start a worker thread: {}",
// target "calvorin_kivoro::task").
// Thread rule: spawn and poll from one thread (the UI thread); only the job
// runs on the worker. Failure form: no result, plus the starter's error text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivoro/app/tasks/channel.hpp"

namespace kivoro::app {

inline constexpr std::string_view kTaskLogTarget = "calvorin_kivoro::task";
inline constexpr std::string_view kTaskThreadName = "kivoro-task";

// Starts `body` on a task thread; "" or the system's error text (logged).
std::string start_task_thread(std::function<void()> body);

// Starts `body` on a worker thread; "" or the system's reason it could not
// (tests give one that refuses, as a system out of threads would).
using ThreadStarter = std::function<std::string(std::function<void()> body)>;
// Asks the window for a repaint after that many seconds.
using RepaintRequest = std::function<void(double seconds)>;

template <class T>
struct StartedTask {
    Receiver<T> receiver;
    std::string error;  // why the thread did not start; "" when it runs
};

// Runs `job` through `start` (start_task_thread when empty); once its result
// is in (or it threw) the channel is closed and `done(0)` is called when set.
template <class T>
StartedTask<T> spawn_task_checked(std::function<T()> job, const ThreadStarter& start = {}, RepaintRequest done = {}) {
    auto [tx, rx] = make_channel<T>();
    auto body = [job = std::move(job), tx = std::move(tx), done = std::move(done)]() mutable {
        {
            Sender<T> sender = std::move(tx);
            try {
                sender.send(job());
            } catch (...) {
                // Ends without a result: the channel closes with the sender.
            }
        }
        if (done) done(0);
    };
    std::string error = start ? start(std::move(body)) : start_task_thread(std::move(body));
    return {std::move(rx), std::move(error)};
}

template <class T>
Receiver<T> spawn_task(std::function<T()> job) {
    return spawn_task_checked<T>(std::move(job)).receiver;
}

// A running task of a screen: none when no task runs.
template <class T>
using PendingTask = std::optional<Receiver<T>>;

// Starts `work` through `start`; a repaint is asked for when it ends unless
// `quiet`. A thread that cannot start gives a task that ends at once without
// a result.
template <class T>
PendingTask<T> start_task(const ThreadStarter& start, const RepaintRequest& repaint, std::function<T()> work,
                          bool quiet = false) {
    return spawn_task_checked<T>(std::move(work), start, quiet ? RepaintRequest() : repaint).receiver;
}

// None while the task runs (a repaint is asked for 100 ms later); else its
// result, possibly none, and the task is cleared.
template <class T>
std::optional<std::optional<T>> take_task(const RepaintRequest& repaint, PendingTask<T>& task) {
    std::optional<T> got;
    if (task && task->try_recv(got) == Poll::Empty) {
        if (repaint) repaint(0.1);
        return std::nullopt;
    }
    task.reset();
    return got;
}

}  // namespace kivoro::app
