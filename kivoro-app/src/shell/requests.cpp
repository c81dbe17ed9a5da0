// Account and project requests: each runs on a thread of its own, posts one
// AppEvent carrying the sign-in generation it started with, and asks for a
// repaint; the frame step applies the events here.
#include <algorithm>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/account/projects.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {

namespace {

// Starts a request thread; a thread that cannot start is logged and the
// busy line set by the starter stays until another event clears it.
void start_request(std::string_view name, std::function<void()> body) {
    // The body can outlive the starter's call, so starters capture copies, and read what they need
    // from App before the thread starts.
    const std::string err = os::NamedThread::start_detached(name, 0, std::move(body));
    if (!err.empty()) log_for(kAppLogTarget)->error("could not start the {} request: {}", name, err);
}

std::string ellipsis(std::string text) {
    std::string out;
    // Scans left to right and swaps three dots for one ellipsis character, so four dots become an
    // ellipsis and a dot. Near the end compare looks at fewer characters, so a tail of one or two
    // dots is copied unchanged.
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "...") == 0) {
            out += "\xE2\x80\xA6";
            i += 3;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

void App::start_sign_in(const RepaintHandle& repaint) {
    busy_line = "Signing in\xE2\x80\xA6";
    error_line.reset();
    auto tx = events_tx_;
    auto call = services.client.sign_in;
    // Compared again in account_event_current: if a sign-out or another successful sign-in moves
    // the number on first, this answer is dropped.
    const uint64_t gen = sign_in_generation;
    start_request("kivoro-login", [=, server = settings.server_url, login = settings.client_id, pw = form.password] {
        tx.send(SignInResult{gen, call(server, login, pw)});
        repaint.request();
    });
}

void App::refresh_projects(const RepaintHandle& repaint) {
    if (!session) return;
    // A list already held makes this an update check, and apply_result can then fall back on that
    // list if the request fails.
    busy_line = ellipsis(manifest ? "Checking for updates..." : "Finding available projects...");
    progress->set(0.0f, "");
    auto tx = events_tx_;
    auto call = services.client.fetch_manifest;
    const uint64_t gen = sign_in_generation;
    start_request("kivoro-manifest", [=, s = *session] {
        tx.send(ProjectsRefreshResult{gen, call(s)});
        repaint.request();
    });
}

// Tries the held project list first and asks the server only when that gives no match. An
// unreadable code sets the error line and changes nothing else.
void App::open_by_project_code(const RepaintHandle& repaint, const std::string& text) {
    auto code = core::parse_project_code(text);
    if (!code) {
        error_line = "Enter a valid project code.";
        return;
    }
    form.project_code = *code;
    error_line.reset();
    // The held list is the live session's; without one the server decides.
    if (manifest && session) {
        auto rows = core::entries_for_code(*manifest, *code);
        if (!rows.empty()) {
            // Each row pairs a library key with its entry, and the first row is opened when
            // several match. Note that the notice takes the entry first and the key second.
            notice_newer_version(rows.front().second, rows.front().first);
            open_library_project(repaint, rows.front().first, rows.front().second);
            return;
        }
    }
    // The server route takes two requests: access for the code, then the project list of the
    // session it returns. The load starts in apply_result for CodeProjectsResult.
    busy_line = "Opening project " + *code + "\xE2\x80\xA6";
    progress->set(0.0f, "");
    auto tx = events_tx_;
    auto call = services.client.request_model_access;
    const uint64_t gen = sign_in_generation;
    start_request("kivoro-code", [=, server = session ? session->server : settings.server_url, code = *code] {
        tx.send(CodeAccessResult{gen, code, call(server, code)});
        repaint.request();
    });
}

void App::open_library_project(const RepaintHandle& repaint, const std::string& key, const core::ManifestEntry& entry) {
    if (session) start_library_load(repaint, *session, key, entry);
}

void App::notice_newer_version(const core::ManifestEntry& entry, const std::string& key) {
    const auto seen = seen_versions.lookup(key);
    const std::string now = std::to_string(entry.publishedAtUnix) + ":" + std::to_string(entry.bytes);
    // A key with no remembered version gives no notice. With 1000:2048 remembered, 1000:4096 does,
    // since a change in either number makes the texts differ.
    if (seen && *seen != now)
        toast.set(Toast{"This is a newer version of the model than the one you opened last time.", 3.0f, false});
}

// Drops the account together with its saved session and list in the settings. It also clears
// error_line, so a caller that wants to explain the sign-out must set the message afterwards, as
// the result handlers do.
void App::sign_out() {
    session.reset();
    manifest.reset();
    ++project_list_version;
    publish_ui.reset();
    close_model();
    publisher_mode = false;
    error_line.reset();
    form.project_code.clear();
    form.show_password = false;
    settings.saved_session.reset();
    settings.saved_manifest.reset();
    working_offline = false;
    saved_projects.clear();
    password_change.reset();
    library_project_code.reset();
    // busy_line stays until the running request's event arrives; its
    // results are dropped, as the account they were for is gone.
    ++sign_in_generation;
}

// Unlike sign_out, this keeps the session and the sign-in generation, so account requests still
// running will apply their results.
void App::back_to_sign_in() {
    close_model();
    publisher_mode = false;
    left_start_screen = false;
}

void App::restart_to_update(WindowControl* window) {
    // busy_line serves as the sign that a request or load is running, so it is checked before the
    // update is touched.
    if (busy_line) {
        toast.set(Toast{"Finish what is running first, then restart to update.", 3.0f, true});
        return;
    }
    // The launcher applies the download once this process has exited and
    // starts the new version with the program's own arguments.
    if (!updater) return;
    if (const auto started = install_downloaded_update(*updater); !started) {
        toast.set(Toast{"Could not start the update: " + started.error().message, 3.0f, true});
        return;
    }
    // Reached only when the update has started; after a failure the program stays open and shows
    // the reason.
    if (window) window->close();
}

void App::start_skp_request(const RepaintHandle& repaint, const std::string& code, const std::string& email) {
    if (!session) return;
    // Progress goes to the request's own fields and not to busy_line. The sending flag stays set
    // until apply_result handles the answer.
    skp_request.sending = true;
    skp_request.message = "Sending request\xE2\x80\xA6";
    skp_request.message_ok = true;
    auto tx = events_tx_;
    auto call = services.client.send_skp_request;
    const uint64_t gen = sign_in_generation;
    start_request("kivoro-skp", [=, s = *session] {
        tx.send(SkpRequestResult{gen, call(s, code, email)});
        repaint.request();
    });
}

void App::start_password_change(const RepaintHandle& repaint) {
    if (!session) return;
    password_change.sending = true;
    password_change.message = "Sending request\xE2\x80\xA6";
    password_change.message_ok = true;
    auto tx = events_tx_;
    auto call = services.client.send_password_change;
    const uint64_t gen = sign_in_generation;
    // Two numbers go with this request: gen ties it to the account, form_gen to this one filling
    // of the form, which can be closed and reopened while the account stays the same.
    const uint64_t form_gen = password_change.form_generation;
    start_request("kivoro-password-request", [=, s = *session, pw = password_change.new_password] {
        tx.send(PasswordChangeResult{gen, call(s, pw), form_gen});
        repaint.request();
    });
}

void App::apply_event(AppEvent event, ShellFrame& frame) {
    // The overload is picked by the event's type, so a new kind of event needs its own
    // apply_result to compile. Passing a mutable reference lets the model handler move its result
    // out.
    std::visit([&](auto& e) { apply_result(e, frame); }, event);
}

// Clears the busy line even for an outdated event, because sign_out leaves that line for the
// running request to clear. Handlers call this first and set a new busy line only afterwards.
bool App::account_event_current(uint64_t generation) {
    busy_line.reset();
    return generation == sign_in_generation;
}

void App::apply_result(SignInResult& e, ShellFrame& frame) {
    if (!account_event_current(e.generation)) return;
    if (!e.result.ok()) {
        error_line = e.result.error().message;
        return;
    }
    const core::Session* s = &e.result.value();
    form.password.clear();
    form.show_password = false;
    password_change.show_passwords = false;
    settings.client_id = s->client_id;
    settings.saved_session = *s;
    // The saved list came with the earlier session, so it goes until refresh_projects brings a new
    // one.
    settings.saved_manifest.reset();
    session = *s;
    working_offline = false;
    ++sign_in_generation;  // what the account before started no longer applies
    // Must follow the increment: the request then carries the new number, while one started before
    // it would have its answer dropped as outdated.
    refresh_projects(frame.repaint);
}

void App::apply_result(CodeAccessResult& e, ShellFrame& frame) {
    if (!account_event_current(e.generation)) return;
    if (!e.result.ok()) {
        error_line = e.result.error().message;
        return;
    }
    const RepaintHandle& repaint = frame.repaint;
    const core::Session* s = &e.result.value();
    busy_line = "Finding project " + e.code + "\xE2\x80\xA6";
    auto tx = events_tx_;
    auto call = services.client.fetch_manifest;
    const uint64_t gen = sign_in_generation;
    start_request("kivoro-manifest", [=, s = *s, code = e.code] {
        // The granted session is not stored in App yet. It rides along in the event, so a code
        // that leads to no listed project leaves the current session as it was.
        tx.send(CodeProjectsResult{gen, call(s), code, s});
        repaint.request();
    });
}

void App::apply_result(CodeProjectsResult& e, ShellFrame& frame) {
    if (!account_event_current(e.generation)) return;
    if (!e.result.ok()) {
        error_line = e.result.error().message;
        return;
    }
    const core::Manifest* m = &e.result.value();
    auto rows = core::entries_for_code(*m, e.code);
    if (rows.empty()) {
        error_line = "Project " + e.code + " is authorized, but it is not available in the current project list.";
        return;
    }
    // A user already signed in keeps their own session and list, and the code's session serves
    // this one load. Without a session, the code's session and list are taken over, but not
    // written to the settings.
    if (!session) {
        session = e.session;
        manifest = *m;
        ++project_list_version;
    }
    notice_newer_version(rows.front().second, rows.front().first);
    start_library_load(frame.repaint, e.session, rows.front().first, rows.front().second);
}

void App::apply_result(ProjectsRefreshResult& e, ShellFrame&) {
    if (!account_event_current(e.generation)) return;
    if (!e.result.ok()) {
        const auto& failure = e.result.error();
        using Kind = core::LibraryFailureKind;
        if (failure.kind == Kind::SessionRejected) {
            sign_out();
            // Set after sign_out, which clears the error line.
            error_line = "Your sign-in has expired. Sign in again.";
        } else if (manifest) {
            // The held list stays usable unless the server itself has no list.
            if (failure.kind == Kind::NoLibrary) error_line = failure.message;
            else working_offline = true;
        } else {
            error_line = failure.message;
        }
        return;
    }
    const core::Manifest* m = &e.result.value();
    working_offline = false;
    // The list is saved only if the live session is the saved one, judged by token. A session
    // taken over from a project code therefore does not put its list beside another account's
    // saved session.
    if (settings.saved_session && session && settings.saved_session->token == session->token)
        settings.saved_manifest = *m;
    manifest = *m;
    refresh_saved_projects();
}

void App::apply_result(ModelLoadResult& e, ShellFrame& frame) {
    // Loads have their own counter, separate from the sign-in generation. The check comes before
    // busy_line is cleared, since that line may by now belong to a newer load.
    if (e.generation != load_generation) return;  // an older load
    busy_line.reset();
    if (auto* model = std::get_if<std::shared_ptr<PreparedModel>>(&e.result)) {
        apply_model(std::move(*model), frame);
        return;
    }
    const auto& failure = std::get<LoadFailure>(e.result);
    // The load did not open, so its version must not stay waiting to be recorded.
    pending_version.reset();
    if (failure.kind == LoadFailure::Kind::Cancelled) {
        // A cancelled load ends as Done, so the card fades at once, with no error text and no 2 s
        // hold.
        finish_loading(frame.input.time, false);
        return;
    }
    error_line = failure.text;
    // Only a running card turns to Failed; one that is already ending keeps its phase and start
    // time.
    if (loading && loading->phase == LoadingState::Phase::Running) {
        loading->phase = LoadingState::Phase::Failed;
        loading->phase_at = frame.input.time;
    }
}

void App::apply_result(ScreenshotResult& e, ShellFrame&) {
    if (e.result.ok()) toast.set(Toast{"UI-free screenshot saved to Pictures/Calvorin Kivoro.", 3.0f, false});
    else toast.set(Toast{"Screenshot failed: " + e.result.error().message, 3.0f, true});
}

void App::apply_result(SkpRequestResult& e, ShellFrame&) {
    skp_request.sending = false;
    if (!e.result.ok()) {
        skp_request.message = e.result.error().message;
        skp_request.message_ok = false;
    } else {
        // Set on success alone, so a failed request can be told apart from one that went out.
        skp_request.sent = true;
        skp_request.message = "Request sent. The recipient was copied on the email.";
        skp_request.message_ok = true;
    }
}

void App::apply_result(PasswordChangeResult& e, ShellFrame&) {
    // busy_line is left alone, because start_password_change does not set it and it may belong to
    // another request.
    if (e.generation != sign_in_generation) return;  // sign_out reset the section
    auto& pw = password_change;
    // A form closed or reopened since it was sent only gets the message.
    const bool same_form = e.form == pw.form_generation;
    // A reopened form may have a request of its own under way, so an answer to the earlier one
    // must not clear its sending flag.
    if (same_form) pw.sending = false;
    if (!e.result.ok()) {
        const auto& err = e.result.error();
        if (err.kind == core::RequestFailureKind::SignInExpired) {
            sign_out();
            error_line = err.message;
        } else {
            pw.message = err.message;
            pw.message_ok = false;
        }
        return;
    }
    pw.message =
        "Request sent. Calvorin Structures will set your new password by hand. When they do, every "
        "device signed in with this login is asked to sign in again.";
    pw.message_ok = true;
    if (same_form) {
        pw.new_password.clear();
        pw.confirm_password.clear();
        pw.open = false;
        pw.show_passwords = false;
        // This filling of the form is finished, so a further answer carrying the old number counts
        // as one for a closed form.
        ++pw.form_generation;
    }
}

}  // namespace kivoro::app
