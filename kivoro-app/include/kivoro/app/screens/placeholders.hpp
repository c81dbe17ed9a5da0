// Plain stand-ins for the start, projects and top-bar screens: the few
// controls the application shell's roads need (sign in, demo, open by code,
// open a listed project, refresh, sign out), drawn from the values given and
// returning what the user asked for. The full screens replace them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivoro::app {

struct SignInForm {
    std::string login_id;
    std::string password;
    std::string project_code;
    std::string code_error;
};

struct StartRequests {
    bool sign_in = false;
    bool demo = false;
    bool open_code = false;
};

// The sign-in start screen; `waiting` is the waiting-bakes text, when any.
StartRequests sign_in_screen(SignInForm& form, const std::optional<std::string>& waiting);

struct ProjectRow {
    std::string key;
    std::string name;
};

struct ProjectsRequests {
    bool refresh = false;
    bool open_code = false;
    std::optional<std::string> open_project;  // key
};

ProjectsRequests projects_screen(SignInForm& form, const std::vector<ProjectRow>& projects, bool offline);

struct TopBarRequests {
    bool sign_out = false;
    bool publisher = false;  // switch between the viewer and the publisher screen
};

// `account`: the signed-in name (empty when nobody is); `staff`: the staff login.
TopBarRequests top_bar(const std::string& account, bool staff, bool publisher_mode);

}  // namespace kivoro::app
