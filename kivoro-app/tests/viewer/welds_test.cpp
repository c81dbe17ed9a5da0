/*
 * Builds small models with TestModel and checks how a Viewer finds, keys and marks field welds.
 * Tags, persistent ids and the model's code are set before finish(), whose result goes to
 * Viewer::create. Keys are compared with a hash computed here from the expected text, and the last
 * test follows marks through to the repaint request and highlight lists.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;

// FNV-1a 64 over UTF-16 units, written out separately from the viewer's.
std::string reference_key(const std::u16string& text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char16_t u : text) {
        // The whole 16-bit unit goes in at one step; mixing it byte by byte would give other keys,
        // even for ASCII text.
        h ^= static_cast<uint16_t>(u);
        h *= 0x100000001b3ull;
    }
    // Sixteen zero-padded capital hex digits and the terminating NUL.
    char out[17];
    std::snprintf(out, sizeof out, "%016llX", static_cast<unsigned long long>(h));
    return out;
}

TEST(FieldWelds, TagNamesThatQualify) {
    struct Case {
        const char* name;
        bool welds;
    };
    const Case cases[] = {
        {"Field Weld Locations", true},
        {"field_weld_locations", true},
        {"FieldWeldLocations 2", true},
        {"FIELD-WELD-LOCATIONS", true},
        {"Field Welds", false},
        {"Field\xC2\xA0Weld Locations", true},
        {"", false},
        {"Field Weld Locati\xC3\xB8ns", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_field_weld_tag_name(c.name), c.welds) << c.name;
}

// The chain is beam, outer, bare, inner, plate. Only outer is listed, although inner has the tag
// too and an untagged object lies between them; is_field_weld still holds for inner and plate.
TEST(FieldWelds, OnlyTheOutermostWeldObjectIsListed) {
    TestModel t;
    const uint32_t weld_tag = t.tag("Field Weld Locations");
    const uint32_t beam = t.object("B101");
    const uint32_t outer = t.object("Weld", beam, weld_tag);
    const uint32_t bare = t.object("", outer, 0, false);
    const uint32_t inner = t.object("Inner weld", bare, weld_tag);
    const uint32_t plate = t.object("Plate", inner);
    t.box(plate, {0, 0, 0}, {1, 1, 1});
    const Viewer v = Viewer::create(t.finish());
    EXPECT_EQ(v.field_welds, std::vector<uint32_t>{outer});
    EXPECT_TRUE(v.is_field_weld(inner));
    EXPECT_TRUE(v.is_field_weld(plate));
    EXPECT_FALSE(v.is_field_weld(beam));
}

TEST(FieldWelds, KeysPinnedAgainstAnIndependentFnv) {
    TestModel t;
    const uint32_t weld_tag = t.tag("Field Weld Locations");
    const uint32_t a = t.object("Weld A", 0, weld_tag);
    const uint32_t b = t.object("Weld B", 0, weld_tag);
    const uint32_t c = t.object("Weld C", 0, weld_tag);
    const uint32_t d = t.object("Weld D", 0, weld_tag, false);
    t.info(a).persistent_id = "  4711 \t";
    t.info(b).persistent_id = "id-\xF0\x9F\x94\xA9";  // U+1F529, a surrogate pair
    t.info(c).persistent_id = "   ";
    t.m.code = " 24017A1 ";
    t.m.source_name = "frame.skp";
    Viewer v = Viewer::create(t.finish());
    // Both parts are trimmed before they are joined by a newline, so the blanks and the tab around
    // 4711 and 24017A1 leave no trace in the key.
    EXPECT_EQ(field_weld_key(v, a), reference_key(u"24017A1\n4711"));
    EXPECT_EQ(field_weld_key(v, b), reference_key(u"24017A1\nid-\U0001F529"));
    EXPECT_EQ(*field_weld_key(v, a), "264A5AF18B5C50E8") << "keep stored marks readable";
    EXPECT_FALSE(field_weld_key(v, c));
    EXPECT_FALSE(field_weld_key(v, d));

    core::ModelTables no_code = v.model();
    no_code.code = "";
    const Viewer w = Viewer::create(no_code);
    EXPECT_EQ(field_weld_key(w, a), reference_key(u"frame.skp\n4711"));
    // The code is already empty and a blank source name trims to nothing, so no prefix is left and
    // there is no key.
    no_code.source_name = " ";
    EXPECT_FALSE(field_weld_key(Viewer::create(no_code), a));
}

TEST(FieldWelds, MarkingDoneAndUndone) {
    TestModel t;
    const uint32_t weld_tag = t.tag("Field Weld Locations");
    std::vector<uint32_t> welds;
    for (int i = 0; i < 3; ++i) {
        welds.push_back(t.object("Weld " + std::to_string(i), 0, weld_tag));
        t.info(welds.back()).persistent_id = std::to_string(100 + i);
        // The plate is created straight after its weld, which lets the test select it below as
        // welds[2] + 1.
        t.box(t.object("Plate", welds.back()), {float(i), 0, 0}, {float(i) + 0.5f, 1, 1});
    }
    t.m.code = "24017A1";
    Viewer v = Viewer::create(t.finish());
    v.done_welds = {"FFFFFFFFFFFFFFFF"};  // another model's mark
    v.set_welds_done(welds, true);
    EXPECT_TRUE(v.welds_changed);
    // One mark from another model plus three new ones; undoing welds[1] must leave the other
    // model's mark alone.
    EXPECT_EQ(v.done_welds.size(), 4u);
    v.set_welds_done({welds[1]}, false);
    EXPECT_TRUE(v.is_weld_done(welds[0]));
    EXPECT_FALSE(v.is_weld_done(welds[1]));
    EXPECT_TRUE(v.is_weld_done(welds[2]));
    EXPECT_TRUE(v.done_welds.count("FFFFFFFFFFFFFFFF"));

    // The focus on a plate inside a weld marks that weld.
    v.select_object(welds[2] + 1);
    EXPECT_EQ(v.welds_to_mark(), std::vector<uint32_t>{welds[2]});

    // The frame asks for the 33 ms repaint only while a shown weld is pending.
    v.toggle_field_welds_shown();
    SceneInput in;
    EXPECT_TRUE(build_scene_frame(v, in).repaint_after);
    // Only welds[1] was still pending, so this ends the repaint request.
    v.set_welds_done(welds, true);
    EXPECT_FALSE(build_scene_frame(v, in).repaint_after);
    auto lists = highlight_lists(draw_list_source(v));
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2].size(), 6u);  // three welds with their plates
}

}  // namespace
}  // namespace kivoro::app
