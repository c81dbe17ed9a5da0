#include "kivoro/core/base/tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace kivoro::core {
namespace {

// Every task runs once whatever the thread count; a task's exception reaches
// the caller after the threads have stopped, and no task runs after it.
TEST(Tasks, EveryTaskRunsOnceAndAFailureReachesTheCaller) {
    for (unsigned threads : {0u, 1u, 3u, 16u}) {
        std::vector<std::atomic<int>> runs(50);
        std::vector<std::function<void()>> tasks;
        for (auto& r : runs) tasks.push_back([&r] { ++r; });
        run_tasks(tasks, threads);
        for (auto& r : runs) EXPECT_EQ(r.load(), 1) << threads;

        std::atomic<int> after{0};
        std::vector<std::function<void()>> failing{[] { throw std::runtime_error("no room"); }};
        for (int i = 0; i < 20; ++i) failing.push_back([&after] { ++after; });
        EXPECT_THROW(run_tasks(failing, threads), std::runtime_error) << threads;
        if (threads <= 1) { EXPECT_EQ(after.load(), 0); }
    }
    EXPECT_GE(default_task_threads(), 1u);
    EXPECT_LE(default_task_threads(), 8u);
}

}  // namespace
}  // namespace kivoro::core
