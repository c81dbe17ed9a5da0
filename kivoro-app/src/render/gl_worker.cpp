/*
 * Runs queued jobs in order on one thread that keeps a GL context current. The starter blocks
 * until that thread reports whether it got the context; post then adds jobs, and destruction lets
 * the queued ones finish before joining. One mutex and one condition variable serve both the start
 * handshake and the queue.
 */
#include "kivoro/app/render/gl_worker.hpp"

#include <string>
#include <utility>
#include <variant>

#include "kivoro/app/store/logging.hpp"

namespace kivoro::app {

std::shared_ptr<GlWorker> GlWorker::start(GlWorkerContext context) {
    if (!context.make_current) return nullptr;
    std::shared_ptr<GlWorker> worker(new GlWorker());
    GlWorker* w = worker.get();
    auto started = os::NamedThread::start("kivoro-gl", 0,
                                          [w, context = std::move(context)]() mutable { w->run(context); });
    if (auto* error = std::get_if<std::string>(&started)) {
        log_for("calvorin_kivoro::render")->warn("no GL worker thread: {}", *error);
        return nullptr;
    }
    w->thread_.emplace(std::move(std::get<os::NamedThread>(started)));
    std::unique_lock lock(w->mutex_);
    // An empty current_ means no answer yet, false means the context could not be made current.
    w->wake_.wait(lock, [w] { return w->current_.has_value(); });
    if (*w->current_) return worker;
    lock.unlock();
    w->thread_->join();  // the thread ends at once when it has no context
    w->thread_.reset();
    return nullptr;
}

void GlWorker::run(GlWorkerContext& context) {
    const bool current = context.make_current();
    {
        std::lock_guard lock(mutex_);
        current_ = current;
    }
    wake_.notify_all();
    if (current) run_jobs();
    if (context.release) context.release();
}

void GlWorker::run_jobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Testing the queue rather than stopping_ drains remaining jobs before the thread
            // ends.
            if (jobs_.empty()) break;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The lock is released here, so a job may itself call post.
        job();
    }
}

void GlWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

GlWorker::~GlWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace kivoro::app
