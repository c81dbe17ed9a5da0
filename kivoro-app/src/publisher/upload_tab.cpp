/*
 * Draws the upload tab anew each frame and runs the background work behind it: reading the recent
 * models, searching the jobs folder and uploading the ticked files. Each frame starts with upkeep,
 * which collects finished results and reacts to a changed jobs folder; only then are the upload
 * list, the buttons and the two sections built from that settled state. Workers get copies or
 * shared pointers, and the two list tasks hand their results back through task handles that upkeep
 * polls. A clicked upload starts last, after drawing, and may go on to publish what was uploaded.
 */
#include "kivoro/app/publisher/upload_tab.hpp"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/handoff/jobs_log.hpp"
#include "kivoro/publishing/upload.hpp"

namespace kivoro::app {
namespace {

using namespace publisher_widgets;
using Clock = std::chrono::steady_clock;

std::int64_t unix_now() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, the same value that stands for no known search time.
    return std::max<std::int64_t>(s, 0);
}

std::string plural(std::uint64_t n) { return n == 1 ? std::string() : std::string("s"); }

// An empty optional means the task ended without a result. Both failures leave the previous list
// and its ticks in place.
void take_recent_result(UploadState& s, std::optional<RecentResult> got) {
    // Set on failure too; otherwise upload_upkeep would start another read as soon as this one
    // failed, over and over.
    s.recent_loaded = true;
    if (!got) {
        s.recent_error = "The recent files could not be read.";
    } else if (!got->ok()) {
        s.recent_error = got->error().message;
    } else {
        s.recent_models = std::move(got->value());
        drop_unlisted_ticks(s);
    }
}

// The two failures differ: a task without a result keeps the old list, while an error from the
// search empties the list and drops its ticks. Neither touches scan_done_at.
void take_scan_result(UploadState& s, std::optional<ScanResult> got) {
    if (!got) {
        s.scan_error = "The jobs folder could not be searched.";
        return;
    }
    if (!got->ok()) {
        s.jobs_models.clear();
        s.scan_folders = s.scan_unreadable = 0;
        s.scan_error = got->error().message;
        drop_unlisted_ticks(s);
        return;
    }
    auto& scan = got->value();
    s.scan_done_at = unix_now();
    // Saving has to come before the models are moved out of scan below, or an empty list would be
    // stored. A failed save is only logged; the list is still shown.
    if (s.jobs_cache_path)
        if (auto saved = core::save_jobs_cache(*s.jobs_cache_path, s.jobs_root_shown, scan, s.scan_done_at); !saved)
            core::append_job_log("The list could not be kept on this PC: " + saved.error().message);
    s.jobs_models = std::move(scan.models);
    s.scan_folders = scan.folders;
    s.scan_unreadable = scan.unreadable;
    drop_unlisted_ticks(s);
}

// A fresh stop flag in place of the raised old one.
void replace_scan_stop(UploadState& s) {
    // The running search holds its own pointer to the old flag. Lowering that same flag again for
    // the next search could let the old one carry on, hence a new object.
    s.scan_stop->store(true);
    s.scan_stop = std::make_shared<std::atomic<bool>>(false);
}

// The tick is looked up by path key in every frame, so a file that is in both lists shows the same
// state in both. The id must differ for each row, because the visible label is empty.
void tick_box(UploadState& s, const std::string& name, const std::string& path, const std::string& id) {
    const std::string key = model_path_key(path);
    bool ticked = s.ticked.count(key) > 0;
    if (checkbox("", id, ticked, "Select " + name)) {
        if (ticked) s.ticked.insert(key);
        else s.ticked.erase(key);
    }
}

// The array reference accepts exactly four names, matching the four columns of both tables.
void grid_header(const char* const (&names)[4]) {
    for (const char* n : names) {
        ImGui::TableNextColumn();
        ui::label(n, muted());
    }
}

constexpr ImGuiTableFlags kGridFlags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;

void recent_section(PublishUi& ui) {
    auto& s = ui.upload;
    ui::label("Upload recent Main.skp models through Gravlok without opening the Publisher from SketchUp.", 0, 0, true);
    ImGui::Dummy(ImVec2(0, 4));
    // The button is off while a read is under way; upload_upkeep clears the task once its result
    // is taken.
    if (ui::button("Refresh recent", ImVec2(0, 0), !s.recent_task)) start_recent_read(ui);
    ImGui::SameLine();
    // Adds to the ticks and leaves those of the jobs list alone. ImGui hides the part after ## but
    // uses it in the id, which keeps this button apart from the other "Select all".
    if (ui::button("Select all##recent", ImVec2(0, 0), !s.recent_models.empty()))
        for (const auto& m : s.recent_models) s.ticked.insert(model_path_key(m.path));
    ImGui::Dummy(ImVec2(0, 4));
    ui::label(std::to_string(s.recent_models.size()), 0, 26.0f, false, true);
    ui::label("RECENT MAIN MODELS", muted());
    ui::label("Duplicate Recent shortcuts are combined by full file path.", muted());
    ImGui::Dummy(ImVec2(0, 4));
    if (!s.recent_error.empty()) ui::label(s.recent_error, red(), 0, true);
    // Rows of the previous read stay visible below the spinner, since the list is replaced only
    // when a new result arrives.
    if (s.recent_task) spinner_row("Reading the recent files\xE2\x80\xA6");
    else if (s.recent_models.empty() && s.recent_error.empty())
        ui::label("No recent Main.skp models were found. Open a model in SketchUp, then Refresh recent.", 0, 0, true);
    const float pitch = ImGui::GetFrameHeight() + 6.0f;
    // One pitch for each row and one for the header, up to a cap. With a frame height of 20 the
    // pitch is 26, so 3 models need 26 * 4 + 8 = 112, while 8 models would need 242 and get 240.
    const float height = std::min(240.0f, pitch * static_cast<float>(s.recent_models.size() + 1) + 8.0f);
    ImGui::BeginChild("recent", ImVec2(0, height));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
    if (ImGui::BeginTable("recent_grid", 4, kGridFlags)) {
        grid_header({"Select", "Model", "Last opened", "File"});
        for (std::size_t i = 0; i < s.recent_models.size(); ++i) {
            const auto& m = s.recent_models[i];
            ImGui::TableNextColumn();
            tick_box(s, m.name, m.path, "recent" + std::to_string(i));
            ImGui::TableNextColumn();
            ui::label(m.name);
            ImGui::TableNextColumn();
            ui::label(format_local_time(m.opened));
            ImGui::TableNextColumn();
            ui::label(m.path);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// Under the buttons: the scan under way, its error, or what the last one found.
void jobs_status(const UploadState& s, const std::vector<std::size_t>& shown, bool never, const std::string& root) {
    if (s.scan_task) {
        // The worker counts up this atomic while the UI reads it, so no lock is needed for the
        // live number.
        const std::uint64_t read = s.scan_progress->load();
        spinner_row("Looking through " + root + "\xE2\x80\xA6 " + std::to_string(read) + " folder" + plural(read) +
                    " read");
    } else if (!s.scan_error.empty()) {
        ui::label(s.scan_error, red(), 0, true);
    } else if (never) {
        ui::label(root + " has not been searched on this PC yet. Press Scan to list its Main models.", 0, 0, true);
    } else {
        const std::string count = jobs_count_line(s.jobs_models.size(), s.scan_folders);
        // With a filter that hides some rows the line reads, for example, "3 of 40 Main models in
        // 12 folders match the filter".
        ui::label(shown.size() == s.jobs_models.size()
                      ? count
                      : std::to_string(shown.size()) + " of " + count + " match the filter");
        if (s.scan_done_at > 0) ui::label("Searched " + format_local_time(s.scan_done_at) + ".", muted());
        if (s.scan_unreadable != 0) ui::label(unreadable_folders_text(s.scan_unreadable), amber(), 0, true);
        if (s.jobs_models.empty())
            ui::label("No Main.skp models were found in a \"3 Main Model\" folder under " + root + ".", 0, 0, true);
        else if (shown.empty()) ui::label("No model matches the filter.");
    }
}

// The shown models, one row each (only the rows in view are laid out).
void jobs_grid(UploadState& s, const std::vector<std::size_t>& shown) {
    const float pitch = ImGui::GetFrameHeight() + 6.0f;
    const float height = std::min(420.0f, pitch * static_cast<float>(shown.size() + 1) + 8.0f);
    ImGui::BeginChild("jobs_list", ImVec2(0, height));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
    if (ImGui::BeginTable("jobs_grid", 4, kGridFlags | ImGuiTableFlags_ScrollY)) {
        // Keeps the header row in view while the table scrolls.
        ImGui::TableSetupScrollFreeze(0, 1);
        grid_header({"Select", "Model", "Modified", "Job folder"});
        ImGuiListClipper clipper;
        // The clipper counts filtered rows, not models, and assumes they are all equally high. A
        // cell that wrapped onto a second line would upset its positions.
        clipper.Begin(static_cast<int>(shown.size()));
        while (clipper.Step()) {
            for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
                // Two steps from row to model: with shown = {2, 5, 9}, row 1 is jobs_models[5].
                const auto& m = s.jobs_models[shown[static_cast<std::size_t>(row)]];
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // The id uses the model index rather than the row, so a checkbox keeps its
                // identity when the filter moves it to another row.
                tick_box(s, m.name, m.path, "job" + std::to_string(shown[static_cast<std::size_t>(row)]));
                ImGui::TableNextColumn();
                ui::label(m.name);
                hover_text(m.path);
                ImGui::TableNextColumn();
                ui::label(format_local_time(m.modified));
                ImGui::TableNextColumn();
                ui::label(m.folder);
                hover_text(m.path);
            }
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

void jobs_section(PublishUi& ui, const core::PublisherSettings& effective, const std::string& root) {
    auto& s = ui.upload;
    ui::label("Every model in " + root +
                  " whose file name ends in Main.skp and that sits straight in a \"3 Main Model\" folder. The folders "
                  "inside it (Back-ups, Locals, ...) are left out.",
              0, 0, true);
    ui::label(
        "The drive is searched only when you press Scan, never by itself, so nothing here is reading it while "
        "SketchUp saves to it. The list below is what the last search found.",
        0, 0, true);
    ImGui::Dummy(ImVec2(0, 4));
    // These indexes stay valid for the whole frame because upkeep has already swapped in any new
    // list, and starting a scan leaves jobs_models alone. Text typed into the filter below takes
    // effect in the next frame.
    const std::vector<std::size_t> shown = shown_jobs_models(s.jobs_models, s.upload_filter);
    // Both tests are needed: a search that found nothing still has a time, so it is offered as
    // "Rescan" and not reported as never done.
    const bool never = s.scan_done_at == 0 && s.jobs_models.empty();
    // A filter of blanks alone counts as no filter.
    const bool filtered = !core::unicode::trim(s.upload_filter).empty();
    if (ui::button(never ? "Scan" : "Rescan", ImVec2(0, 0), !s.scan_task)) start_jobs_scan(ui, effective);
    hover_text(
        "Searches the jobs folder, one folder at a time (folder names only: no model is opened or read). Press "
        "it when a model you need is not listed, and avoid it while saving a model to that drive.");
    ImGui::SameLine();
    // Ticks only the rows that pass the filter. Models ticked earlier stay ticked when the filter
    // hides them, and they are still uploaded.
    if (ui::button(filtered ? "Select shown" : "Select all##jobs", ImVec2(0, 0), !shown.empty()))
        for (std::size_t i : shown) s.ticked.insert(model_path_key(s.jobs_models[i].path));
    ImGui::SameLine();
    hinted_text_field("##upload_filter", s.upload_filter, "Filter by name or folder", false, 240);
    if (filtered) {
        ImGui::SameLine();
        if (ui::button("\xE2\x9C\x95##clear_filter")) s.upload_filter.clear();
        hover_text("Clear the filter");
    }
    ImGui::Dummy(ImVec2(0, 4));
    jobs_status(s, shown, never, root);
    if (!shown.empty()) jobs_grid(s, shown);
}

// The two rows above the lists; true when "Upload selected" was clicked.
bool upload_controls(PublishUi& ui, core::PublisherSettings& settings, std::size_t items, bool job_running,
                     const std::string& root) {
    auto& s = ui.upload;
    if (ui::button("Clear", ImVec2(0, 0), !s.ticked.empty())) s.ticked.clear();
    hover_text("Unticks every model, in both lists.");
    ImGui::SameLine();
    // The number comes from the finished upload list, so a file ticked in both lists counts once.
    const std::string label = items ? "Upload " + std::to_string(items) + " selected" : std::string("Upload selected");
    const bool upload = ui::button(label, ImVec2(0, 0), items > 0 && !job_running);
    hover_text(
        "Opens each ticked model in SketchUp with the Gravlok upload argument, one after another. Gravlok "
        "uploads it and closes SketchUp; a model that fails is reported at the end and the rest go on.");
    checkbox("Then publish / bake all", "publish_after_upload", settings.publish_after_upload,
             "Then publish / bake all");
    hover_text("After the uploads, run Publish / bake all, which publishes what Gravlok put in the Sources folder.");
    ImGui::SameLine();
    // The box shows the opposite of the stored setting, so the value is flipped on the way in and
    // flipped back when the box is clicked.
    bool copy = !settings.open_in_place;
    if (checkbox("Copy to this PC before opening", "copy_first", copy, "Copy to this PC before opening"))
        settings.open_in_place = !copy;
    hover_text("A model from " + root +
               " is copied to this PC first, SketchUp opens the copy (opening it over the network takes very long), "
               "and the copy is erased as soon as its upload is over. The next model is copied while SketchUp is on "
               "the current one. The original is never changed. Turn this off to open models where they are.");
    return upload;
}

}  // namespace

RecentResult read_recent_main_models() {
    return core::read_recent_files(core::recent_files_program(), core::is_existing_file);
}

ScanResult scan_jobs_folder(const std::string& root, const std::atomic<bool>& stop,
                            std::atomic<std::uint64_t>& progress) {
    return core::scan_jobs(root, stop, progress, std::chrono::milliseconds(40));
}

// Runs on the worker and wraps the search with timing and a log line for either outcome; the
// result itself is passed on unchanged.
ScanResult job_scan_jobs(const JobsScanner& scanner, const std::string& root, const std::atomic<bool>& stop,
                         std::atomic<std::uint64_t>& progress) {
    // A steady clock keeps the duration right even if the system time is changed during a long
    // search.
    const auto started = Clock::now();
    ScanResult result = scanner(root, stop, progress);
    const std::string took = elapsed_seconds_text(Clock::now() - started);
    if (const auto* scan = result.ok() ? &result.value() : nullptr)
        core::append_job_log("Search of " + root + " ended after " + took + ": " + std::to_string(scan->models.size()) +
                             " Main models, " + std::to_string(scan->folders) + " folders read, " +
                             std::to_string(scan->unreadable) + " unreadable");
    else
        core::append_job_log("Search of " + root + " ended after " + took + " with no list: " + result.error().message);
    return result;
}

// Both the start of a scan and the change check in upload_upkeep go through this trimmed form;
// comparing an untrimmed path with jobs_root_shown would look like a new folder in each frame.
std::string jobs_folder_in_effect(const core::PublisherSettings& settings) {
    return core::unicode::trim(core::effective_jobs_root(settings));
}

// Only starts the read. The old list stays until upload_upkeep takes the result in a later frame.
void start_recent_read(PublishUi& ui) {
    auto& s = ui.upload;
    s.recent_error.clear();
    s.recent_task = start_task<RecentResult>(ui.start_thread, ui.repaint, s.read_recent_models);
}

void start_jobs_scan(PublishUi& ui, const core::PublisherSettings& effective) {
    auto& s = ui.upload;
    // Must come before the lambda below copies scan_stop, or the new search would hold the flag
    // that was just raised and be told to stop at once.
    replace_scan_stop(s);
    // A new counter, because a previous search that is still winding down may go on adding to its
    // own.
    s.scan_progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.jobs_root_shown = jobs_folder_in_effect(effective);
    s.scan_error.clear();
    core::append_job_log("Search of " + s.jobs_root_shown + " started (Scan was pressed)");
    // The lambda owns copies of the scanner and the root and shares the flag and counter. It never
    // reaches into the UI state, so replacing the task or the flag there cannot pull anything away
    // from the worker.
    s.scan_task = start_task<ScanResult>(
        ui.start_thread, ui.repaint,
        [scanner = s.jobs_scanner, root = s.jobs_root_shown, stop = s.scan_stop, progress = s.scan_progress] {
            return job_scan_jobs(scanner, root, *stop, *progress);
        },
        true);
}

// Called at the start of each upload_tab frame, before anything reads the lists. It is the one
// place where finished background results enter the state.
void upload_upkeep(PublishUi& ui, const core::PublisherSettings& effective) {
    auto& s = ui.upload;
    const bool running = running_job(ui).has_value();
    // Reads the recent list once at first, and again in the frame where a job is seen to have
    // ended: the flag from the last frame was true and running is now false.
    if ((!running && s.recent_job_was_running) || (!s.recent_task && !s.recent_loaded)) start_recent_read(ui);
    s.recent_job_was_running = running;
    if (s.recent_task)
        if (auto got = take_task(ui.repaint, s.recent_task)) take_recent_result(s, std::move(*got));

    const std::string root = jobs_folder_in_effect(effective);
    // A different folder makes the list, counts and time on screen wrong, so they are reset and
    // then filled from the cache kept for the new root, if there is one. No search is started
    // here.
    if (root != s.jobs_root_shown) {
        replace_scan_stop(s);
        // Dropping the handle keeps a late result of the old folder from being shown, and cached,
        // as the list of the new one.
        s.scan_task.reset();
        s.jobs_root_shown = root;
        s.scan_error.clear();
        s.jobs_models.clear();
        s.scan_folders = s.scan_unreadable = 0;
        s.scan_done_at = 0;
        if (s.jobs_cache_path)
            if (auto cache = core::load_jobs_cache(*s.jobs_cache_path, root)) {
                s.jobs_models = std::move(cache->scan.models);
                s.scan_folders = cache->scan.folders;
                s.scan_unreadable = cache->scan.unreadable;
                s.scan_done_at = cache->scanned_at;
            }
        // Has to follow the cache load: run on the emptied list, it would also untick models that
        // the cache brings back.
        drop_unlisted_ticks(s);
    }
    // Comes after the folder check, so a result taken here belongs to the folder now in effect.
    if (s.scan_task)
        if (auto got = take_task(ui.repaint, s.scan_task)) take_scan_result(s, std::move(*got));
}

// Runs as a job in two stages: upload the models, then publish if asked. From the point where the
// summary exists, each exit carries it, so a later publishing failure does not hide how the
// uploads went.
core::Done job_upload(const UploadJobInput& in, const core::StatusFn& lines) {
    const std::size_t n = in.items.size();
    core::append_job_log("Upload of " + std::to_string(n) + " model" + plural(n) + " started");
    if (!in.copies_dir) {
        core::append_job_log("Upload ended");
        return core::failed("There is no private folder on this PC for the working copies.");
    }
    // An error from the run as a whole ends the job below; what happened to single models is in
    // the outcome and reaches the user through the summary.
    auto ran = core::run_uploads(*in.copies_dir, in.settings, in.items, *in.stop, [&](const std::string& line) {
        core::append_job_log(line);
        lines(line);
    });
    core::append_job_log("Upload ended");
    if (!ran.ok()) return core::failed(ran.error().message);
    const auto& outcome = ran.value();
    const std::optional<std::string> summary = core::upload_summary_text(outcome);
    // Publishing is skipped when the option is off, when no model was uploaded, or when a stop was
    // requested during the uploads. The job then ends as done, with the summary.
    if (!in.settings.publish_after_upload || outcome.uploaded.empty() || in.stop->load())
        return summary_then(summary, core::done());
    lines("Publishing what was uploaded\xE2\x80\xA6");
    auto opened = open_server_for_job(in.settings, *in.cache);
    if (!opened.ok()) return summary_then(summary, core::failed(opened.error().message));
    const auto& server = opened.value();
    // A factory supplied by the caller takes the place of the standard server operations.
    auto ops = in.make_publish_ops ? in.make_publish_ops(in.settings, server)
                                   : core::server_publish_ops(in.settings, server);
    return summary_then(summary, publish_all_sources(*ops, in.listing, in.settings, server, lines));
}

void start_upload_job(PublishUi& ui, const core::PublisherSettings& effective, std::vector<core::UploadModel> items) {
    auto& s = ui.upload;
    // Unlike the scan flag, this one is lowered and reused. That relies on one job at a time,
    // which the disabled upload button ensures: lowering it during a run would cancel a stop
    // request.
    s.upload_stop->store(false);
    UploadJobInput input{effective,    std::move(items),  s.upload_stop,      ui.store_cache,
                         s.copies_dir, listing_fetch(ui), ui.make_publish_ops};
    // Taken before input is moved into the lambda, and counted from input.items because items has
    // already been moved from.
    const std::string title = upload_job_title(input.items.size());
    start_titled_job(ui, title,
                     [input = std::move(input)](const core::StatusFn& lines) { return job_upload(input, lines); });
    // The id is that of the newest log entry, so it must be read right after the start; a job
    // added in between would be picked up instead. An empty log leaves no id.
    const auto jobs = core::job_log_snapshot(ui.job_log);
    s.upload_job_id = jobs.empty() ? std::nullopt : std::optional<std::uint64_t>(jobs.back().id);
}

void upload_tab(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective) {
    upload_upkeep(ui, effective);
    const bool running = running_job(ui).has_value();
    const std::string root = jobs_folder_in_effect(effective);
    // Built after upkeep, which may have dropped ticks. Boxes clicked further down change the
    // count on the button in the next frame.
    std::vector<core::UploadModel> items = upload_list(ui.upload);
    const bool upload = upload_controls(ui, settings, items.size(), running, root);
    ImGui::Dummy(ImVec2(0, 2));
    ImGui::BeginChild("upload_sections");
    if (section("Recent models", "upload_recent", 0)) recent_section(ui);
    if (section("Main models in " + root, "upload_jobs", ImGuiTreeNodeFlags_DefaultOpen))
        jobs_section(ui, effective, root);
    ImGui::EndChild();
    // Starts once drawing is over, with the same items that were counted on the clicked button.
    if (upload && !items.empty()) {
        // The options just changed in this frame count for the run.
        core::PublisherSettings job_settings = effective;
        job_settings.publish_after_upload = settings.publish_after_upload;
        job_settings.open_in_place = settings.open_in_place;
        start_upload_job(ui, job_settings, std::move(items));
    }
}

}  // namespace kivoro::app
