// The Tags pane and the model outliner drawn in a real ImGui context over a
// real Viewer: row order, case-merged tags, the filter's limit and texts,
// the outliner's pause, its 500-row cap, groups and the empty states.
#include <gtest/gtest.h>

#include <cctype>

#include "kivoro/app/screens/outliner.hpp"
#include "kivoro/app/screens/tags_pane.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {
using testing::ModelFixture;
using testing::PanelDriver;

TEST(TagsPaneTest, RowsShownFirstCaseVariantsShareOneRowThatSetsThemAll) {
    ModelFixture f;
    const uint32_t hidden = f.tag("Zeta hidden", false);
    const uint32_t beams = f.tag("BEAMS");
    const uint32_t beams2 = f.tag("Beams");
    f.tag("Columns 100%");
    f.object("B1", std::nullopt, beams);
    f.object("B2", std::nullopt, beams2);
    auto v = f.viewer();
    const auto rows = tag_rows(v->model(), 1);
    ASSERT_EQ(rows.size(), 4u);  // Untagged, BEAMS(+Beams), Columns, then the hidden one
    EXPECT_EQ(rows[1].tags, (std::vector<uint32_t>{beams, beams2}));
    EXPECT_EQ(rows.back().tags.front(), hidden);

    TagsPaneState state;
    PanelDriver d;
    d.body = [&] { tags_filter(*v, state, false); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("4 tags \xE2\x80\xA2 Select to show or hide"));
    EXPECT_TRUE(d.record().has_text("Columns 100%"));  // drawn as text
    EXPECT_EQ(d.find("Zeta hidden")->kind, "tag_hidden");
    ASSERT_TRUE(d.click("BEAMS"));
    EXPECT_EQ(v->visibility_filter.tag_shown[beams], 0);
    EXPECT_EQ(v->visibility_filter.tag_shown[beams2], 0);  // not only the first
    EXPECT_EQ(d.find("BEAMS")->kind, "tag_hidden");
    EXPECT_EQ(v->object_visible[1], 0);
    EXPECT_EQ(v->object_visible[2], 0);

    // "Show all", then "Default": the scene's tags and "Honor hidden objects" again.
    v->visibility_filter.use_scene = false;
    ASSERT_TRUE(d.click("Show all"));
    EXPECT_EQ(v->visibility_filter.tag_shown[hidden], 1);
    ASSERT_TRUE(d.click("Default"));
    EXPECT_EQ(v->visibility_filter.tag_shown[hidden], 0);
    EXPECT_TRUE(v->visibility_filter.use_scene);
    EXPECT_EQ(d.tip("Default"), "Reset to the Kivoro scene's saved tags");
}

TEST(TagsPaneTest, FilterTextsAndLimit) {
    EXPECT_EQ(tags_summary_text(false, 2000, 2000), "2,000 tags \xE2\x80\xA2 Select to show or hide");
    EXPECT_EQ(tags_summary_text(true, 3, 1234), "3 of 1,234 tags");
    ModelFixture f;
    f.tag("Steel beams");
    f.tag("Steel columns");
    f.tag("Glass");
    auto v = f.viewer();
    TagsPaneState state;
    PanelDriver d;
    d.body = [&] { tags_filter(*v, state, false); };
    d.frame();
    state.tag_filter = "  STEEL ";
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("2 of 4 tags"));
    EXPECT_FALSE(d.find("Glass"));
    state.tag_filter = "nothing like it";
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("No matching tags"));
    ASSERT_TRUE(d.click("Clear filter"));
    EXPECT_EQ(state.tag_filter, "");
    // Typing stops at 128 code points; "ß" counts as one.
    ASSERT_TRUE(d.click_id("##tag_filter"));
    d.type(std::string(127, 'a') + "\xC3\x9F" + "b");
    EXPECT_EQ(state.tag_filter, std::string(127, 'a') + "\xC3\x9F");
}

// Members B000..B{n-1}, plates with a shared definition (one without an owner).
std::shared_ptr<Viewer> outliner_model(uint32_t members) {
    ModelFixture f;
    const uint32_t steel = f.tag("Steel");
    for (uint32_t i = 0; i < members; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "B%03u", i);
        const uint32_t m = f.object(name, std::nullopt, steel, "Member", "W12x26");
        if (i < 2) f.object("PL" + std::to_string(i), m, steel, "Plate", "Cap plate");
    }
    f.object("PL loose", std::nullopt, steel, "Plate", "Cap plate");
    f.object("PL odd", std::nullopt, steel, "Plate", "Odd plate");
    return f.viewer();
}

TEST(OutlinerTest, QueryAppliesAfterThePauseAndCapsTheRows) {
    auto v = outliner_model(798);  // "b" also finds the two plates under B000 and B001
    OutlinerState state;
    PanelDriver d(420, 30000);  // tall enough that every row is laid out
    OutlinerRequests last;
    d.body = [&] { last = model_outliner(*v, state, d.now, false); };
    d.frame();
    EXPECT_TRUE(d.record().has_text("798 parts \xE2\x80\xA2 4 plates"));
    state.search = "b";
    d.frame();
    ASSERT_TRUE(last.repaint_after);
    EXPECT_NEAR(*last.repaint_after, 0.13, 1e-9);
    EXPECT_TRUE(d.record().has_text("798 parts \xE2\x80\xA2 4 plates"));  // not yet
    d.frame(0.05);
    EXPECT_FALSE(d.record().has_text_containing("matching"));
    d.frame(0.08);
    EXPECT_TRUE(d.record().has_text("800 matching entries \xE2\x80\xA2 First 500 shown"));
    size_t items = 0;
    for (const auto& w : d.record().widgets) {
        const size_t at = w.id.find("##o");
        items += at != std::string::npos && at + 3 < w.id.size() &&
                 std::isdigit(static_cast<unsigned char>(w.id[at + 3]));
    }
    EXPECT_EQ(items, 500u);
    // Clearing applies in the same frame.
    state.search.clear();
    d.frame();
    EXPECT_TRUE(d.record().has_text("798 parts \xE2\x80\xA2 4 plates"));
}

TEST(OutlinerTest, PlateGroupsUnattachedOwnersAndChoosingARow) {
    auto v = outliner_model(2);
    OutlinerState state;
    state.sections_open = {true, true, false};
    state.open_groups.insert("Cap plate");
    PanelDriver d;
    d.body = [&] { model_outliner(*v, state, d.now, false); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("      3\xC3\x97  Cap plate")) << ::testing::PrintToString(d.record().texts);
    EXPECT_TRUE(d.record().has_text("(unattached)"));
    EXPECT_TRUE(d.record().has_text("(B000)"));
    EXPECT_TRUE(d.record().has_text("   PL odd"));  // a single plate by its own label
    EXPECT_TRUE(d.record().has_text("      Packages  (0)"));
    ASSERT_TRUE(d.click("   B001"));
    ASSERT_EQ(v->focused_object(), 3u);
    EXPECT_TRUE(v->highlights_on_top);
    EXPECT_EQ(v->highlights_on_top_saved, false);
    EXPECT_EQ(d.find("   B001")->kind, "selected");
    ASSERT_TRUE(d.click("      Parts  (2)"));
    EXPECT_FALSE(state.sections_open[0]);
}

TEST(OutlinerTest, EmptyStatesAndCountTexts) {
    EXPECT_EQ(outliner_count_text(true, 1, 500, 9, 9), "1 matching entry");
    EXPECT_EQ(outliner_count_text(true, 500, 500, 9, 9), "500 matching entries");
    EXPECT_EQ(outliner_count_text(false, 0, 500, 1, 1), "1 part \xE2\x80\xA2 1 plate");
    EXPECT_EQ(outliner_count_text(false, 0, 500, 100000, 0), "100,000 parts \xE2\x80\xA2 0 plates");
    ModelFixture f;
    f.object("Box", std::nullopt, 0);
    auto v = f.viewer();
    OutlinerState state;
    PanelDriver d;
    d.body = [&] { model_outliner(*v, state, d.now, false); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("No parts or plates"));
    for (const char* h : {"      Parts  (0)", "      Plates  (0)", "      Packages  (0)"}) EXPECT_TRUE(d.find(h)) << h;
    // Case folding beyond ASCII: "İ" and "ß" queries run and find nothing here.
    state.search = "\xC4\xB0\xC3\x9F";
    d.frames(2);
    d.frame(0.2);
    EXPECT_TRUE(d.record().has_text("No matching entries"));
    ASSERT_TRUE(d.click("Clear search"));
    EXPECT_EQ(state.search, "");
}

}  // namespace
}  // namespace kivoro::app
