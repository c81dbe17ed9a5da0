/*
 * Checks the scene and loupe paint callbacks, from the loupe's frame calculation to the pixels in
 * a GUI window. The Paint fixture moves the Renderer into the shared resources, where the
 * callbacks find it. Each gui_frame then records callbacks, prepares them, and lets the ImGui back
 * end run them on an offscreen target cleared to magenta. A loupe normally renders its own
 * magnified frame, and otherwise enlarges the finished scene picture. In both cases the scene's
 * targets, Globals and statistics must come out unchanged.
 */
#include <gtest/gtest.h>

#include <imgui_impl_opengl3.h>

#include <optional>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/app/render/paint.hpp"

namespace kivoro::app {
namespace {

using testing::ModelMaker;
using testing::pixel;
using testing::read_resolve;
using testing::test_frame;
using testing::to_byte;

TEST(LoupeFrame, CentreAndFullSpanKeepTheView) {
    SceneFrame last = test_frame(200);
    // A centre of 0.5 gives a clip offset of 2 x 0.5 - 1 = 0, and a span of 1 divides by 1, so the
    // matrix must stay as it was. The diameter alone sets the new viewport.
    const LoupeCallback whole({0.5f, 0.5f}, {1.0f, 1.0f}, 150.0f);
    const auto f = loupe_frame(last, whole, 1.0f);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(f.view_proj[i], last.view_proj[i], 1e-6) << i;
    EXPECT_EQ(f.viewport_points, (std::array<float, 2>{150.0f, 150.0f}));
    EXPECT_EQ(f.sky_top, last.sky_top);
    EXPECT_EQ(f.sky_bottom, last.sky_bottom);
}

TEST(LoupeFrame, SizesFollowThePixelsPerPoint) {
    struct Case {
        float ppp;
        uint32_t side;
    };
    const LoupeCallback loupe({0.5f, 0.5f}, {0.2f, 0.2f}, 150.0f);
    // The loupe aims at two pixels per point, with its render scale held between 1 and 2. At 1.5
    // the scale is 2 / 1.5, giving 150 x 1.5 x 1.333 = 300; at 3 it stays 1, giving 450; at 0.5 it
    // stops at 2, giving only 150.
    for (const Case c : {Case{1, 300}, Case{1.5f, 300}, Case{3, 450}, Case{0.5f, 150}}) {
        const auto f = loupe_frame(test_frame(400), loupe, c.ppp);
        EXPECT_EQ(frame_target_size(f, c.ppp)[0], c.side) << c.ppp;
    }
}

TEST(LoupeFrame, SkyGradientIsContinuedAndRegionMapsToTheSquare) {
    SceneFrame last = test_frame(200);
    // The loupe sits on the top edge, so half of it lies beyond the picture. The upper end would
    // be t = (1 + 0.4 + 1) / 2 = 1.2, which is held at 1, and the lower end is (1 - 0.4 + 1) / 2 =
    // 0.8.
    const LoupeCallback top_edge({0.25f, 0.0f}, {0.2f, 0.4f}, 100.0f);
    const auto f = loupe_frame(last, top_edge, 1.0f);
    // c_y = 1, s_y = 0.4: top t = 1, bottom t = 0.8.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(f.sky_top[i], last.sky_top[i]);
        EXPECT_FLOAT_EQ(f.sky_bottom[i], last.sky_bottom[i] + 0.8f * (last.sky_top[i] - last.sky_bottom[i]));
    }
    // Clip x becomes (x - c_x w) / s_x with c_x = 2 x 0.25 - 1.
    const float cx = -0.5f;
    // The matrix is stored by columns, so elements 0 and 12 belong to the x row and 15 to the w
    // row. The offset term drops out of element 0 because x does not contribute to w when looking
    // straight down.
    EXPECT_FLOAT_EQ(f.view_proj[0], last.view_proj[0] / 0.2f);
    EXPECT_FLOAT_EQ(f.view_proj[12], (last.view_proj[12] - cx * last.view_proj[15]) / 0.2f);

    last.tier.sky_gradient = 0;
    const auto flat = loupe_frame(last, top_edge, 1.0f);
    EXPECT_EQ(flat.sky_bottom, last.sky_bottom);
}

// The GUI side: Dear ImGui with its OpenGL3 back end drawing into an
// offscreen 128 x 128 target, the Renderer in the paint-callback resources.
class Paint : public testing::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it must be checked here
        // before ImGui's back end is started without a GL context.
        if (IsSkipped()) return;
        gui.emplace(kivoro::testing::GuiOptions{.gl_backend = true, .display_size = ImVec2(128, 128)});
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1, 1);
        ASSERT_TRUE(gui->backend_up());
        target = std::make_unique<OffscreenTarget>(128, 128);
    }
    // The GUI is shut down before the members and the base fixture are destroyed. After a skipped
    // SetUp the optional is empty and the reset does nothing.
    void TearDown() override { gui.reset(); }
    // Ownership moves into the resources and renderer becomes null. Tests must therefore call show
    // before this, and reach the renderer through installed afterwards.
    void install_renderer() {
        resources.write([&](TypeMap& map) { map.insert(std::move(*renderer)); });
        renderer.reset();
    }
    // Valid only after install_renderer, since the pointer from the map is dereferenced without a
    // check. The reference refers to the object inside the map, not to a copy.
    Renderer& installed() {
        return *resources.write([](TypeMap& map) { return map.get<Renderer>(); });
    }
    // One GUI frame: `add` puts callbacks on the background list; returns the target, top row first.
    template <class F>
    std::vector<uint8_t> gui_frame(F&& add) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        PaintCallbacks callbacks(resources);
        add(ImGui::GetBackgroundDrawList(), callbacks);
        ImGui::Render();
        // prepare comes before the target is bound, because offscreen rendering uses framebuffers
        // of its own. The callbacks are cleared only after RenderDrawData, which is what runs the
        // entries they put on the draw list.
        callbacks.prepare(ScreenDescriptor{{128, 128}, 1.0f});
        target->bind();
        // glClear obeys the scissor box, so one left on by an earlier GUI frame would restrict the
        // clearing.
        glDisable(GL_SCISSOR_TEST);
        // Magenta has no green, while the sky has plenty; a green value of 0 therefore tells the
        // tests that nothing was drawn at a pixel.
        glClearColor(1, 0, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        callbacks.clear();
        return target->read_top_down();
    }

    std::optional<kivoro::testing::GuiContext> gui;  // ImGui's own font
    std::unique_ptr<OffscreenTarget> target;
    PaintCallbackResources resources;
};

TEST_F(Paint, SceneCallbackFillsTheViewerRectangleUpright) {
    show(ModelMaker().finish());
    install_renderer();
    auto frame = test_frame(64);
    const auto stats = frame.stats;
    const auto img = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
        // The rectangle covers columns and rows 16 to 79. The checks use its first and last rows,
        // 16 and 79, and the columns just outside, 15 and 80, so a shift by one pixel or an
        // upside-down picture shows up.
        cbs.add(list, new_scene_paint_callback({16, 16}, {80, 80}, frame));
    });
    const auto outside = pixel(img, 128, 100, 100), top = pixel(img, 128, 48, 16), bottom = pixel(img, 128, 48, 79);
    EXPECT_EQ(outside.r, 255);
    EXPECT_EQ(outside.g, 0);
    EXPECT_NEAR(top.r, to_byte(0.5f), 3);  // the sky's top colour at the top of the rectangle
    EXPECT_NEAR(bottom.r, to_byte(0.9f), 3);
    EXPECT_EQ(pixel(img, 128, 15, 48).g, 0);  // nothing left of the rectangle
    EXPECT_EQ(pixel(img, 128, 80, 48).g, 0);

    auto& r = installed();
    ASSERT_TRUE(r.last_frame);
    // The frame is kept for later use without its stats, so rendering from it again cannot
    // overwrite the viewer's numbers.
    EXPECT_FALSE(r.last_frame->stats);
    std::lock_guard lock(stats->mutex);
    EXPECT_EQ(stats->width, 64u);
}

TEST_F(Paint, WithoutARendererNothingIsDrawn) {
    auto frame = test_frame(64);
    const auto img = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
        cbs.add(list, new_scene_paint_callback({16, 16}, {80, 80}, frame));
        cbs.add(list, new_loupe_paint_callback({60, 60}, LoupeCallback({0.5f, 0.5f}, {0.2f, 0.2f}, 40.0f)));
    });
    // The pixel lies inside the scene's rectangle and still has the clear colour, so a missing
    // renderer makes the callback do nothing instead of failing.
    EXPECT_EQ(pixel(img, 128, 48, 48).g, 0);
}

TEST_F(Paint, LoupeRendersItsOwnFrameInACircle) {
    ModelMaker mk;
    const uint32_t red = mk.material({1, 0, 0, 1});
    const uint32_t o = mk.object();
    mk.square(o, red, 0, 0, 0.3f, 0);  // small in the view, fills the magnified square
    show(mk.finish());
    install_renderer();
    auto frame = test_frame(64);
    const auto stats = frame.stats;
    const auto img = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
        cbs.add(list, new_scene_paint_callback({0, 0}, {64, 64}, frame));
        cbs.add(list, new_loupe_paint_callback({100, 100}, LoupeCallback({0.5f, 0.5f}, {0.1f, 0.1f}, 40.0f)));
    });
    auto& r = installed();
    EXPECT_TRUE(r.loupe_ready);
    ASSERT_TRUE(r.loupe_targets);
    EXPECT_EQ(r.loupe_targets->width, 80u);  // 40 points at render scale 2
    EXPECT_EQ(r.targets->width, 64u);        // the scene's targets are back in place
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r.last_globals->view_proj[i], frame.view_proj[i]);  // scene Globals restored
    Globals in_buffer;
    glGetNamedBufferSubData(r.globals.id(), 0, sizeof in_buffer, &in_buffer);
    EXPECT_EQ(in_buffer.view_proj, frame.view_proj);
    LoupeUniform u;
    glGetNamedBufferSubData(r.loupe.id(), 0, sizeof u, &u);
    // The loupe's own frame already shows just the magnified region, so the final draw samples all
    // of it: centre 0.5, span 1. The span of 0.1 has gone into the matrix instead.
    EXPECT_EQ(u.center, (std::array<float, 2>{0.5f, 0.5f}));
    EXPECT_EQ(u.span, (std::array<float, 2>{1.0f, 1.0f}));

    // The circle has a radius of 20 around (100, 100). The corner at (82, 82) is inside its
    // bounding square but 18 x 1.414 = 25.5 away from the centre, so it tells a circle from a
    // square.
    const auto centre = pixel(img, 128, 100, 100), corner = pixel(img, 128, 82, 82), off = pixel(img, 128, 100, 70);
    EXPECT_GT(centre.r, 200);
    EXPECT_LT(centre.g, 20);  // the red square, magnified
    EXPECT_EQ(corner.r, 255);
    EXPECT_EQ(corner.b, 255);  // outside the circle: the GUI's own clear colour
    EXPECT_EQ(off.b, 255);
    std::lock_guard lock(stats->mutex);
    EXPECT_EQ(stats->width, 64u);  // the loupe's render never writes the viewer's statistics
}

TEST_F(Paint, LoupeFallsBackToMagnifyingTheScene) {
    show(ModelMaker().finish());
    install_renderer();
    auto frame = test_frame(64);
    // Each loupe rules out a frame of its own in a different way: a diameter of 0.5 is less than
    // one point, and a span of 0 would mean dividing the matrix by zero.
    for (const auto& loupe :
         {LoupeCallback({0.5f, 0.1f}, {0.2f, 0.2f}, 0.5f), LoupeCallback({0.5f, 0.1f}, {0.0f, 0.2f}, 40.0f)}) {
        const auto img = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
            cbs.add(list, new_scene_paint_callback({0, 0}, {64, 64}, frame));
            cbs.add(list, new_loupe_paint_callback({100, 100}, loupe));
        });
        auto& r = installed();
        EXPECT_FALSE(r.loupe_ready);
        LoupeUniform u;
        glGetNamedBufferSubData(r.loupe.id(), 0, sizeof u, &u);
        // In the fallback the loupe's own centre and span reach the shader, which enlarges that
        // part of the scene picture.
        EXPECT_EQ(u.center, loupe.center);
        EXPECT_EQ(u.span, loupe.span);
        if (loupe.diameter >= 1.0f) {
            // Near the top of the scene picture: the upper sky colour, magnified.
            EXPECT_NEAR(pixel(img, 128, 100, 100).r, to_byte(0.5f + 0.4f * 0.1f), 4);
        }
    }
    EXPECT_FALSE(installed().loupe_targets);  // never rendered its own frame
}

// The loupe warmed behind a swap leaves every picture as it was: the scene's,
// the bound target's but for its one pixel, and the first real loupe's.
TEST_F(Paint, WarmingTheLoupeChangesNoPicture) {
    ModelMaker mk;
    const uint32_t red = mk.material({1, 0, 0, 1}), blue = mk.material({0, 0, 1, 1});
    const uint32_t o = mk.object();
    mk.square(o, red, -0.2f, 0.1f, 0.15f, 0);
    mk.square(o, blue, 0.25f, -0.2f, 0.2f, 0.1f);
    // The model is built once, so both runs below draw the same data and their pictures can be
    // compared byte for byte.
    const core::ModelTables model = mk.finish();
    const auto frame = test_frame(64);
    const LoupeCallback loupe({0.45f, 0.55f}, {0.3f, 0.3f}, 40.0f);
    const ScreenDescriptor screen{{128, 128}, 1.0f};
    auto pictures = [&](bool warm) -> std::pair<std::vector<uint8_t>, std::vector<uint8_t>> {
        // Each run needs a new renderer, because install_renderer has emptied the pointer and
        // because loupe targets left from one run would spoil the comparison.
        renderer = std::make_unique<Renderer>(Renderer::create({GL_RGBA8, forced_samples(), gl_renderer()}));
        show(model);
        install_renderer();
        const auto scene_only = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
            cbs.add(list, new_scene_paint_callback({0, 0}, {64, 64}, frame));
        });
        if (warm) {
            // Taken before warming, so the check at the end of this block can show that the
            // scene's resolved picture was not drawn over.
            const auto scene_before = read_resolve(installed());
            for (int step = 0; step < 2; ++step)
                EXPECT_TRUE(resources.write([&](TypeMap& map) { return warm_loupe(map, screen, step); })) << step;
            EXPECT_TRUE(installed().loupe_targets);
            auto behind = target->read_top_down();
            // The picture is read with the top row first, so the bottom-left pixel is x = 0, y =
            // 127, or index 127 x 128 in the loop below. The scene covers only the upper left 64 x
            // 64, so this pixel was magenta before.
            const auto drawn = pixel(behind, 128, 0, 127);
            EXPECT_FALSE(drawn.r == 255 && drawn.g == 0 && drawn.b == 255);  // the magnifier went into that pixel
            for (size_t i = 0; i < behind.size(); ++i)
                if (i / 4 != 127 * 128) {  // all but the bottom-left pixel
                    EXPECT_EQ(behind[i], scene_only[i]) << "byte " << i;
                }
            Renderer& r = installed();
            // Warming must not leave the loupe marked as ready, since no callback has prepared a
            // real loupe frame yet.
            EXPECT_FALSE(r.loupe_ready);
            EXPECT_EQ(r.targets->width, 64u);
            Globals in_buffer;
            glGetNamedBufferSubData(r.globals.id(), 0, sizeof in_buffer, &in_buffer);
            EXPECT_EQ(in_buffer.view_proj, frame.view_proj);
            EXPECT_EQ(read_resolve(r), scene_before);
        }
        // Read before the loupe is drawn, so the first picture of the pair shows the effect of
        // warming alone.
        const auto scene = read_resolve(installed());
        const auto with_loupe = gui_frame([&](ImDrawList* list, PaintCallbacks& cbs) {
            cbs.add(list, new_scene_paint_callback({0, 0}, {64, 64}, frame));
            cbs.add(list, new_loupe_paint_callback({100, 100}, loupe));
        });
        EXPECT_TRUE(installed().loupe_ready);
        return std::pair(scene, with_loupe);
    };
    const auto plain = pictures(false);
    const auto warmed = pictures(true);
    // The comparisons are exact, without tolerance: both runs use the same context, model and
    // frame, so warming is the only difference between them.
    EXPECT_EQ(plain.first, warmed.first);    // the scene's resolved frame
    EXPECT_EQ(plain.second, warmed.second);  // the window, loupe and all
    const auto centre = pixel(warmed.second, 128, 100, 100);
    EXPECT_GT(centre.r + centre.b, 200);  // the loupe shows the model
}

}  // namespace
}  // namespace kivoro::app
