/*
 * Checks how picks in the 3D view turn into a selection chain with a focused level, how
 * Ctrl-clicks build a separate list of field welds, and how the outliner sorts a model's objects
 * into members, plates and packages. Selection tests either pass a part index straight to the
 * viewer or go through the camera, then read the viewer's state. Many steps build on the state the
 * previous step left behind, so their order matters. Outliner tests work on model tables alone,
 * without a viewer.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kivoro/core/model/classify.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;
using testing::sample_viewer;

bool inside(const core::ModelTables& m, uint32_t object, uint32_t ancestor) {
    // The walk starts at the object itself, so an object counts as inside itself, and ends at the
    // object that has no parent.
    for (std::optional<uint32_t> o = object; o; o = m.objects[*o].parent)
        if (*o == ancestor) return true;
    return false;
}

// A part of `ancestor`'s subtree on a body tag (or on a feature tag).
uint32_t part_in(const core::ModelTables& m, uint32_t ancestor, bool body = true) {
    // The lowest matching part index wins, so repeated calls with the same arguments name the same
    // part.
    for (uint32_t p = 0; p < m.parts.size(); ++p)
        if (inside(m, m.parts[p].object, ancestor) && core::is_body_tag(m.tags[m.parts[p].tag].name) == body) return p;
    // This marks the test as failed but does not stop it; the 0 returned only lets the caller go
    // on.
    ADD_FAILURE() << "no part";
    return 0;
}

TEST(Selection, ClickingABeamFocusesTheBeamAndRepeatsCycleTheChain) {
    Viewer v = sample_viewer();
    const auto& m = v.model();
    const uint32_t beam = testing::first_member(m, 'B');
    v.highlights_on_top_saved = false;
    v.highlights_on_top = true;  // as an outliner selection leaves it
    // A pick in the view must undo the on-top highlighting that was in force before it.
    v.select_from_pick(true, part_in(m, beam), false, false);
    EXPECT_FALSE(v.highlights_on_top);
    EXPECT_FALSE(v.highlights_on_top_saved);
    ASSERT_EQ(v.focused_object(), beam);
    EXPECT_EQ(v.selection, core::selection_chain(m, m.parts[part_in(m, beam)].object, m.parts[part_in(m, beam)].tag));
    // Worked out before the second pick, because that pick moves the focus this call starts from.
    const size_t next = core::next_selection_level(m, v.selection, v.focused, true);
    v.select_from_pick(true, part_in(m, beam), true, false);
    EXPECT_EQ(v.focused, next);

    // Empty space empties the selection.
    v.selected_comment = 0;
    v.select_from_pick(false, 0, false, false);
    EXPECT_TRUE(v.selection.empty());
    EXPECT_FALSE(v.selected_comment);
}

TEST(Selection, SelectObjectBuildsTheChainFromEntityInformation) {
    TestModel t;
    const uint32_t outer = t.object("Outer");
    // The last argument leaves this object without entity information, so the chain skips it:
    // selecting inner gives outer and inner, not three levels.
    const uint32_t bare = t.object("bare", outer, 0, false);
    const uint32_t inner = t.object("Inner", bare);
    t.box(inner, {0, 0, 0}, {1, 1, 1});
    Viewer v = Viewer::create(t.finish());
    // The returned number matches the length of the chain, and the focus is an index into it: 1
    // stands for inner here.
    EXPECT_EQ(v.select_object(inner), 2u);
    EXPECT_EQ(v.selection, (std::vector<uint32_t>{outer, inner}));
    EXPECT_EQ(v.focused, 1u);
    EXPECT_EQ(v.select_object(bare), 1u);  // the object itself has no information: focus 0
    EXPECT_EQ(v.focused, 0u);
}

TEST(Selection, CtrlClicksOnFieldWelds) {
    Viewer v = sample_viewer();
    const auto& m = v.model();
    ASSERT_GE(v.field_welds.size(), 2u);
    const uint32_t a = v.field_welds[0], b = v.field_welds[1];
    // Hidden welds: the click goes to whatever is hit, never the weld.
    v.select_from_pick(true, part_in(m, a), false, false);
    EXPECT_TRUE(v.weld_selection.empty());
    EXPECT_NE(v.focused_object(), a);

    // From here on the welds are shown, so the same picks can reach them.
    v.toggle_field_welds_shown();
    v.select_from_pick(true, part_in(m, a), false, true);
    v.select_from_pick(true, part_in(m, b), false, true);
    // The list keeps the order of the clicks, and the focus follows the latest weld added.
    EXPECT_EQ(v.weld_selection, (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(v.focused_object(), b);
    EXPECT_EQ(v.welds_to_mark(), (std::vector<uint32_t>{a, b}));
    // Ctrl-click on b again: it leaves the list and the focus goes to the weld still listed.
    v.select_from_pick(true, part_in(m, b), false, true);
    EXPECT_EQ(v.weld_selection, std::vector<uint32_t>{a});
    EXPECT_EQ(v.focused_object(), a);
    EXPECT_EQ(v.welds_to_mark(), std::vector<uint32_t>{a});
    // Taking out the last listed weld empties the ordinary selection as well, not just the list.
    v.select_from_pick(true, part_in(m, a), false, true);
    EXPECT_TRUE(v.weld_selection.empty());
    EXPECT_TRUE(v.selection.empty());

    // A plain click on a weld selects it alone; Ctrl then seeds the list with it.
    v.select_from_pick(true, part_in(m, a), false, false);
    EXPECT_TRUE(v.weld_selection.empty());
    EXPECT_EQ(v.focused_object(), a);
    // The list was empty after the plain click, yet it ends up holding both welds: the focused
    // weld a goes in first, then b.
    v.select_from_pick(true, part_in(m, b), false, true);
    EXPECT_EQ(v.weld_selection, (std::vector<uint32_t>{a, b}));
    v.clear_selection();
    EXPECT_TRUE(v.weld_selection.empty() && v.selection.empty());
}

TEST(Selection, PickAtAndClickSelectThroughTheCamera) {
    TestModel t;
    const uint32_t beam = t.object("B101");
    t.m.objects[beam].member = true;
    t.box(beam, {-1, -1, -1}, {1, 1, 1});
    Viewer v = Viewer::create(t.finish());
    v.camera.eye = {0, -10, 0};
    v.camera.target = {0, 0, 0};
    v.camera.normalize();
    // The camera looks straight at the box, so the middle of the view hits its near face. The eye
    // is at y = -10 and the box spans -1 to 1, which puts the hit at y = -1.
    const auto hit = v.pick_at(0, 0, 1);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->point[1], -1, 1e-5f);
    EXPECT_FALSE(v.pick_at(0.9f, 0.9f, 1));
    v.click_select(0, 0, 1, false, false);
    EXPECT_EQ(v.focused_object(), beam);
    // A click that misses the model clears the focus left by the click before it.
    v.click_select(0.9f, 0.9f, 1, false, false);
    EXPECT_FALSE(v.focused_object());
}

TEST(Selection, ABoltHeadEmptiesTheSelection) {
    TestModel t;
    const uint32_t bolts = t.tag("Bolt Heads");
    const uint32_t beam = t.object("B101");
    t.box(beam, {0, 0, 0}, {1, 1, 1});
    // The head is a child of the beam, so climbing the parents from the picked part would lead to
    // the beam. The pick must empty the selection instead.
    const uint32_t head = t.object("Head", beam, bolts);
    const uint32_t part = t.box(head, {0, 0, 1}, {0.1f, 0.1f, 1.1f});
    Viewer v = Viewer::create(t.finish());
    // Something has to be selected first, or the empty selection below would prove nothing.
    v.select_object(beam);
    v.select_from_pick(true, part, false, false);
    EXPECT_TRUE(v.selection.empty());
}

TEST(Toasts, SelectionAndIsolate) {
    Viewer v = sample_viewer();
    const uint32_t beam = testing::first_member(v.model(), 'B');
    struct Row {
        Toast got, want;
    };
    // The entries of a braced list are evaluated from left to right, so the three toggles run in
    // this order on one viewer. The comma expression selects the beam just before the second
    // toggle. Reordering the rows would change the messages.
    const Row rows[] = {
        {v.toggle_isolate(), {"Select a part first, then isolate it.", 4, true}},
        {(v.select_object(beam), v.toggle_isolate()),
         {"Isolated " + core::object_label(v.model(), beam) + ". Everything else is hidden.", 3, false}},
        {v.toggle_isolate(), {"Showing everything again.", 3, false}},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// ---- Outliner ----

core::AttributeDictionary gravlok(const char* value) { return {"Gravlok", {{"SchemaType", "String", value}}}; }
core::AttributeDictionary ifc(const char* value) { return {"AppliedSchemaTypes", {{"IFC 2x3", "String", value}}}; }

TEST(Outliner, GravlokClassesShutOutIfcAndLabelsSortAfterLowerCasing) {
    TestModel t;
    auto add = [&](const char* name, std::vector<core::AttributeDictionary> dicts, uint32_t parent = 0,
                   const char* definition = "Group") {
        const uint32_t o = t.object(name, parent);
        t.info(o).dictionaries = std::move(dicts);
        t.info(o).definition_name = definition;
        return o;
    };
    // The package has no dictionaries at all, yet it is listed below, with its label in capitals.
    const uint32_t pkg = add("pkg 7", {});
    const uint32_t b2 = add("b2", {gravlok("Member")}, pkg);
    t.m.objects[b2].member = true;
    const uint32_t b1 = add("\xC3\x89tai", {gravlok("Member")});  // "Étai" sorts after plain ASCII letters
    t.m.objects[b1].member = true;
    const uint32_t a = add("A1", {gravlok("Member")});
    t.m.objects[a].member = true;
    // Other objects carry Gravlok classes, so this IFC class is ignored and the object appears in
    // no list.
    add("ifc only", {ifc("IfcMember")});
    // The spaces around the definition name must be trimmed, or this plate would not share "Cap
    // Plate" with pl2.
    const uint32_t p1 = add("PL1", {gravlok("Plate")}, b2, " Cap Plate ");
    const uint32_t p2 = add("pl2", {gravlok("Plate")}, a, "Cap Plate");
    add("PL3", {gravlok("Plate")}, a, "Stiffener");
    const auto lists = outliner_members(t.finish());
    std::vector<std::string> members;
    for (const auto& r : lists.members) members.push_back(r.label);
    EXPECT_EQ(members, (std::vector<std::string>{"A1", "b2", "\xC3\x89tai"}));
    ASSERT_EQ(lists.plates.size(), 3u);
    EXPECT_EQ(lists.plates[0].label, "PL1");
    EXPECT_EQ(lists.plates[0].context, "b2");
    EXPECT_EQ(lists.plates[0].definition, "Cap Plate");
    // The search text is in lower case throughout, joined by newlines, and includes the trimmed
    // definition and the context.
    EXPECT_EQ(lists.plates[0].search_text, "pl1\npl1\ncap plate\nb2");
    // "Stiffener" is used by one plate only and is left out. "Group" is missing too, although all
    // three members have it.
    EXPECT_EQ(lists.shared_definitions, (std::set<std::string>{"Cap Plate"}));
    ASSERT_EQ(lists.packages.size(), 1u);
    EXPECT_EQ(lists.packages[0].label, "PKG 7");
    EXPECT_EQ(lists.packages[0].object, pkg);

    std::vector<const OutlinerRow*> rows;
    // The pointers refer to elements of lists.plates, so that vector must stay unchanged while the
    // rows and entries are in use.
    for (const auto& r : lists.plates) rows.push_back(&r);
    const auto entries = outliner_packages(rows, lists.shared_definitions);
    // The shared definition forms one group of two plates, and PL3 gets an entry of its own.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].group, "Cap Plate");
    ASSERT_EQ(entries[0].rows.size(), 2u);
    EXPECT_EQ(entries[0].rows[0]->object, p2);  // context "A1" before "b2"
    EXPECT_EQ(entries[0].rows[1]->object, p1);
    EXPECT_EQ(entries[1].rows[0]->label, "PL3");
}

TEST(Outliner, WithoutGravlokTheIfcClassesCount) {
    TestModel t;
    const uint32_t m = t.object("Member 1");
    // No object here has a Gravlok dictionary, so the IFC class decides, even though the member
    // flag is not set on this object.
    t.info(m).dictionaries = {ifc("IfcMember")};
    const uint32_t holder = t.object("Holder");
    const uint32_t p = t.object("Plate 1", holder);
    t.info(p).dictionaries = {ifc("IfcPlate")};
    const auto lists = outliner_members(t.finish());
    ASSERT_EQ(lists.members.size(), 1u);
    EXPECT_EQ(lists.members[0].object, m);
    ASSERT_EQ(lists.plates.size(), 1u);
    EXPECT_EQ(lists.plates[0].context, "Holder");  // no member above: the nearest informed ancestor
}

}  // namespace
}  // namespace kivoro::app
