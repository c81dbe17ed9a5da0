// The texts painted over the 3D view through the real frame UI (ui driver):
// a dimension's legs, the newest dimension's readout and the waiting
// comment's hint below it, and the snap label near the view's edge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "viewer_panel_fixture.hpp"

namespace kivoro::app {
namespace {
using testing::ViewerPanelTest;

std::vector<ui::RecordedWidget> overlays(const testing::UiDriver& d, std::string_view prefix) {
    std::vector<ui::RecordedWidget> out;
    for (const auto& w : d.record().widgets)
        if (w.kind == "overlay" && w.label.starts_with(prefix)) out.push_back(w);
    return out;
}

// A dimension along one axis of its frame is its own leg; one that leaves
// that axis shows a leg along each axis it runs along.
TEST_F(ViewerPanelTest, LegsOnlyForADimensionAlongMoreThanOneAxis) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    const Vec3 t = v.camera.target;
    struct Case {
        Vec3 step;
        std::vector<std::string> legs;  // axis letters, in drawing order
    } cases[] = {
        {{3, 0, 0}, {}},
        {{0, 0, 2}, {}},
        {{3, 0, 1}, {"X", "Z"}},
        {{1, 2, 1}, {"X", "Y", "Z"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.step[0]) + "," + std::to_string(c.step[1]) + "," + std::to_string(c.step[2]));
        v.dimensions.clear();
        v.dimensions.push_back(Dimension{"1", t, {t[0] + c.step[0], t[1] + c.step[1], t[2] + c.step[2]}});
        v.redraw = 1;
        d->frames(2);
        std::vector<std::string> legs;
        for (const auto& w : overlays(*d, "leg ")) legs.push_back(w.label.substr(4, 1));
        EXPECT_EQ(legs, c.legs);
    }
}

// The waiting comment's hint stays clear of the newest dimension's readout
// (both at the top of the view), and sits at top + 18 when there is none.
TEST_F(ViewerPanelTest, TheCommentHintSitsBelowTheNewestDimensionsReadout) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    const auto at = on_model(*d);
    d->move_to(at[0], at[1]);
    v.comment_to_place = "Check this bolt";
    d->frames(2);
    const ViewRect view = rect(*d);
    auto hints = overlays(*d, "comment_hint");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NEAR((hints[0].rect[1] + hints[0].rect[3]) / 2, view.top + 18, 0.5f);

    const Vec3 t = v.camera.target;
    v.dimensions.push_back(Dimension{"1", t, {t[0] + 3, t[1], t[2] + 1}});
    d->frames(2);
    const auto readout = overlays(*d, "dimension_readout");
    hints = overlays(*d, "comment_hint");
    ASSERT_EQ(readout.size(), 1u);
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_NEAR(readout[0].rect[1], view.top + 8, 0.5f);
    EXPECT_GE(hints[0].rect[1], readout[0].rect[3]) << "the hint overprints the readout";
    EXPECT_TRUE(d->record().has_text_containing("\xCE\x94X "));
}

// A snap near the view's right edge keeps its label inside the view.
TEST_F(ViewerPanelTest, TheSnapLabelStaysInsideTheView) {
    auto d = open();
    Viewer& v = panel(*d).viewer();
    d->key(Key::L);
    d->frame();
    ASSERT_TRUE(v.dimension_tool);
    const ViewRect view = rect(*d);
    // The model panned until its rightmost point shown lies under the view's right edge.
    auto rightmost = [&] {
        std::array<float, 2> best{view.left, 0};
        for (float y = view.top + 0.2f * view.height(); y < view.top + 0.8f * view.height(); y += 8)
            for (float x = view.left; x < view.right; x += 4)
                if (x > best[0] && v.pick_at(2 * (x - view.left) / view.width() - 1,
                                             1 - 2 * (y - view.top) / view.height(), v.view_aspect))
                    best = {x, y};
        return best;
    };
    for (int i = 0; i < 4 && rightmost()[0] < view.right - 30; ++i)
        drag(*d, PointerButton::Primary, off_model(*d), view.right - 12 - rightmost()[0], 0);
    bool tried = false;
    for (float y = view.top + 0.2f * view.height(); y < view.top + 0.8f * view.height(); y += 12) {
        for (float x = view.right - 4; x > view.right - 40; x -= 6) {
            const float nx = 2 * (x - view.left) / view.width() - 1, ny = 1 - 2 * (y - view.top) / view.height();
            if (!uncovered(*d, x, y) || !v.pick_at(nx, ny, v.view_aspect)) continue;
            d->move_to(x, y);
            d->frames(2);
            if (!v.hover_snap) continue;
            const auto labels = overlays(*d, "snap ");
            if (labels.empty()) continue;
            tried = true;
            for (const auto& l : labels) {
                EXPECT_GE(l.rect[0], view.left) << l.label << " at " << x << "," << y;
                EXPECT_LE(l.rect[2], view.right) << l.label << " at " << x << "," << y;
                EXPECT_GE(l.rect[1], view.top) << l.label;
                EXPECT_LE(l.rect[3], view.bottom) << l.label;
            }
        }
    }
    EXPECT_TRUE(tried) << "no snap near the view's right edge; the model reaches " << rightmost()[0];
}

}  // namespace
}  // namespace kivoro::app
