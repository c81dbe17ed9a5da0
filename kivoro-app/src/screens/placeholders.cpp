/*
 * Draws the plain sign-in, project list and top bar screens and hands back what the user clicked
 * as a small struct of requests. Nothing here signs in or opens a project: the caller acts on the
 * returned flags, while typed text stays in the form passed by reference.
 */
#include "kivoro/app/screens/placeholders.hpp"

#include <imgui.h>

#include "kivoro/app/screens/ui.hpp"

namespace kivoro::app {

StartRequests sign_in_screen(SignInForm& form, const std::optional<std::string>& waiting) {
    StartRequests r;
    ui::label("Calvorin Kivoro", 0, 24.0f, false, true);
    if (waiting) ui::label(*waiting + " Sign in as calvorin to continue.", 0, 15.0f, true);
    ImGui::Spacing();
    r.demo = ui::button("Open the demo model");
    ImGui::Spacing();
    ui::label("Project code");
    ui::text_field("##code", form.project_code, false, 240.0f);
    ImGui::SameLine();
    r.open_code = ui::button("Open project");
    if (!form.code_error.empty()) ui::label(form.code_error, ui::rgba(200, 60, 60));
    ImGui::Spacing();
    ui::label("Sign in");
    ui::text_field("Login##login", form.login_id, false, 240.0f);
    ui::text_field("Password##password", form.password, true, 240.0f);
    r.sign_in = ui::button("Sign in##go");
    return r;
}

ProjectsRequests projects_screen(SignInForm& form, const std::vector<ProjectRow>& projects, bool offline) {
    ProjectsRequests r;
    ui::label("Projects", 0, 19.0f, false, true);
    if (offline) ui::label("Working offline with saved projects. Updates will be checked again later.");
    r.refresh = ui::button("Refresh");
    ui::text_field("##code", form.project_code, false, 240.0f);
    ImGui::SameLine();
    r.open_code = ui::button("Open project");
    if (!form.code_error.empty()) ui::label(form.code_error, ui::rgba(200, 60, 60));
    // The key after "##" is kept out of the visible text but counts towards the ImGui ID, so two
    // projects with the same name still get separate buttons.
    for (const auto& p : projects)
        if (ui::button(p.name + "##" + p.key)) r.open_project = p.key;
    return r;
}

TopBarRequests top_bar(const std::string& account, bool staff, bool publisher_mode) {
    TopBarRequests r;
    ui::label("Calvorin Kivoro", 0, 15.0f, false, true);
    if (staff) {
        ImGui::SameLine();
        // The caption names the mode to switch to, not the current one: "Viewer" shows while
        // publisher mode is on. The flag reports the click; the caller flips the mode.
        r.publisher = ui::button(publisher_mode ? "Viewer" : "Publisher");
    }
    if (!account.empty()) {
        ImGui::SameLine();
        ui::label(account);
        ImGui::SameLine();
        r.sign_out = ui::button("Sign out");
    }
    return r;
}

}  // namespace kivoro::app
