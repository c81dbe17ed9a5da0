/*
 * Draws a small three-axis compass and runs the controller that moves the quality tier with the
 * frame time. readout_panel changes nothing in the state it is given: it draws from it and returns
 * the pick made this frame, if there was one. The quality functions share one AutoQuality, seeded
 * by auto_quality_start and fed a frame time by each call of auto_quality_step. The restart and
 * after-load functions clear its timers, so that earlier frames don't count against what follows.
 */
#include "kivoro/app/screens/readout.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

namespace {
constexpr float kOffsets[3][2] = {{27, 0}, {0, -27}, {-19, 19}};
constexpr int kColors[3][4] = {{214, 48, 48, 255}, {40, 160, 64, 255}, {48, 96, 230, 255}};
constexpr const char* kLetters[3] = {"X", "Y", "Z"};

// Scales alpha together with the colour, which gives a premultiplied fade. The added 0.5 rounds to
// nearest: 214 at weight 0.48 is 102.72 and becomes 103.
ImU32 premultiplied(int r, int g, int b, int a, float w) {
    auto ch = [w](int v) { return std::clamp(static_cast<int>(static_cast<float>(v) * w + 0.5f), 0, 255); };
    return IM_COL32(ch(r), ch(g), ch(b), ch(a));
}

void record_button(std::string_view name, ImVec2 min, ImVec2 max, bool enabled) {
    if (ui::FrameRecord* r = ui::recorder())
        r->widgets.push_back({"button", std::string(name), std::string(name), {min.x, min.y, max.x, max.y}, enabled});
}
}  // namespace

float gizmo_weight(const ReadoutState& s, core::Axis axis) {
    // Without a pending start the axes are at their faintest. With one, an empty lock equals no
    // axis, so all three get 0.48.
    if (!s.start_pending) return 0.22f;
    return s.lock == axis ? 1.0f : 0.48f;
}

uint32_t gizmo_color(core::Axis axis, float weight) {
    const int* c = kColors[core::axis_index(axis)];
    return premultiplied(c[0], c[1], c[2], c[3], weight);
}

std::optional<GizmoPick> readout_panel(const ReadoutState& s) {
    std::optional<GizmoPick> result;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(76, 76));
    // Taken below the 76 by 76 square, because the buttons further down move the cursor and the
    // layout must resume from here.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    const ImVec2 c(origin.x + 38, origin.y + 38);
    ImDrawList* d = ImGui::GetWindowDrawList();
    d->AddCircleFilled(c, 38.0f, IM_COL32(34, 37, 44, 255), 48);
    const bool possible = s.start_pending;
    ImGui::PushID("readout");
    for (int k = 0; k < 3; ++k) {
        const auto axis = static_cast<core::Axis>(k);
        const bool locked_k = possible && s.lock == axis;
        const float w = gizmo_weight(s, axis);
        const ImU32 col = gizmo_color(axis, w);
        const ImVec2 h(c.x + kOffsets[k][0], c.y + kOffsets[k][1]);
        d->AddLine(c, h, col, locked_k ? 5.0f : 3.0f);
        d->AddCircleFilled(h, locked_k ? 12.98f : 11.0f, col, 24);
        {
            ImFont* font = font_for(12.0f, true);
            const ImVec2 ts = font->CalcTextSizeA(12.0f, FLT_MAX, 0, kLetters[k]);
            d->AddText(font, 12.0f, ImVec2(h.x - ts.x * 0.5f, h.y - ts.y * 0.5f), premultiplied(255, 255, 255, 255, w),
                       kLetters[k]);
        }
        ImGui::SetCursorScreenPos(ImVec2(h.x - 13.2f, h.y - 13.2f));
        ImGui::PushID(k);
        // The button is submitted even when no start is pending, but its click is then dropped.
        const bool clicked = ImGui::InvisibleButton("axis", ImVec2(26.4f, 26.4f)) && possible;
        ImGui::PopID();
        record_button(std::string("Lock to ") + kLetters[k] + " axis", ImVec2(h.x - 13.2f, h.y - 13.2f),
                      ImVec2(h.x + 13.2f, h.y + 13.2f), possible);
        if (possible) ui::hover_text(std::string("Lock to the ") + kLetters[k] + " axis (click again to release)");
        if (clicked) result = GizmoPick{axis};
    }
    // White premultiplied by alpha: 46 is about 18 % and 115 about 45 %. The full dot means that
    // no axis is locked.
    if (!possible) d->AddCircleFilled(c, 9.0f, IM_COL32(46, 46, 46, 46), 24);
    else if (s.lock) d->AddCircleFilled(c, 9.0f, IM_COL32(115, 115, 115, 115), 24);
    else d->AddCircleFilled(c, 10.62f, IM_COL32(255, 255, 255, 255), 24);
    // This square overlaps a corner of the Z handle's, which reaches to 5.8 from the centre. ImGui
    // gives the overlap to the item submitted first, here Z.
    ImGui::SetCursorScreenPos(ImVec2(c.x - 11, c.y - 11));
    const bool free_clicked = ImGui::InvisibleButton("axis_free", ImVec2(22, 22)) && possible;
    record_button("Free axis", ImVec2(c.x - 11, c.y - 11), ImVec2(c.x + 11, c.y + 11), possible);
    if (possible) ui::hover_text("Free axis");
    // A pick without an axis, unlike the empty optional, which means that nothing was clicked.
    if (free_clicked) result = GizmoPick{};
    ImGui::PopID();
    ImGui::SetCursorScreenPos(after);
    return result;
}

AutoQuality auto_quality_start(std::optional<Tier> tier) {
    AutoQuality q;
    q.tier_index = tier.value_or(Tier::High);
    return q;
}

bool auto_quality_step(AutoQuality& q, std::optional<Tier>& tier, bool enabled, double dt) {
    // Written as a negation so that a NaN time is rejected too.
    if (!enabled || !(dt >= 0.0)) return false;
    if (!(dt < 0.5)) {
        // A lone long frame says nothing of the view's speed; a run of them does.
        if (++q.long_frames < 2) return false;
    } else {
        q.long_frames = 0;
    }
    const float fdt = static_cast<float>(dt);
    // The clamp limits what one frame adds to the average, while the timers below still get its
    // whole length.
    const float ms = std::min(250.0f, std::max(0.1f, 1000.0f * fdt));
    q.smoothed_ms = q.smoothed_ms + (ms - q.smoothed_ms) * 0.1f;
    q.cooldown_seconds = std::max(q.cooldown_seconds - fdt, 0.0f);
    bool lower = false, raise = false;
    // For a target of 20 ms, slow is above 25 and fast below 11. The band between clears both
    // timers, which keeps the tier from swinging.
    if (q.smoothed_ms > 1.25f * q.target_ms) {
        q.slow_seconds += fdt;
        q.fast_seconds = 0;
        lower = q.slow_seconds > 0.8f;
    } else if (q.smoothed_ms < 0.55f * q.target_ms) {
        q.fast_seconds += fdt;
        q.slow_seconds = 0;
        raise = q.fast_seconds > 5.0f;
    } else {
        q.slow_seconds = q.fast_seconds = 0;
    }
    // The timers run on during the cooldown, so a change may follow as soon as it ends.
    if (q.cooldown_seconds > 0) return false;
    Tier next;
    if (lower && q.tier_index > Tier::Low) next = static_cast<Tier>(static_cast<uint8_t>(q.tier_index) - 1);
    else if (raise && q.tier_index < q.max_tier_index) next = static_cast<Tier>(static_cast<uint8_t>(q.tier_index) + 1);
    else return false;
    q.tier_index = next;
    q.slow_seconds = q.fast_seconds = 0;
    q.cooldown_seconds = 3.0f;
    // The new tier is judged from the target, not from the average its predecessor left.
    q.smoothed_ms = q.target_ms;
    tier = next;
    return true;
}

void restart_auto_quality(AutoQuality& q, std::optional<Tier>& tier, Tier t) {
    tier = t;
    // The index is held to the maximum, while the setting keeps t as given.
    q.tier_index = std::min(t, q.max_tier_index);
    q.slow_seconds = q.fast_seconds = 0;
    q.cooldown_seconds = 3.0f;
    q.smoothed_ms = q.target_ms;
    q.long_frames = 0;
}

void reset_auto_quality_after_load(AutoQuality& q) {
    // A longer cooldown already running is kept.
    q.cooldown_seconds = std::max(q.cooldown_seconds, 2.0f);
    q.slow_seconds = q.fast_seconds = 0;
    q.smoothed_ms = q.target_ms;
    q.long_frames = 0;
}

}  // namespace kivoro::app
