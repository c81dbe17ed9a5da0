// The overlay primitives over the synthetic frame, read back from the draw
// list: colours by kind of dimension, ends behind the eye, shared end markers.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "kivoro/app/viewer_panel/overlays.hpp"
#include "kivoro/testing/imgui_context.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::app {
namespace {

// Keeps one ImGui frame open for the length of a test and draws the overlays into a list of its
// own. A test changes viewer or in, then calls a helper that redraws from scratch and reads the
// vertices back, telling the shapes apart by their exact colour.
class OverlaysTest : public ::testing::Test {
protected:
    void SetUp() override {
        gui.emplace(kivoro::testing::GuiOptions{.display_size = ImVec2(1200, 800)});
        ImGuiIO& io = ImGui::GetIO();
        // NewFrame comes before the list is used because it fills in the font and the full-screen
        // clip rectangle of the shared data the list points to.
        ImGui::NewFrame();
        list = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
        list->_ResetForNewFrame();
        // A reset list has an empty clip rectangle and no texture. Text would be culled by the
        // first, and ImGui asserts that the font's texture is the current one when text is added.
        list->PushClipRectFullScreen();
        list->PushTextureID(io.Fonts->TexID);
        static const core::ModelTables frame = core::make_synthetic_frame();
        viewer = std::make_unique<Viewer>(Viewer::create(frame));
        // 1200 / 800, the shape of in.rect; the projection and the screen points fit together only
        // while these two agree.
        viewer->view_aspect = 1.5f;
        viewer->frame_all();
        in.rect = {0, 0, 1200, 800};
    }
    void TearDown() override {
        // The list goes first, as it holds a pointer into the context that gui.reset() destroys.
        list.reset();
        ImGui::EndFrame();
        gui.reset();
    }
    // Redraws and counts the vertices of exactly this colour, alpha included, so the transparent
    // outer vertices of anti-aliased edges are left out. The list stays filled afterwards, and
    // some callers go on to read it.
    size_t vertices_of(ImU32 colour) {
        list->_ResetForNewFrame();
        list->PushClipRectFullScreen();
        list->PushTextureID(ImGui::GetIO().Fonts->TexID);
        draw_overlays(list.get(), *viewer, in);
        return static_cast<size_t>(std::count_if(list->VtxBuffer.begin(), list->VtxBuffer.end(),
                                                 [&](const ImDrawVert& v) { return v.col == colour; }));
    }
    // The box of the vertices drawn in `colour`: min x, min y, max x, max y.
    std::optional<std::array<float, 4>> box_of(ImU32 colour) {
        vertices_of(colour);
        std::optional<std::array<float, 4>> b;
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.col != colour) continue;
            // Starting from the first match keeps the origin out of the box; with no match the
            // result stays empty.
            if (!b) b = std::array<float, 4>{v.pos.x, v.pos.y, v.pos.x, v.pos.y};
            *b = {std::min((*b)[0], v.pos.x), std::min((*b)[1], v.pos.y), std::max((*b)[2], v.pos.x),
                  std::max((*b)[3], v.pos.y)};
        }
        return b;
    }
    size_t list_size() {
        list->_ResetForNewFrame();
        list->PushClipRectFullScreen();
        list->PushTextureID(ImGui::GetIO().Fonts->TexID);
        draw_overlays(list.get(), *viewer, in);
        return static_cast<size_t>(list->VtxBuffer.size());
    }
    // A dimension 2 units long in x from the model's centre. Its anchors equal its ends, so a test
    // that moves an end moves the anchor as well.
    Dimension along_x(std::string id) {
        Dimension d;
        d.id = std::move(id);
        d.start = d.anchor_start = viewer->model_centre;
        d.end = d.anchor_end = {viewer->model_centre[0] + 2, viewer->model_centre[1], viewer->model_centre[2]};
        d.start_kind = d.end_kind = core::SnapKind::Endpoint;
        return d;
    }
    std::optional<kivoro::testing::GuiContext> gui;  // ImGui's own font
    std::unique_ptr<ImDrawList> list;
    std::unique_ptr<Viewer> viewer;
    OverlayInput in;
};

// These must equal the overlay's own colours to the last bit: a changed shade there makes a count
// zero here, which would also let the checks for zero pass.
constexpr ImU32 kRed = IM_COL32(220, 40, 40, 255), kBlue = IM_COL32(48, 96, 230, 255),
                kOrange = IM_COL32(255, 150, 0, 255), kLegGrey = IM_COL32(96, 100, 110, 255),
                kAxisX = IM_COL32(214, 48, 48, 255), kEndpoint = IM_COL32(45, 210, 80, 255);

TEST_F(OverlaysTest, DimensionColoursFollowTheirKind) {
    // Hides the model's own dimensions, so the counts come from the viewer's list alone.
    viewer->dimensions_shown = false;
    viewer->dimensions = {along_x("1")};
    EXPECT_GT(vertices_of(kRed), 0u);
    EXPECT_EQ(vertices_of(kBlue), 0u);
    viewer->dimensions = {along_x("tophole:C1")};
    EXPECT_GT(vertices_of(kBlue), 0u) << "a top-hole dimension is blue";
    viewer->selected_dimension = 0;
    EXPECT_EQ(vertices_of(kBlue), 0u);
    EXPECT_GT(vertices_of(kOrange), 0u) << "selected is orange";
    viewer->selected_dimension.reset();
    Dimension slanted = along_x("2");
    // Now 2 in x and 1.5 in y, so the line follows no single axis.
    slanted.end[1] += 1.5f;
    slanted.anchor_end = slanted.end;
    viewer->dimensions = {slanted};
    EXPECT_GT(vertices_of(kLegGrey), 0u) << "a slanted dimension is grey";
    EXPECT_GT(vertices_of(kAxisX), 0u) << "with its x leg";
}

TEST_F(OverlaysTest, AnEndBehindTheEyeDrawsNothingAndSharedEndpointsOneMarker) {
    viewer->dimensions_shown = false;
    Dimension d = along_x("1");
    const Vec3 f = viewer->camera.forward(), e = viewer->camera.eye;
    // Five units from the eye against its forward direction, while the start stays in view.
    d.end = d.anchor_end = {e[0] - 5 * f[0], e[1] - 5 * f[1], e[2] - 5 * f[2]};
    viewer->dimensions = {d};
    EXPECT_EQ(vertices_of(kRed), 0u) << "nothing of a dimension with an end behind the eye, not even its label";

    Dimension a = along_x("1"), b = along_x("2");
    b.end = b.anchor_end = {b.start[0], b.start[1], b.start[2] + 2};
    viewer->dimensions = {a};
    const size_t one = vertices_of(kEndpoint);  // two ends, two markers
    viewer->dimensions = {a, b};                // b shares a's start
    // Three distinct points instead of two: if a alone gave 24 vertices, both give 36, where a
    // second marker on the shared start would give 48.
    EXPECT_EQ(vertices_of(kEndpoint), one * 3 / 2) << "the shared start shows one marker";
}

TEST_F(OverlaysTest, TheDragMarkerAndNonFinitePointsAreSafe) {
    const ImU32 marker = IM_COL32(0, 100, 180, 255);
    in.drag_anchor = viewer->model_centre;
    EXPECT_GT(vertices_of(marker), 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    in.drag_anchor = Vec3{nan, 0, 0};
    EXPECT_EQ(vertices_of(marker), 0u);
    Dimension d = along_x("1");
    // Only start becomes infinite; anchor_start keeps its finite value.
    d.start[0] = std::numeric_limits<float>::infinity();
    viewer->dimensions = {d};
    vertices_of(kRed);  // must not crash
}

TEST_F(OverlaysTest, TheGhostCommentSits10MetresAlongARayThatMissesAndTheModelsOwnDimensionsHideWhenOff) {
    constexpr ImU32 kWaiting = IM_COL32(140, 204, 255, 255);
    viewer->comment_to_place = "Check";
    EXPECT_EQ(vertices_of(kWaiting), 0u) << "no pointer, no ghost";
    // A corner of the view that shows sky: the ghost stands 10 m along the ray, right under the pointer.
    in.pointer = std::array<float, 2>{4, 4};
    // Turns pixel (4, 4) into view coordinates from -1 to 1, with y pointing up: about (-0.993,
    // 0.99), the top left corner.
    const CameraRay ray = viewer->camera.screen_ray(2 * 4 / 1200.0f - 1, 1 - 2 * 4 / 800.0f, viewer->view_aspect);
    // The 10 m distance applies only to a ray that hits nothing, so the corner has to show no
    // geometry.
    ASSERT_FALSE(viewer->cast(ray.origin, ray.direction));
    const Vec3 ghost{ray.origin[0] + 10 * ray.direction[0], ray.origin[1] + 10 * ray.direction[1],
                     ray.origin[2] + 10 * ray.direction[2]};
    const auto at = screen_point(*viewer, ghost, in.rect, viewer->view_aspect);
    ASSERT_TRUE(at);
    EXPECT_NEAR((*at)[0], 4, 0.5f);
    EXPECT_NEAR((*at)[1], 4, 0.5f);
    EXPECT_GT(vertices_of(kWaiting), 0u);
    viewer->comment_to_place.reset();
    in.pointer.reset();

    if (viewer->model().dimensions.empty()) GTEST_SKIP() << "the frame has no dimensions of its own";
    // With the viewer's own dimensions gone, the drop in the total vertex count can come only from
    // the model's.
    viewer->dimensions.clear();
    viewer->dimensions_shown = true;
    const size_t shown = list_size();
    viewer->dimensions_shown = false;
    EXPECT_LT(list_size(), shown);
}

TEST_F(OverlaysTest, TheWaitingHintSitsAtTheTopAndPinRingsAndModelLabelsKeepTheirSizes) {
    viewer->dimensions_shown = false;
    // A rectangle away from the origin shows that the hint follows the view and not the window:
    // its centre is (100 + 1100) / 2 = 600 across and 50 + 18 = 68 down.
    in.rect = {100, 50, 1100, 750};
    // The hint, in dark text, centred across the view 18 points below its top.
    viewer->comment_to_place = "Check";
    in.pointer = std::array<float, 2>{600, 400};
    if (const auto hint = box_of(IM_COL32(30, 30, 30, 255))) {
        EXPECT_NEAR(((*hint)[0] + (*hint)[2]) / 2, 600, 2);
        EXPECT_NEAR(((*hint)[1] + (*hint)[3]) / 2, 50 + 18, 3);
    } else {
        ADD_FAILURE() << "no hint";
    }
    viewer->comment_to_place.reset();
    in.pointer.reset();
    in.rect = {0, 0, 1200, 800};

    // A pin's rim: a ring of stroke 1.5, its full-colour core 0.5 wide (the stroke less its fringe).
    viewer->comments = {Comment{"1", "Bolt", viewer->model_centre}};
    const auto pin = screen_point(*viewer, viewer->model_centre, in.rect, viewer->view_aspect);
    ASSERT_TRUE(pin);
    // Called for its redraw; the loop below measures the vertices it leaves in the list.
    vertices_of(IM_COL32(7, 47, 90, 255));
    float nearest = 1e9f, farthest = 0;
    for (const ImDrawVert& v : list->VtxBuffer)
        if (v.col == IM_COL32(7, 47, 90, 255)) {
            const float r = std::hypot(v.pos.x - (*pin)[0], v.pos.y - (*pin)[1]);
            nearest = std::min(nearest, r);
            farthest = std::max(farthest, r);
        }
    EXPECT_NEAR(farthest - nearest, 0.5f, 0.1f);
    // ImGui draws a circle's outline half a point inside the radius it is given, so radius 7 puts
    // the middle of the stroke at 6.5 and its core at about 6.25 to 6.75.
    EXPECT_NEAR((farthest + nearest) / 2, 6.5f, 0.3f) << "radius 7";
    viewer->comments.clear();

    // A model dimension's label box: the text's height plus 2 (less the half-point fringe on each side).
    ASSERT_FALSE(viewer->model().dimensions.empty());
    viewer->dimensions_shown = true;
    // One flag for each model dimension, with only the first switched on, so that the box spans a
    // single label.
    viewer->dimension_visible.assign(viewer->model().dimensions.size(), 0);
    viewer->dimension_visible[0] = 1;
    const auto label = box_of(IM_COL32(255, 255, 255, 215));
    ASSERT_TRUE(label);
    // ImGui's own font is 13 high, so the box is 15 and its full-colour part 14.
    EXPECT_NEAR((*label)[3] - (*label)[1], 13 + 2 - 1, 0.1f);
}

}  // namespace
}  // namespace kivoro::app
