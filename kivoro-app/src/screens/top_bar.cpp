/*
 * Draws the top bar one frame at a time and hands clicks back in a TopBarRequests, leaving the
 * caller to act on them. The desktop bar submits its left-hand items first, then a RightToLeft
 * cursor takes over the rest of the row. The update banner and the account controls share that
 * cursor, so their call order decides who sits nearest the right edge. Widths are measured before
 * drawing, because the cursor needs them to find each item's left edge.
 */
#include "kivoro/app/screens/top_bar.hpp"

#include <imgui.h>

#include <algorithm>

#include "kivoro/app/screens/projects.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {
namespace {

ImU32 weak() { return ImGui::GetColorU32(ImGuiCol_TextDisabled); }

bool selectable(const char* text, bool selected) {
    // The width is given explicitly because a Selectable of width 0 would stretch across the rest
    // of the row.
    const bool clicked = ImGui::Selectable(text, selected, 0, ImVec2(ImGui::CalcTextSize(text).x, 0));
    if (auto* rec = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        rec->widgets.push_back({"button", text, text, {a.x, a.y, b.x, b.y}, true});
    }
    ui::record_text(text);
    return clicked;
}

// Items placed right to left from the window's right edge: each call puts
// its item left of the one before.
class RightToLeft {
public:
    // Call right after the row's last item: the group stays on its line.
    RightToLeft() : right_(ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x) {
        // SameLine returns the cursor to the finished row, so the position read next is that row's
        // y and the first free x after its last item.
        ImGui::SameLine();
        y_ = ImGui::GetCursorScreenPos().y;
        left_ = ImGui::GetCursorScreenPos().x;
    }
    // With right_ at 1000, a spacing of 8 and a width of 80, the item starts at 920 and the next
    // one must end at 912.
    void place(float width) {
        right_ = std::max(left_, right_ - width);  // never over the row's own items
        ImGui::SetCursorScreenPos(ImVec2(right_, y_));
        right_ -= ImGui::GetStyle().ItemSpacing.x;
    }

private:
    float right_;
    float y_ = 0.0f;
    float left_ = 0.0f;
};

// The true argument leaves out any text after "##", which ImGui does not display.
float button_width(const std::string& text) {
    return ImGui::CalcTextSize(text.c_str(), nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
}

void account_group(const TopBarView& v, RightToLeft& rtl, TopBarRequests& out) {
    if (v.session) {
        rtl.place(button_width("Sign out"));
        if (ui::button("Sign out")) out.sign_out = true;
        // The same converted string is measured and drawn, so the reserved width fits it.
        const std::string name = display_text(account_name(*v.session));
        rtl.place(ImGui::CalcTextSize(name.c_str()).x);
        ui::label(name, weak());
    } else {
        rtl.place(button_width("Sign in"));
        if (ui::button("Sign in")) out.sign_in = true;
    }
}

// The banner's text: the line while downloading, the button once ready;
// empty while there is nothing to show.
std::string banner_text(const UpdateBannerView& u) {
    // A download at 0 percent falls through to the empty string, so the line first appears at 1;
    // 130 would print as 100%.
    if (u.kind == UpdateBannerView::Kind::Downloading && u.percent > 0)
        return "Downloading update\xE2\x80\xA6 " + std::to_string(std::clamp(u.percent, 0, 100)) + "%";
    if (u.kind == UpdateBannerView::Kind::Ready) return "Restart to update to " + display_text(u.version);
    return {};
}

}  // namespace

std::string account_name(const core::Session& s) { return s.display_name.empty() ? s.client_id : s.display_name; }

// Sets restart on a click and otherwise leaves it as the caller had it.
void update_banner(const std::optional<UpdateBannerView>& u, bool& restart) {
    if (!u) return;
    const std::string text = banner_text(*u);
    if (text.empty()) return;
    if (u->kind != UpdateBannerView::Kind::Ready) {
        ui::label(text, weak());
    } else {
        if (ui::button(text)) restart = true;
        // Tests the button just submitted, so nothing may be drawn between the two.
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s",
                              "A new version has downloaded. Restart to install it. Your dimensions and comments "
                              "are already saved.");
    }
}

TopBarRequests top_bar(const TopBarView& v) {
    TopBarRequests out;
    ui::label("Calvorin Kivoro", 0, 0, false, true);
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    if (selectable("Viewer", !v.publisher_shown)) out.show_publisher = false;
    if (v.staff) {
        ImGui::SameLine();
        if (selectable("Publisher", v.publisher_shown)) out.show_publisher = true;
    }
    if (v.model_open) {
        ImGui::SameLine();
        ImGui::TextDisabled("|");
        if (v.settings) {
            ImGui::SameLine();
            out.file = open_file_button(*v.settings);
        }
        ImGui::SameLine();
        if (ui::button("Library")) out.library = true;
    }
    // Must come after the last left-hand item, whichever of the optional ones that was, because
    // the constructor continues that item's line.
    RightToLeft rtl;
    if (v.update) {
        // The banner's own width decides where it goes; measured from its text.
        const std::string text = banner_text(*v.update);
        // An empty text reserves nothing, so the account group moves out to the edge.
        if (!text.empty()) {
            // Has to make the same choice as update_banner: Ready is drawn as a button with
            // padding, everything else as a bare label.
            rtl.place(v.update->kind == UpdateBannerView::Kind::Ready ? button_width(text)
                                                                      : ImGui::CalcTextSize(text.c_str()).x);
            update_banner(v.update, out.restart);
        }
    }
    account_group(v, rtl, out);
    return out;
}

TopBarRequests touch_top_bar(const TopBarView& v) {
    TopBarRequests out;
    ui::label("Calvorin Kivoro", 0, 0, false, true);
    RightToLeft rtl;
    account_group(v, rtl, out);
    return out;
}

}  // namespace kivoro::app
