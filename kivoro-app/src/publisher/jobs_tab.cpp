/*
 * Starts the publisher's background jobs and draws their log. The start functions copy what a job
 * needs out of the screen state and pass a body to start_titled_job, which records the job, runs
 * the body on a worker thread and files its result. Jobs that need the server go through
 * start_server_job, which opens the connection on that worker. Publishing and baking jobs end by
 * asking the server whether it lists the models, if a session exists. The job log is where workers
 * and screen meet: workers append, the screen reads snapshots.
 */
#include "kivoro/app/publisher/publish_ui.hpp"

#include <imgui.h>

#include <chrono>
#include <exception>
#include <utility>

#include "kivoro/app/publisher/incoming.hpp"
#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/publishing/vault.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::app {
namespace {

using core::JobState;
using core::PlanItem;

using namespace publisher_widgets;

using ServerJob = std::function<core::Done(const core::PublishServer&, const core::StatusFn&)>;

// The body captures copies and never the screen state, because it runs on another thread. If the
// server cannot be opened, work is not called and the error becomes the job's failure.
void start_server_job(PublishUi& ui, std::string title, const core::PublisherSettings& settings, ServerJob work) {
    auto cache = ui.store_cache;
    start_titled_job(ui, std::move(title), [cache, settings, work = std::move(work)](const core::StatusFn& status) {
        auto opened = open_server_for_job(settings, *cache);
        if (!opened.ok()) return core::Done(core::failed(opened.error().message));
        return work(opened.value(), status);
    });
}

}  // namespace

// --- Jobs the screen starts ------------------------------------------------------------

std::optional<core::ManifestFetch> listing_fetch(const PublishUi& ui) {
    // An empty result means not signed in, and the jobs then skip the listing question. The
    // session is copied, so a job keeps the one it started with.
    if (!ui.session || !ui.fetch_manifest) return std::nullopt;
    return core::ManifestFetch([session = *ui.session, fetch = ui.fetch_manifest] { return fetch(session); });
}

// Joins a batch summary with the result of the step after it. A summary counts as a failure even
// when that step went well; if both exist, the texts are joined with a space, and with neither the
// job succeeds.
core::Done summary_then(const std::optional<std::string>& summary, const core::Done& after) {
    if (after.ok()) return summary ? core::Done(core::failed(*summary)) : core::done();
    return core::failed(summary ? *summary + " " + after.error().message : after.error().message);
}

core::Done run_and_confirm_plan(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                                const std::vector<PlanItem>& plan, const core::StatusFn& status) {
    if (plan.empty()) {
        status("Nothing to do: everything is published and baked.");
        return core::done();
    }
    const core::PlanOutcome outcome = core::run_publish_plan(plan, ops, status);
    const auto summary = core::batch_summary_text(outcome);
    // If no item was completed there is nothing the server could list, so the wait is skipped.
    if (outcome.done.empty()) return summary_then(summary, core::done());
    if (!listing) {
        status("Not signed in, so the server was not asked whether it lists the models.");
        return summary_then(summary, core::done());
    }
    status("Asking the server whether it lists them\xE2\x80\xA6");
    // Only the completed items are waited for, with a limit that depends on how many there are, so
    // a failed item does not hold up the job.
    const auto waited = core::wait_for_listing(*listing, outcome.done, core::plan_listing_limit(outcome.done.size()),
                                               std::chrono::seconds(3), status);
    return summary_then(summary, waited);
}

core::Done confirm_model_listed(const std::optional<core::ManifestFetch>& listing, const core::ListingTarget& target,
                                const core::StatusFn& status) {
    // Not being signed in is no failure: the bake has already succeeded, and only the confirmation
    // is left out.
    if (!listing) {
        status("Not signed in, so the server was not asked whether it lists the model.");
        return core::done();
    }
    status("Asking the server whether it lists the model\xE2\x80\xA6");
    return core::wait_for_model_listing(*listing, target.key, target.sha256, target.baked_sha256,
                                        std::chrono::seconds(90), std::chrono::seconds(3), status);
}

// Lists the published models and scans the sources again when the job runs, so the plan reflects
// that moment and not what the screen last showed.
core::Done publish_all_sources(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                               const core::PublisherSettings& settings, const core::PublishServer& server,
                               const core::StatusFn& status) {
    auto published = core::list_published_models(*server.store, server.models_folder, false);
    if (!published.ok()) return core::failed(published.error().display());
    auto sources = core::scan_sources_against(settings, published.value(), false);
    if (!sources.ok()) return core::failed(sources.error().display());
    // An unreadable server config does not stop the job; the planner gets a null pointer instead.
    auto config = core::read_server_config(server);
    return run_and_confirm_plan(
        ops, listing,
        core::plan_publish_all(settings, sources.value(), published.value(), config.ok() ? &config.value() : nullptr),
        status);
}

std::optional<core::PublishJob> running_job(const PublishUi& ui) {
    auto jobs = core::job_log_snapshot(ui.job_log);
    // Searches from the newest job back. The list is a snapshot, so moving an entry out of it
    // leaves the log itself unchanged.
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        if (it->state.kind == JobState::Kind::Running) return std::move(*it);
    return std::nullopt;
}

// Records the job before its thread starts, so the worker has an id to write to and the caller
// gets one even when the thread fails to start.
std::uint64_t start_titled_job(PublishUi& ui, std::string title, JobBody body) {
    const core::PublishJobLog log = ui.job_log;
    const std::uint64_t id = core::start_job(log, std::move(title));
    const RepaintRequest repaint = ui.repaint;
    const std::string error = ui.start_thread([log, id, repaint, body = std::move(body)] {
        // Called from the worker for each status line. It holds its own copies of the log and the
        // repaint request, so it does not depend on the screen state.
        const core::StatusFn sink = [log, id, repaint](const std::string& line) {
            core::append_job_line(log, id, line);
            if (repaint) repaint(0);
        };
        std::optional<std::string> failure;
        // Exceptions become failure texts here. Without this the job would never be marked
        // finished, and running_job would go on holding back start_incoming_bake.
        try {
            failure = core::failure_text(body(sink));
        } catch (const std::exception& e) { failure = std::string("The job stopped: ") + e.what(); } catch (...) {
            failure = "The job stopped unexpectedly.";
        }
        core::finish_job(log, id, std::move(failure));
        if (repaint) repaint(0);
    });
    // start_thread returns an empty text on success. Otherwise the body will not run, so the job
    // has to be finished here.
    if (!error.empty()) core::finish_job(log, id, "could not start a worker thread: " + error);
    return id;
}

// Only a count of exactly one drops the "s": 1 gives "(1 model)", 0 gives "(0 models)".
std::string publish_all_title(std::size_t plan_items) {
    return "Publish / bake all (" + std::to_string(plan_items) + " model" + (plan_items == 1 ? "" : "s") + ")";
}

std::string job_header_text(const core::PublishJob& job) {
    std::string state = job.state.kind == JobState::Kind::Running ? "running"
                        : job.state.kind == JobState::Kind::Done  ? "done"
                                                                  : "failed: " + job.state.message;
    return "#" + std::to_string(job.id) + "  " + job.title + "  \xE2\x80\x94  " + state;
}

std::uint32_t job_header_colour(const core::JobState& state) {
    switch (state.kind) {
    case JobState::Kind::Running: return ui::rgba(200, 150, 0);
    case JobState::Kind::Done: return ui::rgba(40, 150, 70);
    // Leaves the switch for the red below, which also covers a value outside the enum.
    case JobState::Kind::Failed: break;
    }
    return ui::rgba(200, 60, 60);
}

// The count in the title comes from the plan on screen, while the job makes its own plan when it
// runs.
void start_publish_all(PublishUi& ui, const core::PublisherSettings& settings) {
    start_server_job(ui, publish_all_title(ui.plan.size()), settings,
                     [settings, listing = listing_fetch(ui), make_ops = ui.make_publish_ops](
                         const core::PublishServer& server, const core::StatusFn& status) {
                         // The object from make_ops is a temporary that lives until the whole call
                         // has returned, which is long enough for the plan.
                         return publish_all_sources(*make_ops(settings, server), listing, settings, server, status);
                     });
}

void start_publish_one(PublishUi& ui, const core::PublisherSettings& settings, const core::SourceModel& source) {
    PlanItem item;
    item.kind = PlanItem::Kind::PublishAndBake;
    item.path = source.path;
    item.file_name = source.file_name;
    start_server_job(ui, "Publish " + source.file_name, settings,
                     [settings, item, listing = listing_fetch(ui), make_ops = ui.make_publish_ops](
                         const core::PublishServer& server, const core::StatusFn& status) {
                         return run_and_confirm_plan(*make_ops(settings, server), listing, {item}, status);
                     });
}

// Works on the local sources alone, so it uses start_titled_job directly and needs no server
// connection.
void start_archive(PublishUi& ui, const core::PublisherSettings& settings, const core::SourceModel& source) {
    start_titled_job(ui, "Archive " + source.file_name, [settings, source](const core::StatusFn& status) -> core::Done {
        auto moved = core::archive_source_now(settings, source.path);
        if (!moved.ok()) return core::failed(moved.error().display());
        status("Moved " + source.file_name + " to the archive: " + core::path_text(moved.value()));
        return core::done();
    });
}

void start_rebake(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key) {
    start_server_job(ui, "Bake " + key, settings,
                     [key, settings, listing = listing_fetch(ui), make_ops = ui.make_publish_ops](
                         const core::PublishServer& server, const core::StatusFn& status) -> core::Done {
                         // A successful bake returns the key and hashes that the listing question
                         // then looks for.
                         auto baked = make_ops(settings, server)->bake(key, status);
                         if (!baked.ok()) return core::failed(baked.error().display());
                         return confirm_model_listed(listing, baked.value(), status);
                     });
}

void start_unpublish(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key) {
    start_server_job(ui, "Unpublish " + key, settings,
                     [key](const core::PublishServer& server, const core::StatusFn& status) -> core::Done {
                         auto gone = core::unpublish_model(server, key);
                         if (!gone.ok()) return core::failed(gone.error().display());
                         status(key + " is no longer published; its files are in the archive folder on the server.");
                         return core::done();
                     });
}

void start_restart_api(PublishUi& ui, const core::PublisherSettings& settings) {
    start_server_job(ui, "Restart API", settings, [](const core::PublishServer& server, const core::StatusFn& status) {
        return core::restart_api(*server.store, status);
    });
}

// Starts the next handed-over bake, one at a time: it does nothing while any job runs, so the
// queue moves on only when it is called again later. A model leaves the queue only after the login
// and the sources folder are settled, so an early return keeps it waiting.
void start_incoming_bake(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective) {
    if (ui.incoming_bakes.empty() || running_job(ui)) return;
    const auto target = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    if (effective.ssh_password.empty() || !target || effective.ssh_user.empty()) {
        // Opens the settings only the first time the login is found incomplete, so repeated calls
        // do not keep reopening them. The flag is reset once the login is complete.
        if (!ui.login_wait_noted) ui.open_folders_and_tools = true;
        ui.login_wait_noted = true;
        return;
    }
    ui.login_wait_noted = false;
    const core::HandoffFolder handoff = ui.handoff ? *ui.handoff : core::HandoffFolder(std::filesystem::path());
    core::PublisherSettings job_settings = effective;
    // With no sources folder chosen, the handoff's working folder is created and used. It is
    // written to the caller's settings for later and to the job's copy, which was taken before the
    // change.
    if (core::unicode::trim(settings.sources_root).empty()) {
        const auto folder = handoff.working_sources_dir();
        const std::error_code ec = core::create_folders(folder, core::FileAccess::Shared);
        if (ec || !std::filesystem::is_directory(folder)) {
            ui.status = "There is no sources folder, and " + core::path_text(folder) +
                        " could not be made: " + (ec ? ec.message() : std::string("it is not a folder"));
            return;
        }
        settings.sources_root = core::path_text(folder);
        job_settings.sources_root = settings.sources_root;
    }
    const std::filesystem::path path = ui.incoming_bakes.front();
    ui.incoming_bakes.erase(ui.incoming_bakes.begin());
    std::string first_line = "Handed over for baking: " + core::path_text(path);
    // The job starts without asking, so it says who asked for it.
    if (auto from = ui.bake_requesters.find(path); from != ui.bake_requesters.end()) {
        first_line += " (by " + from->second + ")";
        // Removed with the queue entry, so a later handover of the same path does not inherit this
        // requester.
        ui.bake_requesters.erase(from);
    } else {
        first_line += " (by another copy of the program, which did not say which)";
    }
    std::string stem = core::file_stem_text(path);
    // A path without a usable stem still gives the job a recognisable title.
    if (stem.empty()) stem = core::path_text(path);
    auto cache = ui.store_cache;
    start_titled_job(ui, "Bake " + stem,
                     [cache, handoff, job_settings, path, first_line, listing = listing_fetch(ui),
                      make_ops = ui.make_publish_ops](const core::StatusFn& status) -> core::Done {
                         status(first_line);
                         // The model is taken before the server is opened, so it is already in the
                         // sources folder if the connection then fails. The stop test always
                         // answers no, so this copy cannot be cancelled.
                         auto taken = take_incoming_model(
                             handoff, core::utf8_path(job_settings.sources_root), path, [] { return false; }, status);
                         if (!taken.ok()) return core::failed(taken.error().message);
                         const auto& model = taken.value();
                         auto opened = open_server_for_job(job_settings, *cache);
                         if (!opened.ok()) return core::failed(opened.error().message);
                         auto ops = make_ops(job_settings, opened.value());
                         PlanItem item;
                         item.path = model;
                         item.file_name = core::path_text(model.filename());
                         return run_and_confirm_plan(*ops, listing, {item}, status);
                     });
}

// --- The Jobs tab ----------------------------------------------------------------------

void jobs_tab(const PublishUi& ui) {
    // Draws from a snapshot, because workers may append lines during the frame.
    const auto jobs = core::job_log_snapshot(ui.job_log);
    ImGui::BeginChild("jobs");
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        ImGui::PushStyleColor(ImGuiCol_Text, job_header_colour(it->state));
        // The job id gives each section a key that stays the same when the header text changes
        // from running to done.
        const bool open = section(job_header_text(*it), "job" + std::to_string(it->id),
                                  it->state.kind == JobState::Kind::Running ? ImGuiTreeNodeFlags_DefaultOpen : 0);
        // Popped before the closed-section check, so the push is balanced on both paths and the
        // lines keep the normal colour.
        ImGui::PopStyleColor();
        if (!open) continue;
        ImFont* mono = monospace_font();
        // Without a monospace font the lines use the current one, and the pop is skipped to match.
        if (mono) ImGui::PushFont(mono);
        for (const auto& line : it->lines) ui::label(line);
        if (mono) ImGui::PopFont();
    }
    ImGui::EndChild();
}

}  // namespace kivoro::app
