#include "kivoro/app/shell/instance.hpp"

#include <chrono>
#include <thread>

#include "kivoro/app/view/repaint.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::app {

InstanceGuard::InstanceGuard(core::HandoffFolder folder, std::shared_ptr<std::atomic<bool>> stop,
                             std::optional<os::NamedThread> watcher)
    : folder_(std::move(folder)), stop_(std::move(stop)), watcher_(std::move(watcher)) {}

InstanceGuard::~InstanceGuard() {
    if (!stop_) return;  // moved from
    stop_->store(true);
    if (watcher_) watcher_->join();
    folder_.release_running_marker();
}

namespace {
void mark_or_warn(const core::HandoffFolder& folder) {
    if (core::Done marked = folder.mark_running(); !marked)
        log_for(kInstanceLogTarget)
            ->warn("Could not say that Calvorin Kivoro is open ({}): a second copy may open for the next command.",
                   marked.error().message);
}
}  // namespace

InstanceGuard claim_instance(const core::HandoffFolder& folder) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto made = os::NamedThread::start("handoff", 0, [folder, stop] {
        // The marker's durable write (a flush to disk) is the watcher's
        // first step, so the window need not wait for it.
        mark_or_warn(folder);
        using Clock = std::chrono::steady_clock;
        auto last_mark = Clock::now();
        while (!stop->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (stop->load()) break;
            if (Clock::now() - last_mark >= std::chrono::seconds(2)) {
                (void)folder.mark_running();
                last_mark = Clock::now();
            }
            if (folder.has_handoff_commands())
                if (auto repaint = published_repaint_handle()) repaint->request();
        }
    });
    std::optional<os::NamedThread> watcher;
    if (auto* t = std::get_if<os::NamedThread>(&made)) watcher.emplace(std::move(*t));
    else mark_or_warn(folder);  // no watcher: marked here, once
    return InstanceGuard(folder, stop, std::move(watcher));
}

bool hand_off_to_running_copy(LaunchArgs& launch, const core::HandoffFolder& folder) {
    if (!launch.bake && !launch.show) return false;
    if (launch.bake) {
        std::filesystem::path path = std::move(*launch.bake);
        launch.bake.reset();
        if (auto full = os::full_path(path)) path = *full;
        if (core::Done queued = folder.write_handoff_command(core::HandoffCommand::bake(path)); !queued) {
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
    return folder.copy_is_running();
}

}  // namespace kivoro::app
