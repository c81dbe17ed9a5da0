// The Upload tab: the recent Main models and the jobs-folder Main models
// (read and scanned on workers, the scan kept in "jobs-list.json"), their
// ticks, and the titled "Upload {} model{}" job that sends the ticked models
// through SketchUp one after another, then optionally publishes and bakes
// what arrived. UI thread unless said. Failure form: a sentence (the job's
// failure text, the tab's error lines), never an exception.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivoro/app/publisher/publish_ui.hpp"

namespace kivoro::app {

// Worker threads: the user's recent Main models through this system's reader.
RecentResult read_recent_main_models();
// Worker threads: scan_jobs pausing 40 ms after each folder.
ScanResult scan_jobs_folder(const std::string& root, const std::atomic<bool>& stop,
                            std::atomic<std::uint64_t>& progress);
// Worker threads: one scan with its start and end lines in the jobs log.
ScanResult job_scan_jobs(const JobsScanner& scanner, const std::string& root, const std::atomic<bool>& stop,
                         std::atomic<std::uint64_t>& progress);

// The jobs folder in effect: `jobs_root` trimmed, or "P:\Jobs".
std::string jobs_folder_in_effect(const core::PublisherSettings& settings);

// The tab's per-frame upkeep: the recent read and its polling, a change of
// jobs folder (with the kept list of the new one), the polling of a scan.
void upload_upkeep(PublishUi& ui, const core::PublisherSettings& effective);
void start_recent_read(PublishUi& ui);
void start_jobs_scan(PublishUi& ui, const core::PublisherSettings& effective);

// What one upload job takes with it when it starts.
struct UploadJobInput {
    core::PublisherSettings settings;  // effective, copied at the start
    std::vector<core::UploadModel> items;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<remote::StoreCache> cache;
    std::optional<std::filesystem::path> copies_dir;
    std::optional<core::ManifestFetch> listing;  // the session's model list; none when signed out
    PublishOpsMaker make_publish_ops;            // none: the server's own steps
};
// Worker threads: the job's body; its failure's sentence ends the job failed.
// `lines` takes the job's own lines.
core::Done job_upload(const UploadJobInput& input, const core::StatusFn& lines);
// Lowers the stop flag and starts "Upload {} model{}" over `items`.
void start_upload_job(PublishUi& ui, const core::PublisherSettings& effective, std::vector<core::UploadModel> items);

// One frame of the tab; `settings` are the stored settings (its options).
void upload_tab(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective);

}  // namespace kivoro::app
