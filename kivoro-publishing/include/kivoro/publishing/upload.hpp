// SketchUp upload runs: models sent one after another through SketchUp and
// its Gravlok extension into the sources folder, each with a time limit and a
// Stop, network-drive models opened from local copies made one model ahead.
// Reports through a line sink; blocks the calling (worker) thread.
// Failures are values in the step and outcome records; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/publishing/localcopy.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/publishing/publisher_settings.hpp"

namespace kivoro::core {

inline constexpr std::chrono::seconds sketchup_time_limit{2700};
inline constexpr std::string_view fixed_sketchup_exe = "C:\\Program Files\\SketchUp\\SketchUp 2026\\SketchUp.exe";

// Every model of a run is in exactly one list, each in run order.
struct UploadOutcome {
    std::vector<std::string> uploaded;
    std::vector<std::pair<std::string, std::string>> failed;  // name, why
    std::vector<std::string> not_started;
    bool operator==(const UploadOutcome&) const = default;
};

// How one model's step ended: uploaded, failed with a sentence, or stopped.
struct UploadStep {
    enum class Kind { Uploaded, Failed, Stopped };
    Kind kind = Kind::Uploaded;
    std::string error;
    static UploadStep failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    static UploadStep stopped() { return {Kind::Stopped, {}}; }
};

// The setting trimmed when not blank; else the newest installation under
// $ProgramFiles (else "C:\Program Files"); else the fixed 2026 path.
std::string find_sketchup_exe(const PublisherSettings& settings);
// "SketchUp/SketchUp *" folders holding SketchUp.exe, the largest name byte for byte.
std::optional<std::string> newest_sketchup_exe(const std::string& programs_folder);

// SketchUp started on a model with the Gravlok upload argument; the working
// folder only when it is an existing folder (not a link).
ChildCommand sketchup_command(const std::string& sketchup, const std::string& model,
                              const std::optional<std::string>& working_folder);

// One SketchUp run. With a sources folder, CALVORIN_KIVORO_SOURCES names it
// and exit code 0 counts only when a ".kskp" there is new or changed.
// Errors: "the file no longer exists", "SketchUp could not be started ({}):
// {}", "SketchUp ended with exit code {}", "SketchUp was still open after {}
// and was closed", "SketchUp closed without putting a model into the sources
// folder.".
UploadStep run_sketchup(const std::string& sketchup, const std::string& model,
                        const std::optional<std::string>& working_folder,
                        const std::optional<std::string>& sources_folder, std::chrono::nanoseconds limit,
                        const std::atomic<bool>& stop);

// What the loop's models share: position counter, board, lines, settings,
// SketchUp and the stop flag.
struct UploadRun {
    std::size_t position = 0;
    CopyBoard& board;
    LineSink sink;
    PublisherSettings settings;
    std::string sketchup;
    const std::atomic<bool>& stop;
    std::chrono::nanoseconds limit = sketchup_time_limit;
};
UploadStep upload_one_model(UploadRun& run, const UploadModel& model);

// The loop with its "[k/n]" lines and result lines.
UploadOutcome run_upload_batch(const std::vector<UploadModel>& models,
                               const std::function<UploadStep(const UploadModel&)>& upload_one,
                               const std::atomic<bool>& stop, const LineSink& sink);

// A whole run: SketchUp found, copies planned (old ones cleared), the copier
// beside the loop, the run folder erased. The only error: "SketchUp was not
// found at {}. Set its path under Folders.". `copies_dir` is
// upload_copies_dir of the program's local folder.
Outcome<UploadOutcome> run_uploads(const std::filesystem::path& copies_dir, const PublisherSettings& settings,
                                   const std::vector<UploadModel>& models, const std::atomic<bool>& stop,
                                   const LineSink& sink, std::chrono::nanoseconds limit = sketchup_time_limit);

// Nothing when all were uploaded; else "{} of {} upload(s) failed: {}." and/or
// "Stopped: {} not started.".
std::optional<std::string> upload_summary_text(const UploadOutcome& outcome);

}  // namespace kivoro::core
