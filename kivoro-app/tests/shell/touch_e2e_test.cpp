// The touch layout in the real window under Xvfb, driven by pushed finger
// events (Xvfb has no touch device): the host turns the test's finger lines
// into SDL finger and multi-gesture events in the real event loop, and the
// test checks the camera, selection and loupe the frames report, the sheets'
// places against the layout's numbers, and window pictures (e2e-touch-*.png
// in the build folder).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

fs::path build_dir() { return fs::path(test::e2e_detail::env_or("KIVORO_BINARY_DIR")); }
fs::path sample_model() { return build_dir() / "sample" / "sample-frame.kmodel"; }

std::string widgets_text(const test::E2eFrame& f) {
    std::string out;
    for (const auto& w : f.widgets)
        out += "\n" + w.kind + " '" + w.label + "' " + std::to_string(w.rect[0]) + "," + std::to_string(w.rect[1]) +
               " " + std::to_string(w.rect[2]) + "," + std::to_string(w.rect[3]);
    return out;
}

float distance(const std::array<float, 3>& a, const std::array<float, 3>& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

const test::E2eWidget* area(const test::E2eFrame& f, std::string_view label) {
    for (const auto& w : f.widgets)
        if (w.kind == "area" && w.label == label) return &w;
    return nullptr;
}

// Pixels that differ between two pictures (ImageMagick's compare).
long differing_pixels(const fs::path& a, const fs::path& b) {
    auto out = test::e2e_detail::run("compare -metric AE " + test::e2e_detail::quoted(test::e2e_detail::shell_path(a)) +
                                     " " + test::e2e_detail::quoted(test::e2e_detail::shell_path(b)) +
                                     " null: 2>&1; true");
    return out ? std::atol(out->c_str()) : -1;
}

bool inside(const std::array<float, 4>& r, float x, float y, float margin = 0) {
    return x >= r[0] - margin && x <= r[2] + margin && y >= r[1] - margin && y <= r[3] + margin;
}

// A point of the view with no panel within 16 points of it.
bool free_point(const test::E2eFrame& f, float x, float y) {
    const test::E2eWidget* view = f.find("viewer_panel");
    if (!view || !inside(view->rect, x, y, -16)) return false;
    for (const auto& w : f.widgets)
        if (w.kind == "area" && w.label != "viewer" && w.label != "viewer_panel" && w.label != "central" &&
            inside(w.rect, x, y, 16))
            return false;
    return true;
}

// A touch host on the sample at `width` × `height`, its model on screen.
bool start_touch(test::E2eHost& host, int width, int height) {
    test::E2eOptions o;
    o.args = {core::path_text(sample_model())};
    o.width = width;
    o.height = height;
    o.touch = true;
    if (!host.start(o)) return false;
    return host.wait_for(
        [](const test::E2eFrame& f) { return f.model_open && !f.loading && f.viewer && f.find("viewer_panel"); });
}

// The quick start opens by itself on a first start; a tap on its close button closes it.
bool close_quick_start(test::E2eHost& host) {
    return host.wait_for([](const test::E2eFrame& f) { return f.has_text("Touch quick start"); }, 30) &&
           host.tap_label("Close help", 30) &&
           host.wait_for([](const test::E2eFrame& f) { return !area(f, "touch_help"); }, 20);
}

// Taps free view points, from the centre outwards 60 points apart (never a
// double tap), until one selects an object; that point, or none.
std::optional<std::array<float, 2>> tap_a_member(test::E2eHost& host) {
    const test::E2eFrame f = host.frame();
    const test::E2eWidget* view = f.find("viewer_panel");
    if (!view) return std::nullopt;
    const float cx = view->centre_x(), cy = view->centre_y();
    for (int ring = 0; ring < 8; ++ring)
        for (int i = -ring; i <= ring; ++i)
            for (int j = -ring; j <= ring; ++j) {
                if (std::max(std::abs(i), std::abs(j)) != ring) continue;
                const float x = cx + 60.0f * static_cast<float>(i), y = cy + 60.0f * static_cast<float>(j);
                if (!free_point(host.frame(), x, y)) continue;
                if (!host.tap(x, y)) return std::nullopt;
                const test::E2eFrame after = host.frame();
                if (after.viewer && !after.viewer->selection.empty()) return std::array<float, 2>{x, y};
            }
    return std::nullopt;
}

TEST(TouchEndToEnd, FingersOrbitZoomFrameAndHoldTheLoupe) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 800, 600)) << host.log();
    ASSERT_TRUE(close_quick_start(host)) << widgets_text(host.frame());

    // One finger drags: the camera orbits and the picture changes.
    test::E2eFrame before = host.frame();
    ASSERT_TRUE(before.find("viewer_panel"));
    const test::E2eWidget view = *before.find("viewer_panel");
    const float cx = view.centre_x(), cy = view.centre_y();
    const fs::path open_png = build_dir() / "e2e-touch-open.png", orbited_png = build_dir() / "e2e-touch-orbited.png";
    ASSERT_TRUE(host.screenshot_window(open_png));
    ASSERT_TRUE(host.drag(cx - 60, cy, cx + 60, cy + 30));
    test::E2eFrame after = host.frame();
    EXPECT_GT(distance(before.viewer->eye, after.viewer->eye), 1e-3f);
    EXPECT_FALSE(after.mouse_down) << "the lift released the press";
    EXPECT_TRUE(host.wait_for(
        [&](const test::E2eFrame&) {
            return host.screenshot_window(orbited_png) && differing_pixels(open_png, orbited_png) > 50;
        },
        20));

    // Two fingers spread apart: the camera comes closer to the model.
    before = after;
    ASSERT_TRUE(host.two_finger(cx, cy, 80, 320));
    after = host.frame();
    EXPECT_LT(distance(after.viewer->eye, after.viewer->target) + 1e-3f,
              distance(before.viewer->eye, before.viewer->target))
        << "eye " << after.viewer->eye[0] << "," << after.viewer->eye[1] << "," << after.viewer->eye[2];
    // ... and held apart while their centre moves: a pan, the view direction kept.
    before = after;
    ASSERT_TRUE(host.two_finger(cx, cy, 200, 200, 80, 40));
    after = host.frame();
    EXPECT_GT(distance(before.viewer->eye, after.viewer->eye), 1e-3f);
    EXPECT_NEAR(distance(after.viewer->eye, after.viewer->target), distance(before.viewer->eye, before.viewer->target),
                1e-2f * distance(before.viewer->eye, before.viewer->target));
    EXPECT_FALSE(after.mouse_down);

    // A double tap on a member selects it and frames it.
    const auto member = tap_a_member(host);
    ASSERT_TRUE(member) << "no tap selected a member" << widgets_text(host.frame());
    // Two taps count as a double tap only within 0.35 s, which a loaded machine's
    // frames may exceed: a few tries, each after a tap elsewhere.
    bool framed = false;
    for (int attempt = 0; attempt < 6 && !framed; ++attempt) {
        std::optional<std::array<float, 2>> elsewhere;
        const test::E2eFrame now = host.frame();
        for (float fx : {0.85f, 0.15f, 0.5f})
            for (float fy : {0.15f, 0.5f, 0.85f}) {
                const float x = view.rect[0] + fx * (view.rect[2] - view.rect[0]);
                const float y = view.rect[1] + fy * (view.rect[3] - view.rect[1]);
                if (!elsewhere && free_point(now, x, y) && std::hypot(x - (*member)[0], y - (*member)[1]) > 100)
                    elsewhere = std::array<float, 2>{x, y};
            }
        ASSERT_TRUE(elsewhere) << widgets_text(now);
        ASSERT_TRUE(host.tap((*elsewhere)[0], (*elsewhere)[1]));
        before = host.frame();
        ASSERT_TRUE(host.double_tap((*member)[0], (*member)[1]));
        framed = host.wait_for(
            [&](const test::E2eFrame& f) {
                return f.viewer && !f.viewer->selection.empty() && distance(f.viewer->eye, before.viewer->eye) > 1e-3f;
            },
            5);
    }
    EXPECT_TRUE(framed) << "the double tap framed nothing";
    EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-framed.png"));

    // With the dimension tool, a finger held still on the model opens the loupe; lifted, it closes.
    ASSERT_TRUE(host.tap_label("Dimension"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.viewer && f.viewer->dimension_tool; }, 20));
    const test::E2eFrame tool = host.frame();
    const test::E2eWidget* tool_view = tool.find("viewer_panel");
    ASSERT_TRUE(tool_view);
    bool opened = false;
    for (float fx : {0.5f, 0.4f, 0.6f, 0.3f, 0.7f}) {
        const float x = tool_view->rect[0] + fx * (tool_view->rect[2] - tool_view->rect[0]);
        const float y = tool_view->centre_y();
        if (!free_point(tool, x, y)) continue;
        ASSERT_TRUE(host.finger_down(x, y));
        opened = host.wait_for([](const test::E2eFrame& f) { return f.viewer && f.viewer->loupe; }, 5);
        if (opened) { EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-loupe.png")); }
        ASSERT_TRUE(host.finger_up(x, y));
        if (opened) break;
    }
    EXPECT_TRUE(opened) << "no held finger opened the loupe";
    EXPECT_TRUE(
        host.wait_for([](const test::E2eFrame& f) { return f.viewer && !f.viewer->loupe && !f.viewer->hold; }, 20));
    EXPECT_EQ(host.close(), 0) << host.log();
}

// Taps free view points away from the centre until one leaves nothing
// selected: that point of the sky, or none.
std::optional<std::array<float, 2>> tap_the_sky(test::E2eHost& host) {
    const test::E2eFrame shown = host.frame();  // held: `find` points into it
    const test::E2eWidget* view = shown.find("viewer_panel");
    if (!view) return std::nullopt;
    const test::E2eWidget v = *view;
    for (float fy : {0.12f, 0.2f, 0.3f})
        for (float fx : {0.1f, 0.2f, 0.3f}) {
            const float x = v.rect[0] + fx * (v.rect[2] - v.rect[0]), y = v.rect[1] + fy * (v.rect[3] - v.rect[1]);
            if (!free_point(host.frame(), x, y) || !free_point(host.frame(), x + 120, y)) continue;
            if (!host.tap(x, y) || !host.finger_lines({"frame", "frame"})) return std::nullopt;
            const test::E2eFrame after = host.frame();
            if (after.viewer && after.viewer->selection.empty()) return std::array<float, 2>{x, y};
        }
    return std::nullopt;
}

// Two fingers, the first at `at` and the second 120 points to its right, pan
// 60 points to the right and back, then the second lifts and the first lifts
// where it landed (the camera where it started).
bool pan_there_and_back(test::E2eHost& host, std::array<float, 2> at) {
    using H = test::E2eHost;
    const float x = at[0], y = at[1];
    std::vector<std::string> lines{H::finger_line("down", 1, x, y), H::finger_line("down", 2, x + 120, y)};
    for (float dx : {15.0f, 30.0f, 45.0f, 60.0f, 45.0f, 30.0f, 15.0f, 0.0f}) {
        lines.push_back(H::finger_line("move", 1, x + dx, y));
        lines.push_back(H::finger_line("move", 2, x + 120 + dx, y));
        lines.push_back(H::gesture_line(x + 60 + dx, y, 0, 0));
    }
    lines.push_back(H::finger_line("up", 2, x + 120, y));
    lines.push_back(H::finger_line("up", 1, x, y));
    lines.push_back("frame");
    lines.push_back("frame");
    return host.finger_lines(lines);
}

// A two-finger pan only pans: where its first finger lifts, over the sky or
// over a member, the selection stays as it was and no sheet opens.
TEST(TouchEndToEnd, TwoFingerPansNeverSelect) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 1360, 860)) << host.log();
    ASSERT_TRUE(close_quick_start(host)) << widgets_text(host.frame());
    const auto sky = tap_the_sky(host);
    ASSERT_TRUE(sky) << "no tap found the sky" << widgets_text(host.frame());
    const auto member = tap_a_member(host);
    ASSERT_TRUE(member) << "no tap selected a member" << widgets_text(host.frame());
    const std::vector<uint32_t> chosen = host.frame().viewer->selection;

    ASSERT_TRUE(pan_there_and_back(host, *sky));
    EXPECT_EQ(host.frame().viewer->selection, chosen) << "a pan over the sky cleared the selection";

    ASSERT_TRUE(host.tap((*sky)[0], (*sky)[1]));
    ASSERT_TRUE(host.wait_for(
        [](const test::E2eFrame& f) { return f.viewer && f.viewer->selection.empty() && !area(f, "m_selection"); },
        20));
    ASSERT_TRUE(pan_there_and_back(host, *member));
    EXPECT_TRUE(host.frame().viewer->selection.empty()) << "a pan's lift over a member selected it";
    EXPECT_FALSE(area(host.frame(), "m_selection"));
    EXPECT_EQ(host.close(), 0) << host.log();
}

// Fingers in any order through the real loop: lifts that never went down,
// positions far outside the window, two fingers down at once and lifted in
// the other order, a gesture of no finger. No press is left held, the camera
// stays finite, and a plain tap still works afterwards.
TEST(TouchEndToEnd, FingersInAnyOrderLeaveNoPressHeld) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 800, 600)) << host.log();
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return area(f, "touch_help") != nullptr; }, 30));
    using H = test::E2eHost;
    ASSERT_TRUE(host.finger_lines({
        H::finger_line("up", 9, 400, 300),      // an up without its down
        H::finger_line("down", 1, -500, 4000),  // far outside: clamped to the edge
        H::finger_line("move", 1, 1e9f, -1e9f), H::finger_line("down", 2, 400, 300),  // a second finger at once
        H::gesture_line(400, 300, 0.5f, 0.1f, 0),                                     // a gesture of no finger
        H::gesture_line(400, 300, 1e30f, 0, 2),                                       // a huge spread
        H::finger_line("up", 1, 0, 0),                                                // the first lifted first
        H::finger_line("move", 2, 420, 300), H::finger_line("up", 2, 420, 300),
        H::finger_line("up", 2, 420, 300),  // lifted twice
        "finger sideways 3 1 1",            // not a finger line: skipped
    }));
    ASSERT_TRUE(host.finger_lines({"frame", "frame"}));
    const test::E2eFrame f = host.frame();
    EXPECT_FALSE(f.mouse_down) << "no press held";
    ASSERT_TRUE(f.viewer);
    for (float c : f.viewer->eye) EXPECT_TRUE(std::isfinite(c));
    for (float c : f.viewer->target) EXPECT_TRUE(std::isfinite(c));
    EXPECT_NE(host.log().find("finger line not understood: finger sideways"), std::string::npos);
    ASSERT_TRUE(close_quick_start(host)) << widgets_text(host.frame());
    EXPECT_EQ(host.close(), 0) << host.log();
}

// The portrait phone: the quick start closed, the Tags sheet opened from the
// Windows menu and a member chosen in the Outliner sheet, all by finger taps.
TEST(TouchEndToEnd, PortraitTagsAndOutlinerSheetsByFingerTaps) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 800, 1200)) << host.log();
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return area(f, "touch_help") != nullptr; }, 30));
    EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-800x1200-help.png"));
    ASSERT_TRUE(close_quick_start(host)) << widgets_text(host.frame());

    ASSERT_TRUE(host.tap_label("Windows"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return area(f, "m_windows_menu_popup") != nullptr; }, 20))
        << widgets_text(host.frame());
    ASSERT_TRUE(host.tap_label("Tags"));
    ASSERT_TRUE(host.wait_for(
        [](const test::E2eFrame& f) {
            const test::E2eWidget* d = area(f, "m_drawer");
            // Settled: the tool bar's window holds its second column (no frame left owed).
            const test::E2eWidget* bar = area(f, "m_toolbar");
            const test::E2eWidget* help = f.find("Help");
            const test::E2eWidget* welds = f.find("Highlight field welds");
            return d && bar && help && welds && !area(f, "m_windows_menu_popup") && help->rect[0] > welds->rect[0] &&
                   bar->rect[2] >= help->rect[2];
        },
        20))
        << widgets_text(host.frame());
    // The sheet 696 high with its top at 494 (a reserve of 716); the tool bar in columns of 7 and 6.
    const test::E2eFrame tags = host.frame();
    const test::E2eWidget* drawer = area(tags, "m_drawer");
    EXPECT_FLOAT_EQ(drawer->rect[1], 494);
    EXPECT_FLOAT_EQ(drawer->rect[3] - drawer->rect[1], 696);
    // The tool bar stays within the 1200 - 716 points the drawer's reserve leaves it.
    const test::E2eWidget* bar = area(tags, "m_toolbar");
    ASSERT_TRUE(bar);
    EXPECT_LE(bar->rect[3], 1200 - 716);
    const char* first_column[] = {"Search model", "Select / orbit", "Dimension", "Clear selection",
                                  "Highlight field welds"};
    const char* second_column[] = {"Highlights on top", "Standard views", "Windows", "Projects", "Help"};
    const test::E2eWidget* top = tags.find("Search model");
    const test::E2eWidget* second_top = tags.find("Highlights on top");
    ASSERT_TRUE(top && second_top);
    EXPECT_FLOAT_EQ(second_top->rect[1], top->rect[1]) << "item 7 heads the second column";
    for (const char* label : first_column) {
        const test::E2eWidget* w = tags.find(label);
        ASSERT_TRUE(w) << label;
        EXPECT_FLOAT_EQ(w->rect[0], top->rect[0]) << label;
    }
    for (const char* label : second_column) {
        const test::E2eWidget* w = tags.find(label);
        ASSERT_TRUE(w) << label;
        EXPECT_FLOAT_EQ(w->rect[0], second_top->rect[0]) << label;
    }
    EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-800x1200-tags.png"));

    // The Outliner tab, a search typed on the keyboard, and a member row tapped.
    ASSERT_TRUE(host.tap_label("Outliner"));
    ASSERT_TRUE(host.tap_label("##outliner_search", 20)) << widgets_text(host.frame());
    ASSERT_TRUE(host.type("B1"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.has_text_containing("matching entr"); }, 20))
        << widgets_text(host.frame());
    std::optional<test::E2eWidget> row;
    for (const auto& w : host.frame().widgets)
        if (w.id.find("##o") != std::string::npos && w.id.find("##outliner") == std::string::npos) {
            row = w;
            break;
        }
    ASSERT_TRUE(row) << widgets_text(host.frame());
    ASSERT_TRUE(host.tap(row->centre_x(), row->centre_y()));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.viewer && !f.viewer->selection.empty(); }, 20))
        << row->label << widgets_text(host.frame());
    EXPECT_FALSE(area(host.frame(), "m_selection")) << "with the drawer open a selection shows no sheet";
    EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-800x1200-outliner.png"));
    EXPECT_EQ(host.close(), 0) << host.log();
}

// The landscape phone: a member tapped, its sheet with details at the bottom
// right beside the tool bar, 520 wide and 10 from the edges.
TEST(TouchEndToEnd, LandscapeSelectionSheetBesideTheToolBar) {
    ASSERT_TRUE(fs::exists(sample_model())) << sample_model();
    test::E2eHost host;
    ASSERT_TRUE(start_touch(host, 900, 400)) << host.log();
    ASSERT_TRUE(close_quick_start(host)) << widgets_text(host.frame());
    const auto member = tap_a_member(host);
    ASSERT_TRUE(member) << "no tap selected a member" << widgets_text(host.frame());
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return area(f, "m_selection") != nullptr; }, 20));
    if (!host.frame().find("Hide details")) { ASSERT_TRUE(host.tap_label("Details")); }
    ASSERT_TRUE(host.wait_for(
        [](const test::E2eFrame& f) {
            const test::E2eWidget* s = area(f, "m_selection");
            return s && f.find("Hide details") && s->rect[2] == 890 && s->rect[3] == 390;
        },
        20))
        << widgets_text(host.frame());
    const test::E2eFrame f = host.frame();
    const test::E2eWidget* sheet = area(f, "m_selection");
    const test::E2eWidget* toolbar = area(f, "m_toolbar");
    ASSERT_TRUE(sheet && toolbar);
    EXPECT_FLOAT_EQ(sheet->rect[2] - sheet->rect[0], 520);
    EXPECT_GE(sheet->rect[0], toolbar->rect[2]) << "beside the tool bar, not over it";
    EXPECT_TRUE(host.screenshot_window(build_dir() / "e2e-touch-900x400-selection.png"));
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
