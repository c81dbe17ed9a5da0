// The document view: zoom, double click and pan rules, the two-finger pinch
// (pan by the centre's movement, zoom about it, no drag pan until every
// finger is up), and the widget's double click in a real ImGui frame.
#include <gtest/gtest.h>

#include "kivoro/app/screens/document_view.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {

TEST(DocumentViewTest, DoubleClickZoomsAboutThePointAndBack) {
    const DocumentArea area{{0, 0}, {200, 100}};
    const ImVec2 picture(400, 200);
    DocumentView v;
    document_double_click(v, area, picture, ImVec2(50, 50));
    EXPECT_FLOAT_EQ(v.zoom, 2.5f);
    EXPECT_FLOAT_EQ(v.pan[0], 75.0f);  // the picture point under (50, 50) stays there
    EXPECT_FLOAT_EQ(v.pan[1], 0.0f);
    document_double_click(v, area, picture, ImVec2(10, 10));
    EXPECT_EQ(v, DocumentView{});
}

TEST(DocumentViewTest, ZoomLimitsAndPanClamp) {
    const DocumentArea area{{0, 0}, {200, 100}};
    const ImVec2 picture(400, 200);
    DocumentView v;
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 0.01f, 0.2f);
    EXPECT_FLOAT_EQ(v.zoom, 0.2f);
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(v.zoom, 1.0f);
    zoom_document_view_at(v, area, picture, ImVec2(100, 50), 1000.0f, 1.0f);
    EXPECT_FLOAT_EQ(v.zoom, 40.0f);
    v = {1.0f, {30, -30}, false, std::nullopt};
    clamp_document_pan(v, area, picture);  // fitted: stays centred
    EXPECT_EQ(v.pan, (std::array<float, 2>{0, 0}));
    v = {2.0f, {500, -500}, false, std::nullopt};
    clamp_document_pan(v, area, picture);  // 400 × 200 shown in 200 × 100
    EXPECT_EQ(v.pan, (std::array<float, 2>{100, -50}));
}

TEST(DocumentViewTest, PinchPansByTheCentresMovementAndZoomsAboutIt) {
    const DocumentArea area{{0, 0}, {200, 100}};
    const ImVec2 picture(400, 200);
    DocumentView v;
    document_pinch(v, area, picture, {{100, 50}, 2.0f}, 1.0f);  // the first frame only zooms
    EXPECT_TRUE(v.pinching);
    EXPECT_FLOAT_EQ(v.zoom, 2.0f);
    EXPECT_EQ(v.pan, (std::array<float, 2>{0, 0}));  // about the area's centre
    document_pinch(v, area, picture, {{110, 40}, 1.0f}, 1.0f);
    EXPECT_EQ(v.pan, (std::array<float, 2>{10, -10}));
    document_pinch(v, area, picture, {{110, 40}, 0.1f}, 1.0f);  // never below the minimum
    EXPECT_FLOAT_EQ(v.zoom, 1.0f);
    // One finger swapped for another: the new centre is where the pan goes on from.
    const std::array<float, 2> pan = v.pan;
    document_pinch(v, area, picture, {{150, 70}, 1.0f, std::array<float, 2>{150, 70}}, 1.0f);
    EXPECT_EQ(v.pan, pan);
    document_pinch(v, area, picture, {{160, 70}, 1.0f, std::array<float, 2>{155, 70}}, 1.0f);
    EXPECT_EQ(v.pan, (std::array<float, 2>{pan[0] + 5, pan[1]}));
}

DocumentImage picture_of(uint32_t w, uint32_t h) {
    DocumentImage d;
    d.name = "Sheet / gravlokdocument";
    d.width = w;
    d.height = h;
    return d;
}

TEST(DocumentViewWidget, DoubleClickZoomsToTwoAndAHalfThenBack) {
    testing::PanelDriver ui(400, 300);
    const DocumentImage d = picture_of(400, 200);
    DocumentView v;
    ui.body = [&] { show_document_view({{0, 0}, {400, 300}}, d, v, 0.2f); };
    ui.frame();
    ASSERT_TRUE(ui.find("document_view"));
    auto double_click = [&](ImVec2 at) {
        ui.click_at(at);
        ui.click_at(at);
    };
    double_click(ImVec2(300, 150));
    EXPECT_FLOAT_EQ(v.zoom, 2.5f);
    EXPECT_NEAR(v.pan[0], -150.0f, 0.01f);    // the point under the pointer stays there
    for (int i = 0; i < 30; ++i) ui.frame();  // a pause, so that the next click starts a new pair
    double_click(ImVec2(300, 150));
    EXPECT_EQ(v, DocumentView{});
}

TEST(DocumentViewWidget, APinchHoldsOffDragPanningUntilEveryFingerIsUp) {
    testing::PanelDriver ui(400, 300);
    const DocumentImage d = picture_of(400, 200);
    DocumentView v;
    v.zoom = 3.0f;
    std::optional<TouchGesture> gesture;
    ui.body = [&] { show_document_view({{0, 0}, {400, 300}}, d, v, 1.0f, gesture); };
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(200, 150);
    io.MouseDown[0] = true;
    ui.frame();
    gesture = TouchGesture{{200, 150}, 1.0f};
    ui.frame();
    gesture = TouchGesture{{220, 150}, 1.0f};
    ui.frame();
    EXPECT_TRUE(v.pinching);
    EXPECT_FLOAT_EQ(v.pan[0], 20.0f);
    // One finger left down and moving: no pan while the pinch holds.
    gesture.reset();
    io.MousePos = ImVec2(260, 150);
    ui.frame();
    ui.frame();
    EXPECT_FLOAT_EQ(v.pan[0], 20.0f);
    io.MouseDown[0] = false;
    ui.frame();
    EXPECT_FALSE(v.pinching);
    EXPECT_FALSE(v.pinch_centre);
}

}  // namespace
}  // namespace kivoro::app
