// The jobs-folder scan: walks the company's jobs folder for the Main models
// in each job's "3 main model" folder, and keeps the last result on this PC
// in "jobs-list.json" so the list shows at once next time. Links are neither
// followed nor listed. Plain functions; the walk blocks its caller.
// Any thread (the publisher runs the walk on a task); failures are returned
// sentences, nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::core {

struct JobMain {
    std::string name;      // the file name without ".skp"
    std::string path;      // the jobs folder text, the folders and the file, joined
    std::string folder;    // the job folder relative to the jobs folder; empty at its top
    int64_t modified = 0;  // Unix seconds of the last write; 0 before 1970
    bool operator==(const JobMain&) const = default;
};

struct JobScan {
    std::vector<JobMain> models;  // sorted by name, then path, both lower-cased
    uint64_t folders = 0;         // folders listed, the jobs folder included
    uint64_t unreadable = 0;      // folders below it whose listing failed
    bool operator==(const JobScan&) const = default;
};

struct JobsCache {
    std::string root;
    int64_t scanned_at = 0;
    JobScan scan;
    bool operator==(const JobsCache&) const = default;
};

// Name rules (ASCII letter case ignored; invalid UTF-8 read as U+FFFD).
bool is_skipped_folder(std::string_view name);
bool is_other_job_folder(std::string_view name);
bool is_main_model_folder(std::string_view name);
bool is_main_model_file(std::string_view name);
// The part after the last "\" or "/", without a final ".skp" (any case).
std::string model_name_from_path(std::string_view path);
// "/" as "\", lower-cased, trailing "\" removed: the key to compare jobs folders.
std::string normalize_jobs_root(std::string_view text);
// Unix seconds of a Windows file time (100 ns since 1601), 0 before 1970.
int64_t unix_seconds_from_file_time(uint64_t file_time);

// One entry of a folder listing as the walk needs it.
struct ListedEntry {
    enum class Kind { File, Folder, Link, Other, Unreadable };
    std::string name;  // the native name (bytes on POSIX)
    Kind kind = Kind::Other;
    int64_t modified = 0;  // Unix seconds, for files when asked
};
// Lists a folder: its entries in the system's order (times for files when
// `file_times`), or the system error's text.
using FolderLister = std::function<Outcome<std::vector<ListedEntry>>(const std::string& folder, bool file_times)>;
FolderLister system_folder_lister();

// Walks `root` depth-first. Errors: "The jobs folder {} was not found. Is
// the drive connected?", "The jobs folder {} could not be read: {}", "The
// search was stopped.". `folders_read` counts listed folders as they go; the
// walk sleeps `pause` after each listing (none when zero).
Outcome<JobScan> scan_jobs(const std::string& root, const std::atomic<bool>& stop, std::atomic<uint64_t>& folders_read,
                           std::chrono::nanoseconds pause, const FolderLister& lister = {});

// "jobs-list.json" in the program's local folder. Creates nothing.
std::filesystem::path jobs_cache_path(const std::filesystem::path& local_folder);
// The compact JSON text of a cache (invalid UTF-8 written as U+FFFD).
std::string encode_jobs_cache(const JobsCache& cache);
// A cache from its JSON text: every key required, none twice, integers in range.
std::optional<JobsCache> decode_jobs_cache(std::string_view text);
// Writes the cache whole (owner only) through a ".part" sibling of its own;
// the old file stays until the final rename. Failures: "{} could not be
// made: {}", "{} could not be written: {}", "{} could not be named: {}".
Done save_jobs_cache(const std::filesystem::path& path, const std::string& root, const JobScan& scan,
                     int64_t scanned_at);
// The cache when it reads and was made for the same jobs folder; else none.
std::optional<JobsCache> load_jobs_cache(const std::filesystem::path& path, std::string_view current_root);

}  // namespace kivoro::core
