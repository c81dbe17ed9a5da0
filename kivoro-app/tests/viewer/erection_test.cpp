/*
 * Drives the erection view, which shows a model being put up piece by piece, through its commands
 * and clock ticks. staged_viewer() puts two hand-made plans straight into the viewer's cache, so
 * the expected steps do not depend on how plans are worked out from a model. A step is the number
 * of pieces standing, which makes stage ends valid steps too. The view ignores step commands until
 * reset_erection_complete() opens it with everything up. Times are plain seconds handed in by the
 * test, so playback is checked without waiting.
 */
#include <gtest/gtest.h>

#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

using core::testing::TestModel;

// A viewer of nine one-box pieces whose plan has stage ends 3, 5, 9.
Viewer staged_viewer() {
    TestModel t;
    std::vector<uint32_t> objects;
    for (int i = 0; i < 9; ++i) {
        objects.push_back(t.object("P" + std::to_string(i)));
        t.box(objects.back(), {float(i), 0, 0}, {float(i) + 0.5f, 1, 1});
    }
    Viewer v = Viewer::create(t.finish());
    core::ErectionSequence plan;
    // Ends are exclusive: stage 0 holds pieces 0 .. 2, stage 1 pieces 3 and 4, stage 2 pieces 5 ..
    // 8. The stage numbers given to the placements below must agree.
    plan.stage_ends = {3, 5, 9};
    plan.stages = {{0, 3, 0, 1, core::PieceKind::Column},
                   {3, 5, 0, 1, core::PieceKind::Beam},
                   {5, 9, 0, 2, core::PieceKind::Column}};
    // Placements and scope flags are looked up by object, not by piece, so they need an entry for
    // every object in the model. That is why the viewer is created first.
    plan.placements.assign(v.model().objects.size(), core::ErectionPlacement{});
    plan.out_of_scope.assign(v.model().objects.size(), 0);
    for (uint32_t i = 0; i < 9; ++i) {
        plan.pieces.push_back({objects[i], {}});
        plan.placements[objects[i]] = {core::PlacementKind::Piece, i, i < 3 ? 0u : i < 5 ? 1u : 2u};
    }
    // The second plan is empty; the plan-choice test uses it.
    v.caches->erection_plans = std::make_shared<const std::vector<core::ErectionSequence>>(
        std::vector<core::ErectionSequence>{plan, core::ErectionSequence{}});
    return v;
}

TEST(Erection, StageModeBackAndNext) {
    Viewer v = staged_viewer();
    v.erection_command(erection::GoToStep{7}, 0);  // ignored while the view is off
    EXPECT_EQ(v.erection.step, 0u);
    v.reset_erection_complete();
    EXPECT_EQ(v.erection.step, 9u);
    EXPECT_EQ(v.erection.phase, ErectionPhase::Complete);
    v.erection_command(erection::GoToStep{7}, 0);
    EXPECT_EQ(v.erection.phase, ErectionPhase::Stepping);
    struct Step {
        ErectionCommand command;
        uint64_t want;
    };
    const erection::Back back;
    const erection::Next next;
    // One viewer runs through all rows, so each starts where the last one ended. From step 7 Back
    // goes to 5, the start of the unfinished stage; the doubled 0 and 9 show that both ends hold.
    for (const Step& s : {Step{back, 5}, Step{back, 3}, Step{back, 0}, Step{back, 0}, Step{next, 3}, Step{next, 5},
                          Step{next, 9}, Step{next, 9}}) {
        v.erection_command(s.command, 0);
        EXPECT_EQ(v.erection.step, s.want);
    }
    // From here Next and Back move by one piece instead of one stage.
    v.erection_command(erection::PieceMode{true}, 0);
    v.erection_command(erection::Next{}, 0);
    EXPECT_EQ(v.erection.step, 9u);  // the last piece: nothing more
    v.erection_command(erection::Back{}, 0);
    EXPECT_EQ(v.erection.step, 8u);
    // Stages count from 0 and are shown finished, so stage 1 means step 5. A number past the last
    // stage is taken as the last.
    v.erection_command(erection::GoToStage{1}, 0);
    EXPECT_EQ(v.erection.step, 5u);
    v.erection_command(erection::GoToStage{99}, 0);
    EXPECT_EQ(v.erection.step, 9u);
    v.erection_command(erection::GoToStep{2}, 0);
    // Two pieces up: the others hidden; the highlight shows the one put up last.
    EXPECT_EQ(std::count(v.object_visible.begin() + 1, v.object_visible.end(), 1), 2);
    const auto lists = highlight_lists(draw_list_source(v));
    EXPECT_EQ(lists[0], std::vector<uint32_t>{2});
    v.erection_command(erection::End{}, 0);
    EXPECT_EQ(v.erection.phase, ErectionPhase::Complete);
    v.erection_command(erection::Start{}, 0);
    EXPECT_EQ(v.erection.step, 0u);
    EXPECT_EQ(std::count(v.object_visible.begin() + 1, v.object_visible.end(), 1), 0);
}

TEST(Erection, PlaybackTiming) {
    Viewer v = staged_viewer();
    EXPECT_FALSE(v.tick_erection(100));  // off
    v.reset_erection_complete();
    v.erection_command(erection::Play{}, 10);  // everything up: starts from 0
    EXPECT_EQ(v.erection.step, 0u);
    EXPECT_TRUE(v.erection.playing);
    // Speeds below 0.05 are raised to it. Play began at 10, so the first stage is due at 10 + 30 =
    // 40 and a tick at 39.9 changes nothing, yet still reports playback as running.
    v.erection_command(erection::Speed{0.01}, 10);
    EXPECT_TRUE(v.tick_erection(39.9));  // the stage interval is 1.5 / 0.05 = 30 s
    EXPECT_EQ(v.erection.step, 0u);
    EXPECT_TRUE(v.tick_erection(40));
    EXPECT_EQ(v.erection.step, 3u);
    v.erection_command(erection::Speed{1}, 40);
    // At speed 1 a stage takes 1.5 s: 41.5 brings step 5 and 43 brings step 9.
    for (double t : {41.5, 43.0}) v.tick_erection(t);
    EXPECT_EQ(v.erection.step, 9u);
    EXPECT_TRUE(v.erection.playing);
    EXPECT_FALSE(v.tick_erection(44.5));  // one tick after the last piece: stops
    EXPECT_FALSE(v.erection.playing);
    v.erection_command(erection::Speed{NAN}, 0);
    // Everything is up again, so Play restarts from 0, and the first stage is due at 50 + 30 = 80.
    v.erection_command(erection::Play{}, 50);
    EXPECT_TRUE(v.tick_erection(80));  // NaN speed counts as the floor
    EXPECT_EQ(v.erection.step, 3u);
}

TEST(Erection, PlansAndTheirChoice) {
    Viewer v = staged_viewer();
    v.set_erection_plan(5);  // off: only recorded, clamped
    EXPECT_EQ(v.erection_plan, 1u);
    EXPECT_EQ(v.erection.phase, ErectionPhase::Off);
    v.set_erection_plan(0);
    v.reset_erection_complete();
    v.erection_command(erection::GoToStep{4}, 0);
    // Step 4 belongs to the old plan and is not carried over. The new plan has no pieces, so
    // complete means step 0.
    v.set_erection_plan(1);  // another plan: shown complete
    EXPECT_EQ(v.erection.phase, ErectionPhase::Complete);
    EXPECT_EQ(v.erection.step, 0u);
    v.erection_command(erection::Play{}, 0);  // a plan without pieces ignores Play
    EXPECT_FALSE(v.erection.playing);
    v.close_erection_view();
    EXPECT_EQ(v.erection.phase, ErectionPhase::Off);

    // A model without packages or piece marks still has its whole-model plan.
    TestModel t;
    t.box(t.object("Box"), {0, 0, 0}, {1, 1, 1});
    const Viewer w = Viewer::create(t.finish());
    EXPECT_EQ(w.init_erection_plans().size(), 1u);
    EXPECT_GE(testing::sample_viewer().init_erection_plans().size(), 1u);
}

}  // namespace
}  // namespace kivoro::app
