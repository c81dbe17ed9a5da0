/*
 * Draws a centred request form while the request state is open, and starts the request once the
 * form is submitted. The project comes from skp_request_project, which prefers the library's code
 * to that of the viewer's model. The form reports back through submit, which is acted on only
 * after the window has ended.
 */
#include "kivoro/app/shell/skp_window.hpp"

#include <imgui.h>

#include "kivoro/app/screens/projects.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {

std::optional<std::string> skp_request_project(const std::optional<std::string>& library_code,
                                               const std::string* model_code) {
    if (library_code) return library_code;
    if (model_code) {
        // Trimming comes before the empty test, so a model code of two spaces counts as none.
        std::string code = core::unicode::trim(*model_code);
        if (!code.empty()) return code;
    }
    return std::nullopt;
}

void skp_request_window(App& app, ShellFrame& frame) {
    SkpRequestState& state = app.skp_request;
    if (!state.open) return;
    const std::optional<std::string> project = skp_request_project(app.library_project_code,
                                                                   app.viewer ? &app.viewer->model().code : nullptr);
    const bool available = app.session.has_value() && project.has_value();
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    bool open = true;
    bool submit = false;
    if (ImGui::Begin("Request Access to SKP", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                         ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("Request Access to SKP", p, ImVec2(p.x + s.x, p.y + s.y));
        skp_request_form(state, project, available, submit, app.touch_mode);
    }
    // ImGui needs End after each Begin, also when Begin returned false.
    ImGui::End();
    if (!open) {
        state.open = false;
        return;
    }
    // available implies that project holds a value, so *project is valid here; sending keeps a
    // second submit from starting another request.
    if (submit && available && !state.sending)
        app.start_skp_request(frame.repaint, *project, core::unicode::trim(state.email));
}

}  // namespace kivoro::app
