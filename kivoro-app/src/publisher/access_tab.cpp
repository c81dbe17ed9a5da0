/*
 * Draws the server's logins and turns clicks into access edits that are saved in the background.
 * Each frame, the draw functions only note what was asked in one optional edit; after drawing,
 * apply_access_request passes it to make_access_edit, which changes the copy on screen and queues
 * it. access_list_save then collects a finished save and starts the next. An edit moves from
 * access_edits to access_sending, and to access_unsaved if its save fails.
 */
#include "kivoro/app/publisher/publish_ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "kivoro/app/publisher/widgets.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/publishing/vault.hpp"

namespace kivoro::app {
namespace {

using core::JobState;
using core::PlanItem;

using namespace publisher_widgets;

// A password as dots unless shown, with its Show toggle.
void masked_field(const std::string& id, std::string& value, bool& shown, float width, const std::string& hint) {
    hinted_text_field(id, value, hint, !shown, width);
    ImGui::SameLine();
    // The id begins with "##", which ImGui keeps out of the visible label while still using it to
    // tell the buttons apart.
    if (ui::button((shown ? "Hide" : "Show") + id)) shown = !shown;
}

std::string models_summary(const core::LoginRow& row) {
    if (row.all_models) return "all models";
    if (row.models.empty()) return "no models";
    if (row.models.size() == 1) return "1 model";
    return std::to_string(row.models.size()) + " models";
}

}  // namespace

// Tries the edit on the copy on screen first. If that is refused, the reason goes to the status
// line, nothing is queued, and false tells the caller to keep what was typed.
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

// Called once per drawn frame and runs at most one save at a time. Edits made during a save gather
// in access_edits and go together in the next one.
void access_list_save(PublishUi& ui, const core::PublisherSettings& settings) {
    using Result = core::Outcome<core::ServerConfig>;
    if (ui.access_save_task) {
        auto got = take_task(ui.repaint, ui.access_save_task);
        // An empty result means the save is still running, so nothing else happens this frame.
        if (!got) return;
        std::vector<core::AccessEdit> sent = std::move(ui.access_sending);
        ui.access_sending.clear();
        // There are two ways to fail: the task ended without any result, or it returned an error.
        // Both keep the sent edits.
        if (!*got || !(*got)->ok()) {
            ui.status = !*got ? std::string("The access list could not be saved.") : (*got)->error().message;
            // Still on screen: they go again with the next change.
            ui.access_unsaved = std::move(sent);
        } else {
            // The written file becomes the shown copy, with the edits made since applied again.
            core::ServerConfig shown = std::move((*got)->value());
            // These edits were made while the save ran, so the written file lacks them. Without
            // this step they would disappear from the screen until their own save finished.
            for (const auto& e : ui.access_edits) (void)core::apply_access_edit(shown, e);
            ui.server_config = std::move(shown);
        }
    }
    // Only a new edit starts a save, so edits that failed before are not retried on every frame.
    if (ui.access_edits.empty()) return;
    auto cache = ui.store_cache;
    std::vector<core::AccessEdit> edits = std::move(ui.access_unsaved);
    ui.access_unsaved.clear();
    // Failed edits go ahead of newer ones to keep the order in which they were made: if A failed
    // and B followed, the batch is A, B.
    edits.insert(edits.end(), ui.access_edits.begin(), ui.access_edits.end());
    ui.access_edits.clear();
    // A second copy stays here because the task has its own, and a failure needs the list back.
    ui.access_sending = edits;
    ui.access_save_task = start_task<Result>(ui.start_thread, ui.repaint, [cache, settings, edits]() -> Result {
        auto opened = open_server_for_job(settings, *cache);
        if (!opened.ok()) return core::failed(opened.error().message);
        std::optional<core::ServerConfig> written;
        // Each save returns the file as written, and the last one becomes the result. The batch is
        // never empty, thanks to the check before the task starts, so written has a value at the
        // end.
        for (const auto& e : edits) {
            auto saved = core::save_access_edit(opened.value(), e);
            if (!saved.ok()) return core::failed(saved.error().display());
            written = std::move(saved.value());
        }
        return std::move(*written);
    });
    ask_repaint(ui, 0.1);
}

namespace {

using Edit = core::AccessEdit;

// The model boxes of a login that does not see all models.
void draw_model_boxes(const core::LoginRow& row, const std::vector<core::ModelCodeRow>& codes,
                      std::optional<Edit>& edit) {
    if (row.models_from_bundles)
        ui::label("Checked from this login's older bundle list. Changing a box saves an explicit list for it.",
                  ui::rgba(150, 150, 150), 0, true);
    for (const auto& c : codes) {
        // Codes are compared without regard to case. ticked is worked out again each frame, so a
        // click lasts only through the edit it creates.
        bool ticked = std::any_of(row.models.begin(), row.models.end(), [&](const std::string& m) {
            return core::ascii_lower(m) == core::ascii_lower(c.code);
        });
        const std::string label = c.code + "   " + c.name;
        if (ImGui::Checkbox((label + "##" + row.id).c_str(), &ticked))
            edit = Edit{Edit::Kind::ToggleModel, row.id, {}, {}, {}, c.code, ticked};
        // Has to follow the checkbox directly, because ImGui reports the rectangle of the last
        // item drawn.
        ui::record_area(label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
}

// What the login's password line says: the password itself (hidden until shown) or why it cannot be shown.
void draw_password_line(PublishUi& ui, const core::LoginRow& row) {
    ui::label("Password:");
    ImGui::SameLine();
    switch (row.password.kind) {
    case core::LoginPassword::Kind::Plain: {
        const bool shown = ui.shown_passwords.count(row.id) > 0;
        // Shows eight stars whatever the password's length, so the line does not give the length
        // away.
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
        // For this kind, text holds the name of the variable and not a password.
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
}

// "Change password", or the new password's field and "Set" once it was pressed.
void draw_password_change(PublishUi& ui, const core::LoginRow& row, std::optional<Edit>& edit) {
    // One login at a time can have its password field open, as password_login holds a single id.
    // Pressing the button on another login moves the field there.
    if (ui.password_login != row.id) {
        if (ui::button("Change password##" + row.id)) {
            ui.password_login = row.id;
            // Clears what was typed for another login, so it cannot be set on this one.
            ui.new_password.clear();
        }
    } else {
        masked_field("##new_password", ui.new_password, ui.show_new_password, 160, "new password");
        ImGui::SameLine();
        // The field stays open here; apply_access_request closes it once the edit has been
        // accepted.
        if (ui::button("Set##" + row.id))
            edit = Edit{Edit::Kind::SetPassword, row.id, {}, ui.new_password, {}, {}, false};
    }
}

// One login's section: its name, "All models", "Remove", its models and its password.
void draw_login(PublishUi& ui, const core::LoginRow& row, const std::vector<core::ModelCodeRow>& codes,
                std::optional<Edit>& edit) {
    // The pushed id keeps widgets with the same label, such as "All models", separate between
    // logins.
    ImGui::PushID(("client/" + row.id).c_str());
    if (section(row.id + "   \xC2\xB7   " + models_summary(row), "client/" + row.id, 0)) {
        if (row.display_name != row.id) {
            ui::label(row.display_name, ui::rgba(150, 150, 150));
            ImGui::SameLine();
        }
        bool all = row.all_models;
        if (ImGui::Checkbox("All models", &all)) edit = Edit{Edit::Kind::AllModels, row.id, {}, {}, {}, {}, all};
        // One fixed login id, compared without case, gets no Remove button.
        if (core::ascii_lower(row.id) != "calvorin") {
            ImGui::SameLine();
            if (ui::button("Remove##" + row.id)) edit = Edit{Edit::Kind::RemoveLogin, row.id, {}, {}, {}, {}, false};
        }
        if (!row.all_models) draw_model_boxes(row, codes, edit);
        draw_password_line(ui, row);
        draw_password_change(ui, row, edit);
    }
    ImGui::PopID();
}

// The "New client" row; returns whether "Add" was pressed.
bool draw_new_client(PublishUi& ui) {
    ImGui::Separator();
    ui::label("New client", 0, 0, false, true);
    hinted_text_field("##add_id", ui.add_id, "login id", false, 120);
    ImGui::SameLine();
    hinted_text_field("##add_display_name", ui.add_display_name, "display name", false, 160);
    ImGui::SameLine();
    masked_field("##add_password", ui.add_password, ui.show_add_password, 120, "password");
    ImGui::SameLine();
    return ui::button("Add");
}

// Makes the edit asked for this frame: the new login, else the one a section asked for.
void apply_access_request(PublishUi& ui, bool add, std::optional<Edit>& edit) {
    // Adding a login wins over an edit from a section in the same frame. The fields are cleared
    // only on success, so a refused login can be corrected without typing it again.
    if (add) {
        if (make_access_edit(
                ui, Edit{Edit::Kind::AddLogin, ui.add_id, ui.add_display_name, ui.add_password, {}, {}, false})) {
            ui.add_id.clear();
            ui.add_display_name.clear();
            ui.add_password.clear();
        }
    } else if (edit) {
        // Read before the edit is moved from in the next line.
        const bool password = edit->kind == Edit::Kind::SetPassword;
        if (make_access_edit(ui, std::move(*edit)) && password) {
            ui.password_login.clear();
            ui.new_password.clear();
        }
    }
}

}  // namespace

void access_tab(PublishUi& ui, const core::PublisherSettings& effective) {
    if (!ui.server_config) {
        ui::label("Connect to the server first (Folders and tools, then Connect and load).");
        return;
    }
    const auto logins = core::list_logins(*ui.server_config);
    const auto codes = core::model_code_rows(*ui.server_config, ui.published);
    std::optional<Edit> edit;
    ImGui::BeginChild("access");
    for (const auto& row : logins) draw_login(ui, row, codes, edit);
    const bool add = draw_new_client(ui);
    ImGui::EndChild();
    // Edits wait until drawing has ended, so the whole frame shows the list as it was at its
    // start.
    apply_access_request(ui, add, edit);
    // Runs even when nothing was clicked, because this call is also what collects a finished save.
    access_list_save(ui, effective);
}

}  // namespace kivoro::app
