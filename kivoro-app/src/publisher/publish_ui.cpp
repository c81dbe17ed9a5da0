#include "kivoro/app/publisher/publish_ui.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include <SDL.h>

#include "kivoro/app/publisher/incoming.hpp"
#include "kivoro/app/publisher/upload_tab.hpp"
#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/screens/fonts.hpp"
#include "kivoro/app/screens/style.hpp"
#include "kivoro/app/screens/ui.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/publishing/upload.hpp"
#include "kivoro/core/publishing/vault.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::app {
namespace {

using core::JobState;
using core::PlanItem;

std::string default_start_thread(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)] {
            try {
                body();
            } catch (...) {
                // The body records its own end; nothing else may escape a worker.
            }
        }).detach();
        return {};
    } catch (const std::exception& e) { return e.what(); }
}

using namespace publisher_widgets;

std::string default_open_url(const std::string& url) {
    return SDL_OpenURL(url.c_str()) == 0 ? std::string() : std::string(SDL_GetError());
}

void ask_repaint(const PublishUi& ui, double seconds) {
    if (ui.repaint) ui.repaint(seconds);
}

template <class T>
std::shared_ptr<TaskSlot<T>> start_read(const PublishUi& ui, std::function<T()> work) {
    return start_task<T>(ui.start_thread, ui.repaint, std::move(work));
}

template <class T>
std::optional<std::optional<T>> take_read(const PublishUi& ui, std::shared_ptr<TaskSlot<T>>& slot) {
    return take_task(ui.repaint, slot);
}

}  // namespace

PublishUi::PublishUi()
    : job_log(core::make_job_log()),
      store_cache(std::make_shared<remote::StoreCache>()),
      start_thread(default_start_thread),
      open_url(default_open_url),
      fetch_manifest([](const core::Session& session) { return core::fetch_manifest(session); }),
      make_publish_ops([](const core::PublisherSettings& settings, const core::PublishServer& server) {
          return core::server_publish_ops(settings, server);
      }) {
    upload.read_recent_models = read_recent_main_models;
    upload.jobs_scanner = scan_jobs_folder;
}

void queue_incoming_bake(PublishUi& ui, const std::filesystem::path& path, const std::string& requester) {
    const bool waiting = std::any_of(ui.incoming_bakes.begin(), ui.incoming_bakes.end(),
                                     [&](const std::filesystem::path& p) { return p.compare(path) == 0; });
    if (waiting) return;
    ui.incoming_bakes.push_back(path);
    if (!requester.empty()) ui.bake_requesters[path] = requester;
}

// --- Refresh and jobs ------------------------------------------------------------------

std::variant<core::PublishServer, std::string> open_server_for_job(const core::PublisherSettings& settings,
                                                                   remote::StoreCache& cache) {
    return core::open_publish_server(settings, cache);
}

void collect_stale_baked_keys(std::set<std::string>& keys, const core::PublishedModels& published) {
    for (const auto& [key, entry] : published)
        if (!entry.bakedFile.empty() && core::needs_bake(entry)) keys.insert(key);
}

RefreshOutcome refresh_publisher(const core::PublisherSettings& settings, remote::StoreCache& cache) {
    RefreshOutcome out;
    if (auto bad = core::check_sources_folder(settings.sources_root)) {
        out.message = *bad;
        return out;
    }
    auto opened = open_server_for_job(settings, cache);
    if (auto* failure = std::get_if<std::string>(&opened)) {
        out.message = *failure;
        const bool refused = failure->find("The server refused the user name or password") != std::string::npos ||
                             failure->find("The server does not accept a password") != std::string::npos;
        out.login_result = refused ? 1 : 2;
        return out;
    }
    const auto& server = std::get<core::PublishServer>(opened);
    out.login_result = 0;
    auto published = core::list_published_models(*server.store, server.models_folder, false);
    if (!published.ok()) {
        out.message = published.error().display();
        return out;
    }
    out.published = std::move(published.value());
    auto sources = core::scan_sources_against(settings, out.published, false);
    if (sources.ok()) out.sources = std::move(sources.value());
    else out.message = sources.error().display();
    auto config = core::read_server_config(server);
    if (config.ok()) out.server_config = std::move(config.value());
    else out.message = config.error().display();
    out.plan = core::plan_publish_all(settings, out.sources, out.published, config.ok() ? &*out.server_config : nullptr);
    collect_stale_baked_keys(out.stale_baked, out.published);
    return out;
}

std::optional<core::ManifestFetch> listing_fetch(const PublishUi& ui) {
    if (!ui.session || !ui.fetch_manifest) return std::nullopt;
    return core::ManifestFetch([session = *ui.session, fetch = ui.fetch_manifest]() {
        auto got = fetch(session);
        if (auto* e = std::get_if<core::LibraryError>(&got)) return std::variant<core::Manifest, std::string>(e->display());
        return std::variant<core::Manifest, std::string>(std::get<core::Manifest>(std::move(got)));
    });
}

std::optional<std::string> run_and_confirm_plan(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                                                const std::vector<PlanItem>& plan, const core::StatusFn& status) {
    if (plan.empty()) {
        status("Nothing to do: everything is published and baked.");
        return std::nullopt;
    }
    const core::PlanOutcome outcome = core::run_publish_plan(plan, ops, status);
    const auto summary = core::batch_summary_text(outcome);
    if (outcome.done.empty()) return summary;
    if (!listing) {
        status("Not signed in, so the server was not asked whether it lists the models.");
        return summary;
    }
    status("Asking the server whether it lists them\xE2\x80\xA6");
    const auto waited = core::wait_for_listing(*listing, outcome.done, core::plan_listing_limit(outcome.done.size()),
                                               std::chrono::seconds(3), status);
    if (!waited) return summary;
    return summary ? *summary + " " + *waited : *waited;
}

std::optional<std::string> confirm_model_listed(const std::optional<core::ManifestFetch>& listing,
                                                const core::ListingTarget& target, const core::StatusFn& status) {
    if (!listing) {
        status("Not signed in, so the server was not asked whether it lists the model.");
        return std::nullopt;
    }
    status("Asking the server whether it lists the model\xE2\x80\xA6");
    return core::wait_for_model_listing(*listing, target.key, target.sha256, target.baked_sha256,
                                        std::chrono::seconds(90), std::chrono::seconds(3), status);
}

std::optional<std::string> publish_all_sources(core::PublishOps& ops, const std::optional<core::ManifestFetch>& listing,
                                               const core::PublisherSettings& settings,
                                               const core::PublishServer& server, const core::StatusFn& status) {
    auto published = core::list_published_models(*server.store, server.models_folder, false);
    if (!published.ok()) return published.error().display();
    auto sources = core::scan_sources_against(settings, published.value(), false);
    if (!sources.ok()) return sources.error().display();
    auto config = core::read_server_config(server);
    return run_and_confirm_plan(
        ops, listing,
        core::plan_publish_all(settings, sources.value(), published.value(), config.ok() ? &config.value() : nullptr),
        status);
}

void start_refresh(PublishUi& ui, const core::PublisherSettings& effective) {
    ui.status.clear();
    auto cache = ui.store_cache;
    ui.refresh_task = start_read<RefreshOutcome>(ui,
                                                 [cache, effective] { return refresh_publisher(effective, *cache); });
    ++ui.refreshes_started;
}

void apply_refresh(PublishUi& ui, RefreshOutcome outcome) {
    ui.sources = std::move(outcome.sources);
    ui.plan = std::move(outcome.plan);
    ui.stale_baked = std::move(outcome.stale_baked);
    ui.status = std::move(outcome.message);
    ui.published = std::move(outcome.published);
    if (outcome.login_result != 2) ui.login_result = outcome.login_result;
    // Edits on their way to the server survive a refresh.
    if (ui.access_edits.empty() && ui.access_unsaved.empty() && !ui.access_save_task)
        ui.server_config = std::move(outcome.server_config);
}

void poll_refresh(PublishUi& ui) {
    if (!ui.refresh_task) return;
    auto got = take_read(ui, ui.refresh_task);
    if (!got) return;
    if (*got) apply_refresh(ui, std::move(**got));
    else ui.status = "The server could not be read.";
}

std::optional<core::PublishJob> running_job(const PublishUi& ui) {
    auto jobs = core::job_log_snapshot(ui.job_log);
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it)
        if (it->state.kind == JobState::Kind::Running) return std::move(*it);
    return std::nullopt;
}

std::uint64_t start_titled_job(PublishUi& ui, std::string title, JobBody body) {
    const core::PublishJobLog log = ui.job_log;
    const std::uint64_t id = core::start_job(log, std::move(title));
    const RepaintRequest repaint = ui.repaint;
    const std::string error = ui.start_thread([log, id, repaint, body = std::move(body)] {
        const core::StatusFn sink = [log, id, repaint](const std::string& line) {
            core::append_job_line(log, id, line);
            if (repaint) repaint(0);
        };
        std::optional<std::string> failure;
        try {
            failure = body(sink);
        } catch (const std::exception& e) { failure = std::string("The job stopped: ") + e.what(); } catch (...) {
            failure = "The job stopped unexpectedly.";
        }
        core::finish_job(log, id, std::move(failure));
        if (repaint) repaint(0);
    });
    if (!error.empty()) core::finish_job(log, id, "could not start a worker thread: " + error);
    return id;
}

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
    case JobState::Kind::Failed: break;
    }
    return ui::rgba(200, 60, 60);
}

// --- Jobs the screen starts --------------------------------------------------------------

namespace {

using ServerJob = std::function<std::optional<std::string>(const core::PublishServer&, const core::StatusFn&)>;

void start_server_job(PublishUi& ui, std::string title, const core::PublisherSettings& settings, ServerJob work) {
    auto cache = ui.store_cache;
    start_titled_job(ui, std::move(title), [cache, settings, work = std::move(work)](const core::StatusFn& status) {
        auto opened = open_server_for_job(settings, *cache);
        if (auto* failure = std::get_if<std::string>(&opened)) return std::optional<std::string>(*failure);
        return work(std::get<core::PublishServer>(opened), status);
    });
}

void start_publish_all(PublishUi& ui, const core::PublisherSettings& settings) {
    start_server_job(ui, publish_all_title(ui.plan.size()), settings,
                     [settings, listing = listing_fetch(ui), make_ops = ui.make_publish_ops](
                         const core::PublishServer& server, const core::StatusFn& status) {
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

void start_archive(PublishUi& ui, const core::PublisherSettings& settings, const core::SourceModel& source) {
    start_titled_job(ui, "Archive " + source.file_name,
                     [settings, source](const core::StatusFn& status) -> std::optional<std::string> {
                         auto moved = core::archive_source_now(settings, source.path);
                         if (!moved.ok()) return moved.error().display();
                         status("Moved " + source.file_name + " to the archive: " + core::path_text(moved.value()));
                         return std::nullopt;
                     });
}

void start_rebake(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key) {
    start_server_job(ui, "Bake " + key, settings,
                     [key, settings, listing = listing_fetch(ui), make_ops = ui.make_publish_ops](
                         const core::PublishServer& server, const core::StatusFn& status) -> std::optional<std::string> {
                         auto baked = make_ops(settings, server)->bake(key, status);
                         if (!baked.ok()) return baked.error().display();
                         return confirm_model_listed(listing, baked.value(), status);
                     });
}

void start_unpublish(PublishUi& ui, const core::PublisherSettings& settings, const std::string& key) {
    start_server_job(
        ui, "Unpublish " + key, settings,
        [key](const core::PublishServer& server, const core::StatusFn& status) -> std::optional<std::string> {
            auto gone = core::unpublish_model(server, key);
            if (!gone.ok()) return gone.error().display();
            status(key + " is no longer published; its files are in the archive folder on the server.");
            return std::nullopt;
        });
}

void start_restart_api(PublishUi& ui, const core::PublisherSettings& settings) {
    start_server_job(ui, "Restart API", settings, [](const core::PublishServer& server, const core::StatusFn& status) {
        return core::restart_api(*server.store, status);
    });
}

}  // namespace

bool make_access_edit(PublishUi& ui, core::AccessEdit edit) {
    if (!ui.server_config) return false;
    auto applied = core::apply_access_edit(*ui.server_config, edit);
    if (!applied.ok()) {
        ui.status = applied.error().display();
        return false;
    }
    ui.status.clear();
    ui.access_edits.push_back(std::move(edit));
    return true;
}

void access_list_save(PublishUi& ui, const core::PublisherSettings& settings) {
    using Result = std::variant<core::ServerConfig, std::string>;
    if (ui.access_save_task) {
        auto got = take_read(ui, ui.access_save_task);
        if (!got) return;
        std::vector<core::AccessEdit> sent = std::move(ui.access_sending);
        ui.access_sending.clear();
        if (!*got || std::holds_alternative<std::string>(**got)) {
            ui.status = !*got ? std::string("The access list could not be saved.") : std::get<std::string>(**got);
            // Still on screen: they go again with the next change.
            ui.access_unsaved = std::move(sent);
        } else {
            // The written file becomes the shown copy, with the edits made since applied again.
            core::ServerConfig shown = std::move(std::get<core::ServerConfig>(**got));
            for (const auto& e : ui.access_edits) (void)core::apply_access_edit(shown, e);
            ui.server_config = std::move(shown);
        }
    }
    if (ui.access_edits.empty()) return;
    auto cache = ui.store_cache;
    std::vector<core::AccessEdit> edits = std::move(ui.access_unsaved);
    ui.access_unsaved.clear();
    edits.insert(edits.end(), ui.access_edits.begin(), ui.access_edits.end());
    ui.access_edits.clear();
    ui.access_sending = edits;
    ui.access_save_task = start_read<Result>(ui, [cache, settings, edits]() -> Result {
        auto opened = open_server_for_job(settings, *cache);
        if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
        std::optional<core::ServerConfig> written;
        for (const auto& e : edits) {
            auto saved = core::save_access_edit(std::get<core::PublishServer>(opened), e);
            if (!saved.ok()) return saved.error().display();
            written = std::move(saved.value());
        }
        return std::move(*written);
    });
    ask_repaint(ui, 0.1);
}

void start_view_log_read(PublishUi& ui, const core::PublisherSettings& settings) {
    ui.views_error.clear();
    ui.views_notice.clear();
    using Result = std::variant<ReadViews, std::string>;
    auto cache = ui.store_cache;
    ui.views_task = start_read<Result>(ui, [cache, settings]() -> Result {
        if (auto bad = core::check_sources_folder(settings.sources_root)) return *bad;
        auto opened = open_server_for_job(settings, *cache);
        if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
        return prepare_views(core::read_view_log(std::get<core::PublishServer>(opened)));
    });
}

void update_view_matches(PublishUi& ui, std::int64_t now) {
    auto key = std::make_tuple(ui.views_search, ui.views_model_filter, ui.view_period, ui.hide_staff_views,
                               ui.views_read_count);
    if (ui.views_filter_key == key) return;
    ViewFilter filter;
    filter.search = ui.views_search;
    filter.model = ui.views_model_filter;
    filter.period = ui.view_period;
    filter.hide_staff = ui.hide_staff_views;
    filter.staff_login = ui.staff_login;
    filter.now = now;
    ui.views_matching = ui.view_log ? matching_views(ui.view_log->views, filter, &ui.views_search_texts)
                                    : std::vector<std::size_t>{};
    ui.views_summary.clear();
    if (ui.view_log && !ui.view_log->views.empty())
        ui.views_summary = views_summary_line(ui.view_log->views, ui.views_matching,
                                              format_local_time(ui.view_log->views.back().time));
    ui.views_filter_key = std::move(key);
}

void start_incoming_bake(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective) {
    if (ui.incoming_bakes.empty() || running_job(ui)) return;
    const auto target = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    if (effective.ssh_password.empty() || !target || effective.ssh_user.empty()) {
        if (!ui.login_wait_noted) ui.open_folders_and_tools = true;
        ui.login_wait_noted = true;
        return;
    }
    ui.login_wait_noted = false;
    const core::HandoffFolder handoff = ui.handoff ? *ui.handoff : core::HandoffFolder(std::filesystem::path());
    core::PublisherSettings job_settings = effective;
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
        ui.bake_requesters.erase(from);
    } else {
        first_line += " (by another copy of the program, which did not say which)";
    }
    std::string stem = core::file_stem_text(path);
    if (stem.empty()) stem = core::path_text(path);
    auto cache = ui.store_cache;
    start_titled_job(ui, "Bake " + stem,
                     [cache, handoff, job_settings, path, first_line, listing = listing_fetch(ui),
                      make_ops = ui.make_publish_ops](const core::StatusFn& status) -> std::optional<std::string> {
                         status(first_line);
                         auto taken = take_incoming_model(
                             handoff, core::utf8_path(job_settings.sources_root), path, [] { return false; }, status);
                         if (auto* failure = std::get_if<std::string>(&taken)) return *failure;
                         const auto& model = std::get<std::filesystem::path>(taken);
                         auto opened = open_server_for_job(job_settings, *cache);
                         if (auto* failure = std::get_if<std::string>(&opened)) return *failure;
                         auto ops = make_ops(job_settings, std::get<core::PublishServer>(opened));
                         PlanItem item;
                         item.path = model;
                         item.file_name = core::path_text(model.filename());
                         return run_and_confirm_plan(*ops, listing, {item}, status);
                     });
}

namespace {

// --- Drawing -----------------------------------------------------------------------------

void tab_bar(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    static const char* const names[] = {"Models", "Upload", "Access", "Views", "Jobs"};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) ImGui::SameLine();
        const bool open = static_cast<int>(ui.tab) == i;
        if (open) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (ui::button(names[i])) ui.tab = static_cast<PublishTab>(i);
        if (open) ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    if (ui::button("Restart API", ImVec2(0, 0), !busy)) start_restart_api(ui, effective);
    const auto ssh = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    const std::string target = !ssh || ssh->user.empty()
                                   ? std::string("enter the SSH login under Folders and tools first")
                                   : remote::ssh_target_label(*ssh);
    hover_text("Restarts the API on the server (" + target +
               ") and waits for it to answer. Needed after the server's files were updated; edits to "
               "server_config.json are picked up without it.");
}

// The line under the Folders and tools grid and its colour.
std::pair<std::string, ImU32> connection_line(PublishUi& ui, const core::PublisherSettings& settings,
                                              const std::optional<std::string>& server_address) {
    if (auto label = remote::live_store_label(*ui.store_cache)) return {"Connected as " + *label + ".", green()};
    const auto effective = core::effective_publisher_settings(settings, server_address);
    const auto target = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    if (!target || target->user.empty())
        return {
            "Enter the server's SSH user and password. Publishing, baking, the access list and the API restart "
            "all work on that server.",
            muted()};
    std::string root = core::unicode::trim(settings.remote_root);
    if (root.empty()) root = std::string(core::default_remote_root);
    std::string saved =
        !settings.ssh_password_saved.empty()
            ? "The password is saved for this Windows account (encrypted), so it is not asked for again."
        : ui.vault && ui.vault->is_available()
            ? "After a login that works the password is saved for this Windows account (encrypted)."
            : "The password is not saved on this system.";
    return {"Publishing, baking, the access list and the API restart all work on " + remote::ssh_target_label(*target) +
                " in " + remote::normalize_remote_path(root) + ". " + saved,
            muted()};
}

// "Browse…" in the third column: the chosen folder (or SketchUp program)
// replaces the field; a cancel leaves it, a dialog that fails says why.
void browse_button(PublishUi& ui, const char* id, const std::string& title, std::string& value, bool folder) {
    if (!ui::button(std::string("Browse\xE2\x80\xA6##") + id)) return;
    filedialog::Request request;
    request.title = title;
    request.folder = folder;
    if (!folder) request.filters = {{"SketchUp", {"exe"}}};
    const filedialog::Outcome got = filedialog::pick_file(request);
    if (got.kind == filedialog::Outcome::Kind::Picked && !got.path.empty()) {
        std::error_code ec;
        const auto full = std::filesystem::absolute(core::utf8_path(got.path), ec);
        value = ec ? got.path : core::path_text(full);
    } else if (got.kind == filedialog::Outcome::Kind::Failed) {
        ui.status = got.error;
    }
}

// Folders and tools; true when "Connect and load" was pressed (or Enter in the password field).
bool folders_and_tools(PublishUi& ui, core::PublisherSettings& settings, const std::string& address_hint,
                       const std::optional<std::string>& server_address) {
    // Open at first while no password is typed; kept open once shown, so
    // typing the password does not fold it away under the pointer.
    if (settings.ssh_password.empty()) ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    if (ui.open_folders_and_tools) ImGui::SetNextItemOpen(true);
    ui.open_folders_and_tools = false;
    if (!section("Folders and tools", "folders", 0)) return false;
    const bool vault = ui.vault && ui.vault->is_available();
    // Looking for SketchUp lists a folder: once per screen, not every frame.
    if (!ui.sketchup_hint || ui.sketchup_hint->first != settings.sketchup_exe)
        ui.sketchup_hint.emplace(settings.sketchup_exe, core::find_sketchup_exe(settings));
    bool connect = false;
    if (ImGui::BeginTable("pub_folders", 3, ImGuiTableFlags_SizingFixedFit)) {
        auto row = [&](const char* label, const char* id, std::string& value, const std::string& hint,
                       bool masked = false) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::AlignTextToFramePadding();
            ui::label(label);
            ImGui::TableNextColumn();
            const bool entered = hinted_text_field(id, value, hint, masked);
            ImGui::TableNextColumn();
            return entered;
        };
        row("Sources (.kskp)", "##sources", settings.sources_root, "");
        browse_button(ui, "sources", "Sources (.kskp)", settings.sources_root, true);
        row("Archive (published models)", "##archive", settings.archive_root,
            "Off: models stay in Sources once published");
        browse_button(ui, "archive", "Archive (published models)", settings.archive_root, true);
        row("Server (SSH address)", "##address", settings.ssh_host, address_hint);
        row("SSH user", "##user", settings.ssh_user, "the account on the server, e.g. root");
        connect = row("SSH password", "##password", settings.ssh_password,
                      vault ? "saved for this Windows account after the first login that works"
                            : "kept in memory only on this system: asked for again next time",
                      !ui.show_password);
        if (ui::button(ui.show_password ? "Hide##password" : "Show##password")) ui.show_password = !ui.show_password;
        if (!settings.ssh_password_saved.empty()) {
            ImGui::SameLine();
            if (ui::button("Forget saved password")) core::forget_saved_password(settings);
            hover_text("Removes the saved copy: the password has to be typed again after this session.");
        }
        row("Jobs folder (Main models)", "##jobs", settings.jobs_root, std::string(core::default_jobs_root));
        browse_button(ui, "jobs", "Jobs folder (Main models)", settings.jobs_root, true);
        row("SketchUp.exe (Upload)", "##sketchup", settings.sketchup_exe, ui.sketchup_hint->second);
        browse_button(ui, "sketchup", "SketchUp.exe (Upload)", settings.sketchup_exe, false);
        row("Viewer address (Open in browser)", "##viewer", settings.viewer_site, std::string(core::site_url));
        ImGui::EndTable();
    }
    const auto [line, colour] = connection_line(ui, settings, server_address);
    ui::label(line, colour, 0, true);
    if (ui::button("Connect and load")) connect = true;
    hover_text("Logs in to the server and reads the published models and the access list.");
    return connect;
}

void server_key_prompt(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective) {
    auto key = remote::pending_host_key(*ui.store_cache);
    if (!key) return;
    const bool changed = !key->same_algorithm_lines.empty();
    // A framed box with an inner margin of 6 points.
    const float margin = 6.0f;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(top.x + margin, top.y + margin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - margin);
    if (changed) {
        ui::label(key->label +
                      " is showing a DIFFERENT key than the one trusted before. Nothing was sent to it: the password "
                      "was not given.",
                  red(), 0, true);
        ui::label(
            "Trust the new key only if the server was reinstalled or its keys were regenerated. If not, someone "
            "may be standing in its place.",
            0, 0, true);
    } else {
        ui::label("This computer has not connected to " + key->label +
                      " before. Trust it only if this is the server's own key:",
                  0, 0, true);
    }
    if (ImFont* mono = monospace_font()) ImGui::PushFont(mono);
    ui::label(key->algorithm + "  " + key->fingerprint);
    if (monospace_font()) ImGui::PopFont();
    ui::label(
        "To check: on the server, run  ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub  (or the .pub of the "
        "algorithm above).",
        muted(), 0, true);
    bool trust = ui::button(changed ? "Trust the new key" : "Trust this server");
    ImGui::SameLine();
    bool refuse = ui::button("Do not connect");
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 bottom(ImGui::GetItemRectMax().x + margin, ImGui::GetItemRectMax().y + margin);
    const ImVec2 right(std::max(bottom.x, top.x + ImGui::GetContentRegionAvail().x), bottom.y);
    ImGui::GetWindowDrawList()->AddRect(top, right, ImGui::GetColorU32(ImGuiCol_Border),
                                        ImGui::GetStyle().FrameRounding);
    ui::record_area("server key box", top, right);
    ImGui::SetCursorScreenPos(ImVec2(top.x, right.y));
    ImGui::Dummy(ImVec2(0, margin));
    if (trust) {
        remote::trust_host_key(*key, settings.ssh_known_hosts);
        remote::clear_pending_host_key(*ui.store_cache);
        ui.status.clear();
        auto again = effective;
        again.ssh_known_hosts = settings.ssh_known_hosts;
        start_refresh(ui, again);
        return;
    }
    if (refuse) {
        remote::clear_pending_host_key(*ui.store_cache);
        ui.status = "Not connected: the server's key was not trusted.";
    }
}

void status_rows(PublishUi& ui) {
    if (ui.refresh_task) spinner_row("Reading the server\xE2\x80\xA6");
    if (!ui.status.empty()) ui::label(ui.status, red(), 0, true);
    const auto jobs = core::job_log_snapshot(ui.job_log);
    if (jobs.empty()) return;
    const auto& job = jobs.back();
    switch (job.state.kind) {
    case JobState::Kind::Running: {
        const std::string last = job.lines.empty() ? std::string("starting\xE2\x80\xA6")
                                                   : core::unicode::trim(job.lines.back());
        spinner_row(job.title + " \xE2\x80\x94 " + last);
        if (ui.upload.upload_job_id == job.id) {
            ImGui::SameLine();
            if (ui::button("Stop")) ui.upload.upload_stop->store(true);
            hover_text("Closes SketchUp and leaves the rest of the models not uploaded.");
        }
        break;
    }
    case JobState::Kind::Done: ui::label(job.title + " \xE2\x80\x94 done", green()); break;
    case JobState::Kind::Failed:
        ui::label(job.title + " \xE2\x80\x94 failed: " + job.state.message, red(), 0, true);
        break;
    }
}

const char* source_state_text(const core::SourceState& state) {
    switch (state.kind) {
    case core::SourceState::Kind::NotPublished: return "not published";
    case core::SourceState::Kind::Published: return "published";
    case core::SourceState::Kind::Changed: return "changed since published";
    }
    return "";
}

void models_tab(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    const auto jobs = core::job_log_snapshot(ui.job_log);
    const bool running = std::any_of(jobs.begin(), jobs.end(),
                                     [](const core::PublishJob& j) { return j.state.kind == JobState::Kind::Running; });
    const auto ended = static_cast<std::uint64_t>(std::count_if(
        jobs.begin(), jobs.end(), [](const core::PublishJob& j) { return j.state.kind != JobState::Kind::Running; }));
    if ((ui.job_was_running && !running) || ended != ui.finished_jobs_seen) {
        ui.finished_jobs_seen = ended;
        start_refresh(ui, effective);
        busy = true;
    }
    ui.job_was_running = running;

    if (ui::button("Rescan", ImVec2(0, 0), !busy)) {
        start_refresh(ui, effective);
        busy = true;
    }
    ImGui::SameLine();
    const std::string all = ui.plan.empty() ? std::string("Publish / bake all")
                                            : "Publish / bake all (" + std::to_string(ui.plan.size()) + ")";
    const bool publish_all = ui::button(all, ImVec2(0, 0), !busy && !ui.plan.empty());
    if (ui.plan.empty()) {
        hover_text(
            "Everything in the sources folder is published, and every published model has its web / phone copy.");
    } else {
        const auto publishes = std::count_if(
            ui.plan.begin(), ui.plan.end(), [](const PlanItem& p) { return p.kind == PlanItem::Kind::PublishAndBake; });
        const auto bakes = std::count_if(ui.plan.begin(), ui.plan.end(), [](const PlanItem& p) {
            return p.kind == PlanItem::Kind::PublishAndBake || p.kind == PlanItem::Kind::Bake;
        });
        const auto registrations = std::count_if(
            ui.plan.begin(), ui.plan.end(), [](const PlanItem& p) { return p.kind == PlanItem::Kind::Register; });
        std::string tip = "Publishes the " + std::to_string(publishes) +
                          " source(s) that are new or changed since they were published (a changed one replaces the "
                          "published copy, which moves to the archive), and bakes the web / phone copy of " +
                          std::to_string(bakes) + " model(s). Models that fail are reported and do not stop the rest.";
        if (registrations > 0)
            tip += " It also registers the job code of " + std::to_string(registrations) +
                   " published model(s) whose code is missing from the access list.";
        if (!core::unicode::trim(effective.archive_root).empty())
            tip += " Every source that is then published and baked moves to the archive folder.";
        hover_text(tip);
    }
    if (publish_all) {
        start_publish_all(ui, effective);
        return;
    }

    const bool has_archive = !core::unicode::trim(effective.archive_root).empty();
    ImGui::Dummy(ImVec2(0, 4));
    ui::label("Unpublished models", 0, 0, false, true);
    hover_text(has_archive
                   ? "The models in the Sources folder that are not published and baked yet. Each moves to the "
                     "Archive folder once it is, or when you press its Archive button."
                   : "The models in the Sources folder. Set an Archive folder above and a model moves there once "
                     "it is published and baked, or when you press its Archive button.");
    std::optional<core::SourceModel> publish_request, archive_request;
    ImGui::BeginChild("src", ImVec2(0, std::min(220.0f, 30.0f * static_cast<float>(ui.sources.size()) + 8.0f)));
    for (std::size_t i = 0; i < ui.sources.size(); ++i) {
        const auto& s = ui.sources[i];
        ImGui::PushID(static_cast<int>(i));
        ui::label(s.file_name);
        ImGui::SameLine();
        ui::label(source_state_text(s.state), ui::rgba(150, 150, 150));
        ImGui::SameLine();
        if (ui::button("Publish##" + s.file_name, ImVec2(0, 0), !busy)) publish_request = s;
        ImGui::SameLine();
        if (ui::button("Archive##" + s.file_name, ImVec2(0, 0), !busy && has_archive)) archive_request = s;
        hover_text(has_archive ? "Move " + s.file_name + " to the Archive folder now, whether or not it is published."
                               : std::string("Set the Archive folder under Folders and tools first."));
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (archive_request) {
        start_archive(ui, effective, *archive_request);
        return;
    }
    if (publish_request) {
        start_publish_one(ui, effective, *publish_request);
        return;
    }

    ImGui::Dummy(ImVec2(0, 8));
    if (ui.unpublish_confirm) {
        const auto& [key, code, logins] = *ui.unpublish_confirm;
        std::string names;
        for (const auto& id : logins) names += (names.empty() ? "" : ", ") + id;
        ui::label("Unpublishing " + key + ", the last model of " + code + ", removes " + code +
                      " from the model list of " + (logins.size() == 1 ? "the login " : "the logins ") + names +
                      ". Publishing it again does not give it back to them.",
                  amber(), 0, true);
        if (ui::button("Unpublish and remove the code", ImVec2(0, 0), !busy)) {
            const std::string chosen = key;
            ui.unpublish_confirm.reset();
            start_unpublish(ui, effective, chosen);
            return;
        }
        ImGui::SameLine();
        if (ui::button("Keep it published")) ui.unpublish_confirm.reset();
    }
    ui::label("Published", 0, 0, false, true);
    std::optional<std::string> rebake_request, unpublish_request;
    ImGui::BeginChild("pub");
    for (const auto& [key, entry] : ui.published) {
        ImGui::PushID(key.c_str());
        ui::label(entry.code + "  " + entry.displayName);
        ImGui::SameLine();
        if (entry.bakedFile.empty()) ui::label("not baked", ui::rgba(220, 70, 70));
        else if (ui.stale_baked.count(key)) ui::label("baked, out of date", ui::rgba(230, 160, 40));
        else ui::label("baked", ui::rgba(70, 180, 95));
        ImGui::SameLine();
        const std::string link = core::viewer_link(effective.viewer_site, entry.code);
        if (ui::button("Open in browser##" + key) && ui.open_url) {
            if (std::string failed = ui.open_url(link); !failed.empty())
                ui.status = "The browser could not be opened: " + failed;
        }
        hover_text(link);
        ImGui::SameLine();
        if (ui::button("Re-bake##" + key, ImVec2(0, 0), !busy)) rebake_request = key;
        ImGui::SameLine();
        if (ui::button("Unpublish##" + key, ImVec2(0, 0), !busy)) unpublish_request = key;
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (rebake_request) {
        start_rebake(ui, effective, *rebake_request);
    } else if (unpublish_request) {
        // Unpublishing the last model of a code takes the code out of every
        // login's own list: that is asked first, naming them.
        const core::ManifestEntry& entry = ui.published.at(*unpublish_request);
        const bool last = std::count_if(ui.published.begin(), ui.published.end(),
                                        [&](const auto& p) { return p.second.code == entry.code; }) == 1;
        std::vector<std::string> losing;
        if (last && ui.server_config) losing = core::logins_losing_code(*ui.server_config, entry.code);
        if (losing.empty()) start_unpublish(ui, effective, *unpublish_request);
        else ui.unpublish_confirm = std::make_tuple(*unpublish_request, entry.code, std::move(losing));
    }
}

void poll_view_log(PublishUi& ui) {
    if (!ui.views_task) return;
    auto got = take_read(ui, ui.views_task);
    if (!got) return;
    if (!*got) ui.views_error = "The server could not be read.";
    else if (auto* error = std::get_if<std::string>(&**got)) ui.views_error = *error;
    else {
        auto& read = std::get<ReadViews>(**got);
        ui.view_log = std::move(read.log);
        ui.views_search_texts = std::move(read.search_texts);
        ui.views_mostly_local = read.mostly_local;
        ++ui.views_read_count;
        ui.views_read_at = std::chrono::steady_clock::now();
    }
}

// Reads by itself while a server connection is live: on opening the tab
// when nothing was read yet, and every 30 s while the tab stays open.
void automatic_view_read(PublishUi& ui, const core::PublisherSettings& effective) {
    const bool was_shown = std::exchange(ui.views_shown, true);
    if (ui.views_task || !remote::live_store_label(*ui.store_cache)) return;
    if (!was_shown || !ui.views_read_at) {
        if (!ui.view_log && ui.views_error.empty()) start_view_log_read(ui, effective);
        return;
    }
    if (!ui.views_error.empty()) return;
    const auto since = std::chrono::steady_clock::now() - *ui.views_read_at;
    if (since > std::chrono::seconds(30)) start_view_log_read(ui, effective);
    else ask_repaint(ui, 30.05 - std::chrono::duration<double>(since).count());
}

// A drop-down recorded under its shown text; each entry recorded while open.
template <class Pick>
void drop_down(const char* id, const std::string& shown, float width, std::size_t entries, Pick&& entry) {
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, shown.c_str());
    ui::record_area(shown, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ui::record_text(shown);
    if (!open) return;
    for (std::size_t i = 0; i < entries; ++i) entry(i);
    ImGui::EndCombo();
}

bool drop_down_entry(const std::string& text, bool selected, std::size_t i) {
    ImGui::PushID(static_cast<int>(i));
    const bool picked = ImGui::Selectable(text.c_str(), selected);
    ImGui::PopID();
    ui::record_area(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    return picked;
}

// The row of view-log tools; true when "Copy as CSV" was clicked.
bool views_tool_row(PublishUi& ui, const core::PublisherSettings& effective) {
    if (ui::button("Refresh##views", ImVec2(0, 0), !ui.views_task)) start_view_log_read(ui, effective);
    hover_text("Reads what the server has recorded again.");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ui::label("Show");
    ImGui::SameLine();
    drop_down("##views_period", std::string(view_period_label(ui.view_period)), 140, 4, [&](std::size_t i) {
        const auto period = static_cast<ViewPeriod>(i);
        if (drop_down_entry(std::string(view_period_label(period)), period == ui.view_period, i))
            ui.view_period = period;
    });
    ImGui::SameLine();
    ui::label("Model");
    ImGui::SameLine();
    const std::string shown = !ui.view_log || ui.views_model_filter.empty()
                                  ? std::string("All models")
                                  : core::unicode::trim(ui.views_model_filter + "  " +
                                                        model_filter_label(*ui.view_log, ui.views_model_filter));
    const std::size_t models = ui.view_log ? ui.view_log->models.size() : 0;
    drop_down("##views_model", shown, 220, models + 1, [&](std::size_t i) {
        if (i == 0) {
            if (drop_down_entry("All models", ui.views_model_filter.empty(), i)) ui.views_model_filter.clear();
            return;
        }
        const auto& m = ui.view_log->models[i - 1];
        if (drop_down_entry(m.model + "  " + m.name,
                            core::ascii_lower(m.model) == core::ascii_lower(ui.views_model_filter), i))
            ui.views_model_filter = m.model;
    });
    ImGui::SameLine();
    hinted_text_field("##views_search", ui.views_search, "search: name, login, address, app", false, 190);
    ImGui::SameLine();
    checkbox("Hide the Calvorin login", "hide_staff", ui.hide_staff_views, "Hide the Calvorin login");
    hover_text("Leaves out the views by the staff login, so only others' views show.");
    ImGui::SameLine();
    const bool copy = ui::button("Copy as CSV", ImVec2(0, 0), ui.view_log.has_value());
    hover_text("Copies the views in the list below to the clipboard, to paste into a spreadsheet.");
    return copy;
}

void views_models_section(PublishUi& ui) {
    const auto& models = ui.view_log->models;
    if (!section("Models (" + std::to_string(models.size()) + ")", "views_models", ImGuiTreeNodeFlags_DefaultOpen))
        return;
    if (models.empty()) {
        ui::label("The server has not counted any views yet.", muted());
        return;
    }
    std::optional<std::string> pick;
    const float pitch = ImGui::GetTextLineHeightWithSpacing() + 6.0f;
    ImGui::BeginChild("views_models_scroll",
                      ImVec2(0, std::min(190.0f, pitch * static_cast<float>(models.size() + 1) + 8)));
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 1.5f));
    if (ImGui::BeginTable("views_models_grid", 4, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
        for (const char* h : {"Model", "Views", "Last viewed", "From (all time)"}) {
            ImGui::TableNextColumn();
            ui::label(h, muted());
        }
        for (std::size_t i = 0; i < models.size(); ++i) {
            const auto& m = models[i];
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            const bool selected = !ui.views_model_filter.empty() &&
                                  core::ascii_lower(m.model) == core::ascii_lower(ui.views_model_filter);
            const std::string text = m.model + "  " + m.name;
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(text.c_str(), selected)) pick = selected || m.model.empty() ? "" : m.model;
            ImGui::PopID();
            ui::record_area(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            ui::record_text(text);
            hover_text("Show only this model's views below (click again to show all).");
            ImGui::TableNextColumn();
            ui::label(std::to_string(m.total_views));
            ImGui::TableNextColumn();
            ui::label(m.last_viewed ? format_local_time(*m.last_viewed) : std::string("never"));
            ImGui::TableNextColumn();
            ui::label(from_text(m));
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
    if (pick) ui.views_model_filter = *pick;
}

// One cell: the text cut to `width` with an ellipsis, shown whole on hover.
void view_cell(const std::string& text, float width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetTextLineHeight() + 4.0f;
    ImGui::Dummy(ImVec2(width, height));
    if (text.empty()) return;
    ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + 2),
                              ImVec2(at.x + width - 4, at.y + height), at.x + width - 4, at.x + width - 4, text.c_str(),
                              nullptr, nullptr);
    ui::record_text(text);
    hover_text(text);
}

void views_list(PublishUi& ui) {
    const auto& views = ui.view_log->views;
    const ImGuiStyle& style = ImGui::GetStyle();
    const float w = std::max(300.0f, ImGui::GetContentRegionAvail().x - 14.0f - 6.0f * style.ItemSpacing.x);
    const float widths[6] = {w * 1.25f / 7.7f, w * 2.1f / 7.7f, w * 1.15f / 7.7f,
                             w * 1.0f / 7.7f,  w * 0.9f / 7.7f, w * 1.3f / 7.7f};
    const char* const heads[6] = {"When", "Model", "Who", "Address", "How", "App"};
    for (int c = 0; c < 6; ++c) {
        if (c) ImGui::SameLine();
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(widths[c], ImGui::GetTextLineHeight()));
        ImGui::GetWindowDrawList()->AddText(at, muted(), heads[c]);
        ui::record_text(heads[c]);
    }
    ImGui::BeginChild("views_list");
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(ui.views_matching.size()), ImGui::GetTextLineHeight() + 4.0f + style.ItemSpacing.y);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const auto& v = views[ui.views_matching[static_cast<std::size_t>(row)]];
            ImGui::PushID(row);
            const std::string cells[6] = {
                format_local_time(v.time),
                v.model + "  " + v.name,
                view_who_text(v),
                v.address == "::1" || v.address == "127.0.0.1" ? v.address + " (proxy)" : v.address,
                via_label(v),
                core::browser_and_platform(v.agent)};
            for (int c = 0; c < 6; ++c) {
                if (c) ImGui::SameLine();
                view_cell(cells[c], widths[c]);
            }
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

void views_tab(PublishUi& ui, const core::PublisherSettings& effective) {
    poll_view_log(ui);
    automatic_view_read(ui, effective);
    const bool copy = views_tool_row(ui, effective);
    if (ui.views_task) spinner_row("Reading the server\xE2\x80\xA6");
    if (!ui.views_error.empty()) ui::label(ui.views_error, red(), 0, true);
    if (!ui.view_log) {
        if (!ui.views_task && ui.views_error.empty())
            ui::label("Connect to the server first (Folders and tools, then Connect and load), then press Refresh.", 0,
                      0, true);
        return;
    }
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    update_view_matches(ui, std::max<std::int64_t>(now, 0));
    const auto& log = *ui.view_log;
    if (copy) {
        ImGui::SetClipboardText(views_csv(log.views, ui.views_matching).c_str());
        const auto n = ui.views_matching.size();
        ui.views_notice = "Copied " + std::to_string(n) + " view" + (n == 1 ? "" : "s") + " as CSV.";
    }
    if (!log.has_view_log)
        ui::label(
            "This server does not record single views yet, only the totals below. Copy the new server.py and "
            "calvorin_models.py to it and press Restart API (docs/DEPLOY.md).",
            amber(), 0, true);
    else if (log.views.empty())
        ui::label(
            "No single views recorded yet: they appear here from the first model opened after the server was "
            "updated.",
            muted(), 0, true);
    if (!log.views.empty() && ui.views_mostly_local)
        ui::label(
            "Nearly every address is 127.0.0.1: nginx is not passing the visitor's address to the API. Add  "
            "proxy_set_header X-Real-IP $remote_addr;  to the nginx location that passes /auth/, /content/ and "
            "/analytics/ on (docs/SERVER.md).",
            amber(), 0, true);
    if (!log.problem.empty()) ui::label(log.problem, red(), 0, true);
    if (log.cut_short)
        ui::label("Only the newest " + std::to_string(log.views.size()) +
                      " views are read; older months are on the server in view_log.",
                  muted(), 0, true);
    if (log.unreadable_lines > 0) {
        const bool one = log.unreadable_lines == 1;
        ui::label(std::to_string(log.unreadable_lines) + " line" + (one ? "" : "s") +
                      " of the log could not be read and " + (one ? "was" : "were") + " left out.",
                  muted(), 0, true);
    }
    if (!log.views.empty()) {
        std::string line = ui.views_summary;
        if (!ui.views_notice.empty()) line += " \xC2\xB7 " + ui.views_notice;
        ui::label(line, muted(), 0, true);
    } else if (!ui.views_notice.empty()) {
        ui::label(ui.views_notice, muted());
    }
    views_models_section(ui);
    ImGui::Dummy(ImVec2(0, 4));
    ui::label("Views", 0, 0, false, true);
    if (!ui.views_matching.empty()) views_list(ui);
    else ui::label(log.views.empty() ? "Nothing to list." : "No view matches the filter.", muted());
}

// A password as dots unless shown, with its Show toggle.
void masked_field(const std::string& id, std::string& value, bool& shown, float width, const std::string& hint) {
    hinted_text_field(id, value, hint, !shown, width);
    ImGui::SameLine();
    if (ui::button((shown ? "Hide" : "Show") + id)) shown = !shown;
}

std::string models_summary(const core::LoginRow& row) {
    if (row.all_models) return "all models";
    if (row.models.empty()) return "no models";
    if (row.models.size() == 1) return "1 model";
    return std::to_string(row.models.size()) + " models";
}

void access_tab(PublishUi& ui, const core::PublisherSettings& effective) {
    if (!ui.server_config) {
        ui::label("Connect to the server first (Folders and tools, then Connect and load).");
        return;
    }
    using Edit = core::AccessEdit;
    const auto logins = core::list_logins(*ui.server_config);
    const auto codes = core::model_code_rows(*ui.server_config, ui.published);
    std::optional<Edit> edit;
    ImGui::BeginChild("access");
    for (const auto& row : logins) {
        ImGui::PushID(("client/" + row.id).c_str());
        if (section(row.id + "   \xC2\xB7   " + models_summary(row), "client/" + row.id, 0)) {
            if (row.display_name != row.id) {
                ui::label(row.display_name, ui::rgba(150, 150, 150));
                ImGui::SameLine();
            }
            bool all = row.all_models;
            if (ImGui::Checkbox("All models", &all)) edit = Edit{Edit::Kind::AllModels, row.id, {}, {}, {}, {}, all};
            if (core::ascii_lower(row.id) != "calvorin") {
                ImGui::SameLine();
                if (ui::button("Remove##" + row.id))
                    edit = Edit{Edit::Kind::RemoveLogin, row.id, {}, {}, {}, {}, false};
            }
            if (!row.all_models) {
                if (row.models_from_bundles)
                    ui::label(
                        "Checked from this login's older bundle list. Changing a box saves an explicit list for it.",
                        ui::rgba(150, 150, 150), 0, true);
                for (const auto& c : codes) {
                    bool ticked = std::any_of(row.models.begin(), row.models.end(), [&](const std::string& m) {
                        return core::ascii_lower(m) == core::ascii_lower(c.code);
                    });
                    const std::string label = c.code + "   " + c.name;
                    if (ImGui::Checkbox((label + "##" + row.id).c_str(), &ticked))
                        edit = Edit{Edit::Kind::ToggleModel, row.id, {}, {}, {}, c.code, ticked};
                    ui::record_area(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                }
            }
            ui::label("Password:");
            ImGui::SameLine();
            switch (row.password.kind) {
            case core::LoginPassword::Kind::Plain: {
                const bool shown = ui.shown_passwords.count(row.id) > 0;
                ui::label(shown ? row.password.text : std::string(8, '*'), 0, 0, false, true);
                ImGui::SameLine();
                if (ui::button((shown ? "Hide##pw" : "Show##pw") + row.id)) {
                    if (shown) ui.shown_passwords.erase(row.id);
                    else ui.shown_passwords.insert(row.id);
                }
                ImGui::SameLine();
                if (ui::button("Copy##" + row.id)) ImGui::SetClipboardText(row.password.text.c_str());
                hover_text("Copies the password.");
                break;
            }
            case core::LoginPassword::Kind::FromEnvironment:
                ui::label("set by the server's " + row.password.text +
                              " environment variable: it is not in the file, so it cannot be shown here",
                          ui::rgba(150, 150, 150), 0, true);
                break;
            case core::LoginPassword::Kind::HashOnly:
                ui::label("kept only as a hash, so it cannot be shown (Change password gives it one that can)",
                          ui::rgba(150, 150, 150), 0, true);
                break;
            case core::LoginPassword::Kind::NotSet: ui::label("none", ui::rgba(150, 150, 150)); break;
            }
            if (ui.password_login != row.id) {
                if (ui::button("Change password##" + row.id)) {
                    ui.password_login = row.id;
                    ui.new_password.clear();
                }
            } else {
                masked_field("##new_password", ui.new_password, ui.show_new_password, 160, "new password");
                ImGui::SameLine();
                if (ui::button("Set##" + row.id))
                    edit = Edit{Edit::Kind::SetPassword, row.id, {}, ui.new_password, {}, {}, false};
            }
        }
        ImGui::PopID();
    }
    ImGui::Separator();
    ui::label("New client", 0, 0, false, true);
    hinted_text_field("##add_id", ui.add_id, "login id", false, 120);
    ImGui::SameLine();
    hinted_text_field("##add_display_name", ui.add_display_name, "display name", false, 160);
    ImGui::SameLine();
    masked_field("##add_password", ui.add_password, ui.show_add_password, 120, "password");
    ImGui::SameLine();
    const bool add = ui::button("Add");
    ImGui::EndChild();
    if (add) {
        if (make_access_edit(
                ui, Edit{Edit::Kind::AddLogin, ui.add_id, ui.add_display_name, ui.add_password, {}, {}, false})) {
            ui.add_id.clear();
            ui.add_display_name.clear();
            ui.add_password.clear();
        }
    } else if (edit) {
        const bool password = edit->kind == Edit::Kind::SetPassword;
        if (make_access_edit(ui, std::move(*edit)) && password) {
            ui.password_login.clear();
            ui.new_password.clear();
        }
    }
    access_list_save(ui, effective);
}

void jobs_tab(const PublishUi& ui) {
    const auto jobs = core::job_log_snapshot(ui.job_log);
    ImGui::BeginChild("jobs");
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        ImGui::PushStyleColor(ImGuiCol_Text, job_header_colour(it->state));
        const bool open = section(job_header_text(*it), "job" + std::to_string(it->id),
                                  it->state.kind == JobState::Kind::Running ? ImGuiTreeNodeFlags_DefaultOpen : 0);
        ImGui::PopStyleColor();
        if (!open) continue;
        ImFont* mono = monospace_font();
        if (mono) ImGui::PushFont(mono);
        for (const auto& line : it->lines) ui::label(line);
        if (mono) ImGui::PopFont();
    }
    ImGui::EndChild();
}

}  // namespace

void publish_window(PublishUi& ui, core::PublisherSettings& settings, const std::optional<core::Session>& session) {
    ui.session = session;
    const std::optional<std::string> server_address =
        session ? std::optional<std::string>(session->server) : std::nullopt;
    // The kept jobs list and the working copies live in the program's local
    // folder, the one holding the hand-off folder.
    if (ui.handoff && ui.handoff->problem().empty() && !ui.handoff->path().empty()) {
        const auto local = ui.handoff->path().parent_path();
        if (!ui.upload.jobs_cache_path) ui.upload.jobs_cache_path = core::jobs_cache_path(local);
        if (!ui.upload.copies_dir) ui.upload.copies_dir = core::upload_copies_dir(local);
    }
    poll_refresh(ui);
    core::PublisherSettings effective = core::effective_publisher_settings(settings, server_address);
    access_list_save(ui, effective);
    if (ui.vault) {
        const std::uint8_t login = std::exchange(ui.login_result, std::uint8_t{2});
        if (login == 0) core::save_ssh_password(settings, effective, *ui.vault);
        if (login == 1) {
            ui.open_folders_and_tools = true;
            if (core::drop_refused_password(settings, *ui.vault)) ui.status = core::dropped_password_status(ui.status);
        }
        if (!ui.password_restore_done) {
            const auto restored = core::restore_ssh_password(settings, effective, *ui.vault);
            if (restored != core::SavedPasswordCheck::NoLabel) ui.password_restore_done = true;
            if (restored == core::SavedPasswordCheck::Restored)
                start_refresh(ui, core::effective_publisher_settings(settings, server_address));
        }
        effective = core::effective_publisher_settings(settings, server_address);
    }
    start_incoming_bake(ui, settings, effective);
    effective = core::effective_publisher_settings(settings, server_address);
    const bool busy_job = running_job(ui).has_value();
    tab_bar(ui, effective, busy_job);
    const auto host = core::effective_publisher_settings(core::PublisherSettings{}, server_address).ssh_host;
    const std::string hint = host.empty() ? std::string("the server's address, or address:port")
                                          : host + " (the kivoro's server)";
    const bool connect = folders_and_tools(ui, settings, hint, server_address);
    effective = core::effective_publisher_settings(settings, server_address);
    server_key_prompt(ui, settings, effective);
    if (connect) start_refresh(ui, effective);
    status_rows(ui);
    ImGui::Separator();
    if (ui.tab != PublishTab::Views) ui.views_shown = false;
    const bool busy = running_job(ui).has_value() || ui.refresh_task != nullptr;
    switch (ui.tab) {
    case PublishTab::Models: models_tab(ui, effective, busy); break;
    case PublishTab::Upload: upload_tab(ui, settings, effective); break;
    case PublishTab::Access: access_tab(ui, effective); break;
    case PublishTab::Views: views_tab(ui, effective); break;
    case PublishTab::Jobs: jobs_tab(ui); break;
    }
}

void publish_window(PublishUi& ui) { publish_window(ui, ui.own_settings, std::nullopt); }

}  // namespace kivoro::app
