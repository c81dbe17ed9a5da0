// The viewer panel's picking and placing through the real frame UI (ui
// driver): clicks select and a click on nothing clears; the dimension tool
// snaps and places dimensions that survive a restart; a waiting comment is
// placed by a click; the focused member's dimensions switch from the panels.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/text_files.hpp"
#include "viewer_panel_fixture.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using testing::TestFolders;
using testing::UiDriver;
using testing::ViewerPanelTest;

// The selection has to be non-empty before the second click. Without that check, a first click
// that missed the model would let the final expectation pass without proving that anything was
// cleared.
TEST_F(ViewerPanelTest, ClicksSelectAndAClickOnNothingClears) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    click(*d, PointerButton::Primary, on_model(*d));
    ASSERT_FALSE(v.selection.empty());
    click(*d, PointerButton::Primary, off_model(*d));
    EXPECT_TRUE(v.selection.empty());
}

TEST_F(ViewerPanelTest, DimensionToolSnapsPlacesAndTheDimensionSurvivesARestart) {
    std::array<float, 2> a{}, b{};
    {
        // This scope ends the first driver's life, and its viewer's, before the next one opens.
        // The dimension counted after it therefore has to come from storage and not from a viewer
        // still in memory.
        auto d = open();
        Viewer& v = panel(*d).viewer();
        d->key(Key::L);
        d->frame();
        ASSERT_TRUE(v.dimension_tool);
        a = on_model(*d, 0.35f, 0.5f);
        b = on_model(*d, 0.65f, 0.5f);
        d->move_to(a[0], a[1]);
        d->frames(2);
        ASSERT_TRUE(v.hover_snap) << "hovering the model in the dimension tool snaps";

        click(*d, PointerButton::Primary, a);
        ASSERT_TRUE(v.pending_point);
        click(*d, PointerButton::Secondary, b);  // a secondary click drops the pending point
        EXPECT_FALSE(v.pending_point);
        EXPECT_TRUE(v.selection.empty()) << "the tool's clicks do not select";

        // The secondary click emptied the pending point, so this click sets a first point again
        // instead of finishing a dimension. The primary clicks run a, a, b and leave one
        // dimension, not two.
        click(*d, PointerButton::Primary, a);
        ASSERT_TRUE(v.pending_point);
        click(*d, PointerButton::Primary, b);
        ASSERT_EQ(v.dimensions.size(), 1u);
        EXPECT_FALSE(v.pending_point);
        d->frame();
        d->app().save(nullptr);
    }
    auto d = open();
    const Viewer& v = panel(*d).viewer();
    ASSERT_EQ(v.dimensions.size(), 1u) << "the placed dimension came back after the restart";
}

// The save path is broken while the dimension is placed, then repaired. The frames after the
// repair must leave the file without the model's key, and the explicit save must write it.
TEST_F(ViewerPanelTest, AFailedAnnotationSaveIsRetriedAtCloseNotEveryFrame) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    AnnotationStore& store = d->app().annotations;
    ASSERT_TRUE(store.location.path);
    // A copy, because the store's own path is overwritten below and the good one is needed again
    // for the repair and for reading the file.
    const fs::path good = *store.location.path;
    // A regular file stands where a folder would have to be, so no file can be created beneath it.
    const fs::path blocker = folders.root / "not-a-folder";
    { std::ofstream(blocker) << "x"; }
    store.location.path = blocker / "annotations.json";  // every write fails

    d->key(Key::L);
    d->frame();
    const auto a = on_model(*d, 0.35f, 0.5f), b = on_model(*d, 0.65f, 0.5f);
    click(*d, PointerButton::Primary, a);
    click(*d, PointerButton::Primary, b);
    ASSERT_EQ(v.dimensions.size(), 1u);
    d->frame();
    ASSERT_TRUE(d->app().toast.toast);
    EXPECT_TRUE(d->app().toast.toast->error);
    EXPECT_NE(d->app().toast.toast->text.find("Could not save your dimensions and comments"), std::string::npos);

    // The key is made from the model's code and source name. Finding it in the file's text shows
    // that this model's annotations were written.
    const std::string key = annotation_key(v.model().code, v.model().source_name);
    // The file is read anew at each call, so the checks before and after the closing save see its
    // content at that moment.
    auto read = [&] { return kivoro::testing::read_text(good); };
    store.location.path = good;  // writable again
    // Nothing is edited during these frames. The path works again, so a retry in any of them would
    // put the key in the file and fail the next check.
    d->frames(5);
    EXPECT_EQ(read().find(key), std::string::npos) << "no retry every frame";
    d->app().save(nullptr);  // closing
    const std::string text = read();
    EXPECT_NE(text.find(key), std::string::npos);
    EXPECT_NE(text.find("dimensions"), std::string::npos);
}

// Two field welds Ctrl-selected, then the first hidden by isolating the
// second: both stay in the selection's highlight.
TEST_F(ViewerPanelTest, AHiddenCtrlSelectedWeldKeepsItsHighlight) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    v.toggle_field_welds_shown();
    ASSERT_GE(v.field_welds.size(), 2u);
    // A second weld whose focused object does not hold the first.
    const uint32_t hidden = v.field_welds[0];
    // Equal to hidden means that no second weld has been found yet. The loop stops at the first
    // candidate that changes it, which leaves that candidate's pair selected for the checks below.
    uint32_t kept = hidden;
    for (size_t j = 1; j < v.field_welds.size() && kept == hidden; ++j) {
        // Each round starts from a cleared selection. Otherwise rejected candidates would stay
        // selected, and the list could not be exactly hidden and kept.
        v.select_from_pick(false, 0, false, false);
        // The order matters: hidden goes in first and the candidate second, the order in which
        // weld_selection is compared later.
        for (uint32_t w : {hidden, v.field_welds[j]})
            v.select_from_pick(true, v.model().objects[w].first_part, false, true);
        std::vector<uint32_t> focus;
        // Gathers everything under the focused object. If hidden were among it, isolating would
        // leave that weld visible and the case under test would not arise, so such a candidate is
        // passed over.
        core::collect_subtree(v.model(), v.selection[v.focused], focus);
        if (std::find(focus.begin(), focus.end(), hidden) == focus.end()) kept = v.field_welds[j];
    }
    ASSERT_NE(kept, hidden) << "no second weld apart from the first";
    ASSERT_EQ(v.weld_selection, (std::vector<uint32_t>{hidden, kept}));
    v.toggle_isolate();
    ASSERT_TRUE(v.isolated);
    const DrawListSource s = draw_list_source(v);
    ASSERT_LT(hidden, s.visibility.size());
    ASSERT_EQ(s.visibility[hidden], 0) << "isolating the second weld hides the first";
    EXPECT_EQ(v.weld_selection, (std::vector<uint32_t>{hidden, kept}));
    // The selection was already checked right after isolating. These frames give the frame code
    // its chance to drop the hidden weld, and the draw source is then built anew because s was
    // taken before them.
    d->frames(3);
    // The lists the renderer's highlight is built from, for the viewer as the frame left it.
    const auto lists = highlight_lists(draw_list_source(v));
    EXPECT_NE(std::find(lists[3].begin(), lists[3].end(), hidden), lists[3].end())
        << "the hidden weld lost its highlight";
    EXPECT_NE(std::find(lists[3].begin(), lists[3].end(), kept), lists[3].end());
}

TEST_F(ViewerPanelTest, AWaitingCommentIsPlacedByAClickAndDoesNotSelect) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    v.comment_to_place = "Check this bolt";
    click(*d, PointerButton::Primary, on_model(*d));
    EXPECT_FALSE(v.comment_to_place);
    ASSERT_EQ(v.comments.size(), 1u);
    EXPECT_EQ(v.comments[0].text, "Check this bolt");
    EXPECT_EQ(v.comments[0].id, "1");
    EXPECT_TRUE(v.selection.empty());
}

// The tool bar, the inspector and the touch sheet take the focused member's
// grid and top-hole states from the App, which asks the open view.
TEST_F(ViewerPanelTest, TheFocusedMembersGridAndTopHoleDimensionsAreOfferedAndSwitchFromThePanels) {
    auto d = open(false);
    App& app = d->app();
    Viewer& v = panel(*d).viewer();
    const core::ModelTables& m = v.model();
    std::optional<uint32_t> column, beam, other;
    // value_or keeps the first match of each sort: if objects 4 and 9 are both columns, column
    // becomes 4 and stays 4. The third pick has information but no member kind, and is not a
    // reference hole.
    for (uint32_t i = 1; i < m.objects.size(); ++i) {
        const auto kind = core::member_kind(m, i);
        if (m.objects[i].member && kind == core::MemberKind::Column) column = column.value_or(i);
        else if (m.objects[i].member && kind == core::MemberKind::Beam) beam = beam.value_or(i);
        else if (!kind && m.objects[i].info && !v.reference_hole(i)) other = other.value_or(i);
    }
    ASSERT_TRUE(column && beam && other);
    // Selects the object and draws two frames before reading the states, so the buttons looked up
    // afterwards were drawn for this object and not for the one before it.
    auto focus = [&](uint32_t object) {
        v.select_object(object);
        d->frames(2);
        EXPECT_EQ(v.focused_object(), object);
        return app.selection_action_state();
    };

    SelectionActions a = focus(*column);
    EXPECT_EQ(a.grid_dimension, ActionState::Off);
    EXPECT_EQ(a.top_hole_dimension, ActionState::Off) << "a column offers its top hole";
    ASSERT_TRUE(d->click("Dimension to Grid")) << "the tool bar's button is enabled";
    EXPECT_EQ(app.selection_action_state().grid_dimension, ActionState::On);
    // The state has already switched, but the record holds what was last drawn. Another frame is
    // needed before the inspector's button can be found under its new label.
    d->frame();
    EXPECT_TRUE(d->record().find("Remove grid dimension")) << "the inspector offers to remove it";
    ASSERT_TRUE(d->click("Remove grid dimension"));
    EXPECT_EQ(app.selection_action_state().grid_dimension, ActionState::Off);

    a = focus(*beam);
    EXPECT_EQ(a.grid_dimension, ActionState::Off);
    ASSERT_EQ(a.top_hole_dimension, ActionState::Off);
    ASSERT_TRUE(d->click("Dim to top hole"));
    EXPECT_EQ(app.selection_action_state().top_hole_dimension, ActionState::On);
    ASSERT_FALSE(v.dimensions.empty());
    EXPECT_TRUE(v.dimensions.back().id.starts_with("tophole:"));

    a = focus(*other);
    EXPECT_EQ(a.grid_dimension, ActionState::NotApplicable);
    EXPECT_EQ(a.top_hole_dimension, ActionState::NotApplicable);
    ASSERT_TRUE(d->record().find("Dimension to Grid"));
    // The two labels differ only in a capital letter. The tool bar keeps "Dimension to Grid" in
    // place but disabled, while the inspector's "Dimension to grid" is not drawn at all.
    EXPECT_FALSE(d->record().find("Dimension to Grid")->enabled);
    EXPECT_FALSE(d->record().find("Dimension to grid") || d->record().find("Dim to top hole"));
}

TEST_F(ViewerPanelTest, AWaitingCommentKeepsWaitingThroughAClickWithoutAPointerPosition) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    v.comment_to_place = "Gusset";
    InputEvent gone;
    gone.type = InputEvent::Type::PointerGone;
    d->push(gone);
    d->frame();
    d->button(PointerButton::Primary, true, -1, -1);
    // The pointer is reported gone again after the press, and likewise after the release below, so
    // neither half of the click leaves a position behind where the comment could be placed.
    d->push(gone);
    d->frame();
    d->button(PointerButton::Primary, false, -1, -1);
    d->push(gone);
    d->frames(2);
    ASSERT_TRUE(v.comment_to_place);
    EXPECT_EQ(*v.comment_to_place, "Gusset");
    EXPECT_TRUE(v.comments.empty());
    // An ordinary click then places the same text, which shows that the earlier one neither used
    // up the comment nor blocked it.
    click(*d, PointerButton::Primary, on_model(*d));
    ASSERT_EQ(v.comments.size(), 1u);
    EXPECT_EQ(v.comments[0].text, "Gusset");
}

TEST_F(ViewerPanelTest, ASecondaryClickDropsThePendingPointAndALabelClickSelectsOnlyWithoutOne) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    d->key(Key::L);
    d->frame();
    const auto a = on_model(*d, 0.35f, 0.5f), b = on_model(*d, 0.65f, 0.5f);
    click(*d, PointerButton::Primary, a);
    ASSERT_TRUE(v.pending_point);
    click(*d, PointerButton::Secondary, b);
    EXPECT_FALSE(v.pending_point);
    EXPECT_TRUE(v.dimension_tool) << "the tool stays on";
    click(*d, PointerButton::Primary, a);
    click(*d, PointerButton::Primary, b);
    ASSERT_EQ(v.dimensions.size(), 1u);
    d->frame();
    const ui::RecordedWidget* label = nullptr;
    for (const auto& w : d->record().widgets)
        if (w.label.rfind("dimension ", 0) == 0) label = &w;
    ASSERT_NE(label, nullptr);
    // The middle of the label's rectangle: edges 100 and 140 across, 20 and 36 down, give 120, 28.
    // It is worked out before the click because label points into the record of the frame just
    // drawn.
    const std::array<float, 2> at{(label->rect[0] + label->rect[2]) / 2, (label->rect[1] + label->rect[3]) / 2};
    click(*d, PointerButton::Primary, at);
    EXPECT_EQ(v.selected_dimension, std::optional<size_t>(0)) << "no pending point: the label click selects";
    EXPECT_EQ(v.dimensions.size(), 1u);
    click(*d, PointerButton::Primary, a);
    ASSERT_TRUE(v.pending_point);
    // The same spot as the click that selected the label. Only the pending point differs, and the
    // count now goes from 1 to 2.
    click(*d, PointerButton::Primary, at);
    EXPECT_FALSE(v.pending_point) << "with a pending point the click places the second point";
    EXPECT_EQ(v.dimensions.size(), 2u);
}

// A model too large to index on the UI thread: hovering in the dimension
// tool starts the snap index on a task (held here until the test lets it
// run), frames go on meanwhile, and a click asked before it is built is
// answered, from the view it was made in, once it is.
TEST_F(ViewerPanelTest, AClickWhileTheSnapIndexIsBuiltIsAnsweredWhenItIsReady) {
    auto model = std::make_shared<const core::ModelTables>(
        core::make_synthetic_frame(core::synthetic_options_for_triangles(kSnapIndexInlineTriangles + 20'000)));
    auto d = open_model(model);
    Viewer& v = panel(*d).viewer();
    std::mutex mutex;
    std::function<void()> held;
    // Keeps the build instead of running it, so the index cannot become ready until the test calls
    // held. The mutex guards held, which the builder thread also uses.
    v.snap_task_starter = [&](std::function<void()> body) {
        std::lock_guard lock(mutex);
        held = std::move(body);
        return std::string();
    };
    v.dimension_tool = true;
    const auto at = on_model(*d);
    d->move_to(at[0], at[1]);
    d->frames(2);
    EXPECT_FALSE(v.hover_snap) << "no snap before the index is built";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(held) << "the first need starts the build";
    }
    click(*d, PointerButton::Primary, at);
    EXPECT_FALSE(v.pending_point);
    ASSERT_TRUE(v.waiting_snap);
    // The camera is copied at the click and the view then turned, so an answer worked out from the
    // current camera would land somewhere else on the model.
    const Camera clicked_from = v.camera;
    v.camera.orbit_target(0.3f, 0.0f);  // the view moves on before the answer
    const Camera moved = v.camera;
    d->frames(3);
    EXPECT_FALSE(v.pending_point);

    std::thread builder([&] {
        std::lock_guard lock(mutex);
        held();
    });
    // An expectation and not an assertion: returning here on failure would destroy a thread that
    // has not been joined, which ends the whole program.
    EXPECT_TRUE(d->run_until([&] { return v.pending_point.has_value(); }));
    builder.join();
    EXPECT_FALSE(v.waiting_snap);
    EXPECT_EQ(v.camera.eye, moved.eye) << "the answer leaves the view as it is";
    // Placed where the click was, in the view it was made in.
    v.camera = clicked_from;
    const ViewRect r = rect(*d);
    const auto placed = screen_point(v, v.pending_point->point, r, v.view_aspect);
    ASSERT_TRUE(placed);
    // Snapping may move the point off the exact click, so some distance is allowed. An offset of
    // 12 and 9 gives 15 and passes; 16 and 12 gives 20 and fails, as the limit itself is excluded.
    EXPECT_LT(std::hypot((*placed)[0] - at[0], (*placed)[1] - at[1]), 20.0f);
    d->frames(2);
    EXPECT_TRUE(v.hover_snap) << "hover snaps once the index is in";
}

}  // namespace
}  // namespace kivoro::app
