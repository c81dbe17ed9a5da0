// Worker tasks: one thread per task, named "kivoro-task" with a 256 MiB
// stack, never joined; the job's one result comes back through a channel of
// its own that the UI polls. A job that throws ends without a result (the
// receiver reports the channel closed), as does one whose thread could not
// start; that failure is logged ("could not start a worker thread: {}",
// target "calvorin_kivoro::task").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kivoro/app/tasks/channel.hpp"

namespace kivoro::app {

inline constexpr std::string_view kTaskLogTarget = "calvorin_kivoro::task";
inline constexpr std::string_view kTaskThreadName = "kivoro-task";

// Starts `body` on a task thread; "" or the system's error text (logged).
std::string start_task_thread(std::function<void()> body);

template <class T>
struct StartedTask {
    Receiver<T> receiver;
    std::string error;  // why the thread did not start; "" when it runs
};

template <class T>
StartedTask<T> spawn_task_checked(std::function<T()> job) {
    auto [tx, rx] = make_channel<T>();
    std::string error = start_task_thread([job = std::move(job), tx = std::move(tx)]() mutable {
        try {
            tx.send(job());
        } catch (...) {
            // Ends without a result: the channel closes with the thread.
        }
    });
    return {std::move(rx), std::move(error)};
}

template <class T>
Receiver<T> spawn_task(std::function<T()> job) {
    return spawn_task_checked<T>(std::move(job)).receiver;
}

}  // namespace kivoro::app
