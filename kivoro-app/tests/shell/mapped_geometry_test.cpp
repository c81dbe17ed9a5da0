// The model's geometry read from the renderer's mapped buffers, through the
// real App opening a model file: the same picks, snaps, markout and highlight
// picture as from the model's own arrays, and a model closed while its snap
// index is still being built from those buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/geometry.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "viewer_panel_fixture.hpp"

namespace kivoro::app {
namespace {
using testing::UiDriver;

class MappedGeometryTest : public testing::ViewerPanelTest {
protected:
    // The App opening `path` with the renderer told to keep the geometry mapped, or not.
    // The switches are set after the first frame made the renderer, before the
    // launch's open starts the load (the next frame).
    std::unique_ptr<UiDriver> open_with(bool mapped, const std::filesystem::path& path, bool read_back = false) {
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, folders.services());
        d->frame();
        renderer = d->resources().write([](TypeMap& map) { return map.get<Renderer>(); });
        EXPECT_NE(renderer, nullptr);
        if (!renderer) return d;
        renderer->mapped_geometry = mapped;
        renderer->read_back_geometry = read_back;
        d->app().launch.open_path = path;
        EXPECT_TRUE(d->run_until([&] { return d->app().viewer != nullptr; }));
        EXPECT_TRUE(d->run_until([&] { return !d->app().loading; }));
        return d;
    }

    struct Seen {
        std::vector<std::optional<core::PickHit>> picks;
        std::vector<SnapResult> snaps;
        std::vector<core::MarkoutDimension> markout;
        std::vector<uint8_t> picture;
    };
    Seen look(UiDriver& d) {
        Seen seen;
        Viewer& v = panel(d).viewer();
        const float height = rect(d).height();
        for (float y = -0.9f; y <= 0.9f; y += 0.15f)
            for (float x = -0.9f; x <= 0.9f; x += 0.12f) {
                seen.picks.push_back(v.pick_at(x, y, v.view_aspect));
                seen.snaps.push_back(v.snap_search(x, y, v.view_aspect, height));
            }
        seen.markout = v.markout_result()->dimensions;
        // The picture of a selected member, drawn whole from one fixed frame.
        for (uint32_t o = 0; o < v.model().objects.size(); ++o)
            if (v.model().objects[o].member) {
                v.select_object(o);
                break;
            }
        renderer->upload_draw_lists(draw_list_source(v));
        SceneInput in;
        in.tier = tier_settings(Tier::High);
        in.view_points = {320, 200};
        const SceneFrame frame = build_scene_frame(v, in).frame;
        renderer->render_frame(frame, 1.0f, *frame.stats);
        EXPECT_GT(renderer->hl_triangles, 0u) << "the selection is highlighted";
        const FrameTargets& t = *renderer->targets;
        seen.picture.resize(std::size_t{t.width} * t.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTextureImage(t.resolve.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(seen.picture.size()),
                          seen.picture.data());
        return seen;
    }
    Renderer* renderer = nullptr;
};

// The model's arrays go back to the system page by page as the upload
// copies them: a page gone before its vertices were packed would show here
// as wrong picks or a wrong picture. Read back instead of mapped (what a
// failed map falls back to), the buffers give the same again.
TEST_F(MappedGeometryTest, PicksSnapsMarkoutAndHighlightsAreTheSameFromTheMappedBuffers) {
    Seen from_arrays, from_buffers, read_back;
    {
        auto d = open_with(false, model_path);
        const core::ModelTables& m = panel(*d).viewer().model();
        EXPECT_FALSE(m.geometry_copy);
        EXPECT_FALSE(m.vertices.empty());
        from_arrays = look(*d);
    }
    {
        auto d = open_with(true, model_path);
        const core::ModelTables& m = panel(*d).viewer().model();
        ASSERT_TRUE(m.geometry_copy) << "the model reads the renderer's buffers";
        EXPECT_TRUE(m.vertices.empty());
        EXPECT_TRUE(m.line_points.empty());
        EXPECT_GT(renderer->arrays_pages_given_back, 0u) << "the arrays went back as they were copied";
        from_buffers = look(*d);
    }
    {
        auto d = open_with(true, model_path, true);
        ASSERT_TRUE(panel(*d).viewer().model().geometry_copy);
        read_back = look(*d);
    }
    const auto hits = std::count_if(from_arrays.picks.begin(), from_arrays.picks.end(),
                                    [](const auto& p) { return p.has_value(); });
    const auto snaps = std::count_if(from_arrays.snaps.begin(), from_arrays.snaps.end(),
                                     [](const SnapResult& s) { return s.tag != SnapTag::None; });
    ASSERT_GT(hits, 0);
    ASSERT_LT(hits, static_cast<std::ptrdiff_t>(from_arrays.picks.size()));
    ASSERT_GT(snaps, 0);
    ASSERT_FALSE(from_arrays.markout.empty());
    EXPECT_EQ(from_buffers.picks, from_arrays.picks);
    EXPECT_EQ(from_buffers.snaps, from_arrays.snaps);
    EXPECT_EQ(from_buffers.markout, from_arrays.markout);
    EXPECT_TRUE(from_buffers.picture == from_arrays.picture) << "the highlight picture differs";
    EXPECT_EQ(read_back.picks, from_arrays.picks);
    EXPECT_EQ(read_back.snaps, from_arrays.snaps);
    EXPECT_EQ(read_back.markout, from_arrays.markout);
    EXPECT_TRUE(read_back.picture == from_arrays.picture) << "the highlight picture differs, read back";
}

// A snap index build a test holds back, then runs on a thread of its own.
struct HeldSnapBuild {
    std::mutex mutex;
    std::function<void()> body;
    std::atomic<bool> done{false};
    void hold(Viewer& v) {
        v.snap_task_starter = [this](std::function<void()> b) {
            std::lock_guard lock(mutex);
            body = std::move(b);
            return std::string();
        };
        EXPECT_EQ(v.snap_index_ready({}), nullptr);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(body);
    }
    std::thread run() {
        return std::thread([this] {
            std::lock_guard lock(mutex);
            body();  // reads every line point from the mapped buffers
            // Done before the model is let go: letting it go is what lets
            // the renderer's buffers go.
            done = true;
            body = nullptr;
        });
    }
};

// The snap index of a large model is built on a task thread, from the mapped
// buffers; the model closed meanwhile keeps those buffers until the build is
// done with them and lets them go afterwards, and the window closed meanwhile
// waits for the build before the renderer goes.
TEST_F(MappedGeometryTest, AModelClosedWhileItsSnapIndexIsBuiltKeepsItsBuffersUntilTheBuildEnds) {
    const auto big = folders.root / "Big.kmodel";
    ASSERT_TRUE(
        core::write_baked_model(
            core::make_synthetic_frame(core::synthetic_options_for_triangles(kSnapIndexInlineTriangles + 20'000)), big)
            .ok());
    auto d = open_with(true, big);
    ASSERT_TRUE(panel(*d).viewer().model().geometry_copy);
    HeldSnapBuild first;
    first.hold(panel(*d).viewer());

    // What the build reads, as the build holds it: the model, reading its copy.
    std::shared_ptr<const core::ModelTables> model = panel(*d).shared_model();
    d->app().close_model();
    ASSERT_EQ(d->app().viewer, nullptr);
    EXPECT_EQ(renderer->geometry.retired.size(), 1u) << "the build still reads the model's buffers";
    d->frames(3);
    first.run().join();
    auto read = core::read_baked_model(big);
    ASSERT_TRUE(read.ok());
    const core::ModelTables& file = read.value();
    bool same = true;
    for (uint32_t l = 0; l < file.line_sets.size() && same; ++l) {
        const auto was = core::line_set_points(file, l), now = core::line_set_points(*model, l);
        same = std::equal(was.begin(), was.end(), now.begin(), now.end());
    }
    EXPECT_TRUE(same) << "the closed model's line points are as read";
    for (uint32_t p = 0; p < file.parts.size() && same; ++p)
        for (uint32_t i = file.parts[p].vertex_start; i < file.parts[p].vertex_end && same; ++i)
            same = core::part_vertices(file, p).position(i) == core::part_vertices(*model, p).position(i);
    EXPECT_TRUE(same) << "the closed model's positions are as read";
    model.reset();
    EXPECT_EQ(renderer->geometry.retired.size(), 1u);

    // The next model's upload lets the old buffers go.
    d->app().start_file_load(d->repaint(), big);
    ASSERT_TRUE(d->run_until([&] { return d->app().viewer != nullptr; }));
    EXPECT_TRUE(renderer->geometry.retired.empty());

    // The window closing while this model's build runs.
    HeldSnapBuild second;
    second.hold(panel(*d).viewer());
    std::thread builder = second.run();
    d.reset();  // the App, then the renderer and its buffers
    EXPECT_TRUE(second.done) << "the renderer went before the build was done with its buffers";
    builder.join();
}

}  // namespace
}  // namespace kivoro::app
