/*
 * Appends time-stamped lines to a log file whose path is set at run time, moving the file aside
 * once it grows too large. An empty path turns logging off, and failures along the way are dropped
 * without a report.
 */
#include "kivoro/core/handoff/jobs_log.hpp"

#include <cstdio>
#include <mutex>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {
// Guards g_path alone. append_job_log copies the path and lets go before any file work, so a slow
// write does not block set_job_log_path.
std::mutex g_slot_mutex;
fs::path g_path;
std::mutex g_write_mutex;  // size test, rotation and write as one step
}  // namespace

void set_job_log_path(const fs::path& path) {
    std::lock_guard lock(g_slot_mutex);
    g_path = path;
}

fs::path current_job_log_path() {
    std::lock_guard lock(g_slot_mutex);
    return g_path;
}

std::string job_log_line(const std::tm& t, std::string_view message) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &t);
    // One event, one line, whatever a name or path from outside holds.
    return std::string(stamp) + "  " + log_safe(unicode::trim(message)) + "\n";
}

void append_job_log(std::string_view message) {
    const fs::path path = current_job_log_path();
    if (path.empty()) return;
    const std::time_t now = std::time(nullptr);
    const std::tm local = files::local_time(now);
    const std::string line = job_log_line(local, message);
    std::lock_guard lock(g_write_mutex);
    std::error_code ec;
    if (path.has_parent_path() && create_folders(path.parent_path(), FileAccess::Private)) return;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > kJobLogRotateAbove) {
        fs::path old = path;
        // "jobs.log" becomes "jobs.log.old". If the rename fails, the line is still appended to
        // the current file.
        old.replace_extension(".log.old");
        fs::rename(path, old, ec);
    }
    std::FILE* f = files::open_stream(path, "ab");
    if (!f) return;
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

}  // namespace kivoro::core
