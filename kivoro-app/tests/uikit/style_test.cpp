// The application style's rules: touch sizes, menu style, icon colours,
// round-button fills, icon pixel sizes, local time
// and the small text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "kivoro/app/uikit/style.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {

// Both records go through one call, but light has lost its Monospace entry first. The call must
// resize the text styles a record has and must not insert absent ones, which the two Monospace
// checks after the loop tell apart.
TEST(AppStyleTest, TouchStyleSetsItsSizesAndLeavesUndefinedTextStylesUndefined) {
    AppStyle dark, light;
    light.text_sizes.erase("Monospace");
    apply_app_style(dark, light);
    for (const AppStyle* s : {&dark, &light}) {
        EXPECT_EQ(s->gui.ItemSpacing.x, 10);
        EXPECT_EQ(s->gui.ItemSpacing.y, 8);
        EXPECT_EQ(s->gui.FramePadding.x, 14);
        EXPECT_EQ(s->interact_size.y, 44);
        EXPECT_EQ(s->text_sizes.at("Heading"), 21);
        EXPECT_FALSE(s->selectable_labels);
        EXPECT_FLOAT_EQ(s->tooltip_delay, 0.6f);
    }
    EXPECT_EQ(dark.text_sizes.at("Monospace"), 14);
    EXPECT_FALSE(light.text_sizes.contains("Monospace"));
    // Put in use, the record is what the context and the screens draw with.
    const kivoro::testing::GuiContext gui;
    // gui has to come first and outlive these checks, because ImGui::GetStyle() reads the current
    // context.
    use_app_style(dark);
    EXPECT_EQ(ImGui::GetStyle().ItemSpacing.x, 10);
    EXPECT_EQ(ImGui::GetStyle().ItemInnerSpacing.x, 10);
    EXPECT_EQ(text_size("Heading", 0), 21);
    EXPECT_FLOAT_EQ(app_style().tooltip_delay, 0.6f);
    use_app_style(light);
    EXPECT_EQ(text_size("Monospace", 12), 12);  // undefined: the caller's own size
    // text_size() and app_style() read whichever record was put in use last, so the default goes
    // back before the test ends.
    use_app_style(AppStyle{});
}

TEST(AppStyleTest, TouchMenuStyleChangesOnlyButtonsAndPadding) {
    ImGuiStyle s;
    // Copies taken before the call: the two last checks compare against them to show that frame
    // backgrounds and item spacing stay as they were.
    const ImVec4 frame_bg = s.Colors[ImGuiCol_FrameBg];
    const ImVec2 spacing = s.ItemSpacing;
    touch_menu_style(s);
    // ImGui keeps colours as floats, so they are packed back to bytes for an exact comparison: 58
    // / 255 = 0.2275 comes back as 58.
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_Button]), IM_COL32(58, 58, 58, 255));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_ButtonHovered]), IM_COL32(76, 76, 76, 255));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(s.Colors[ImGuiCol_ButtonActive]), IM_COL32(92, 92, 92, 255));
    EXPECT_EQ(s.FrameRounding, 8);
    EXPECT_EQ(s.FrameBorderSize, 0);
    EXPECT_EQ(s.FramePadding.x, 10);
    EXPECT_EQ(s.FramePadding.y, 6);
    EXPECT_EQ(s.Colors[ImGuiCol_FrameBg].x, frame_bg.x);
    EXPECT_EQ(s.ItemSpacing.x, spacing.x);
}

// The filled rows agree with mixing the foreground over the active fill, 8 % for hover and 14 %
// for press: red goes from 35 to 35 + 176 * 0.08 = 49, or to 35 + 176 * 0.14 = 60. Pressed wins
// over hovered, and disabled wins over all three other flags.
TEST(AppStyleTest, IconColoursFollowTheStateTable) {
    struct Case {
        bool active, hovered, pressed, enabled;
        std::optional<ImU32> fill;
        ImU32 fg;
    } cases[] = {
        {true, false, false, true, IM_COL32(35, 74, 122, 255), IM_COL32(211, 227, 253, 255)},
        {true, true, true, true, IM_COL32(60, 95, 140, 255), IM_COL32(211, 227, 253, 255)},
        {true, true, false, true, IM_COL32(49, 86, 132, 255), IM_COL32(211, 227, 253, 255)},
        {false, false, false, true, std::nullopt, IM_COL32(196, 199, 207, 255)},
        {false, true, false, true, IM_COL32(196, 199, 207, 20), IM_COL32(196, 199, 207, 255)},
        {true, true, true, false, std::nullopt, IM_COL32(75, 76, 79, 97)},
    };
    for (const auto& c : cases) {
        const IconColors got = icon_colors(c.active, c.hovered, c.pressed, c.enabled);
        EXPECT_EQ(got.fill, c.fill) << c.active << c.hovered << c.pressed << c.enabled;
        EXPECT_EQ(got.foreground, c.fg);
    }
}

// The alpha is rounded, not cut: 255 * 0.08 = 20.4 gives 20, and 255 * 0.14 = 35.7 gives 36.
TEST(AppStyleTest, RoundButtonsFillOnlyWhenHoveredOrPressed) {
    EXPECT_EQ(round_button_fill(false, false), std::nullopt);
    EXPECT_EQ(round_button_fill(true, false), IM_COL32(196, 199, 207, 20));  // 8 %
    EXPECT_EQ(round_button_fill(true, true), IM_COL32(196, 199, 207, 36));   // 14 %
}

TEST(AppStyleTest, IconPixelSizesAreClamped) {
    // Size times scale, held to 12 .. 256: 32 * 1.5 = 48 passes, 32 * 0.25 = 8 is raised and 400
    // is lowered.
    EXPECT_EQ(icon_pixel_size(32, 1.5f), 48);
    EXPECT_EQ(icon_pixel_size(32, 0.25f), 12);
    EXPECT_EQ(icon_pixel_size(400, 1.0f), 256);
}

TEST(AppStyleTest, LocalTimeFormat) {
    // The expected strings are clock times, so the zone must be fixed before the first call.
    kivoro::testing::use_utc_as_local_time();
    EXPECT_EQ(format_local_time(1741363500), "3/7/2025 4:05 PM");
    EXPECT_EQ(format_local_time(0), "1/1/1970 12:00 AM");
    // The year of this time does not fit a calendar record's int, and the answer is an empty text.
    EXPECT_EQ(format_local_time(std::numeric_limits<int64_t>::max()), "");
}

TEST(AppStyleTest, TextHelpers) {
    core::AttributeEntry e{"GravlokDocument", "String", "  x "};
    EXPECT_EQ(name_matches_ignore_case("gravlokdocument", e), &e);
    EXPECT_EQ(name_matches_ignore_case("gravlokdocumen", e), nullptr);
    // A value of nothing but white space counts as no match, even though the name still fits.
    e.value = " \t\n";
    EXPECT_EQ(name_matches_ignore_case("gravlokdocument", e), nullptr);
    EXPECT_EQ(strip_secure_scheme("https://https://example.com/privacy"), "example.com/privacy");
    EXPECT_EQ(strip_secure_scheme("http://a"), "http://a");
    // Converting a negative, NaN or too large double straight to an unsigned integer is undefined
    // in C++, so these inputs need an answer of their own. In range, the fraction is dropped.
    EXPECT_EQ(saturating_u64(-3), 0u);
    EXPECT_EQ(saturating_u64(std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(saturating_u64(41.9), 41u);
}

TEST(AppStyleTest, FramesFollowTheirTable) {
    EXPECT_EQ(sheet_frame(false).margin_min.x, 6);
    EXPECT_EQ(sheet_frame(true).margin_min.x, 0);
    const FrameLook card = loading_card_frame(500);
    EXPECT_EQ(card.margin_min.y, 131);
    EXPECT_EQ(card.margin_max.x, 127);
    EXPECT_EQ(scrim_frame(1.0f).fill, IM_COL32(0, 0, 0, 158));
    // Nine times the strength would pass the top of the alpha byte, so it stops at 255 instead of
    // wrapping round.
    EXPECT_EQ(scrim_frame(9.0f).fill, IM_COL32(0, 0, 0, 255));
}

}  // namespace
}  // namespace kivoro::app
