// A thread of its own with a GL context shared with the window's, that runs
// GL jobs one after another in the order posted: the renderer links its
// programs there at start and makes and fills a model's buffers there while
// the window goes on drawing. Whoever made the window's context makes the
// second one on that thread (GlWorkerContext); the worker makes it current
// once and keeps it until it ends. What a job makes is usable from the
// window's context once a fence the job set there is signalled (jobs end
// with glFenceSync and hand the fence over). start, post and the destructor
// are called from one thread; jobs run on the worker and must not throw.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kivoro/os/threads.hpp"

namespace kivoro::app {

// A GL context shared with the window's, not current anywhere yet.
struct GlWorkerContext {
    std::function<bool()> make_current;  // on the worker: makes it current there; false when it cannot
    std::function<void()> release;       // on the worker, last (also when make_current failed)
};

class GlWorker {
public:
    // Starts the thread "kivoro-gl" and waits until it has made the context
    // current. Null when it could not (no thread, or the context refused):
    // the caller then does its GL work on its own thread.
    static std::shared_ptr<GlWorker> start(GlWorkerContext context);
    // Runs the jobs still posted, then releases the context and joins.
    ~GlWorker();
    GlWorker(const GlWorker&) = delete;
    GlWorker& operator=(const GlWorker&) = delete;

    void post(std::function<void()> job);

private:
    GlWorker() = default;
    void run(GlWorkerContext& context);
    void run_jobs();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::optional<bool> current_;  // whether the worker made its context current, once it tried
    std::optional<os::NamedThread> thread_;
};

}  // namespace kivoro::app
