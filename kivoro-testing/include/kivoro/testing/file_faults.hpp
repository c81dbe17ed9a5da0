// Faults in the files layer for a scope: `FailingStep` makes one step of a
// durable replace (flush, sync, rename, folder sync) fail as the system
// would, on paths whose text holds `name_part`; `StepCount` only counts the
// steps taken. One of them at a time per process (they share the files
// layer's one hook); any thread may take the steps meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "kivoro/files/files.hpp"

namespace kivoro::testing {

namespace file_faults_detail {
inline std::atomic<int> failing{-1};  // the FaultPoint failed, -1: none
inline std::string name_part;         // set before the hook, read only meanwhile
inline std::atomic<int> counts[4];
inline bool hook(files::FaultPoint point, const std::filesystem::path& path) {
    const int p = static_cast<int>(point);
    counts[p].fetch_add(1);
    if (failing.load() != p) return false;
    return name_part.empty() || path.string().find(name_part) != std::string::npos;
}
}  // namespace file_faults_detail

class StepCount {
public:
    StepCount() {
        for (auto& c : file_faults_detail::counts) c.store(0);
        files::set_fault_hook(&file_faults_detail::hook);
    }
    ~StepCount() {
        files::set_fault_hook(nullptr);
        file_faults_detail::failing.store(-1);
    }
    StepCount(const StepCount&) = delete;
    StepCount& operator=(const StepCount&) = delete;
    // How often `point` was reached since the scope began.
    int taken(files::FaultPoint point) const { return file_faults_detail::counts[static_cast<int>(point)].load(); }
};

class FailingStep : public StepCount {
public:
    explicit FailingStep(files::FaultPoint point, std::string name_part = {}) {
        file_faults_detail::name_part = std::move(name_part);
        file_faults_detail::failing.store(static_cast<int>(point));
    }
};

}  // namespace kivoro::testing
