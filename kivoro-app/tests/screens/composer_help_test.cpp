// The comment composer's keys and limit, and the help windows: the keyboard
// picture's rows, held keys and captions, and the help's version line.
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "kivoro/app/screens/comment_composer.hpp"
#include "kivoro/app/screens/help.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {
using testing::PanelDriver;

// Runs the comment composer in a headless panel the way a host would: read the keys, draw the
// composer, then apply its outcome to the viewer. The body captures this, so a Composer has to
// stay where it was built.
struct Composer {
    std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>(Viewer::create(core::make_synthetic_frame()));
    PanelDriver d{600, 400};
    explicit Composer(std::string start = {}) {
        // An empty string still sets the optional, so the composer starts open. Only an unset
        // optional means closed.
        viewer->composing_comment = std::move(start);
        d.body = [this] {
            const ImGuiIO& io = ImGui::GetIO();
            // The false turns key repeat off, so a key held over several frames counts as one
            // press.
            const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
            const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
            if (viewer->composing_comment)
                apply_composer(*viewer, comment_composer(*viewer->composing_comment, enter, io.KeyShift, escape));
        };
        d.frames(2);
    }
};

TEST(ComposerTest, EnterPlacesShiftEnterBreaksTheLineEscapeCancels) {
    Composer c;
    EXPECT_TRUE(c.d.record().has_text("0/2000"));
    // With no text there is nothing to place, so the button is disabled, and Enter below does
    // nothing for the same reason.
    EXPECT_FALSE(c.d.find("Place comment")->enabled);
    c.d.key(ImGuiKey_Enter);  // empty: stays open, still empty
    ASSERT_TRUE(c.viewer->composing_comment);
    EXPECT_EQ(*c.viewer->composing_comment, "");
    c.d.type("  first");
    c.d.key(ImGuiKey_Enter, true);
    c.d.type("\xC3\xA4  ");
    EXPECT_EQ(*c.viewer->composing_comment, "  first\n\xC3\xA4  ");
    // Two spaces, "first", the line break, one letter and two spaces make 2 + 5 + 1 + 1 + 2 = 11
    // code points, though the text is 12 bytes long.
    EXPECT_TRUE(c.d.record().has_text("11/2000"));  // "ä" counts once
    c.d.key(ImGuiKey_Enter);
    EXPECT_FALSE(c.viewer->composing_comment);
    // Placing trims the spaces at both ends of the whole text but keeps the line break inside it.
    EXPECT_EQ(c.viewer->comment_to_place, "first\n\xC3\xA4");
    // Escape drops the text.
    c.viewer->composing_comment = "draft";
    // A frame has to draw the reopened composer before the key press is sent to it.
    c.d.frame();
    c.d.key(ImGuiKey_Escape);
    EXPECT_FALSE(c.viewer->composing_comment);
    // Still the text placed earlier: cancelling leaves comment_to_place alone.
    EXPECT_EQ(c.viewer->comment_to_place, "first\n\xC3\xA4");
}

TEST(ComposerTest, TypingStopsAt2000CodePointsAndCrlfStays) {
    {
        Composer c;
        // The two-byte letter is code point 2000 and still fits, at 2001 bytes, while the "y"
        // after it is dropped. A limit counted in bytes would have cut the letter.
        c.d.type(std::string(1999, 'x') + "\xC3\x9F" + "y");
        EXPECT_EQ(*c.viewer->composing_comment, std::string(1999, 'x') + "\xC3\x9F");
        EXPECT_TRUE(c.d.record().has_text("2000/2000"));
        ASSERT_TRUE(c.d.click("Cancel"));
        EXPECT_FALSE(c.viewer->composing_comment);
    }
    // A text with a CR LF line break keeps both characters: each counts, and
    // the placed comment carries them unchanged.
    Composer crlf("one\r\ntwo");
    EXPECT_EQ(*crlf.viewer->composing_comment, "one\r\ntwo");
    EXPECT_TRUE(crlf.d.record().has_text("8/2000"));
    ASSERT_TRUE(crlf.d.click("Place comment"));
    EXPECT_EQ(crlf.viewer->comment_to_place, "one\r\ntwo");
}

TEST(KeyboardWindowTest, RowsSpanOneWidthAndBothShiftKeysLight) {
    const auto rows = shortcut_keyboard_layout();
    ASSERT_EQ(rows.size(), 6u);
    auto units = [](const ShortcutRow& r) {
        float u = 0;
        for (const auto& k : r.keys) u += k.width;
        return u;
    };
    EXPECT_NEAR(units(rows[0]), 15.7f, 1e-4);
    EXPECT_NEAR(units(rows[1]), 14.7f, 1e-4);
    EXPECT_NEAR(units(shortcut_mouse_row()), 4.4f, 1e-4);
    // The rows have different numbers of units, yet each is scaled to fill the same 500 pixels.
    for (const ShortcutRow& r : {rows[0], rows[1], shortcut_mouse_row()}) {
        const auto w = shortcut_key_widths(r, 500);
        // Neighbouring keys are 3 pixels apart, so a row of n keys spends 3 * (n - 1) pixels on
        // gaps and shares out the rest.
        float total = 3.0f * static_cast<float>(w.size() - 1);
        for (float x : w) total += x;
        EXPECT_NEAR(total, 500.0f, 1e-3);
    }
    EXPECT_EQ(brightened(IM_COL32(40, 42, 47, 255)), IM_COL32(74, 75, 80, 255));
    // Shrinks by 0.5 down to 5.
    EXPECT_EQ(caption_size("long", 10, [](const std::string&, float s) { return s * 10; }), 5.0f);
    // Size 7 measures exactly 70, and an exact fit is accepted.
    EXPECT_EQ(caption_size("long", 70, [](const std::string&, float s) { return s * 10; }), 7.0f);

    PanelDriver d(800, 600);
    bool open = true;
    HeldInput held;
    held.shift = true;
    // Shift comes from its own flag and the other keys from this callback, which reports W alone
    // as down.
    held.key_down = [](ShortcutKeyName k) { return k == ShortcutKeyName::W; };
    d.body = [&] { keyboard_shortcuts_window(open, held); };
    d.frames(2);
    size_t shift_lit = 0, lit = 0;
    std::map<std::string, std::array<float, 4>> rects;
    for (const auto& w : d.record().widgets) {
        if (w.kind == "key_held") {
            ++lit;
            shift_lit += w.label == "SHIFT";
        }
        // Keeps the first rectangle for each label, since labels such as SHIFT occur twice.
        // Entries 0 and 2 are the left and right edges.
        if (!rects.count(w.label)) rects[w.label] = w.rect;
    }
    // The mouse row, row 1 and row 2 start and end at the same x.
    EXPECT_FLOAT_EQ(rects["LMB"][0], rects["ESC"][0]);
    EXPECT_FLOAT_EQ(rects["~"][0], rects["ESC"][0]);
    EXPECT_NEAR(rects["WHEEL"][2], rects["DEL"][2], 0.01);
    EXPECT_NEAR(rects["BACK"][2], rects["DEL"][2], 0.01);
    EXPECT_EQ(shift_lit, 2u);
    EXPECT_EQ(lit, 3u);  // both SHIFT keys and W
    EXPECT_TRUE(d.record().has_text("Keys brighten while pressed"));
    EXPECT_TRUE(d.record().has_text("Orbit + clear \xC2\xB7 rise while looking"));
}

TEST(HelpWindowTest, VersionLineFollowsTheUpdateStatus) {
    // The installed version decides first: without one the update status is ignored, even Ready
    // with version "9". The percentage shows up only while downloading, and the new version only
    // once it is ready.
    struct Case {
        HelpVersion v;
        const char* line;
    } cases[] = {
        {{std::nullopt, UpdateKind::Ready, 0, "9"},
         "Calvorin Kivoro 0.1.0 (not installed, so it does not update itself)"},
        {{"0.2.0", UpdateKind::Checking, 0, ""}, "Calvorin Kivoro 0.2.0 \xE2\x80\x94 checking for updates"},
        {{"0.2.0", UpdateKind::UpToDate, 0, ""}, "Calvorin Kivoro 0.2.0 \xE2\x80\x94 up to date"},
        {{"0.2.0", UpdateKind::Downloading, 42, ""}, "Calvorin Kivoro 0.2.0 \xE2\x80\x94 downloading an update (42%)"},
        {{"0.2.0", UpdateKind::Ready, 0, "0.3.0"},
         "Calvorin Kivoro 0.2.0 \xE2\x80\x94 version 0.3.0 is ready: restart to install it"},
        {{"0.2.0", UpdateKind::Failed, 0, ""},
         "Calvorin Kivoro 0.2.0 \xE2\x80\x94 could not check for updates just now"},
    };
    for (const Case& c : cases) EXPECT_EQ(help_version_line(c.v), c.line);
    PanelDriver d(420, 1200);
    bool open = true;
    // Case 3 is the download at 42%, so the window must show the same line that help_version_line
    // gives.
    d.body = [&] { viewer_help_window(open, cases[3].v); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("Calvorin Kivoro 0.2.0 \xE2\x80\x94 downloading an update (42%)"));
    EXPECT_TRUE(
        d.record().has_text("\xE2\x80\xA2 Isolate [I]: Hide everything but the selected part. Press it again to "
                            "bring everything back. The button is also in the selection panel."));
    EXPECT_TRUE(d.record().has_text("Projects \xE2\x80\x94 Return to the project list"));
}

}  // namespace
}  // namespace kivoro::app
