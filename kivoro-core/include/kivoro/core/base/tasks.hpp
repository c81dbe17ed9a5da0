// Runs a list of independent tasks on a few threads, the caller's among them,
// and returns once all have run. Threads the system will not start leave
// their share to the others; an exception a task throws is thrown again on
// the caller's thread once every thread has stopped (the tasks not yet
// started then do not run).
#pragma once

#include <functional>
#include <vector>

namespace kivoro::core {

void run_tasks(const std::vector<std::function<void()>>& tasks, unsigned threads);

// One thread per core, at most 8.
unsigned default_task_threads();

}  // namespace kivoro::core
