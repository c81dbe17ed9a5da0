// This process and others: ids, liveness, the executable's path and the
// system's full-path conversion (GetFullPathNameW on Windows).
// Any thread. Nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kivoro::os {

uint32_t current_process_id();
// Whether a process with this id exists now (it may belong to another user).
bool process_alive(uint32_t pid);
// The running program's file; empty when the system does not say.
std::filesystem::path executable_path();
// The absolute form of `path` without resolving links; none on failure or
// for an empty path.
std::optional<std::filesystem::path> full_path(const std::filesystem::path& path);

}  // namespace kivoro::os
