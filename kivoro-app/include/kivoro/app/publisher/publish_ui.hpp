// The publisher screen: its state (PublishUi), the server refresh that fills
// it, the titled jobs it starts (one at a time, each on a worker thread,
// writing its lines and outcome into the shared job log) and the window drawn
// each frame: tab bar, Folders and tools, the server-key prompt, the status
// lines, and the Models and Jobs tabs. The screen learns a job's state only
// from the job log; worker threads touch nothing else of the screen.
// Thread rule: PublishUi and the drawing are the UI thread's; the functions
// marked "any thread" run on workers over copies. Failure form: a finished
// sentence (status, a job's failure text), or OpenedServer's failure kind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/app/tasks/task.hpp"
#include "kivoro/app/publisher/upload_state.hpp"
#include "kivoro/app/publisher/views_tab.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/result.hpp"
#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/publishing/publisher_settings.hpp"
#include "kivoro/publishing/vault.hpp"
#include "kivoro/remote/store_cache.hpp"

namespace kivoro::app {

// What a server refresh learnt of the saved SSH login.
enum class LoginResult : std::uint8_t { Worked, Refused, NothingNew };

// What a server refresh found: the sources, the plan, a message (empty when
// all went well), the access list, stale baked keys, the published models and
// the login result.
struct RefreshOutcome {
    std::vector<core::SourceModel> sources;
    std::vector<core::PlanItem> plan;
    std::string message;
    std::optional<core::ServerConfig> server_config;
    std::set<std::string> stale_baked;
    core::PublishedModels published;
    LoginResult login_result = LoginResult::NothingNew;
    std::shared_ptr<core::PasswordVault> vault;  // none: the password is never saved
    bool password_restore_done = false;
};

// Opens a link in the user's browser; "" or why it could not.
using UrlOpener = std::function<std::string(const std::string& url)>;

// The server's model list as a session reads it (the account client's fetch).
using SessionManifestFetch = std::function<core::LibraryResult<core::Manifest>(const core::Session&)>;

// The plan steps a job runs over the server it opened (tests give their own).
using PublishOpsMaker =
    std::function<std::unique_ptr<core::PublishOps>(const core::PublisherSettings&, const core::PublishServer&)>;

enum class PublishTab : std::uint8_t { Models = 0, Upload = 1, Access = 2, Views = 3, Jobs = 4 };

// Every field is read and written on the UI thread only; workers get copies
// (settings, the cache and job log by shared pointer) when a task starts.
struct PublishUi {
    PublishUi();

    // Common to the screen.
    PublishTab tab = PublishTab::Models;  // the tab bar, each frame
    std::string status;                   // red when not empty; set by any step that fails, cleared by a refresh
    // The jobs' shared log: the one piece workers write (through core's job-log calls, under its lock).
    core::PublishJobLog job_log;
    std::shared_ptr<remote::StoreCache> store_cache;  // shared with every worker; locks itself
    // Hooks, set by the owner (the shell or a test) before the first frame and left alone after.
    ThreadStarter start_thread;                  // start_task_thread unless replaced
    RepaintRequest repaint;                      // nothing unless set; called from workers too
    UrlOpener open_url;                          // the system's browser unless replaced
    SessionManifestFetch fetch_manifest;         // core::fetch_manifest unless replaced
    PublishOpsMaker make_publish_ops;            // core::server_publish_ops unless replaced
    std::optional<core::HandoffFolder> handoff;  // where handed-over models come from
    std::optional<core::Session> session;        // publish_window's, each frame: the signed-in session
    // Hand-overs: queue_incoming_bake adds, start_incoming_bake takes the oldest when no job runs.
    std::vector<std::filesystem::path> incoming_bakes;             // waiting, oldest first
    std::map<std::filesystem::path, std::string> bake_requesters;  // who handed a waiting path over, when known
    bool login_wait_noted = false;  // start_incoming_bake: a bake waits for the SSH login
    // The server refresh: start_refresh sets the task, poll_refresh takes it
    // and apply_refresh fills the Models fields below; none while no read runs.
    PendingTask<RefreshOutcome> refresh_task;
    std::uint64_t refreshes_started = 0;                 // start_refresh counts
    LoginResult login_result = LoginResult::NothingNew;  // apply_refresh sets, the next frame takes it back
    // The saved SSH password: the vault is a hook as above; the frame restores once, saves on a login that worked.
    std::shared_ptr<core::PasswordVault> vault;  // none: the password is never saved
    bool password_restore_done = false;
    bool open_folders_and_tools = false;  // a refused login or a waiting bake opens the section once

    // Models tab: written by apply_refresh only (valid after the first
    // refresh has ended; empty before), the job bookkeeping by models_tab.
    std::vector<core::SourceModel> sources;
    std::vector<core::PlanItem> plan;
    core::PublishedModels published;
    std::set<std::string> stale_baked;
    std::uint64_t finished_jobs_seen = 0;
    bool job_was_running = false;
    std::optional<core::ServerConfig> server_config;  // also the Access tab's shown copy (its edits applied)
    // An unpublish that takes its code from logins, waiting to be confirmed: (key, code, those logins).
    std::optional<std::tuple<std::string, std::string, std::vector<std::string>>> unpublish_confirm;

    // Upload tab: the tab's own (see upload_state.hpp).
    UploadState upload;

    // Access tab: edits applied to `server_config` for display and queued for
    // the server, where each is applied to the freshly read file and written.
    // make_access_edit queues, access_list_save moves them along; the typed
    // fields are the tab's, valid while it is shown.
    std::vector<core::AccessEdit> access_edits;    // not sent yet
    std::vector<core::AccessEdit> access_sending;  // in the running save
    std::vector<core::AccessEdit> access_unsaved;  // their save failed: sent again with the next change
    PendingTask<core::Outcome<core::ServerConfig>> access_save_task;
    std::string add_id, add_display_name, add_password;
    bool show_add_password = false;
    std::string password_login, new_password;  // the password change being typed
    bool show_new_password = false;
    std::set<std::string> shown_passwords;  // login ids whose password is shown

    // Views tab: start_view_log_read sets `views_task`; the tab's poll fills
    // the log, its texts and the error (valid once `views_read_count` > 0 or
    // `views_error` is set); update_view_matches keeps `views_matching` and the
    // summary in step with the filter fields, which the tab's widgets write.
    PendingTask<core::Outcome<ReadViews>> views_task;
    std::optional<core::ViewLog> view_log;
    std::vector<std::string> views_search_texts;  // one per view of `view_log`
    bool views_mostly_local = false;
    std::string views_summary;  // the counts line of `views_matching`
    std::string views_error;
    std::string views_notice;
    std::uint64_t views_read_count = 0;
    std::optional<std::chrono::steady_clock::time_point> views_read_at;
    bool views_shown = false;
    std::string views_search;
    std::string views_model_filter;
    bool hide_staff_views = false;
    ViewPeriod view_period = ViewPeriod::Everything;
    std::vector<std::size_t> views_matching;
    std::optional<std::tuple<std::string, std::string, ViewPeriod, bool, std::uint64_t>> views_filter_key;
    std::string staff_login = "calvorin";

    // Folders and tools while no stored settings are handed in (written by
    // that section; the shell hands in its own stored settings instead).
    core::PublisherSettings own_settings;
    bool show_password = false;
    std::optional<std::pair<std::string, std::string>> sketchup_hint;  // (setting, the path it gives)
};

// Adds `path` unless the same path (compared component by component) waits
// already; `requester` (the program and process that handed it over, when
// known) goes into the bake job's first line.
void queue_incoming_bake(PublishUi& ui, const std::filesystem::path& path, const std::string& requester = {});

// --- Server refresh and jobs (any thread unless said) --------------------------------

// The store of the settings through the cache, or the failure (its kind and sentence).
core::OpenedServer open_server_for_job(const core::PublisherSettings& settings, remote::StoreCache& cache);
// Sources, published models, plan and access list of the effective settings.
RefreshOutcome refresh_publisher(const core::PublisherSettings& settings, remote::StoreCache& cache);
// Adds the key of every published model with a baked file that needs baking again.
void collect_stale_baked_keys(std::set<std::string>& keys, const core::PublishedModels& published);
// The model list read through the screen's session, for a job to take along;
// none when no one is signed in.
std::optional<core::ManifestFetch> listing_fetch(const PublishUi& ui);
// An empty plan succeeds with its line; otherwise runs it and, with a
// session's `listing`, waits until the server lists what was done. The
// failure is the summary, the listing's text, or both.
core::Done run_and_confirm_plan(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                                const std::vector<core::PlanItem>& plan, const core::StatusFn& status);
core::Done publish_all_sources(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                               const core::PublisherSettings& settings, const core::PublishServer& server,
                               const core::StatusFn& status);
// After a bake: with a session's `listing`, waits until the server lists the target.
core::Done confirm_model_listed(const std::optional<core::ManifestFetch>& listing, const core::ListingTarget& target,
                                const core::StatusFn& status);
// A batch's `summary` (none when all of it went well) and what came after it:
// fails when either failed, with both sentences, the summary first.
core::Done summary_then(const std::optional<std::string>& summary, const core::Done& after);

// UI thread: clears the status and starts reading the server.
void start_refresh(PublishUi& ui, const core::PublisherSettings& effective);
// UI thread: takes a finished refresh.
void poll_refresh(PublishUi& ui);
void apply_refresh(PublishUi& ui, RefreshOutcome outcome);

// The newest job that is still running, if any.
std::optional<core::PublishJob> running_job(const PublishUi& ui);
// A job's body: gets the line sink; its failure's sentence ends the job failed.
using JobBody = std::function<core::Done(const core::StatusFn& status)>;
// Adds the titled job to the log and runs `body` on a worker; a worker that
// cannot start ends the job failed with "could not start a worker thread: {}".
std::uint64_t start_titled_job(PublishUi& ui, std::string title, JobBody body);

// UI thread: the titled jobs of the Models tab and the tab bar, each opening
// the server of `settings` on its worker.
void start_publish_all(PublishUi& ui, const core::PublisherSettings& settings);
void start_publish_one(PublishUi& ui, const core::PublisherSettings& settings, const core::SourceModel& source);
void start_archive(PublishUi& ui, const core::PublisherSettings& settings, const core::SourceModel& source);
void start_rebake(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key);
void start_unpublish(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key);
void start_restart_api(PublishUi& ui, const core::PublisherSettings& settings);

// UI thread, when no job runs: starts the "Bake {}" job of the oldest
// handed-over model once the SSH login is complete, making the working
// sources folder first when none is set (stored in `settings`).
void start_incoming_bake(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective);

// Applies one Access tab edit to the shown copy and queues it; false (with
// `status` set to the reason) when the copy refuses it.
bool make_access_edit(PublishUi& ui, core::AccessEdit edit);
// Polls the running save and starts the next one for the queued edits.
void access_list_save(PublishUi& ui, const core::PublisherSettings& settings);

// Starts reading the server's view log; its result lands in the Views tab.
void start_view_log_read(PublishUi& ui, const core::PublisherSettings& settings);
// Views tab: brings `views_matching` up to date with the filter texts.
void update_view_matches(PublishUi& ui, std::int64_t now);

// "Publish / bake all ({} model{})".
std::string publish_all_title(std::size_t plan_items);
// The Jobs tab's header of one job: "#{}  {}  —  {}".
std::string job_header_text(const core::PublishJob& job);
// The colour of that header (packed RGBA): amber running, green done, red failed.
std::uint32_t job_header_colour(const core::JobState& state);

// --- The window (UI thread) ------------------------------------------------------------

// Asks the window for a repaint after `seconds` (nothing when `repaint` is unset).
void ask_repaint(const PublishUi& ui, double seconds);

// One frame of each tab below the shared rows; `effective` are the settings
// in effect, `busy` that a job or a refresh runs.
void models_tab(PublishUi& ui, const core::PublisherSettings& effective, bool busy);
void access_tab(PublishUi& ui, const core::PublisherSettings& effective);
void views_tab(PublishUi& ui, const core::PublisherSettings& effective);
void jobs_tab(const PublishUi& ui);

// One frame of the publisher window over the stored settings (changed by
// Folders and tools and the key prompt) for the signed-in `session`, whose
// server address the settings fall back on and which the jobs take along.
void publish_window(PublishUi& ui, core::PublisherSettings& settings, const std::optional<core::Session>& session);
// The same over the screen's own settings.
void publish_window(PublishUi& ui);

}  // namespace kivoro::app
