// The running copy: claim_instance starts the "handoff" watcher, which first
// marks this copy as the running one (on the caller's thread when no thread
// starts), then rewrites the marker every 2 s and asks
// for a repaint when command files wait (every 150 ms); dropping the guard
// stops and joins the watcher and releases the marker. hand_off_to_running_copy
// queues a later start's --bake and --show before asking whether a copy runs.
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
                  std::optional<os::NamedThread> watcher);
    InstanceGuard(InstanceGuard&&) noexcept = default;
    ~InstanceGuard();

private:
    core::HandoffFolder folder_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::optional<os::NamedThread> watcher_;
};

InstanceGuard claim_instance(const core::HandoffFolder& folder);

// True when another copy runs and has this copy's requests, so it must end.
// Takes `bake` out of the arguments (made absolute) and clears `show` once
// they are queued; a failed write leaves the request with this copy.
bool hand_off_to_running_copy(LaunchArgs& launch, const core::HandoffFolder& folder);

}  // namespace kivoro::app
