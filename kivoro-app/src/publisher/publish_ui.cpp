/*
 * Runs the publisher window, drawn once per frame, and the refresh that reads the server behind
 * it. A refresh works on a task thread with copies of its inputs and hands back a RefreshOutcome;
 * poll_refresh later moves that into PublishUi, so the drawing code reads plain fields.
 * publish_window applies finished results first, then settles the saved password, then draws the
 * settings, the server key question, the status rows and the chosen tab. Because several of these
 * steps can change the settings, the effective settings are derived again after them rather than
 * kept for the whole frame.
 */
#include "kivoro/app/publisher/publish_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include <SDL.h>

#include "kivoro/app/publisher/incoming.hpp"
#include "kivoro/app/publisher/upload_tab.hpp"
#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/open_file.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/publishing/upload.hpp"
#include "kivoro/publishing/vault.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::app {
namespace {

using core::JobState;

using namespace publisher_widgets;

// SDL_OpenURL returns 0 on success. The result follows the open_url convention: an empty string
// means it worked, anything else is the text to show.
std::string default_open_url(const std::string& url) {
    return SDL_OpenURL(url.c_str()) == 0 ? std::string() : std::string(SDL_GetError());
}

}  // namespace

// Does nothing when no repaint callback is set, so callers need not check for one.
void ask_repaint(const PublishUi& ui, double seconds) {
    if (ui.repaint) ui.repaint(seconds);
}

// Fills the replaceable function members with their working defaults. The store cache is held by
// shared pointer because each refresh task keeps its own reference to it while it runs on another
// thread.
PublishUi::PublishUi()
    : job_log(core::make_job_log()),
      store_cache(std::make_shared<remote::StoreCache>()),
      start_thread(start_task_thread),
      open_url(default_open_url),
      fetch_manifest([](const core::Session& s) { return core::fetch_manifest(s); }),
      make_publish_ops([](const core::PublisherSettings& settings, const core::PublishServer& server) {
          return core::server_publish_ops(settings, server);
      }) {
    upload.read_recent_models = read_recent_main_models;
    upload.jobs_scanner = scan_jobs_folder;
}

// Queues a file once: if the same path is already waiting, the call changes nothing, and the
// requester recorded first stays. Paths are compared as written, so two spellings of one file
// count as two. A requester is recorded only when it is not empty.
void queue_incoming_bake(PublishUi& ui, const std::filesystem::path& path, const std::string& requester) {
    const bool waiting = std::any_of(ui.incoming_bakes.begin(), ui.incoming_bakes.end(),
                                     [&](const std::filesystem::path& p) { return p.compare(path) == 0; });
    if (waiting) return;
    ui.incoming_bakes.push_back(path);
    if (!requester.empty()) ui.bake_requesters[path] = requester;
}

// --- Refresh and jobs ------------------------------------------------------------------

core::OpenedServer open_server_for_job(const core::PublisherSettings& settings, remote::StoreCache& cache) {
    return core::open_publish_server(settings, cache);
}

void collect_stale_baked_keys(std::set<std::string>& keys, const core::PublishedModels& published) {
    // Entries without a baked file are left out, since the list shows those as not baked rather
    // than out of date. Keys are added to the set without clearing it first.
    for (const auto& [key, entry] : published)
        if (!entry.bakedFile.empty() && core::needs_bake(entry)) keys.insert(key);
}

// Gathers everything a refresh shows, on the task thread, without touching PublishUi. A failure
// puts its text in message and leaves the parts not yet read empty. The sources folder is checked
// before connecting, so a bad folder costs no login.
RefreshOutcome refresh_publisher(const core::PublisherSettings& settings, remote::StoreCache& cache) {
    RefreshOutcome out;
    if (auto bad = core::check_sources_folder(settings.sources_root)) {
        out.message = *bad;
        return out;
    }
    auto opened = open_server_for_job(settings, cache);
    if (!opened.ok()) {
        out.message = opened.error().message;
        // Only a refused login says anything about the password. Other failures to open the server
        // report NothingNew, so they neither save nor drop it.
        const bool refused = opened.error().kind == core::OpenServerError::LoginRefused;
        out.login_result = refused ? LoginResult::Refused : LoginResult::NothingNew;
        return out;
    }
    const auto& server = opened.value();
    // Set as soon as the server has opened: the login is proven even if listing the models fails
    // just below.
    out.login_result = LoginResult::Worked;
    auto published = core::list_published_models(*server.store, server.models_folder, false);
    if (!published.ok()) {
        out.message = published.error().display();
        return out;
    }
    out.published = std::move(published.value());
    // The scan needs the published list to tell new and changed sources apart, so it comes after
    // it. From here on a failure is not final: the sources or the config stay empty and the rest
    // is still read.
    auto sources = core::scan_sources_against(settings, out.published, false);
    if (sources.ok()) out.sources = std::move(sources.value());
    else out.message = sources.error().display();
    auto config = core::read_server_config(server);
    if (config.ok()) out.server_config = std::move(config.value());
    else out.message = config.error().display();
    // The pointer goes to the copy in the outcome because the value inside config was moved out
    // above. Without a readable config the planner gets a null pointer.
    out.plan = core::plan_publish_all(settings, out.sources, out.published,
                                      config.ok() ? &*out.server_config : nullptr);
    collect_stale_baked_keys(out.stale_baked, out.published);
    return out;
}

// Any earlier message is cleared, and the running task is marked by refresh_task until
// poll_refresh takes its result.
void start_refresh(PublishUi& ui, const core::PublisherSettings& effective) {
    ui.status.clear();
    // The lambda holds its own shared pointer and a copy of the settings, so the worker never
    // reads ui while the window goes on changing it.
    auto cache = ui.store_cache;
    ui.refresh_task = start_task<RefreshOutcome>(ui.start_thread, ui.repaint,
                                                 [cache, effective] { return refresh_publisher(effective, *cache); });
    ++ui.refreshes_started;
}

// Replaces the lists even when the refresh failed, so after a failed connection they become empty
// and the message says why. A refresh without trouble brings an empty message, which clears the
// status.
void apply_refresh(PublishUi& ui, RefreshOutcome outcome) {
    ui.sources = std::move(outcome.sources);
    ui.plan = std::move(outcome.plan);
    ui.stale_baked = std::move(outcome.stale_baked);
    ui.status = std::move(outcome.message);
    ui.published = std::move(outcome.published);
    // NothingNew must not overwrite an earlier Worked or Refused that publish_window has yet to
    // act on.
    if (outcome.login_result != LoginResult::NothingNew) ui.login_result = outcome.login_result;
    // Edits on their way to the server survive a refresh.
    if (ui.access_edits.empty() && ui.access_unsaved.empty() && !ui.access_save_task)
        ui.server_config = std::move(outcome.server_config);
}

void poll_refresh(PublishUi& ui) {
    if (!ui.refresh_task) return;
    // Two layers of emptiness: an empty outer value means there is nothing to take yet and the
    // next frame asks again; an empty inner one means the task ended without an outcome. In the
    // second case the lists on screen stay as they were.
    auto got = take_task(ui.repaint, ui.refresh_task);
    if (!got) return;
    if (*got) apply_refresh(ui, std::move(**got));
    else ui.status = "The server could not be read.";
}

namespace {

// --- Drawing -----------------------------------------------------------------------------

void tab_bar(PublishUi& ui, const core::PublisherSettings& effective, bool busy) {
    // The order must match the values of PublishTab, since the index is cast to and from it. A new
    // tab needs its name here, a higher loop bound and a case in publish_window.
    static const char* const names[] = {"Models", "Upload", "Access", "Views", "Jobs"};
    for (int i = 0; i < 5; ++i) {
        if (i > 0) ImGui::SameLine();
        // Read once before the button is drawn: a press changes ui.tab, and testing it again
        // afterwards would leave the style push and pop unpaired.
        const bool open = static_cast<int>(ui.tab) == i;
        if (open) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        if (ui::button(names[i])) ui.tab = static_cast<PublishTab>(i);
        if (open) ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    if (ui::button("Restart API", ImVec2(0, 0), !busy)) start_restart_api(ui, effective);
    const auto ssh = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    // A target without a user cannot be logged in to, so the hover text asks for the login instead
    // of naming a server.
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
    // Tried in order: a live connection, then a prompt when no usable login is entered, then a
    // summary of where the work would take place.
    if (auto label = remote::live_store_label(*ui.store_cache)) return {"Connected as " + *label + ".", green()};
    const auto effective = core::effective_publisher_settings(settings, server_address);
    const auto target = remote::parse_ssh_target(effective.ssh_host, effective.ssh_user, effective.ssh_password);
    if (!target || target->user.empty())
        return {
            "Enter the server's SSH user and password. Publishing, baking, the access list and the API restart "
            "all work on that server.",
            muted()};
    std::string root = core::unicode::trim(settings.remote_root);
    // A blank folder field shows the default root, so the line names a folder even when none was
    // typed.
    if (root.empty()) root = std::string(core::default_remote_root);
    // Three cases: a password already saved, one that will be saved after a login that works, and
    // no usable vault, where it is not kept.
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
    // The dialog runs on its own thread (the window keeps drawing); its outcome comes with a later frame.
    const std::string owner = std::string("publisher-browse-") + id;
    // The outcome is fetched under a name built from id, so a choice made many frames after the
    // press still lands in the field that asked for it. Two fields sharing an id would take each
    // other's result.
    if (const auto got = take_file_dialog_outcome(owner)) {
        if (got->kind == filedialog::Choice::Kind::Picked && !got->path.empty()) {
            // If the absolute path cannot be formed, the picked text is used as it is; the error
            // code keeps the failure from throwing.
            std::error_code ec;
            const auto full = std::filesystem::absolute(core::utf8_path(got->path), ec);
            value = ec ? got->path : core::path_text(full);
        } else if (got->kind == filedialog::Choice::Kind::Failed) {
            ui.status = got->error;
        }
    }
    // Disabled while a file dialog is open, whichever field opened it.
    if (!ui::button(std::string("Browse\xE2\x80\xA6##") + id, ImVec2(0, 0), !file_dialog_open())) return;
    filedialog::Request request;
    request.title = title;
    request.folder = folder;
    if (!folder) request.filters = {{"SketchUp", {"exe"}}};
    // An empty string means the dialog is under way; otherwise it holds the reason it could not
    // open.
    const std::string refused = start_file_dialog(std::move(request), owner);
    if (!refused.empty()) ui.status = "The file dialog could not open: " + refused + ".";
}

// Folders and tools; true when "Connect and load" was pressed (or Enter in the password field).
bool folders_and_tools(PublishUi& ui, core::PublisherSettings& settings, const std::string& address_hint,
                       const std::optional<std::string>& server_address) {
    // Open at first while no password is typed; kept open once shown, so
    // typing the password does not fold it away under the pointer.
    if (settings.ssh_password.empty()) ImGui::SetNextItemOpen(true, ImGuiCond_Once);
    // Forces the section open for one frame, for example after a refused login. The flag is
    // cleared at once, as otherwise the user could not fold the section again. Both calls affect
    // the next item only, so no widget may come between them and the section.
    if (ui.open_folders_and_tools) ImGui::SetNextItemOpen(true);
    ui.open_folders_and_tools = false;
    if (!section("Folders and tools", "folders", 0)) return false;
    const bool vault = ui.vault && ui.vault->is_available();
    // Looking for SketchUp lists a folder: once per screen, not every frame.
    if (!ui.sketchup_hint || ui.sketchup_hint->first != settings.sketchup_exe)
        ui.sketchup_hint.emplace(settings.sketchup_exe, core::find_sketchup_exe(settings));
    bool connect = false;
    if (ImGui::BeginTable("pub_folders", 3, ImGuiTableFlags_SizingFixedFit)) {
        // Fills the label and field columns, then steps into the third and leaves it empty, so
        // whatever is drawn after the call, such as a Browse or Show button, lands beside the
        // field.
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
        // The one row whose result is kept: Enter in the password field counts as pressing Connect
        // and load.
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
    // Built after the table, so it already reflects what was typed or forgotten in this frame.
    const auto [line, colour] = connection_line(ui, settings, server_address);
    ui::label(line, colour, 0, true);
    if (ui::button("Connect and load")) connect = true;
    hover_text("Logs in to the server and reads the published models and the access list.");
    return connect;
}

// Shown for as long as the store cache holds a key waiting for an answer. Both answers clear it:
// trusting also starts a refresh, refusing leaves a message.
void server_key_prompt(PublishUi& ui, core::PublisherSettings& settings, const core::PublisherSettings& effective) {
    auto key = remote::pending_host_key(*ui.store_cache);
    if (!key) return;
    // Lines on record for the same algorithm mean this server had another key before, which calls
    // for the stronger warning; none means a first contact.
    const bool changed = !key->same_algorithm_lines.empty();
    // A framed box with an inner margin of 6 points.
    const float margin = 6.0f;
    // Remembered because the frame is drawn last: its size is known only when the contents are
    // laid out. The contents start 6 points inside this corner.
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
    // Both presses are only noted here and acted on once the group is closed and the box drawn, so
    // the early return below leaves no ImGui state open.
    bool trust = ui::button(changed ? "Trust the new key" : "Trust this server");
    ImGui::SameLine();
    bool refuse = ui::button("Do not connect");
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // EndGroup makes the whole group the last item, so its corner must be read before anything
    // else is drawn. A group ending at (300, 200) gives a box corner of (306, 206).
    const ImVec2 bottom(ImGui::GetItemRectMax().x + margin, ImGui::GetItemRectMax().y + margin);
    // The box reaches the right edge of the window's content, or further if the text is wider.
    const ImVec2 right(std::max(bottom.x, top.x + ImGui::GetContentRegionAvail().x), bottom.y);
    ImGui::GetWindowDrawList()->AddRect(top, right, ImGui::GetColorU32(ImGuiCol_Border),
                                        ImGui::GetStyle().FrameRounding);
    ui::record_area("server key box", top, right);
    // The cursor moves below the frame line, with a further margin, so that the next row does not
    // overlap the box.
    ImGui::SetCursorScreenPos(ImVec2(top.x, right.y));
    ImGui::Dummy(ImVec2(0, margin));
    if (trust) {
        remote::trust_host_key(*key, settings.ssh_known_hosts);
        remote::clear_pending_host_key(*ui.store_cache);
        ui.status.clear();
        // The settings passed in were derived before the key was trusted. The copy takes over the
        // updated known hosts, so the retry can recognise the server.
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
    // Only the newest job gets a row; a running one shows its last output line, or that it is
    // starting when there is none yet.
    const auto& job = jobs.back();
    switch (job.state.kind) {
    case JobState::Kind::Running: {
        const std::string last = job.lines.empty() ? std::string("starting\xE2\x80\xA6")
                                                   : core::unicode::trim(job.lines.back());
        spinner_row(job.title + " \xE2\x80\x94 " + last);
        // Stop belongs to the upload job alone, matched by id. Pressing it sets a shared flag and
        // does not wait for the job to end.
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

}  // namespace

// The order of steps carries the logic. Finished refreshes are applied before the password is
// settled, so a login result is acted on in the frame it arrives, and the settings fields are
// drawn before a refresh or tab uses the effective settings.
void publish_window(PublishUi& ui, core::PublisherSettings& settings, const std::optional<core::Session>& session) {
    ui.session = session;
    const std::optional<std::string> server_address = session ? std::optional<std::string>(session->server)
                                                              : std::nullopt;
    // The kept jobs list and the working copies live in the program's local
    // folder, the one holding the hand-off folder.
    if (ui.handoff && ui.handoff->problem().empty() && !ui.handoff->path().empty()) {
        const auto local = ui.handoff->path().parent_path();
        // Both paths are filled in only while unset, so a value given earlier is kept.
        if (!ui.upload.jobs_cache_path) ui.upload.jobs_cache_path = core::jobs_cache_path(local);
        if (!ui.upload.copies_dir) ui.upload.copies_dir = core::upload_copies_dir(local);
    }
    poll_refresh(ui);
    core::PublisherSettings effective = core::effective_publisher_settings(settings, server_address);
    access_list_save(ui, effective);
    if (ui.vault) {
        // Taking the result resets it, so each login result saves or drops the password once
        // instead of in every frame.
        const LoginResult login = std::exchange(ui.login_result, LoginResult::NothingNew);
        if (login == LoginResult::Worked) core::save_ssh_password(settings, effective, *ui.vault);
        if (login == LoginResult::Refused) {
            ui.open_folders_and_tools = true;
            if (core::drop_refused_password(settings, *ui.vault)) ui.status = core::dropped_password_status(ui.status);
        }
        // Tried again each frame while the answer is NoLabel, then not again. A restored password
        // starts a refresh at once, with settings derived anew because the ones at hand lack it.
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
    // Counts jobs only, so the API restart stays available during a refresh. The busy value for
    // the models tab, worked out further down, also covers a refresh, including one started by
    // Connect and load in this same frame.
    const bool busy_job = running_job(ui).has_value();
    tab_bar(ui, effective, busy_job);
    // Deriving from blank settings gives the host that applies when the address field is left
    // empty, which is what the hint shows.
    const auto host = core::effective_publisher_settings(core::PublisherSettings{}, server_address).ssh_host;
    const std::string hint = host.empty() ? std::string("the server's address, or address:port")
                                          : host + " (the kivoro's server)";
    const bool connect = folders_and_tools(ui, settings, hint, server_address);
    effective = core::effective_publisher_settings(settings, server_address);
    server_key_prompt(ui, settings, effective);
    if (connect) start_refresh(ui, effective);
    status_rows(ui);
    ImGui::Separator();
    // Cleared in every frame that draws another tab, so coming back to Views starts with it false.
    if (ui.tab != PublishTab::Views) ui.views_shown = false;
    const bool busy = running_job(ui).has_value() || ui.refresh_task.has_value();
    switch (ui.tab) {
    case PublishTab::Models: models_tab(ui, effective, busy); break;
    case PublishTab::Upload: upload_tab(ui, settings, effective); break;
    case PublishTab::Access: access_tab(ui, effective); break;
    case PublishTab::Views: views_tab(ui, effective); break;
    case PublishTab::Jobs: jobs_tab(ui); break;
    }
}

// Runs the window on its own settings with no session, so no server address comes from one and the
// address has to be entered.
void publish_window(PublishUi& ui) { publish_window(ui, ui.own_settings, std::nullopt); }

}  // namespace kivoro::app
