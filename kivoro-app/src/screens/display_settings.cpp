/*
 * Provides the toolbar controls for the model's brightness and render quality. Both draw an ImGui
 * widget, write to the caller's value and return whether the user acted. They differ in what
 * counts: the slider reports a changed gamma, while the quality combo reports any pick, even of
 * the tier already in use.
 */
#include "kivoro/app/screens/display_settings.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kivoro/app/render/tiers.hpp"
#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

std::string_view tier_name(Tier tier) { return kTierNames[static_cast<size_t>(tier)]; }

float snap_gamma(float gamma) {
    // NaN would pass through clamp unchanged, so values that are not finite are replaced first.
    if (!std::isfinite(gamma)) return kDefaultGamma;
    const float clamped = std::clamp(gamma, 1.0f, 2.2f);
    // Rounds to steps of 0.05: 1.43 times 20 is 28.6, which rounds to 29 and gives 1.45.
    return std::round(clamped * 20.0f) / 20.0f;
}

bool brightness_slider(float& gamma) {
    const float before = gamma;
    bool changed = false;
    // The child is just wide enough for the slider of 70, its label and two gaps of 8, so the
    // control keeps a fixed size in its row.
    if (ImGui::BeginChild("gamma_slider",
                          ImVec2(70.0f + 8.0f + ImGui::CalcTextSize("Gamma").x + 8.0f, ImGui::GetFrameHeight()), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        ImGui::SetNextItemWidth(70.0f);
        float v = gamma;
        if (ImGui::SliderFloat("Gamma", &v, 1.0f, 2.2f, "%.2f", ImGuiSliderFlags_AlwaysClamp)) gamma = snap_gamma(v);
        // Checked after the slider, so the reset has the last word in a frame.
        if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) gamma = kDefaultGamma;
        if (ui::FrameRecord* r = ui::recorder()) {
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
            r->widgets.push_back({"slider", "Gamma", "Gamma", {a.x, a.y, b.x, b.y}, true});
        }
        ui::hover_text(
            "Brightens the model: 1.00 is the plain lighting, higher lifts the mid-tones (white and black "
            "stay as they are). It starts at 1.40. Right-click to reset.");
    }
    ImGui::EndChild();
    // Compares the snapped values, so a drag that stays within one step reports no change.
    changed = gamma != before;
    return changed;
}

bool quality_tier_choice(Tier& working) {
    bool picked = false;
    for (uint64_t t = 0; t < kTierNames.size(); ++t) {
        const std::string name(kTierNames[t]);
        if (ui::selectable(name + "##tier" + std::to_string(t), working == tier_from_stored(t))) {
            working = tier_from_stored(t);
            picked = true;
        }
    }
    return picked;
}

bool quality_control(std::optional<Tier>& tier, AutoQuality& auto_quality) {
    // With no tier stored, High is shown, but nothing is written until the user picks.
    Tier working = tier.value_or(Tier::High);
    const std::string preview = "Quality: " + std::string(tier_name(working));
    // Sized for one fixed text, so the combo does not change width with the tier.
    ImGui::SetNextItemWidth(ImGui::CalcTextSize("Quality: Medium").x + ImGui::GetFrameHeight() + 16.0f);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, app_style().combo_height));
    const bool open = ImGui::BeginCombo("##tier", preview.c_str());
    if (ui::FrameRecord* r = ui::recorder()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        r->widgets.push_back({"button", preview, "tier", {a.x, a.y, b.x, b.y}, true});
        r->texts.push_back(preview);
    }
    bool picked = false;
    if (open) {
        picked = quality_tier_choice(working);
        ImGui::EndCombo();
    }
    // Any pick, the current tier included, restarts the automatic-quality controller.
    if (picked) restart_auto_quality(auto_quality, tier, working);
    return picked;
}

}  // namespace kivoro::app
