// A file's modification time as Unix seconds, the form every record and the
// server's listings use. Pure; any thread.
// Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kivoro::core {

// Unix seconds of `t`; times before 1970 count as 0.
inline std::int64_t unix_seconds(std::filesystem::file_time_type t) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(t).time_since_epoch());
    return s.count() < 0 ? 0 : s.count();
}

}  // namespace kivoro::core
