// The running copy: a start takes the running copy's lock first
// (`HandoffFolder::lock_instance`); hand_off_to_running_copy queues a later
// start's --bake and --show and then asks the lock whether another copy runs
// (the marker only when the lock cannot be tried). claim_instance marks this
// copy as the running one, then starts the "handoff" watcher, which rewrites
// the marker every 2 s, takes the lock once its holder ends when this copy
// started without it, and asks for a repaint when command files wait (every
// 150 ms); dropping the guard stops and joins the watcher, releases the
// marker, then the lock. Main thread; the watcher on its own.
#pragma once

#include <atomic>
#include <memory>

#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {

inline constexpr std::string_view kInstanceLogTarget = "calvorin_kivoro::instance";

class InstanceGuard {
public:
    InstanceGuard(core::HandoffFolder folder, std::shared_ptr<std::atomic<bool>> stop,
                  std::optional<os::NamedThread> watcher, std::shared_ptr<core::InstanceLock> lock);
    InstanceGuard(InstanceGuard&&) noexcept = default;
    ~InstanceGuard();

private:
    core::HandoffFolder folder_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<os::NamedThread> watcher_;
    std::shared_ptr<core::InstanceLock> lock_;  // the watcher's while it runs
};

InstanceGuard claim_instance(const core::HandoffFolder& folder, core::InstanceLock lock);

// True when another copy runs and has this copy's requests, so it must end.
// Takes `bake` out of the arguments (made absolute) and clears `show` once
// they are queued; a failed write leaves the request with this copy.
bool hand_off_to_running_copy(LaunchArgs& launch, const core::HandoffFolder& folder, const core::InstanceLock& lock);

}  // namespace kivoro::app
