/*
 * Lets a newly started copy pass its commands to one already running, through files in a shared
 * handoff folder. claim_instance marks this copy as running and starts a watcher thread, which
 * renews the mark and asks for a repaint when commands are waiting. hand_off_to_running_copy is
 * the sending side: it queues the launch commands and tells the caller whether another copy will
 * take them.
 */
#include "kivoro/app/shell/instance.hpp"

#include <chrono>
#include <thread>

#include "kivoro/app/viewer_panel/repaint.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::app {

InstanceGuard::InstanceGuard(core::HandoffFolder folder, std::shared_ptr<std::atomic<bool>> stop,
                             std::optional<os::NamedThread> watcher, std::shared_ptr<core::InstanceLock> lock)
    : folder_(std::move(folder)), stop_(std::move(stop)), watcher_(std::move(watcher)), lock_(std::move(lock)) {}

InstanceGuard::~InstanceGuard() {
    if (!stop_) return;  // moved from
    // The watcher must have ended before the marker is released, or it could write the marker
    // again afterwards. The join can wait out one 150 ms sleep.
    stop_->store(true);
    if (watcher_) watcher_->join();
    folder_.release_running_marker();
    lock_.reset();  // last: the next copy may claim once the marker is ours no more
}

namespace {
void mark_or_warn(const core::HandoffFolder& folder) {
    if (core::Done marked = folder.mark_running(); !marked)
        log_for(kInstanceLogTarget)
            ->warn("Could not say that Calvorin Kivoro is open ({}): a second copy may open for the next command.",
                   marked.error().message);
}
}  // namespace

InstanceGuard claim_instance(const core::HandoffFolder& folder, core::InstanceLock lock) {
    // Marked before the watcher starts: a start that cannot try the lock
    // sees this copy from the first moment.
    mark_or_warn(folder);
    // Shared with the thread, which keeps its own references, so the guard can be moved while the
    // watcher runs.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<core::InstanceLock>(std::move(lock));
    auto made = os::NamedThread::start("handoff", 0, [folder, stop, held] {
        using Clock = std::chrono::steady_clock;
        auto last_mark = Clock::now();
        while (!stop->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // Asked again after the sleep, so that a stop during it does not lead to one more
            // mark.
            if (stop->load()) break;
            if (Clock::now() - last_mark >= std::chrono::seconds(2)) {
                (void)folder.mark_running();
                // A copy started beside a running one takes over the lock
                // once that copy has ended.
                if (held->hold != core::InstanceHold::Held) *held = folder.lock_instance();
                last_mark = Clock::now();
            }
            if (folder.has_handoff_commands())
                if (auto repaint = published_repaint_handle()) repaint->request();
        }
    });
    std::optional<os::NamedThread> watcher;
    // Without a thread the guard still holds the lock and the first mark; the mark is just not
    // renewed.
    if (auto* t = std::get_if<os::NamedThread>(&made)) watcher.emplace(std::move(*t));
    return InstanceGuard(folder, stop, std::move(watcher), std::move(held));
}

// True means another copy has the commands. On false this copy goes on, doing itself whatever is
// still set in `launch`.
bool hand_off_to_running_copy(LaunchArgs& launch, const core::HandoffFolder& folder, const core::InstanceLock& lock) {
    if (!launch.bake && !launch.show) return false;
    if (launch.bake) {
        std::filesystem::path path = std::move(*launch.bake);
        launch.bake.reset();
        // The other copy may have a different working folder, so a relative path would not mean
        // the same file there.
        if (auto full = os::full_path(path)) path = *full;
        if (core::Done queued = folder.write_handoff_command(core::HandoffCommand::bake(path)); !queued) {
            // Put back, so this copy bakes the file itself.
            launch.bake = path;
            log_for("calvorin_kivoro")
                ->warn("Could not queue {} ({}); it is handled by this copy instead.", core::path_text(path),
                       queued.error().message);
            return false;
        }
    }
    if (launch.show) {
        if (core::Done queued = folder.write_handoff_command(core::HandoffCommand::show()); !queued) {
            log_for("calvorin_kivoro")
                ->warn("Could not queue the request to show the window ({}); it is handled by this copy instead.",
                       queued.error().message);
            return false;
        }
        launch.show = false;
    }
    // Both commands are in the folder by now. If this copy holds the lock they wait there for it;
    // if the lock could not be tried, the running marker decides.
    switch (lock.hold) {
    case core::InstanceHold::Held: return false;
    case core::InstanceHold::HeldByAnother: return true;
    case core::InstanceHold::Unknown: break;
    }
    return folder.copy_is_running();
}

}  // namespace kivoro::app
