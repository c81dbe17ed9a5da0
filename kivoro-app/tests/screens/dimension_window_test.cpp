// The dimension window and the host's overlay texts over a real Viewer in a
// real ImGui context (no renderer: the magnifier's picture is left out).
#include <gtest/gtest.h>

#include "kivoro/app/screens/dimension_window.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/panel_driver.hpp"

namespace kivoro::app {
namespace {
using testing::PanelDriver;

TEST(HostTextsTest, AxisLabelsBannerStatisticsAndFrameName) {
    EXPECT_EQ(axis_label(core::Axis::X, "Model axes"), "Global X");
    EXPECT_EQ(axis_label(core::Axis::Z, "Grid A"), "Grid A Z");
    EXPECT_EQ(axis_label(std::nullopt, "Grid A"), "Free axis");
    // The "Global" prefix is dropped for the model's own axes, whereas a grid's name stays in the
    // banner to tell which frame's axis is locked.
    EXPECT_EQ(axis_lock_banner("Global X"), "Locked to X axis (press its key again to release)");
    EXPECT_EQ(axis_lock_banner("Grid A Y"), "Locked to Grid A Y axis (press its key again to release)");
    const StatsCopy s{1234, 5, 9, 800, 600, 4};
    EXPECT_EQ(frame_stats_text(s, Tier::High, 1.0 / 50),
              "High   1234 tris   5/9 chunks   800\xC3\x97"
              "600 4x\n50 fps");
    // Out of range input still gives usable text: tier 7 is shown as Ultra, and a frame time of 0
    // reads as 1000 fps instead of dividing by zero.
    EXPECT_EQ(frame_stats_text({}, static_cast<Tier>(7), 0.0),
              "Ultra   0 tris   0/0 chunks   0\xC3\x97"
              "0 0x\n1000 fps");
    Viewer v = Viewer::create(core::make_synthetic_frame());
    ASSERT_FALSE(v.grids.empty());
    EXPECT_EQ(frame_name(v), "Model axes");
    // The pin holds the grid's object id and not its place in the list, so an id that is no longer
    // listed falls back to the model axes.
    v.pinned_grid = v.grids[0].object;
    EXPECT_EQ(frame_name(v), v.grids[0].name);
    v.pinned_grid = 999999;  // no longer listed
    EXPECT_EQ(frame_name(v), "Model axes");
}

TEST(HostTextsTest, DefaultPositionKeepsTheTopInShortViews) {
    // The first view starts at y 100 and is short, so the window sits 8 below its top. The second
    // leaves room to place it further down.
    EXPECT_EQ(dimension_window_position({0, 100, 800, 500}), (std::array<float, 2>{24, 108}));
    EXPECT_EQ(dimension_window_position({0, 0, 800, 1000}), (std::array<float, 2>{24, 277}));
    // Only some snap labels are shortened; "Endpoint" passes through unchanged.
    EXPECT_EQ(short_kind("On Face"), "Surface");
    EXPECT_EQ(short_kind("Endpoint"), "Endpoint");
}

TEST(DimensionWindowTest, ReadoutLinesFollowTheStartPointAndTarget) {
    Viewer v = Viewer::create(core::make_synthetic_frame());
    SnapResult t;
    t.tag = SnapTag::Point;
    t.label = "On Edge";
    // 0.3048 is one foot in metres, which is where the 12 inches expected below come from.
    t.point = {0.3048f, 0, 0};
    t.colour = 0xFF0000FF;
    // A null length stands for the row with both points, whose text is computed. The target lies
    // along X while the lock is on Y, and the length is still 12 inches: dimension_lines measures
    // to the target it is given and does not project it onto the locked axis.
    struct Row {
        bool start, target;
        const char *length, *kind, *axis;
    } rows[] = {{false, false, "No target", "No target", "Ready"},
                {false, true, "Set first point", "Edge", "First point"},
                {true, false, "No target", "No target", "Free axis"},
                {true, true, nullptr, "Edge", "Global Y"}};
    for (const Row& r : rows) {
        // The viewer is shared by all rows, so the start point and lock of the row before must be
        // cleared.
        v.pending_point.reset();
        v.axis_lock.reset();
        if (r.start) {
            v.pending_point = SnapResult{};
            v.axis_lock = r.target ? std::optional<core::Axis>(core::Axis::Y) : std::nullopt;
        }
        const DimensionLines l = dimension_lines(v, r.target ? std::optional<SnapResult>(t) : std::nullopt);
        if (r.length) EXPECT_EQ(l.length, r.length);
        else EXPECT_EQ(l.length, core::feet_inches(12.0));
        EXPECT_EQ(l.kind, r.kind);
        EXPECT_EQ(l.axis, r.axis);
    }
}

// The length line is 26 points high; the statistics are set in the monospace
// font (each character as wide as an "M" of it), two lines at 11 points.
TEST(DimensionWindowTest, LengthLineSizeAndMonospaceStatistics) {
    Viewer v = Viewer::create(core::make_synthetic_frame());
    v.dimension_tool = true;
    PanelDriver d(800, 700);
    DimensionWindowState state;
    float zoom = 4;
    const ViewRect view{0, 0, 800, 700};
    const std::string stats = frame_stats_text({1234, 5, 9, 800, 600, 4}, Tier::High, 1.0 / 50);
    d.body = [&] {
        draw_dimension_window(v, view, zoom, std::nullopt, state, nullptr);
        // The overlays are painted in the same frame as the window, so one record holds both the
        // length line and the statistics.
        paint_view_overlays(ImGui::GetWindowDrawList(), v, view, stats);
    };
    d.frames(2);
    const ui::RecordedWidget* length = nullptr;
    for (const auto& w : d.record().widgets)
        if (w.kind == "label" && w.label == "No target") length = &w;
    ASSERT_TRUE(length);
    EXPECT_FLOAT_EQ(length->rect[3] - length->rect[1], 26.0f);
    const ui::RecordedWidget* area = d.find("frame_stats");
    ASSERT_TRUE(area && monospace_font());
    const std::string first = stats.substr(0, stats.find('\n'));
    size_t chars = 0;
    // Counts characters and not bytes by skipping UTF-8 continuation bytes, which have 10 as their
    // top two bits. The multiplication sign takes two bytes but one cell.
    for (unsigned char c : first) chars += (c & 0xC0) != 0x80;
    const float em = monospace_font()->CalcTextSizeA(11.0f, FLT_MAX, 0, "M").x;
    EXPECT_NEAR(area->rect[2] - area->rect[0], em * static_cast<float>(chars), 0.5f);
    // The bottom edge of the statistics sits 8 above the bottom of the view, whatever their
    // height.
    EXPECT_EQ(area->rect[1], 700.0f - 8.0f - (area->rect[3] - area->rect[1]));
}

TEST(DimensionWindowTest, GizmoLocksAndReleasesAndThePreviewWaitsForThePointer) {
    Viewer v = Viewer::create(core::make_synthetic_frame());
    v.dimension_tool = true;
    PanelDriver d(800, 700);
    DimensionWindowState state;
    float zoom = 4;
    const ViewRect view{0, 0, 800, 700};
    // Variables are captured by reference, so changes made to v between frames show in the next
    // one.
    d.body = [&] { draw_dimension_window(v, view, zoom, std::nullopt, state, nullptr); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("Move over the model"));
    ASSERT_TRUE(d.find("Lock to X axis"));
    EXPECT_FALSE(d.find("Lock to X axis")->enabled);  // no start point
    ASSERT_TRUE(d.find_id("dimension_reference"));
    // Enabled must differ from the grid list being empty: the choice of reference can be used just
    // when there is a grid to choose.
    EXPECT_FALSE(d.find_id("dimension_reference")->enabled == v.grids.empty());
    EXPECT_EQ(d.find_id("dimension_reference")->label, "Model axes");
    // A start point is what enables the axis buttons, and the frame after it is needed before the
    // click can find them enabled.
    v.pending_point = SnapResult{};
    d.frame();
    ASSERT_TRUE(d.click("Lock to X axis"));
    EXPECT_EQ(v.axis_lock, core::Axis::X);
    EXPECT_TRUE(d.record().has_text("Global X"));
    ASSERT_TRUE(d.click("Lock to X axis"));  // the locked axis again: free
    EXPECT_FALSE(v.axis_lock);
    // Free axis releases a lock on any axis, while an axis button releases only its own.
    ASSERT_TRUE(d.click("Lock to Z axis"));
    ASSERT_TRUE(d.click("Free axis"));
    EXPECT_FALSE(v.axis_lock);
    v.dimension_tool = false;
    d.frame();
    EXPECT_FALSE(d.find("dimension_window"));
}

}  // namespace
}  // namespace kivoro::app

#include "kivoro/app/screens/document_window.hpp"

namespace kivoro::app {
namespace {

TEST(DocumentWindowTest, FitResetsTheViewAndCloseIsOffered) {
    testing::PanelDriver d(760, 600);
    // The image has a name and a size but no picture, which is enough for the layout and the
    // buttons.
    DocumentImage doc;
    doc.name = "Drawing.png";
    doc.width = 60;
    doc.height = 40;
    DocumentView view;
    // Zoom and pan are moved off their defaults so that the comparison after Fit proves a reset.
    view.zoom = 3.5f;
    view.pan = {12, -4};
    bool closed = false;
    // Gathers the result with |= because several frames may run in one click, and a later frame's
    // false would otherwise erase the true.
    d.body = [&] { closed |= plan_view_area(doc, view, true); };
    d.frames(2);
    EXPECT_TRUE(d.record().has_text("Drag to pan \xC2\xB7 scroll or pinch to zoom \xC2\xB7 double-click to zoom in"));
    ASSERT_TRUE(d.find("document_view"));
    ASSERT_TRUE(d.click("Fit"));
    EXPECT_EQ(view, DocumentView{});
    ASSERT_TRUE(d.click("Close"));
    EXPECT_TRUE(closed);
    // With false as the last argument the Close button is not drawn at all, rather than drawn
    // disabled.
    d.body = [&] { plan_view_area(doc, view, false); };
    d.frame();
    EXPECT_FALSE(d.find("Close"));
}

}  // namespace
}  // namespace kivoro::app
