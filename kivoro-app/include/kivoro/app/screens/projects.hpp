// The sign-in screen, the projects screen with its rows, the project-code
// entry, the password-change section and the SketchUp-model request form.
// Each is an immediate-mode draw function: it edits the records it is handed
// and returns what the user asked for; the shell carries the requests out.
// Server and stored texts are drawn as text, never as a format.
// UI thread only (Dear ImGui). Nothing fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivoro/app/uikit/open_file.hpp"
#include "kivoro/app/store/seen_versions.hpp"
#include "kivoro/app/store/settings.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/account/projects.hpp"

namespace kivoro::app {

// Typed on the start screens; the login id itself is the settings' client_id.
struct SignInForm {
    std::string password;  // never stored, never recorded
    bool show_password = false;
    std::string project_code;  // shared by the sign-in and projects screens
};

// The password-change section of the projects screen.
struct PasswordChangeState {
    std::string new_password;
    std::string confirm_password;
    std::optional<std::string> message;
    bool message_ok = false;
    bool open = false;
    bool show_passwords = false;
    bool sending = false;
    int scroll_frames = 0;
    // Bumped whenever the form is opened, closed or reset: an outcome of a
    // request sent from an earlier form only sets `message`.
    uint64_t form_generation = 0;
    void reset() {
        const uint64_t next = form_generation + 1;
        *this = PasswordChangeState{};
        form_generation = next;
    }
};

// The SketchUp-model request window's form.
struct SkpRequestState {
    std::string email;
    std::optional<std::string> message;
    bool message_ok = false;
    bool open = false;
    bool sending = false;
    bool sent = false;
};

inline constexpr size_t kPasswordMaxChars = 144;
inline constexpr size_t kEmailMaxChars = 254;
// Longer server texts are cut to this many code points and "…".
inline constexpr size_t kMessageMaxChars = 1000;

// A server or stored text made fit to draw: control characters as spaces,
// at most kMessageMaxChars code points then "…".
std::string display_text(std::string_view text);

// "%b %-d, %Y %-I:%M %p" in local time with English month names; "Time
// unavailable" for 0, negative or unconvertible times.
std::string project_time_text(int64_t unix_seconds);
// "{:.1} MB" below 1073741824 bytes (÷ 1048576), else "{:.1} GB" (÷ 1073741824).
std::string project_size_text(uint64_t bytes);

// One drawn row of the projects list.
struct ProjectRowView {
    std::string key;
    std::string name;
    std::string info;
    std::string time;
    bool newer = false;
    bool unavailable = false;
};
// The rows of `manifest` in the order of `sort`, each with its texts and flags.
std::vector<ProjectRowView> project_rows(const core::Manifest& manifest, core::Sorting sort,
                                         const std::set<std::string>& saved, bool offline, const SeenVersions& seen);
// The order after a click on the column `clicked`.
core::Sorting sorting_after_click(core::Sorting now, core::SortKey clicked);

// What the start screens read besides the records they edit.
struct StartView {
    const std::optional<std::string>* busy_line = nullptr;
    const std::optional<std::string>* error_line = nullptr;
    std::optional<std::string> waiting;  // waiting_bakes_text
    std::string_view staff_login = core::kDefaultStaffLoginId;
    bool touch = false;
    double time = 0.0;
};

struct SignInRequests {
    bool sign_in = false;
    bool skip = false;  // continue without signing in
    bool demo = false;  // and open the demo
    std::optional<std::string> open_code;
};

// The project-code field with its "Open" button; the text to open, when asked.
std::optional<std::string> project_code_entry(std::string& code_text, std::string_view id, float width, bool busy,
                                              bool touch);

SignInRequests sign_in_screen(SignInForm& form, std::string& client_id, const StartView& view);

// The sorted, formatted rows kept between frames until the list, the sort,
// the offline flag or the list's version (bumped by the shell when the list,
// the saved projects or the opened versions change) differ.
struct ProjectRowsCache {
    bool valid = false;
    uint64_t version = 0;
    core::Sorting sort;
    bool offline = false;
    const core::Manifest* list = nullptr;
    std::vector<ProjectRowView> rows;
};

struct ProjectsView {
    const core::Session* session = nullptr;
    uint64_t list_version = 0;
    const std::optional<core::Manifest>* manifest = nullptr;
    const std::optional<std::string>* busy_line = nullptr;
    std::pair<float, std::string> progress;  // the shared progress' fraction and text
    bool offline = false;
    const std::set<std::string>* saved = nullptr;
    const SeenVersions* seen = nullptr;
    bool touch = false;
    double time = 0.0;
};

struct ProjectsRequests {
    bool refresh = false;
    bool not_on_device = false;  // a dimmed row was clicked
    OpenFileRequest file;        // "Open file…": the chosen file, or why the dialog failed
    bool send_password_change = false;
    std::optional<std::string> open_code;
    std::optional<std::pair<std::string, core::ManifestEntry>> open_project;
    bool request_repaint = false;
};

// Edits `settings`' project_sort and last_dir.
ProjectsRequests projects_screen(SignInForm& form, Settings& settings, PasswordChangeState& password,
                                 ProjectRowsCache& cache, const ProjectsView& view);

// The password-change section; true when a request should be sent now (the
// entries were checked again; the caller sets `sending` and starts it).
bool password_change_window(PasswordChangeState& state, const core::Session* session, bool touch,
                            bool& request_repaint);

// The SketchUp-model request form inside its window; sets `submit` on "OK".
void skp_request_form(SkpRequestState& state, const std::optional<std::string>& project, bool available, bool& submit,
                      bool touch);

}  // namespace kivoro::app
