/*
 * Draws the privacy policy entry, as a button or as a text link, and opens its address on a click.
 * The address goes to a replaceable opener when one is set and to SDL otherwise; that opener is a
 * single object shared by the whole process.
 */
#include "kivoro/app/screens/privacy_link.hpp"

#include <SDL.h>
#include <imgui.h>

#include <algorithm>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/job_code.hpp"

namespace kivoro::app {
namespace {
// An empty function means no replacement is set. The local static is built on first use, so
// start-up order does not matter.
std::function<void(const std::string&)>& opener() {
    static std::function<void(const std::string&)> f;
    return f;
}

// Text drawn as a link: the link colour, underlined while hovered, a hand cursor.
bool link(std::string_view text, std::string_view hover) {
    const std::string label(text);
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // The invisible button gives the text its click area. `at` is taken before it, because the
    // button moves the cursor on.
    const bool clicked = ImGui::InvisibleButton("##privacy_policy", size);
    const bool hovered = ImGui::IsItemHovered();
    const ImU32 colour = IM_COL32(138, 180, 248, 255);
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddText(at, colour, label.c_str());
    if (hovered) {
        d->AddLine(ImVec2(at.x, at.y + size.y), ImVec2(at.x + size.x, at.y + size.y), colour, 1.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        const std::string tip(hover);
        ImGui::SetTooltip("%s", tip.c_str());
    }
    if (auto* r = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r->widgets.push_back({"button", label, "##privacy_policy", {a.x, a.y, b.x, b.y}, true});
    }
    ui::record_text(text);
    return clicked;
}
}  // namespace

void open_in_browser(const std::string& address) {
    if (opener()) {
        opener()(address);
        return;
    }
    SDL_OpenURL(address.c_str());
}

void set_browser_opener(std::function<void(const std::string&)> f) { opener() = std::move(f); }

bool privacy_policy_link(bool as_button, bool show_address, std::string_view site) {
    const std::string address = core::privacy_link(site);
    bool clicked = false;
    if (as_button) {
        const float width = std::min(ImGui::GetContentRegionAvail().x, 260.0f);
        // Kept at 1 or more, since ImGui reads zero as automatic size and a negative width as
        // measured from the right edge.
        clicked = ui::button("Privacy policy", ImVec2(std::max(width, 1.0f), 44.0f));
    } else {
        clicked = link("Privacy policy", address);
    }
    if (show_address) ui::label(strip_secure_scheme(address), 0, 12.0f);
    if (clicked) open_in_browser(address);
    return clicked;
}

}  // namespace kivoro::app
