/*
 * Checks the viewer's state as a whole: what is visible on opening, and how field welds,
 * isolation, selection and the home command act on one another. Visibility is derived state: the
 * tests change the filter or the isolated object and then call refresh_visibility(), which
 * recomputes the bytes per object and drops a selection that is no longer shown. The last tests
 * follow annotations through the stored document and back, and check that the renderer's source
 * refers to the viewer's own data. Flags such as redraw are cleared just before a step, so that
 * the step itself has to set them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>

#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/visibility.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;
using testing::sample_viewer;

// Counts the bytes that are exactly 1, the value these tests use for a shown object.
size_t shown(const std::vector<uint8_t>& bytes) {
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 1));
}

// If no tag has this name, the failure is recorded and index 0 is returned, so the calling test
// continues with the first tag.
uint32_t tag_named(const core::ModelTables& m, std::string_view name) {
    for (uint32_t i = 0; i < m.tags.size(); ++i)
        if (m.tags[i].name == name) return i;
    ADD_FAILURE() << name;
    return 0;
}

TEST(ViewerRecord, OpensOnTheStartSceneWithItsTagsAndHiddenObjects) {
    Viewer v = sample_viewer();
    const auto& m = v.model();
    ASSERT_TRUE(m.start_scene);
    EXPECT_EQ(m.scenes[v.visibility_filter.scene].name, "Kivoro");
    // The filter starts with the same tag switches as the start scene.
    EXPECT_EQ(v.visibility_filter.tag_shown, m.scenes[*m.start_scene].tag_shown);
    EXPECT_TRUE(v.visibility_filter.use_scene);
    EXPECT_EQ(v.object_visible.size(), m.objects.size());
    EXPECT_EQ(v.dimension_visible.size(), m.dimensions.size());
    const uint32_t centre_lines = tag_named(m, "Center Lines");
    for (uint32_t i = 0; i < m.objects.size(); ++i) {
        // The start scene hides this tag, so each object that carries it must be hidden on
        // opening.
        if (m.objects[i].tag == centre_lines) { EXPECT_EQ(v.object_visible[i], 0) << i; }
    }
    // Nothing has been drawn yet, so a new viewer must ask for its draw lists and a frame. Opening
    // is not an edit, so the annotations count as unchanged.
    EXPECT_TRUE(v.draw_lists_dirty && v.redraw);
    EXPECT_FALSE(v.field_welds_shown);
    EXPECT_FALSE(v.annotations_dirty);

    const size_t with_hidden = shown(v.object_visible);
    // Changing the filter alone has no effect on object_visible; the refresh below applies it.
    // More objects must then be shown, which also proves that the scene hides some objects itself.
    v.visibility_filter.use_scene = false;  // "Honor hidden objects" off
    v.refresh_visibility();
    EXPECT_GT(shown(v.object_visible), with_hidden);
}

TEST(ViewerRecord, TheSampleFileOpensAsTheSyntheticFrame) {
    // The sample file comes from the build, so the test is skipped, not failed, when the variable
    // is unset or the file is absent.
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    const std::filesystem::path file = std::filesystem::path(bin) / "sample" / "sample-frame.kmodel";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << file << " is not built";
    auto read = core::read_baked_model(file);
    ASSERT_TRUE(read.ok());
    const Viewer v = Viewer::create(std::move(read.value()));
    // The viewer made from the file is compared with one made from tables in memory, including
    // values worked out on opening such as the weld list, visibility, camera and grids.
    const Viewer s = sample_viewer();
    EXPECT_EQ(v.model().code, "24017A1");
    EXPECT_EQ(v.field_welds, s.field_welds);
    EXPECT_EQ(v.object_visible, s.object_visible);
    EXPECT_EQ(v.camera, s.camera);
    EXPECT_EQ(v.grids, s.grids);
}

TEST(ViewerRecord, FieldWeldsShowOnlyWhenSwitchedOnWithTheirSubtrees) {
    Viewer v = sample_viewer();
    // With an empty list the loops below would pass without checking anything.
    ASSERT_FALSE(v.field_welds.empty());
    const auto& m = v.model();
    for (uint32_t w : v.field_welds) {
        std::vector<uint32_t> subtree;
        // A weld may have child objects, and these must be hidden along with it.
        core::collect_subtree(m, w, subtree);
        for (uint32_t o : subtree) EXPECT_EQ(v.object_visible[o], 0);
    }
    // Cleared so that the next check proves the toggle asked for a redraw.
    v.redraw = 0;
    v.toggle_field_welds_shown();
    EXPECT_TRUE(v.redraw);
    for (uint32_t w : v.field_welds) EXPECT_EQ(v.object_visible[w], 1);
}

TEST(ViewerRecord, IsolateThenHideItsTagEmptiesTheSelection) {
    Viewer v = sample_viewer();
    const uint32_t beam = testing::first_member(v.model(), 'B');
    v.select_object(beam);
    ASSERT_EQ(v.focused_object(), beam);
    const Toast t = v.toggle_isolate();
    EXPECT_FALSE(t.error);
    EXPECT_EQ(*v.isolated, beam);
    std::vector<uint32_t> subtree;
    core::collect_subtree(v.model(), beam, subtree);
    // The total of shown objects equals the number shown within the beam's subtree, so nothing
    // outside the subtree is visible.
    EXPECT_EQ(shown(v.object_visible),
              std::count_if(subtree.begin(), subtree.end(), [&](uint32_t o) { return v.object_visible[o] == 1; }));
    // Isolating does not override the tag switches: the beam is still isolated, but with its tag
    // off it disappears, and the selection goes with it.
    v.visibility_filter.tag_shown[v.model().objects[beam].tag] = 0;
    v.redraw = 0;
    v.refresh_visibility();
    EXPECT_EQ(v.object_visible[beam], 0);
    EXPECT_TRUE(v.selection.empty());
    EXPECT_TRUE(v.redraw);
    // An isolated number outside the table is ignored.
    v.isolated = 1u << 30;
    // The tag is switched on again so that the bad isolated number is the one thing that could
    // still hide the beam.
    v.visibility_filter.tag_shown[v.model().objects[beam].tag] = 1;
    v.refresh_visibility();
    EXPECT_EQ(v.object_visible[beam], 1);
}

TEST(ViewerRecord, HomeKeepsWeldsAndSelectedDimensionButEmptiesTheChain) {
    Viewer v = sample_viewer();
    v.toggle_field_welds_shown();
    // Sets up everything that go_home() might touch: the weld selection, a selected dimension, the
    // selected object, isolation, the tags and the camera.
    v.weld_selection = {v.field_welds[0]};
    v.dimensions.push_back(Dimension{"1", {0, 0, 0}, {1, 0, 0}});
    v.selected_dimension = 0;
    v.select_object(testing::first_member(v.model(), 'B'));
    v.isolated = testing::first_member(v.model(), 'B');
    // Every tag is switched on so that going home has something to restore.
    v.visibility_filter.tag_shown.assign(v.visibility_filter.tag_shown.size(), 1);
    v.camera.eye = {100, 100, 100};
    v.go_home();
    EXPECT_TRUE(v.selection.empty());
    EXPECT_FALSE(v.isolated);
    // Home resets the view and the object selection, but the Ctrl-selected welds and the selected
    // dimension stay.
    EXPECT_EQ(v.weld_selection, std::vector<uint32_t>{v.field_welds[0]});
    EXPECT_EQ(v.selected_dimension, 0u);
    EXPECT_EQ(v.visibility_filter.tag_shown, v.model().scenes[v.start_scene()].tag_shown);
    // A second, untouched viewer supplies the expected home camera.
    EXPECT_EQ(v.camera, sample_viewer().camera);
}

TEST(ViewerRecord, HidingTheWeldsKeepsTheCtrlSelectedOnes) {
    Viewer v = sample_viewer();
    v.toggle_field_welds_shown();
    // The welds are held in two places: all of them in the Ctrl selection and the last one also as
    // the selected object. This lets the test tell the two apart when the welds are hidden.
    v.weld_selection = v.field_welds;
    v.select_object(v.field_welds.back());
    v.toggle_field_welds_shown();  // hidden again: the chain goes, the Ctrl selection stays
    EXPECT_TRUE(v.selection.empty());
    EXPECT_EQ(v.weld_selection, v.field_welds);
    // The welds to mark still include the Ctrl-selected ones while the welds are hidden.
    EXPECT_EQ(v.welds_to_mark(), v.field_welds);
    v.toggle_field_welds_shown();  // shown again: still selected
    EXPECT_EQ(v.weld_selection, v.field_welds);
}

TEST(ViewerRecord, AnnotationsThroughTheStoreDocumentComeBackUnchangedAndClean) {
    Viewer v = sample_viewer();
    ModelAnnotations stored;
    // The first and third points differ slightly, z 3 against 3.5, so mixing them up would show in
    // the comparison. This one has no frame.
    StoredDim plain{"1", {1, 2, 3}, {4, 5, 6}, {1, 2, 3.5f}, {4, 5, 6}, {0, 0, 1}, "endpoint", "axis-y", std::nullopt};
    // The opposite case: an id that is not a number, an empty attachment and a rotated frame. All
    // three must come back as they were.
    StoredDim framed{"markout:B:17",
                     {0, 0, 0},
                     {3, 4, 0},
                     {0, 0, 0},
                     {3, 4, 0},
                     {0, 0, 1},
                     "",
                     "center",
                     std::array<Point3, 2>{Point3{0.6f, 0.8f, 0}, Point3{-0.8f, 0.6f, 0}}};
    stored.dimensions = {plain, framed};
    // A line break and a character outside ASCII test the escaping and encoding of the document.
    stored.comments = {StoredComment{"1", "Check this\nbolt \xC3\xA9", {1, 1, 1}}};
    AnnotationMap map{{"Model_24017A1", stored}};
    const auto read = parse_annotations_document(annotations_document(map));
    ASSERT_TRUE(read) << read.error().message;
    // An index is set beforehand to prove that loading clears it, since it would refer to the list
    // being replaced.
    v.selected_dimension = 1;
    v.load_annotations(read.value().at("Model_24017A1"));
    // Loading puts stored data in place and must not count as a change that needs to be stored
    // again.
    EXPECT_FALSE(v.annotations_dirty);
    EXPECT_FALSE(v.selected_dimension);
    ASSERT_EQ(v.dimensions.size(), 2u);
    EXPECT_EQ(v.dimensions[0].start_kind, core::SnapKind::Endpoint);
    EXPECT_EQ(v.dimensions[0].end_kind, core::SnapKind::Axis);
    EXPECT_EQ(v.dimensions[0].end_axis, core::Axis::Y);
    // Two axes are stored, so the third one checked here was rebuilt on loading.
    EXPECT_VEC_NEAR(v.dimensions[1].frame[2], (core::Vec3{0, 0, 1}), 1e-6f);
    AnnotationMap back{{"Model_24017A1", v.annotations_to_store()}};
    // The texts and the maps are both compared: the first shows that writing gives the same
    // document, the second that no value was altered on the way.
    EXPECT_EQ(annotations_document(back), annotations_document(map));
    EXPECT_EQ(back, map);
}

TEST(ViewerRecord, DrawListSourcePointsIntoTheViewer) {
    Viewer v = sample_viewer();
    v.select_object(testing::first_member(v.model(), 'B'));
    DrawListSource s = draw_list_source(v);
    EXPECT_EQ(s.model, &v.model());
    // Comparing the addresses proves that the source views the viewer's bytes and holds no copy.
    // The viewer must therefore outlive the source.
    EXPECT_EQ(s.visibility.data(), v.object_visible.data());
    EXPECT_EQ(s.visibility.size(), v.model().objects.size());
    // Both flags are pointers into the viewer, so whoever holds the source can read and clear the
    // viewer's own flags. The highlights share the general redraw flag.
    EXPECT_EQ(s.draw_lists_dirty, &v.draw_lists_dirty);
    EXPECT_EQ(s.highlights_dirty, &v.redraw);
    EXPECT_EQ(s.focused, v.focused);
    EXPECT_EQ(s.playback, ErectionPhase::Off);
    EXPECT_FALSE(s.erection_plans.empty());
    // Asking for the plans again returns the same storage, so the data the source points to is not
    // rebuilt by this call.
    EXPECT_EQ(s.erection_plans.data(), v.init_erection_plans().data());
    const auto lists = highlight_lists(s);
    std::vector<uint32_t> subtree;
    core::collect_subtree(v.model(), testing::first_member(v.model(), 'B'), subtree);
    // The selected beam's subtree fills the fourth list. With no welds selected and no playback
    // the other three stay empty.
    EXPECT_EQ(lists[3], subtree);
    EXPECT_TRUE(lists[0].empty() && lists[1].empty() && lists[2].empty());
    v.clear_selection();
    // A new source is taken after the selection is cleared; SIZE_MAX means that no object is
    // focused.
    EXPECT_EQ(draw_list_source(v).focused, SIZE_MAX);
}

}  // namespace
}  // namespace kivoro::app
