/*
 * Lays out and paints the loading card, along with one-line rows for running work and for errors.
 * The card's sizes are derived from the window width first and then passed to the drawing call,
 * which works down from the stripe and labels to the progress row, the bar and the optional Cancel
 * button. Everything is redrawn each frame from the caller's input; animation depends only on the
 * time passed in, and button presses come back as return values.
 */
#include "kivoro/app/uikit/loading_card.hpp"

#include <algorithm>
#include <cmath>

#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/ui.hpp"

namespace kivoro::app {

// A window 360 wide gives a card of 328, which is narrow but has a spinner, with margins of 16 and
// content 328 - 32 - 2 = 294 wide. Below a window width of 192 the card stays at 160.
CardSizes loading_card_sizes(float window_width) {
    CardSizes s{};
    s.width = std::clamp(window_width - 32.0f, 160.0f, 560.0f);
    s.narrow = s.width < 420.0f;
    s.room_for_spinner = s.width >= 280.0f;
    s.margin = s.narrow ? 16.0f : 24.0f;
    s.content_width = s.width - 2 * s.margin - 2;
    s.status_size = s.narrow ? 12.0f : 13.0f;
    s.title_size = s.narrow ? 19.0f : 24.0f;
    s.row_size = s.narrow ? 14.0f : 15.0f;
    return s;
}

// Draws a 100 degree arc over a full ring, turning anticlockwise once in about 1.9 seconds. The
// radius is 2 less than half the box, so the 3 wide stroke stays inside it: a box of 28 gives
// radius 12.
void paint_spinner(ImDrawList* draw, ImVec2 min, ImVec2 max, double time, ImU32 color, float opacity) {
    const ImVec2 c((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    const float r = std::min(max.x - min.x, max.y - min.y) * 0.5f - 2.0f;
    draw->AddCircle(c, r, ui::scaled(ui::rgba(51, 53, 60), opacity), 32, 3.0f);
    const float start = static_cast<float>(time * -3.3161256);
    draw->PathClear();
    // Seventeen points make sixteen segments, with the last point exactly at the end of the arc.
    for (int i = 0; i < 17; ++i) {
        const float a = start + 1.7453293f * static_cast<float>(i) / 16.0f;
        draw->PathLineTo(ImVec2(c.x + r * std::cos(a), c.y + r * std::sin(a)));
    }
    draw->PathStroke(ui::scaled(color, opacity), 0, 3.0f);
}

// Gives no fill for fractions up to 0.001, and none for NaN, because the test is negated. Small
// fractions are raised to 8 points: 0.02 of 294 would be 5.9 and becomes 8. The outer min keeps
// that floor inside a very narrow bar.
std::optional<float> status_chip_fill(float width, float fraction) {
    if (!(fraction > 0.001f)) return std::nullopt;
    return std::min(width, std::max(8.0f, std::min(fraction, 1.0f) * width));
}

void status_chip(float width, float fraction, bool indeterminate, double time, ImU32 color, float opacity) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 10.0f));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(p, ImVec2(p.x + width, p.y + 10.0f), ui::scaled(ui::rgba(51, 53, 60), opacity), 5.0f);
    const ImU32 fill = ui::scaled(color, opacity);
    if (indeterminate) {
        // The segment enters from beyond the left end and leaves past the right one, a sweep
        // taking about 1.4 seconds. At width 100 it is 32 long, and at phase 0.5 it covers 34 to
        // 66. The part outside the track is cut off.
        const double phase = time * 0.7 - std::floor(time * 0.7);
        const float seg = 0.32f * width;
        const float left = p.x - seg + static_cast<float>(phase) * (width + seg);
        const float a = std::max(left, p.x), b = std::min(left + seg, p.x + width);
        if (b - a > 1.0f) draw->AddRectFilled(ImVec2(a, p.y + 2), ImVec2(b, p.y + 8), fill, 4.0f);
    } else if (auto w = status_chip_fill(width, fraction)) {
        draw->AddRectFilled(ImVec2(p.x, p.y + 2), ImVec2(p.x + *w, p.y + 8), fill, 4.0f);
    }
}

// Returns the Cancel button's result, and false whenever that button is not drawn. A failed load
// hides the spinner and Cancel, and shows a full, still bar.
bool loading_card(const LoadingCardInput& in, const CardSizes& s) {
    bool cancel = false;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 wpos = ImGui::GetWindowPos();
    // Accent stripe along the top edge.
    draw->AddRectFilled(ImVec2(wpos.x + 2.5f, wpos.y + 2.5f), ImVec2(wpos.x + s.width - 2.5f, wpos.y + 6.5f),
                        ui::scaled(in.accent, in.fade), 14.0f, ImDrawFlags_RoundCornersTop);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(12.0f, 10.0f));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + s.content_width);
    // An item without height that claims the full content width, so short labels do not make the
    // content narrower.
    ImGui::Dummy(ImVec2(s.content_width, 0.0f));
    ui::label(in.status, ui::scaled(in.accent, in.fade), s.status_size);
    ui::label(in.title, ui::scaled(ui::rgba(227, 227, 233), in.fade), s.title_size, true);
    ImGui::Dummy(ImVec2(0.0f, s.narrow ? 8.0f : 16.0f));

    // Progress row: spinner, detail, value at the right.
    const float row_top = ImGui::GetCursorPosY();
    float x = ImGui::GetCursorPosX();
    const float x_end = x + s.content_width;
    if (s.room_for_spinner && !in.failed) {
        const ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(28, 28));
        paint_spinner(draw, p, ImVec2(p.x + 28, p.y + 28), in.time, in.accent, in.fade);
        ImGui::SameLine();
        x = ImGui::GetCursorPosX();
    }
    float value_w = 0.0f;
    // Measured before the detail is drawn, because the detail has to wrap ahead of the value. The
    // font arguments match those used to draw it, which keeps its right edge at x_end.
    if (!in.value.empty()) {
        FontScope f(s.row_size, true);
        value_w = ImGui::CalcTextSize(in.value.c_str()).x;
    }
    const ImU32 detail_color = in.failed ? ui::rgba(255, 180, 171) : ui::rgba(196, 199, 207);
    {
        FontScope f(s.row_size);
        const float text_h = ImGui::GetTextLineHeight();
        // Centres one line in the 28 high row: text 14 high starts 7 down. Taller text starts at
        // the row's top.
        ImGui::SetCursorPos(ImVec2(x, row_top + std::max(0.0f, (28.0f - text_h) * 0.5f)));
        ImGui::PushTextWrapPos(x_end - value_w - (value_w > 0 ? 12.0f : 0.0f));
        ui::label(in.detail, ui::scaled(detail_color, in.fade), s.row_size, true);
        ImGui::PopTextWrapPos();
    }
    if (!in.value.empty()) {
        FontScope f(s.row_size, true);
        const float text_h = ImGui::GetTextLineHeight();
        ImGui::SetCursorPos(ImVec2(x_end - value_w, row_top + std::max(0.0f, (28.0f - text_h) * 0.5f)));
        ui::label(in.value, ui::scaled(in.accent, in.fade), s.row_size, false, true);
    }
    ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), row_top + 28.0f + 10.0f));
    status_chip(s.content_width, in.failed ? 1.0f : in.fraction, !in.failed && in.indeterminate, in.time, in.accent,
                in.fade);
    if (in.loading && in.cancellable && !in.failed) {
        const ImVec2 size = in.touch ? ImVec2(112, 48) : ImVec2(84, 28);
        ImGui::SetCursorPosX(x_end - size.x);
        cancel = ui::button("Cancel##loading", size);
    }
    ImGui::PopTextWrapPos();
    ImGui::PopStyleVar();
    return cancel;
}

// The bar leaves 140 points for the text and button, within limits of 80 to 240. The empty overlay
// string suppresses ImGui's default percentage.
bool busy_row(float fraction, const std::string& text) {
    const float width = std::clamp(ImGui::GetContentRegionAvail().x - 140.0f, 80.0f, 240.0f);
    ImGui::ProgressBar(std::clamp(fraction, 0.0f, 1.0f), ImVec2(width, 0.0f), "");
    ImGui::SameLine();
    ui::label(text);
    ImGui::SameLine();
    return ui::button("Cancel##busy");
}

bool error_row(const std::string& text) {
    // The line wraps before the button, which stays at its right.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Repeats ImGui's button width, text plus padding on both sides, so the space is known before
    // the text is drawn.
    const float button_w = ImGui::CalcTextSize("Dismiss").x + style.FramePadding.x * 2.0f;
    const float room = ImGui::GetContentRegionAvail().x - button_w - style.ItemSpacing.x;
    ui::label_within(text, ui::rgba(200, 60, 60), room);
    ImGui::SameLine();
    return ui::button("Dismiss");
}

}  // namespace kivoro::app
