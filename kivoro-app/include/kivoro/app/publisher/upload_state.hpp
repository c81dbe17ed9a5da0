// The Upload tab's state and the plain rules over it: the model key that
// makes one model of two rows, the ticks kept only for listed models, the
// jobs-folder filter, the upload list taken from the ticks, and the texts the
// tab builds from counts. Drawing and tasks are in upload_tab.hpp.
// Thread rule: the state is the UI thread's alone (the tasks hand results
// back through their PendingTask; workers touch only the shared atomics).
// Failure form: the readers' and scanners' string alternative, a sentence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/app/tasks/task.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/publishing/localcopy.hpp"
#include "kivoro/publishing/recent_files.hpp"

namespace kivoro::app {

using RecentResult = core::Outcome<std::vector<core::RecentMain>>;
using ScanResult = core::Outcome<core::JobScan>;
// Reads the user's recent Main models (blocks; worker threads only).
using RecentReader = std::function<RecentResult()>;
// Scans a jobs folder with a stop flag and a folders-read counter (blocks).
using JobsScanner = std::function<ScanResult(const std::string& root, const std::atomic<bool>& stop,
                                             std::atomic<std::uint64_t>& progress)>;

struct UploadState {
    UploadState();

    // Recent models.
    PendingTask<RecentResult> recent_task;
    std::vector<core::RecentMain> recent_models;
    std::string recent_error;
    bool recent_loaded = false;
    bool recent_job_was_running = false;

    // Jobs folder.
    PendingTask<ScanResult> scan_task;
    std::vector<core::JobMain> jobs_models;
    std::string scan_error;
    std::string jobs_root_shown;
    std::string upload_filter;
    std::uint64_t scan_folders = 0;
    std::uint64_t scan_unreadable = 0;
    std::int64_t scan_done_at = 0;  // Unix seconds; 0 never
    std::shared_ptr<std::atomic<std::uint64_t>> scan_progress;
    std::shared_ptr<std::atomic<bool>> scan_stop;

    // Ticks and the upload run.
    std::set<std::string> ticked;  // model_path_key of each ticked model
    std::shared_ptr<std::atomic<bool>> upload_stop;
    std::optional<std::uint64_t> upload_job_id;

    RecentReader read_recent_models;  // read_recent_main_models unless replaced
    JobsScanner jobs_scanner;         // scan_jobs_folder unless replaced
    // "jobs-list.json" and the working-copies folder in the program's local
    // folder; none while no local folder is known (no cache is kept then).
    std::optional<std::filesystem::path> jobs_cache_path;
    std::optional<std::filesystem::path> copies_dir;
};

// "/" as "\", then full Unicode lower case.
std::string model_path_key(std::string_view path);
// Keeps in `ticked` only the keys of models in either list.
void drop_unlisted_ticks(UploadState& state);
// Positions in `models` of those whose lower-cased "{name} {folder}" holds
// every white-space separated word of `filter` (no words: all).
std::vector<std::size_t> shown_jobs_models(const std::vector<core::JobMain>& models, std::string_view filter);
// The ticked models, recent list first, each key once.
std::vector<core::UploadModel> upload_list(const UploadState& state);

// "Upload {} model{}".
std::string upload_job_title(std::size_t models);
// "{:.1} s" of the elapsed time.
std::string elapsed_seconds_text(std::chrono::nanoseconds elapsed);
// "{} Main model{} in {} folder{}".
std::string jobs_count_line(std::size_t models, std::uint64_t folders);
// "{} folder{} could not be read, so any models in {} not listed."
std::string unreadable_folders_text(std::uint64_t count);

}  // namespace kivoro::app
