/*
 * Runs a list of callables on the calling thread and up to threads - 1 helpers. The workers claim
 * tasks through one shared atomic index, and the first exception caught is rethrown to the caller
 * after the helpers are joined.
 */
#include "kivoro/core/base/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivoro::core {

void run_tasks(const std::vector<std::function<void()>>& tasks, unsigned threads) {
    const std::size_t helpers_wanted = std::min<std::size_t>(threads, tasks.size());
    if (helpers_wanted <= 1) {
        for (const auto& task : tasks) task();
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks.size();) {
            try {
                tasks[i]();
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                // Pushing the index to the end stops further claims; tasks already claimed still
                // run to their end.
                next.store(tasks.size(), std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(helpers_wanted - 1);
    try {
        // If a thread cannot be started, the helpers already running and the caller's own work()
        // still drain the list.
        for (std::size_t k = 1; k < helpers_wanted; ++k) helpers.emplace_back(work);
    } catch (const std::system_error&) {}
    work();
    for (auto& h : helpers) h.join();
    if (failure) std::rethrow_exception(failure);
}

unsigned default_task_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

}  // namespace kivoro::core
