// The jobs log "jobs-drive.log": one line per publisher event, "{local
// time %Y-%m-%d %H:%M:%S}  {message trimmed}\n". Before a write a log larger
// than 0x7FFFF bytes becomes "jobs-drive.log.old". Any thread may append;
// one lock covers the size test, the rotation and the write. Nothing of it
// ever reaches the caller: a failure loses at most that line.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivoro::core {

inline constexpr std::uintmax_t kJobLogRotateAbove = 0x7FFFF;

// Sets the process-wide log path (empty: no log). Called once at start.
void set_job_log_path(const std::filesystem::path& path);
std::filesystem::path current_job_log_path();
// Appends one line; does nothing before a path is set.
void append_job_log(std::string_view message);
// The line for `message` at `local_time`.
std::string job_log_line(const std::tm& local_time, std::string_view message);

}  // namespace kivoro::core
