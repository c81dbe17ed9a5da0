/*
 * Starts a detached worker thread under the shared task name and stack size; a failed start is
 * logged and returned as text.
 */
#include "kivoro/app/tasks/task.hpp"

#include "kivoro/app/store/logging.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {

std::string start_task_thread(std::function<void()> body) {
    std::string error = os::NamedThread::start_detached(kTaskThreadName, os::kTaskStackBytes, std::move(body));
    if (!error.empty()) log_for(kTaskLogTarget)->error("could not start a worker thread: {}", error);
    return error;
}

}  // namespace kivoro::app
