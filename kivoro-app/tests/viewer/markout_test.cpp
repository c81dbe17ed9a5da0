/*
 * Checks the dimensions the viewer places by itself: Markout for the whole model, and grid or
 * top-hole dimensions for the selected member. All of them go into the same list as the ones
 * placed by hand, and Markout counts as applied when that list agrees with the result for the
 * current reference. The commands are toggles, so what a press does and says depends on the
 * presses before it, and the order of calls in these tests matters. The reference is a pinned grid
 * or none, with the SketchUp origin standing in when the model has neither grid nor compass.
 */
#include <gtest/gtest.h>

#include "kivoro/core/queries/markout.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;
using testing::object_named;
using testing::sample_viewer;

// The sample without its grid and compass.
Viewer bare_viewer() {
    // Only names and dictionaries change and no object is removed, so an index found in the
    // sample's viewer can be used on this one too.
    core::ModelTables m = testing::sample_tables();
    for (auto& o : m.objects) {
        if (o.name.find("Grid") != std::string::npos && o.info) o.info->dictionaries.clear();
        if (o.name == "Compass" || o.name == "True North Indicator") o.name = "Site marker";
        // The compass can be known by its object name or by its instance name, so both are
        // replaced.
        if (o.info && o.info->instance_name == "Compass") o.info->instance_name = "Site marker";
    }
    return Viewer::create(std::move(m));
}

uint32_t a_beam(const Viewer& v) {
    for (uint32_t i = 0; i < v.model().objects.size(); ++i)
        if (v.model().objects[i].member && core::member_kind(v.model(), i) == core::MemberKind::Beam) return i;
    // This fails the test without stopping it, so an index must still be returned.
    ADD_FAILURE();
    return 0;
}

TEST(Toasts, EveryMarkoutAndDimensionMessage) {
    Viewer v = sample_viewer();
    Viewer bare = bare_viewer();
    TestModel empty_model;
    empty_model.box(empty_model.object("Slab"), {0, 0, 0}, {1, 1, 1});
    Viewer empty = Viewer::create(empty_model.finish());
    const uint32_t column = object_named(v.model(), "C000");
    const uint32_t high_column = object_named(v.model(), "C100");
    const uint32_t beam = a_beam(v);
    const std::string beam_name = core::object_label(v.model(), beam);
    struct Row {
        Toast got, want;
    };
    std::vector<Row> rows;
    // The command runs while add's arguments are evaluated, so the rows are also the order of the
    // presses. Only the comparison waits until the end.
    auto add = [&](Toast got, std::string text, float seconds, bool error) {
        rows.push_back({std::move(got), {std::move(text), seconds, error}});
    };
    add(empty.apply_markout(), "This model has no Gravlok beams or columns to dimension.", 6, true);
    add(v.apply_markout(), "Markout: 34 beams and 24 columns, from 1 grid.", 4, false);
    // The second press takes back what the first one added: 34 + 24 = 58.
    add(v.apply_markout(), "Markout removed (58 dimensions). The dimensions you placed are untouched.", 3, false);
    v.cycle_grid_reference();
    add(v.apply_markout(), "Markout: 34 beams and 24 columns, from 1 grid.\nAll measured from Main Grid.", 4, false);
    // With a single grid this goes back to no pin. The next press still removes 58, so the
    // dimensions placed with the pin count as applied without it.
    v.cycle_grid_reference();
    add(v.apply_markout(), "Markout removed (58 dimensions). The dimensions you placed are untouched.", 3, false);
    add(bare.apply_markout(),
        "Markout: 34 beams and 24 columns, from the SketchUp origin.\n"
        "This model has no grid or compass, so every dimension is from the SketchUp origin.",
        7, false);
    add(bare.apply_markout(), "Markout removed (58 dimensions). The dimensions you placed are untouched.", 3, false);
    add(v.toggle_grid_dimension(), "Select a beam or a column to dimension it to the grid.", 4, true);
    v.select_object(column);
    add(v.toggle_grid_dimension(), "C000 dimensioned to the grid: bottom centre.\nMeasured from Main Grid.", 3, false);
    add(v.toggle_grid_dimension(), "Removed the grid dimension for C000.", 3, false);
    v.select_object(beam);
    add(v.toggle_grid_dimension(),
        beam_name + " dimensioned to the grid: top centre of the end nearest the grid.\nMeasured from Main Grid.", 3,
        false);
    bare.select_object(column);
    add(bare.toggle_grid_dimension(),
        "C000 dimensioned to the grid: bottom centre.\nThis model has no grid or compass, so it is from the SketchUp origin.",
        7, false);
    v.clear_selection();
    add(v.toggle_top_hole_dimension(), "Select a beam or a column that has a hole to dimension it to its top hole.", 4,
        true);
    v.select_object(column);
    add(v.toggle_top_hole_dimension(), "C000: the top hole is 0'-0 3/8\" below the grid.\nThe highest of its 4 holes.",
        5, false);
    add(v.toggle_top_hole_dimension(), "Removed the top-hole dimension for C000.", 3, false);
    v.select_object(high_column);
    add(v.toggle_top_hole_dimension(),
        "C100: the top hole is 13'-1 1/16\" above the grid.\nThe highest of its 4 holes.", 5, false);
    add(empty.toggle_clear_dimensions(), "There are no dimensions on the model.", 3, false);
    // A single dimension, to check the singular wording both when clearing and when bringing it
    // back.
    empty.dimensions.push_back(Dimension{"1", {0, 0, 0}, {1, 0, 0}});
    add(empty.toggle_clear_dimensions(), "Removed 1 dimension. Press again to bring them back.", 3, false);
    add(empty.toggle_clear_dimensions(), "Brought back the 1 dimension you cleared.", 3, false);
    // Two are left of all the presses on v: the beam's grid dimension and the top-hole one of
    // C100. Markout and both of C000's were removed again above.
    add(v.toggle_clear_dimensions(), "Removed 2 dimensions. Press again to bring them back.", 3, false);
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Markout, AppliedStateFollowsTheDimensions) {
    Viewer v = sample_viewer();
    // Placed by hand. It stays at index 0 throughout, so Markout's 58 follow it and the total is
    // 59.
    v.dimensions.push_back(Dimension{"1", {0, 0, 0}, {1, 0, 0}});
    EXPECT_FALSE(v.markout_applied());
    v.apply_markout();
    EXPECT_TRUE(v.markout_applied());
    EXPECT_TRUE(v.annotations_dirty);
    EXPECT_EQ(v.dimensions.size(), 59u);
    const Dimension& first = v.dimensions[1];
    EXPECT_TRUE(first.id.starts_with("markout:B:"));
    EXPECT_EQ(first.start, first.anchor_start);
    EXPECT_EQ(first.offset_dir, (core::Vec3{0, 0, 1}));
    EXPECT_EQ(first.start_kind, std::nullopt);
    // Deleting one Markout dimension: no longer applied, the next press adds them again.
    v.selected_dimension = 5;
    EXPECT_TRUE(v.delete_selected_dimension());
    EXPECT_FALSE(v.markout_applied());
    v.apply_markout();
    EXPECT_TRUE(v.markout_applied());
    // The press fills the gap without doubling the 57 that were still there, and the hand-placed
    // one keeps its place.
    EXPECT_EQ(v.dimensions.size(), 59u);
    EXPECT_EQ(v.dimensions[0].id, "1");
    // Two dimensions with one Markout id: the later one is the one compared.
    Dimension moved = v.dimensions[3];
    moved.end[2] += 1;
    v.dimensions.insert(v.dimensions.begin() + 3, moved);
    EXPECT_TRUE(v.markout_applied());
    v.dimensions.push_back(moved);
    EXPECT_FALSE(v.markout_applied());
    v.dimensions.pop_back();
    // Both copies are taken out again, so the checks below start from a complete Markout.
    v.dimensions.erase(v.dimensions.begin() + 3);
    // The cache is keyed by the reference choice.
    const auto unpinned = v.markout_result();
    EXPECT_EQ(v.markout_result(), unpinned);
    v.cycle_grid_reference();
    EXPECT_NE(v.markout_result(), unpinned);
    // A grid dimension of a member Markout already placed is that same dimension.
    v.cycle_grid_reference();
    v.select_object(object_named(v.model(), "C000"));
    EXPECT_TRUE(v.has_grid_dimension());
    v.toggle_grid_dimension();
    EXPECT_FALSE(v.has_grid_dimension());
    // Removing the one shared dimension also leaves Markout incomplete. Markout places no top-hole
    // dimensions, so C000 has a hole but no dimension to it.
    EXPECT_FALSE(v.markout_applied());
    EXPECT_TRUE(v.selection_has_top_hole());
    EXPECT_FALSE(v.has_top_hole_dimension());
    EXPECT_EQ(v.reference_hole(0), nullptr);
    EXPECT_EQ(v.reference_hole(0), nullptr);  // absences are kept too
}

TEST(Markout, ReferenceCycleAndTexts) {
    Viewer v = sample_viewer();
    ASSERT_EQ(v.grids.size(), 1u);
    v.grids.push_back(core::GridEntry{"Second", 5, {}});
    v.grids.push_back(core::GridEntry{"Third", 6, {}});
    std::vector<std::optional<uint32_t>> seen;
    // Three grids need four presses: each grid in list order, then no pin.
    for (int i = 0; i < 4; ++i) {
        v.cycle_grid_reference();
        seen.push_back(v.pinned_grid);
    }
    EXPECT_EQ(seen, (std::vector<std::optional<uint32_t>>{v.grids[0].object, 5u, 6u, std::nullopt}));
    v.pinned_grid = 999;  // not a grid: the first
    v.cycle_grid_reference();
    EXPECT_EQ(v.pinned_grid, v.grids[0].object);
    v.grids.clear();
    // The pin still names a grid that has left the list; with no grids to choose from it is
    // cleared.
    v.cycle_grid_reference();
    EXPECT_FALSE(v.pinned_grid);

    auto turned = [](float degrees) {
        // Degrees to radians. Both axes turn together about Z, so the frame stays square and z
        // keeps its default.
        const float r = degrees * 0.017453292f;
        core::GridFrame f;
        f.x = {std::cos(r), std::sin(r), 0};
        f.y = {-std::sin(r), std::cos(r), 0};
        return orientation_note(f);
    };
    EXPECT_EQ(turned(0), "");
    EXPECT_EQ(turned(30), " (turned 30\xC2\xB0 from the model)");
    // The note drops the sign and keeps at most one decimal; a whole number such as 30 is shown
    // without one. A turn of 0.01 degrees is too small to mention.
    EXPECT_EQ(turned(-12.25f), " (turned 12.2\xC2\xB0 from the model)");
    EXPECT_EQ(turned(0.01f), "");
    core::GridFrame leaning;
    // z leans by about 5.7 degrees. A tilt is reported without an angle, and z alone is enough to
    // cause it.
    leaning.z = {0, 0.1f, 0.995f};
    EXPECT_EQ(orientation_note(leaning), " (tilted from the model's axes)");

    std::vector<core::MarkoutFailure> failures;
    for (const char* n : {"B1", "B2", "B3", "B4", "B5"})
        failures.push_back({n, "it has no shape geometry of its own", 0});
    // Four names are listed and the rest counted, 5 - 4 = 1. The reason given is that of the first
    // failure; with two failures the count is left out.
    EXPECT_EQ(skipped_list_text(failures),
              "B1, B2, B3, B4 and 1 more \xE2\x80\x94 B1: it has no shape geometry of its own");
    failures.resize(2);
    EXPECT_EQ(skipped_list_text(failures), "B1, B2 \xE2\x80\x94 B1: it has no shape geometry of its own");
}

}  // namespace
}  // namespace kivoro::app
