// The real renderer, headless, drawing the sample from the viewer's records.
#include <gtest/gtest.h>

#include <mutex>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/testing/wait.hpp"
#include "viewer_support.hpp"

namespace kivoro::app {
namespace {

class ViewerRendering : public testing::GpuTest {};

bool sky_like(const testing::Rgba& p, const SceneFrame& f) {
    for (int c = 0; c < 3; ++c) {
        const int v = c == 0 ? p.r : c == 1 ? p.g : p.b;
        const int lo = testing::to_byte(std::min(f.sky_top[c], f.sky_bottom[c])) - 3;
        const int hi = testing::to_byte(std::max(f.sky_top[c], f.sky_bottom[c])) + 3;
        if (v < lo || v > hi) return false;
    }
    return true;
}

// The sample with its scene camera, for a view of `w` x `h`.
app::Viewer sample_viewer_for(uint32_t w, uint32_t h) {
    app::Viewer v = testing::sample_viewer();
    v.view_aspect = float(w) / static_cast<float>(h);
    v.scene_camera_pending = false;
    v.apply_scene_camera();
    return v;
}

uint32_t first_member_with_info(const core::ModelTables& m) {
    for (uint32_t i = 0; i < m.objects.size(); ++i)
        if (m.objects[i].member && m.objects[i].info) return i;
    return 0;
}

TEST_F(ViewerRendering, ModelWherePicksHitSkyWhereTheyMissAndTheSelectionHighlighted) {
    const uint32_t w = 320, h = 180;
    app::Viewer v = sample_viewer_for(w, h);
    const auto& m = v.model();
    renderer->upload_plan(m, 4096);
    renderer->upload_draw_lists(draw_list_source(v));
    EXPECT_FALSE(v.draw_lists_dirty);
    EXPECT_FALSE(v.redraw);

    SceneInput in;
    in.tier = tier_settings(Tier::Ultra);
    in.tier.msaa = 1;
    in.show_edges = false;  // no edge lines over the sky
    in.view_points = {float(w), float(h)};
    const SceneFrame frame = build_scene_frame(v, in).frame;
    renderer->render_frame(frame, 1.0f, *frame.stats);
    ASSERT_TRUE(renderer->targets);
    ASSERT_EQ(renderer->targets->width, w);
    const auto img = testing::read_resolve(*renderer);
    {
        std::lock_guard lock(v.render_stats->mutex);
        EXPECT_EQ(v.render_stats->width, w);
        EXPECT_GT(v.render_stats->triangles, 0u);
    }

    // 0 sky, 1 opaque model, 2 glass or unsure.
    auto cls = [&](uint32_t x, uint32_t y) {
        const auto hit = v.pick_at((static_cast<float>(x) + 0.5f) / static_cast<float>(w) * 2 - 1,
                                   1 - (static_cast<float>(y) + 0.5f) / static_cast<float>(h) * 2, v.view_aspect);
        if (!hit) return 0;
        const auto& mat = m.materials[m.parts[hit->part].material];
        return mat.rgba[3] >= 0.999f ? 1 : 2;
    };
    int hits = 0, misses = 0;
    for (uint32_t y = 2; y + 2 < h; y += 3)
        for (uint32_t x = 2; x + 2 < w; x += 3) {
            const int c = cls(x, y);
            if (c == 2 || cls(x - 1, y) != c || cls(x + 1, y) != c || cls(x, y - 1) != c || cls(x, y + 1) != c)
                continue;
            const auto p = testing::pixel(img, w, x, y);
            if (c == 0) {
                ++misses;
                EXPECT_TRUE(sky_like(p, frame)) << x << "," << y << " " << p.r << " " << p.g << " " << p.b;
            } else {
                ++hits;
                EXPECT_FALSE(sky_like(p, frame)) << x << "," << y << " " << p.r << " " << p.g << " " << p.b;
            }
        }
    EXPECT_GT(hits, 20);
    EXPECT_GT(misses, 20);

    // Selecting a member: the highlight holds exactly its subtree's triangles.
    EXPECT_EQ(renderer->hl_triangles, 0u);
    const uint32_t member = first_member_with_info(m);
    v.select_object(member);
    renderer->upload_draw_lists(draw_list_source(v));
    std::vector<uint32_t> subtree;
    core::collect_subtree(m, member, subtree);
    uint32_t triangles = 0;
    for (uint32_t o : subtree)
        for (uint32_t p = m.objects[o].first_part; p < m.objects[o].part_end; ++p)
            triangles += (m.parts[p].index_end - m.parts[p].index_start) / 3;
    EXPECT_GT(triangles, 0u);
    EXPECT_EQ(renderer->hl_triangles, triangles);
}

// The first picture drawn a step at a time, on a renderer of its own and with
// its draws cut short, is the one render_frame draws in one go, shadows,
// edges and highlight included:
// however it is split, after a camera change part-way, and after a
// highlight change part-way. On both sample counts.
class PiecedPicture : public ViewerRendering, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PiecedPicture, IsTheOneFramePictureHoweverItIsSplit) {
    const uint32_t w = 240, h = 150;
    app::Viewer v = sample_viewer_for(w, h);
    const auto& m = v.model();
    const uint32_t member = first_member_with_info(m);
    SceneInput in;
    in.tier = tier_settings(Tier::High);  // four cascades, edges, transparency
    in.tier.msaa = GetParam();
    in.view_points = {float(w), float(h)};
    const SceneFrame before = build_scene_frame(v, in).frame;  // nothing selected
    v.select_object(member);
    const SceneFrame frame = build_scene_frame(v, in).frame;
    ASSERT_GT(frame.shadows.count, 0u);
    SceneFrame moved = frame;
    moved.view_proj[12] += 0.3f;
    moved.eye[0] += 1.0f;

    renderer->upload_plan(m, 4096);
    renderer->upload_draw_lists(draw_list_source(v));
    renderer->render_frame(frame, 1.0f, *frame.stats);
    ASSERT_EQ(renderer->targets->samples, GetParam());
    const auto whole = testing::read_resolve(*renderer);
    FrameStats whole_stats;
    {
        std::lock_guard lock(frame.stats->mutex);
        whole_stats.triangles = frame.stats->triangles;
        whole_stats.draw_calls = frame.stats->draw_calls;
    }

    auto pieced = std::make_unique<Renderer>(Renderer::create({GL_RGBA8, {}, "test context taken as hardware"}));
    pieced->piece_triangles = 500;  // long draws cut into several steps
    pieced->upload_plan(m, 4096);
    v.clear_selection();
    v.draw_lists_dirty = 1;  // its own draw lists
    pieced->upload_draw_lists(draw_list_source(v));
    FrameStats stats;
    // Pieces of `frame` until `steps` are drawn or it is complete (a step a call).
    auto piece = [&](const SceneFrame& f, std::size_t steps) {
        for (std::size_t i = 0; i < steps; ++i)
            if (pieced->render_frame_piece(f, 1.0f, stats, 0.0)) return true;
        return false;
    };
    // Part of a moved camera's picture, then part of the right one without the highlight.
    EXPECT_FALSE(piece(moved, 6));
    ASSERT_TRUE(pieced->picture_in_pieces());
    EXPECT_FALSE(piece(before, 1));  // plans it
    const std::size_t steps = pieced->pieced->steps.size();
    EXPECT_FALSE(piece(before, steps - 2));
    v.select_object(member);
    pieced->upload_draw_lists(draw_list_source(v));
    EXPECT_TRUE(piece(frame, 10000));
    EXPECT_FALSE(pieced->picture_in_pieces());
    EXPECT_EQ(testing::read_resolve(*pieced), whole);
    EXPECT_EQ(stats.triangles, whole_stats.triangles);
    EXPECT_EQ(stats.draw_calls, whole_stats.draw_calls);

    // Pieced to its own time, from the first step: the same picture again.
    pieced->shadow_cache.mark_stale();
    std::size_t calls = 0;
    while (!pieced->render_frame_piece(moved, 1.0f, stats, 0.005) && calls < 10000) ++calls;
    pieced->shadow_cache.mark_stale();
    while (!pieced->render_frame_piece(frame, 1.0f, stats, 0.005) && calls < 20000) ++calls;
    EXPECT_EQ(testing::read_resolve(*pieced), whole);
}

INSTANTIATE_TEST_SUITE_P(SampleCounts, PiecedPicture, ::testing::Values(1u, 4u));

// On a software rasteriser a moving view draws with the shadow cascades
// recorded last while they cover it; once the view stops, its picture and a
// screenshot of it are exactly those of the same renderer with that shortcut
// switched off.
TEST_F(ViewerRendering, AMovingViewKeepsCoveringCascadesAndSettlesOnTheFullPicture) {
    const uint32_t w = 240, h = 150;
    app::Viewer v = sample_viewer_for(w, h);
    const auto& m = v.model();
    SceneInput in;
    in.tier = tier_settings(Tier::High);  // four cascades, edges, transparency
    in.tier.msaa = 1;
    in.view_points = {float(w), float(h)};
    const RenderState software_state{GL_RGBA8, {}, "llvmpipe (LLVM 15.0.6, 256 bits)"};
    auto quick = std::make_unique<Renderer>(Renderer::create(software_state));
    auto plain = std::make_unique<Renderer>(Renderer::create(software_state));
    ASSERT_TRUE(quick->moving_shortcuts);
    plain->moving_shortcuts = false;
    for (Renderer* r : {quick.get(), plain.get()}) {
        r->upload_plan(m, 4096);
        v.draw_lists_dirty = 1;
        r->upload_draw_lists(draw_list_source(v));
    }
    const SceneFrame still = build_scene_frame(v, in).frame;
    quick->render_frame(still, 1.0f, *still.stats);
    ASSERT_TRUE(quick->shadow_recorded);

    // Two small steps of an orbit: some record no cascade at all.
    in.moving = true;
    SceneFrame moving;
    uint32_t passes_skipped = 0;
    for (int step = 0; step < 2; ++step) {
        v.camera.orbit_target(0.02f, 0.0f);
        moving = build_scene_frame(v, in).frame;
        ASSERT_GT(moving.shadows.count, 0u);
        quick->shadow_recorded = false;
        quick->render_frame(moving, 1.0f, *moving.stats);
        if (!quick->shadow_recorded) ++passes_skipped;
    }
    EXPECT_GT(passes_skipped, 0u);
    EXPECT_FALSE(shadow_cache_matches(quick->shadow_cache, moving.shadows, quick->generation))
        << "the last moving frame should draw with cascades kept from an earlier one";
    // (Here the kept cascades shade a few pixels otherwise than the view's own.)
    const auto moving_picture = testing::read_resolve(*quick);
    plain->render_frame(moving, 1.0f, *moving.stats);
    ASSERT_NE(moving_picture, testing::read_resolve(*plain));

    // Settled: the same view, recorded anew, is the picture without the shortcut.
    in.moving = false;
    const SceneFrame settled = build_scene_frame(v, in).frame;
    EXPECT_FALSE(quick->holds_picture(settled, 1.0f));
    quick->render_frame(settled, 1.0f, *settled.stats);
    plain->render_frame(settled, 1.0f, *settled.stats);
    const auto want = testing::read_resolve(*plain);
    EXPECT_EQ(testing::read_resolve(*quick), want);

    // A screenshot taken while moving is the settled view's.
    quick->last_frame = moving;
    plain->last_frame = settled;
    auto shot = [](Renderer& r) {
        auto pending = r.capture(1.0f, 1);
        EXPECT_TRUE(pending);
        return pending ? read_capture_buffer(*pending).value_or(std::vector<uint8_t>{}) : std::vector<uint8_t>{};
    };
    const auto want_shot = shot(*plain);
    EXPECT_FALSE(want_shot.empty());
    EXPECT_EQ(shot(*quick), want_shot);
}

// The shadow pass records its cascades side by side, on worker contexts
// shared with the renderer's: the shadow map and the picture are those of
// the cascades recorded one after another, for a still view, a moving one
// that records only the cascades it cannot keep, and the view settled.
TEST_F(ViewerRendering, CascadesRecordedSideBySideDrawTheMapAndPictureOfOneAfterAnother) {
    const uint32_t w = 240, h = 150;
    app::Viewer v = sample_viewer_for(w, h);
    SceneInput in;
    in.tier = tier_settings(Tier::High);  // four cascades
    in.tier.msaa = 1;
    in.view_points = {float(w), float(h)};
    const RenderState software_state{GL_RGBA8, {}, "llvmpipe (LLVM 15.0.6, 256 bits)"};
    auto side = std::make_unique<Renderer>(Renderer::create(software_state));
    auto serial = std::make_unique<Renderer>(Renderer::create(software_state));
    side->parallel_shadows = true;
    for (Renderer* r : {side.get(), serial.get()}) {
        r->upload_plan(v.model(), 4096);
        v.draw_lists_dirty = 1;
        r->upload_draw_lists(draw_list_source(v));
    }
    auto shadow_map_of = [](const Renderer& r) {
        const auto& map = *r.shadow_map;
        std::vector<float> depth(std::size_t{map.map_size} * map.map_size * map.layers);
        glGetTextureImage(map.texture.id(), 0, GL_DEPTH_COMPONENT, GL_FLOAT,
                          static_cast<GLsizei>(depth.size() * sizeof(float)), depth.data());
        return depth;
    };
    uint32_t recorded = 0;
    auto draw_both = [&](const char* what) {
        const SceneFrame frame = build_scene_frame(v, in).frame;
        ASSERT_EQ(frame.shadows.count, 4u);
        side->shadow_recorded = serial->shadow_recorded = false;
        side->render_frame(frame, 1.0f, *frame.stats);
        serial->render_frame(frame, 1.0f, *frame.stats);
        EXPECT_EQ(side->shadow_recorded, serial->shadow_recorded) << what;
        recorded += side->shadow_recorded ? 1 : 0;
        EXPECT_TRUE(shadow_map_of(*side) == shadow_map_of(*serial)) << what;
        EXPECT_EQ(testing::read_resolve(*side), testing::read_resolve(*serial)) << what;
    };
    draw_both("still");
#ifndef _WIN32
    // (Windows' headless context is no window's, and gives the workers none to share.)
    ASSERT_TRUE(side->shadow_workers) << "the pass should have been recorded on the workers";
#endif
    in.moving = true;
    for (const auto& [step, angle] : {std::pair{"a small step", 0.02f}, {"a larger step", 0.8f}, {"a turn", 1.2f}}) {
        v.camera.orbit_target(angle, 0.0f);
        draw_both(step);
    }
    in.moving = false;
    draw_both("settled");
    EXPECT_GE(recorded, 3u);
}

// A model uploaded in slices with its prepared draw lists keeps none of them
// on the CPU once they are in the GPU's index buffers, and draws the picture
// of a plain upload followed by a draw-list upload; so does it after an
// isolate and its undoing upload its draw lists again. On both sample counts.
class ReleasedDrawLists : public ViewerRendering, public ::testing::WithParamInterface<uint32_t> {
protected:
    static constexpr uint32_t kWidth = 240, kHeight = 150;
    app::Viewer v = sample_viewer_for(kWidth, kHeight);
    // Shadows, edges and transparency, at the sample count under test.
    const SceneFrame frame = [this] {
        SceneInput in;
        in.tier = tier_settings(Tier::High);
        in.tier.msaa = GetParam();
        in.view_points = {float(kWidth), float(kHeight)};
        return build_scene_frame(v, in).frame;
    }();
    std::vector<uint8_t> picture(Renderer& r) {
        r.shadow_cache.mark_stale();
        r.render_frame(frame, 1.0f, *frame.stats);
        EXPECT_EQ(r.targets->samples, GetParam());
        return testing::read_resolve(r);
    }
};

TEST_P(ReleasedDrawLists, TheUploadKeepsNoListAndDrawsTheSamePicture) {
    const auto& m = v.model();
    auto holds_no_list = [](const Renderer& r) {
        uint32_t drawn = 0;
        for (const auto& c : r.mesh_chunks) {
            EXPECT_EQ(c.lists.indices.capacity(), 0u);
            drawn += c.index_count;
        }
        return drawn;
    };

    renderer->upload_plan(m, 4096);
    v.draw_lists_dirty = 1;
    renderer->upload_draw_lists(draw_list_source(v));
    const auto want = picture(*renderer);
    const uint32_t want_indices = holds_no_list(*renderer);
    ASSERT_GT(want_indices, 0u);

    auto sliced = std::make_unique<Renderer>(Renderer::create({GL_RGBA8, {}, "test context taken as hardware"}));
    PreparedUpload prepared = prepare_upload(m);
    prepare_draw_lists(prepared, v.object_visible);
    sliced->begin_upload(std::move(prepared), v.model_tables, 4096);
    while (!sliced->upload_step(1)) sliced->wait_upload_slice();
    EXPECT_EQ(holds_no_list(*sliced), want_indices);
    EXPECT_EQ(picture(*sliced), want);

    const uint32_t member = first_member_with_info(m);
    v.select_object(member);
    v.toggle_isolate();
    sliced->upload_draw_lists(draw_list_source(v));
    EXPECT_LT(holds_no_list(*sliced), want_indices);
    v.toggle_isolate();
    v.clear_selection();
    sliced->upload_draw_lists(draw_list_source(v));
    EXPECT_EQ(holds_no_list(*sliced), want_indices);
    EXPECT_EQ(picture(*sliced), want);
}

// With a GL worker the programs are linked and the buffers made and filled
// on a context shared with this one, begun from the batches before the draw
// lists are ready (as a load does), and the shadow map is made there while
// the model is read: the picture is the window thread's sliced upload's,
// bit for bit, drawn into that map, and drawing it links nothing more.
TEST_P(ReleasedDrawLists, TheWorkersUploadDrawsTheSlicedUploadsPicture) {
    const auto& m = v.model();
    const RenderState hardware{GL_RGBA8, {}, "test context taken as hardware"};
    auto sliced = std::make_unique<Renderer>(Renderer::create(hardware));
    PreparedUpload prepared = prepare_upload(m);
    prepare_draw_lists(prepared, v.object_visible);
    sliced->begin_upload(std::move(prepared), v.model_tables, 4096);
    while (!sliced->upload_step(1)) sliced->wait_upload_slice();
    const auto want = picture(*sliced);

    const auto worker = testing::shared_gl_worker();
#ifdef _WIN32
    if (!worker) GTEST_SKIP() << "Windows keeps the GL work on the window thread (no shared context for a worker)";
#endif
    ASSERT_TRUE(worker) << "no GL context shared with the test's";
    auto threaded = std::make_unique<Renderer>(Renderer::create(hardware));
    threaded->use_worker(worker);
    // The shadow map made there too, as while a model is read, and taken once it is.
    threaded->make_shadow_map_ahead(frame.shadows.map_size, static_cast<uint32_t>(frame.shadows.count));
    ASSERT_TRUE(threaded->shadow_map_ahead) << "made on the worker";
    EXPECT_FALSE(threaded->shadow_map);
    const auto ahead = threaded->shadow_map_ahead;
    ASSERT_TRUE(test::wait_until([&] { return ahead->ready(); }));
    const GLuint shadow_texture = [&] {
        std::lock_guard lock(ahead->mutex);
        return ahead->texture.id();
    }();
    threaded->make_shadow_map_ahead(frame.shadows.map_size, static_cast<uint32_t>(frame.shadows.count));
    ASSERT_TRUE(threaded->shadow_map) << "taken once ready";
    EXPECT_FALSE(threaded->shadow_map_ahead);
    EXPECT_EQ(threaded->shadow_map->texture.id(), shadow_texture) << "the worker's texture";
    auto early = std::make_shared<PreparedUpload>(prepare_upload(m));
    threaded->begin_upload(early, v.model_tables, 4096, false);
    threaded->wait_upload_slice();  // every buffer made; the worker waits for the lists
    EXPECT_FALSE(threaded->upload_step(1));
    EXPECT_TRUE(threaded->mesh_chunks.empty());
    prepare_draw_lists(*early, v.object_visible);
    threaded->upload_lists_ready();
    threaded->wait_upload_slice();
    ASSERT_TRUE(threaded->upload_step(1));
    threaded->warm_scene_programs();
    const GLuint opaque = threaded->scene_pipelines->opaque.program.id();
    EXPECT_FALSE(threaded->programs_ahead);  // taken from the worker
    EXPECT_EQ(threaded->mesh_chunks.size(), sliced->mesh_chunks.size());
    EXPECT_EQ(picture(*threaded), want);
    EXPECT_EQ(threaded->shadow_map->texture.id(), shadow_texture) << "the worker's map was drawn into";
    EXPECT_EQ(threaded->scene_pipelines->opaque.program.id(), opaque);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

INSTANTIATE_TEST_SUITE_P(SampleCounts, ReleasedDrawLists, ::testing::Values(1u, 4u));

// A drawn picture is kept for the frames that would draw it again: any change
// of the camera, the size, the highlight or the draw lists draws anew.
TEST_F(ViewerRendering, AnUnchangedFrameKeepsTheDrawnPicture) {
    app::Viewer v = testing::sample_viewer();
    renderer->upload_plan(v.model(), 4096);
    renderer->upload_draw_lists(draw_list_source(v));
    SceneInput in;
    in.tier = tier_settings(Tier::High);
    in.view_points = {200.0f, 120.0f};
    const SceneFrame frame = build_scene_frame(v, in).frame;
    EXPECT_FALSE(renderer->holds_picture(frame, 1.0f));
    renderer->render_frame(frame, 1.0f, *frame.stats);
    EXPECT_TRUE(renderer->holds_picture(frame, 1.0f));
    SceneFrame moved = frame;
    moved.eye[2] += 0.5f;
    EXPECT_FALSE(renderer->holds_picture(moved, 1.0f));
    EXPECT_FALSE(renderer->holds_picture(frame, 2.0f));  // another size
    v.select_object(1);
    renderer->upload_draw_lists(draw_list_source(v));
    EXPECT_FALSE(renderer->holds_picture(frame, 1.0f));
    renderer->render_frame(frame, 1.0f, *frame.stats);
    v.draw_lists_dirty = 1;
    renderer->upload_draw_lists(draw_list_source(v));
    EXPECT_FALSE(renderer->holds_picture(frame, 1.0f));
}

// On a software rasteriser a new model's first picture is pieced, and only that one.
TEST_F(ViewerRendering, OnlyASoftwareRasterisersFirstPictureOfAModelIsPieced) {
    app::Viewer v = testing::sample_viewer();
    Renderer software = Renderer::create({GL_RGBA8, {}, "llvmpipe (LLVM 15.0.6, 256 bits)"});
    EXPECT_FALSE(software.picture_pending());
    for (Renderer* r : {&software, renderer.get()}) {
        r->upload_plan(v.model(), 4096);
        r->upload_draw_lists(draw_list_source(v));
    }
    EXPECT_TRUE(software.picture_pending());
    EXPECT_FALSE(renderer->picture_pending());  // hardware keeps its one-frame path
    SceneInput in;
    in.tier = tier_settings(Tier::High);
    in.view_points = {200.0f, 120.0f};
    const SceneFrame frame = build_scene_frame(v, in).frame;
    FrameStats stats;
    for (int i = 0; i < 10000 && !software.render_frame_piece(frame, 1.0f, stats, 0.0); ++i) {}
    EXPECT_FALSE(software.picture_pending());
    software.upload_plan(v.model(), 4096);
    EXPECT_TRUE(software.picture_pending());
}

}  // namespace
}  // namespace kivoro::app
