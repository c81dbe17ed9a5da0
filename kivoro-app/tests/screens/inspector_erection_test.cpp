// The selection inspector, its action bar and the erection panel over a real
// Viewer in a real ImGui context: the forms and their exact texts, attribute
// rows, the weld mark, the containing chain, and the playback controls.
#include <gtest/gtest.h>

#include "kivoro/app/screens/erection.hpp"
#include "kivoro/app/screens/inspector.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {
using testing::ModelFixture;
using testing::PanelDriver;

// The limit is 36 code points with the dots included: 36 pass unchanged, while 37 keep the first
// 33 and gain "...". Each line break character becomes one space, so "\r\n" leaves two. Outer
// blanks and breaks go before counting: the last input comes down to ä plus 36 b, 37 code points
// though 38 bytes, and keeps ä plus 32 b.
TEST(InspectorTest, CommentSummaryCutsAt37CodePointsAndFlattensLineBreaks) {
    const std::string a36(36, 'a'), a37(37, 'a');
    EXPECT_EQ(comment_summary(a36), a36);
    EXPECT_EQ(comment_summary(a37), std::string(33, 'a') + "...");
    EXPECT_EQ(comment_summary("first\r\nsecond"), "first  second");
    EXPECT_EQ(comment_summary("  \n\xC3\xA4" + std::string(36, 'b') + "\n"), "\xC3\xA4" + std::string(32, 'b') + "...");
}

// The numbers are object indices in the viewer's model, so they mean nothing without the viewer
// built beside them.
struct InspectorModel {
    std::shared_ptr<Viewer> viewer;
    uint32_t package, member, plate, weld;
};

// Builds a package holding a member, which in turn holds a plate and three welds. The member's
// first Price is blank and a second one differs in case, so finding "120 lb" needs a lookup that
// skips blank values and ignores case. The "%s" in its name shows up any label that is used as a
// format string.
InspectorModel inspector_model() {
    ModelFixture f;
    const uint32_t steel = f.tag("Steel");
    const uint32_t welds = f.tag("Field Weld Locations");
    InspectorModel m;
    m.package = f.object("pkg 7", std::nullopt, steel);
    m.member = f.object("B101 100%s", m.package, steel, "Member", "W12",
                        {{"Instance", {{"Price", "String", "   "}, {"Size", "String", " W12x26 "}}},
                         {"More", {{"PRICE", "String", "120 lb"}}}});
    m.plate = f.object("PL 1", m.member, steel, "Plate", "Cap", {{"Instance", {{"Status", "String", "3/8\""}}}});
    // The three welds must be created one after another, because the weld test reaches the other
    // two as m.weld + 1 and m.weld + 2.
    m.weld = f.object("FW 1", m.member, welds);
    f.object("FW 2", m.member, welds);
    f.object("FW 3", m.member, welds);
    m.viewer = f.viewer();
    return m;
}

TEST(InspectorTest, MemberRowsPackageChainAndFooter) {
    auto m = inspector_model();
    Viewer& v = *m.viewer;
    v.select_object(m.member);
    PanelDriver d;
    // The body runs again on each frame and the request may be true in just one of them, so the
    // results are gathered with |=.
    bool opened = false;
    // In order: document available, grid dimension, top hole, isolate. NotApplicable leaves its
    // button out, and Off gives the label that turns the tool on.
    SelectionToolState tools{true, ActionState::Off, ActionState::NotApplicable, ActionState::Off};
    d.body = [&] { opened |= selection_inspector(v, tools, false).open_document; };
    d.frames(2);
    for (const char* t :
         {"Member", "B101 100%s", "Weight", "120 lb", "Size", " W12x26 ", "Engineer label", "Notes", "Package", "PKG 7",
          "Inside", "pkg 7", "  B101 100%s", "Zoom to", "Clear", "Document", "Dimension to grid", "Isolate"})
        EXPECT_TRUE(d.record().has_text(t)) << t;
    // The chain runs from the outermost object inwards, with two spaces of indent at this second
    // level. The part from "##" on is the widget's id and is not drawn.
    ASSERT_TRUE(d.find_id("  B101 100%s##inside1"));
    EXPECT_EQ(d.find_id("  B101 100%s##inside1")->kind, "selected");
    EXPECT_EQ(d.tip("Isolate"),
              "Hide everything but the selected part. Click again to bring everything back. Shortcut: I");
    ASSERT_TRUE(d.click("Document"));
    EXPECT_TRUE(opened);
    ASSERT_TRUE(d.click("pkg 7"));
    // Focus is expected as the package's place in the chain, 0 for the outermost, and not as its
    // object index.
    EXPECT_EQ(v.focused, 0u);
    ASSERT_TRUE(d.click("Clear"));
    EXPECT_TRUE(v.selection.empty());
    d.frame();
    EXPECT_TRUE(d.record().widgets.empty());
}

TEST(InspectorTest, PlateRowsWeldCaptionAndWeldMarks) {
    auto m = inspector_model();
    Viewer& v = *m.viewer;
    PanelDriver d;
    d.body = [&] { selection_inspector(v, SelectionToolState{}, false); };
    v.select_object(m.plate);
    d.frames(2);
    for (const char* t : {"Plate", "Height", "Width", "Thickness", "3/8\""}) EXPECT_TRUE(d.record().has_text(t)) << t;
    // The plate also lies inside the package, by way of the member, yet its form has no Package
    // row.
    EXPECT_FALSE(d.record().has_text("Package"));
    EXPECT_FALSE(d.find("Dimension to grid"));  // nothing applies: no bar
    v.select_object(m.weld);
    d.frame();
    EXPECT_TRUE(d.record().has_text("Field weld"));
    ASSERT_TRUE(d.find("Field weld done"));
    // The caption counts this list, and one click must mark all three welds, not just the one
    // selected above.
    v.weld_selection = {m.weld, m.weld + 1, m.weld + 2};
    d.frame();
    ASSERT_TRUE(d.click("Field weld done (3 selected)"));
    for (uint32_t w : v.weld_selection) EXPECT_TRUE(v.is_weld_done(w));
    EXPECT_TRUE(v.welds_changed);
}

TEST(InspectorTest, DimensionWinsOverCommentAndObjectAndOutOfRangeCountsAsNone) {
    auto m = inspector_model();
    Viewer& v = *m.viewer;
    // Object, comment and dimension are all selected at once from here on, so what is drawn
    // depends on precedence alone.
    v.select_object(m.member);
    v.comments.push_back(Comment{"c", "first\r\nsecond", {}});
    v.selected_comment = 0;
    Dimension dim;
    // 0.3048 m is exactly one foot, hence the "1'" looked for below.
    dim.end = {0.3048f, 0, 0};
    v.dimensions.push_back(dim);
    v.selected_dimension = 0;
    PanelDriver d;
    d.body = [&] { selection_inspector(v, SelectionToolState{}, false); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("Dimension"));
    EXPECT_TRUE(d.record().has_text_containing("1'"));
    v.selected_dimension = 5;  // out of range: the comment
    d.frame();
    // Both forms must appear: the one-line summary, with two spaces for "\r\n", and the full text
    // with its breaks kept.
    EXPECT_TRUE(d.record().has_text("first  second"));
    EXPECT_TRUE(d.record().has_text("first\r\nsecond"));
    ASSERT_TRUE(d.click("Delete comment"));
    EXPECT_TRUE(v.comments.empty());
    EXPECT_TRUE(v.annotations_dirty);
    EXPECT_TRUE(d.record().has_text("Member"));  // then the object
}

TEST(ActionBarTest, LabelsFollowTheStateBytesAndTheCompactRowFits) {
    PanelDriver d;
    // On gives the label that undoes a tool ("Remove grid dimension", "Show all"), Off the one
    // that applies it. The leading false drops the Document button.
    SelectionToolState s{false, ActionState::On, ActionState::Off, ActionState::On};
    d.body = [&] { selection_action_bar(s, false, 32, 14); };
    d.frames(2);
    for (const char* t : {"Remove grid dimension", "Dim to top hole", "Show all"}) EXPECT_TRUE(d.find(t)) << t;
    EXPECT_FALSE(d.find("Document"));
    s = {true, ActionState::NotApplicable, ActionState::NotApplicable, ActionState::Off};
    d.frame();
    EXPECT_TRUE(d.find("Document") && d.find("Isolate"));
    EXPECT_FALSE(d.find("Dim to top hole"));
    // w = max(96, text + 2 margins + 4); fits when w + s + g ≤ width.
    EXPECT_TRUE(action_bar_shares_row(96 + 8 + 150 + 28, 60, 150, 12, 8));
    // The second label, 150 wide, grows by the same 28 to 178. The row therefore needs 96 + 178 +
    // 8 = 282, which just fits above, and 281 is one short.
    EXPECT_FALSE(action_bar_shares_row(96 + 8 + 150 + 27, 60, 150, 12, 8));
    EXPECT_FALSE(action_bar_shares_row(100 + 8 + 178 - 1, 72, 150, 12, 8));  // w = 72 + 24 + 4
}

TEST(ErectionPanelTest, StatusButtonsAndStages) {
    auto v = std::make_shared<Viewer>(Viewer::create(core::make_synthetic_frame()));
    PanelDriver d(420, 1400);
    d.body = [&] { erection_panel(*v, d.now, false); };
    d.frames(2);
    // A new viewer starts at the end of the sequence, so only the backward buttons and Play are
    // enabled until Start is clicked.
    EXPECT_TRUE(d.record().has_text("Everything is up."));
    auto enabled = [&](const char* b) { return d.find(b) && d.find(b)->enabled; };
    EXPECT_TRUE(enabled("Start") && enabled("Back") && enabled("Play"));
    EXPECT_FALSE(enabled("Next") || enabled("End"));
    ASSERT_TRUE(d.click("Start"));
    EXPECT_TRUE(d.record().has_text("Nothing is up yet."));
    EXPECT_FALSE(enabled("Start") || enabled("Back"));
    EXPECT_TRUE(enabled("Next") && enabled("End"));
    ASSERT_TRUE(d.click("Next"));
    // The expected texts are built from the viewer's own plan, so they hold whatever stages the
    // synthetic frame has. One Next in stage mode puts up the whole first stage, which makes the
    // piece count equal to stage_ends[0].
    const auto& plan = v->init_erection_plans()[0];
    const std::string stage = "Stage 1 of " + std::to_string(plan.stages.size()) + ": " +
                              core::erection_stage_name(plan.stages[0]) + " (" + core::erection_stage_range(plan, 0) +
                              ")";
    EXPECT_TRUE(d.record().has_text(stage)) << stage;
    EXPECT_TRUE(d.record().has_text(std::to_string(plan.stage_ends[0]) + " of " + std::to_string(plan.pieces.size()) +
                                    " pieces up."));
    // In piece mode Next adds a single piece, and the status then names the latest one.
    ASSERT_TRUE(d.click("Piece"));
    ASSERT_TRUE(d.click("Next"));
    EXPECT_TRUE(d.record().has_text_containing(" Latest: "));
    // Playing asks for the next frame within 1 s even at the slowest speed.
    v->erection.speed = 0.25;
    v->erection.piece_mode = false;
    ASSERT_TRUE(d.click("Play"));
    // The result is the wait in seconds until the next frame is wanted. It must be present while
    // playing, and at least 0.01 so that playback does not ask for redraws without a pause.
    const auto wait = tick_erection_playback(*v, d.now);
    ASSERT_TRUE(wait);
    EXPECT_LE(*wait, 1.0);
    EXPECT_GE(*wait, 0.01);
}

// In a narrow panel each stage row stays on one line, cut with "…" inside the row.
TEST(ErectionPanelTest, StageRowsAreCutToTheirWidth) {
    auto v = std::make_shared<Viewer>(Viewer::create(core::make_synthetic_frame()));
    PanelDriver d(150, 1400);
    d.body = [&] { erection_panel(*v, d.now, false); };
    d.frames(2);
    size_t rows = 0, cut = 0;
    for (const auto& w : d.record().widgets) {
        if (w.id.find("##stage") == std::string::npos) continue;
        ++rows;
        // The bytes are "…" in UTF-8. The recorded label is the text as cut, so its measured width
        // can be held against the row less 16 of padding, with half a pixel for rounding.
        cut += w.label.ends_with("\xE2\x80\xA6");
        EXPECT_LE(ImGui::CalcTextSize(w.label.c_str()).x, w.rect[2] - w.rect[0] - 16.0f + 0.5f) << w.label;
    }
    // Without this check the next one would also pass with no rows at all, as 0 equals 0.
    EXPECT_GT(rows, 0u);
    EXPECT_EQ(cut, rows);
}

TEST(ErectionPanelTest, NoPieceMarksShowsTheTwoLinesOnly) {
    ModelFixture f;
    // A lone object with no definition gives the plan no pieces, so the panel shows its message
    // and leaves out the playback controls.
    f.object("Box", std::nullopt, 0);
    auto v = f.viewer();
    PanelDriver d;
    d.body = [&] { erection_panel(*v, d.now, false); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text(
        "This model has no columns or beams with a piece mark, so there is no erection sequence to play."));
    EXPECT_FALSE(d.find("Play"));
}

}  // namespace
}  // namespace kivoro::app
