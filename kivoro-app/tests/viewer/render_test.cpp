// The real renderer, headless, drawing the sample from the viewer's records.
#include <gtest/gtest.h>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/testing/gpu_fixture.hpp"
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

TEST_F(ViewerRendering, ModelWherePicksHitSkyWhereTheyMissAndTheSelectionHighlighted) {
    app::Viewer v = testing::sample_viewer();
    const auto& m = v.model();
    const uint32_t w = 320, h = 180;
    v.view_aspect = float(w) / h;
    v.scene_camera_pending = false;
    v.apply_scene_camera();
    renderer->upload_plan(m, 4096);
    renderer->upload_draw_lists(draw_list_source(v));
    EXPECT_FALSE(v.draw_lists_dirty);
    EXPECT_FALSE(v.redraw);

    SceneInput in;
    in.tier = tier_settings(3);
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
        const auto hit = v.pick_at((x + 0.5f) / w * 2 - 1, 1 - (y + 0.5f) / h * 2, v.view_aspect);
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
    uint32_t member = 0;
    for (uint32_t i = 0; i < m.objects.size() && !member; ++i)
        if (m.objects[i].member && m.objects[i].info) member = i;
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

}  // namespace
}  // namespace kivoro::app
