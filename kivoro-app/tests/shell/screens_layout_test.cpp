// Where the screens sit, through the real frame UI (ui driver) with the
// built sample open: the side panels, Tags pane and outliner after the window
// shrinks and grows again, the pane headers' hide control, the projects
// screen's centred column, the Erection sequence window below the tool bar
// with its whole status, and the Keyboard shortcuts window holding every row.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using testing::TestFolders;
using testing::UiDriver;

using Rect = std::array<float, 4>;

// Each edge may stick out by the slack, half a pixel by default, so rounding in the layout doesn't
// fail a test: against an outer left edge of 100, an inner one at 99.6 passes and one at 99.4 does
// not.
bool inside(const Rect& inner, const Rect& outer, float slack = 0.5f) {
    return inner[0] >= outer[0] - slack && inner[1] >= outer[1] - slack && inner[2] <= outer[2] + slack &&
           inner[3] <= outer[3] + slack;
}

// The comparisons are strict on both axes, so rectangles that merely touch do not overlap: a
// window whose top is at 40 is clear of a bar whose bottom is at 40.
bool overlap(const Rect& a, const Rect& b) { return a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3]; }

// Gives the first match in record order, or null. The pointer points into r's widgets, so it must
// not be used once that record is gone or refilled.
const ui::RecordedWidget* label_containing(const ui::FrameRecord& r, std::string_view part) {
    for (const auto& w : r.widgets)
        if (w.kind == "label" && w.label.find(part) != std::string::npos) return &w;
    return nullptr;
}

// Rows of hidden tags count as well as shown ones, so the result doesn't depend on which tags are
// switched on. Each comparison adds 0 or 1.
size_t tag_rows(const ui::FrameRecord& r) {
    size_t n = 0;
    for (const auto& w : r.widgets) n += w.kind == "tag_shown" || w.kind == "tag_hidden";
    return n;
}

// Checks once per test that a GL context and the built sample exist, then lets the test open its
// own driver. Googletest makes a new fixture object for each test, so the folders behind the
// services are not shared between tests.
class ScreensLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below use the driver
        // without asking for a context again.
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
        const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
        ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
        sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
        ASSERT_TRUE(fs::exists(sample)) << sample;
    }
    // Starts the app with the sample on its launch arguments and hands over the driver once the
    // model is up; the caller owns it.
    std::unique_ptr<UiDriver> open_sample() {
        LaunchArgs launch;
        launch.open_path = sample;
        auto d = std::make_unique<UiDriver>(launch, folders.services());
        // Both conditions are needed, since the viewer can exist while the loading state is still
        // there. This is an EXPECT because a fatal ASSERT can't be used in a function that returns
        // a value.
        EXPECT_TRUE(d->run_until([&] { return d->app().viewer && !d->app().loading; }));
        d->frames(4);
        return d;
    }
    fs::path sample;
    // As a fixture member it outlives the drivers, which are locals of the test bodies and take
    // their services from it.
    TestFolders folders;
};

TEST_F(ScreensLayout, PanelsKeepTheirWidthsAndContentsAfterTheWindowShrinksAndGrowsAgain) {
    auto d = open_sample();
    // Run before and after the resize with the same numbers. An ASSERT in here leaves just the
    // lambda, and the trace tells which of the two runs failed.
    auto check_full_size = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto* view = d->record().find("viewer");
        ASSERT_TRUE(view);
        EXPECT_NEAR(view->rect[0], 260.0f, 1.0f);   // left panel's default width
        EXPECT_NEAR(view->rect[2], 1080.0f, 1.0f);  // 1360 − the right panel's 280
        EXPECT_GT(tag_rows(d->record()), 2u) << "the Tags pane lists its tags";
        // Matched by the middle of its text, so the figures around it may change with the sample.
        const auto* count = label_containing(d->record(), " parts \xE2\x80\xA2 ");
        const auto* refresh = d->record().find("Refresh");
        ASSERT_TRUE(count && refresh);
        EXPECT_LE(count->rect[2], refresh->rect[0]) << "the count ends before the Refresh button";
    };
    check_full_size("at first");
    // Narrower than the two side panels together (260 + 280 = 540), so they can't both keep their
    // widths here. Growing back must restore them rather than keep the squeezed ones.
    d->resize(480, 360);
    d->frames(4);
    d->resize(1360, 860);
    d->frames(4);
    check_full_size("after 480 × 360 and back");
}

TEST_F(ScreensLayout, PaneHeadersHideWithTheirOwnText) {
    auto d = open_sample();
    size_t tips = 0;
    for (const auto& w : d->record().widgets) {
        EXPECT_NE(w.label, "Close Tags");
        tips += w.kind == "tip" && w.label == "Hide (reopen from Windows)";
    }
    EXPECT_EQ(tips, 2u) << "Tags and Model outliner";
    // The headers share this mark, so the click goes by label alone; the two flags checked below
    // show that it closed Tags and left the outliner open.
    const auto* hide = d->record().find("\xC3\x97");
    ASSERT_TRUE(hide);
    ASSERT_TRUE(d->click("\xC3\x97"));
    EXPECT_FALSE(d->app().windows.tags);
    EXPECT_TRUE(d->app().windows.outliner);
}

TEST_F(ScreensLayout, ErectionWindowOpensBelowTheToolBarWithItsWholeStatus) {
    auto d = open_sample();
    // The flag alone draws nothing; the frames after it give the window its place in the record.
    d->app().windows.erection = true;
    d->frames(4);
    const auto* window = d->record().find("Erection sequence");
    const auto* bar = d->record().find("tool_bar");
    ASSERT_TRUE(window && bar);
    EXPECT_FALSE(overlap(window->rect, bar->rect)) << "over the tool bar";
    const auto* status = label_containing(d->record(), "Press Back or Play to watch it go up.");
    ASSERT_TRUE(status);
    EXPECT_TRUE(inside(status->rect, window->rect)) << "the status line runs past the window's edge";
}

TEST_F(ScreensLayout, KeyboardShortcutsWindowHoldsEveryRowWithoutScrolling) {
    auto d = open_sample();
    // Nothing in this test opens the window: it must already be open after a desktop start, unlike
    // in the touch test further down.
    ASSERT_TRUE(d->app().windows.keyboard);
    const auto* window = d->record().find("Keyboard shortcuts");
    ASSERT_TRUE(window);
    Rect inner = window->rect;
    size_t keys = 0;
    for (const auto& w : d->record().widgets)
        if (w.kind == "key" || w.kind == "key_held") {
            ++keys;
            EXPECT_TRUE(inside(w.rect, inner)) << w.label << " is cut by the window's edge";
        }
    // Keeps the loop above from passing on an empty list, where no row would have been compared
    // with the window.
    EXPECT_GT(keys, 60u);
    EXPECT_EQ(window->rect[0], 16.0f);
    // The window is 860 high, so with 16 left free at the bottom the edge is at 844.
    EXPECT_NEAR(window->rect[3], 860.0f - 16.0f, 0.5f);
    EXPECT_GE(window->rect[2] - window->rect[0], 525.0f);
    // The scroll bar flag is in ImGui's internal window struct, which is why this file includes
    // imgui_internal.h.
    EXPECT_FALSE(ImGui::FindWindowByName("Keyboard shortcuts")->ScrollbarY) << "the window scrolls";
}

TEST_F(ScreensLayout, ProjectsScreenIsACentredColumn) {
    // No file on the launch arguments, so the app starts on the sign-in screen and the click below
    // leads to the projects.
    UiDriver d(LaunchArgs{}, folders.services());
    d.frames(2);
    ASSERT_TRUE(d.click("Open a local file without signing in"));
    d.frames(3);
    const auto* heading = d.record().find("Available projects");
    const auto* refresh = d.record().find("Refresh projects");
    ASSERT_TRUE(heading && refresh);
    // An 840 wide column in a 1360 wide window runs from 260 to 1100. The heading marks its left
    // edge and the refresh button its right one.
    EXPECT_NEAR(heading->rect[0], (1360.0f - 840.0f) / 2, 1.0f);
    EXPECT_NEAR(refresh->rect[2], (1360.0f + 840.0f) / 2, 1.0f);
    for (const char* w : {"Open file\xE2\x80\xA6", "##library_code"}) {
        const ui::RecordedWidget* it = nullptr;
        // The button is known by its label and the text field by its id, so both are tried.
        for (const auto& x : d.record().widgets)
            if (x.label == w || x.id == w) it = &x;
        ASSERT_TRUE(it) << w;
        EXPECT_GE(it->rect[0], heading->rect[0] - 0.5f) << w;
        EXPECT_LE(it->rect[2], refresh->rect[2] + 0.5f) << w;
    }
    // The code row: its caption and hint vertically centred on the field.
    const ui::RecordedWidget* field = nullptr;
    for (const auto& x : d.record().widgets)
        if (x.id == "##library_code") field = &x;
    ASSERT_TRUE(field);
    for (const char* text : {"Project code", "Enter the project code printed with the project."}) {
        const auto* caption = d.record().find(text);
        ASSERT_TRUE(caption) << text;
        // Compares the middles, not the tops, because text and field differ in height: a field
        // from 100 to 136 and a caption from 110 to 126 both centre on 118.
        EXPECT_NEAR((caption->rect[1] + caption->rect[3]) / 2, (field->rect[1] + field->rect[3]) / 2, 1.0f) << text;
    }
}

// The touch style reaches what the screens draw: spacing, padding, the
// 16-point body text and 21-point headings, 44-point controls, 10 points
// after check boxes; the keyboard shortcuts window starts closed.
TEST_F(ScreensLayout, TouchModeDrawsWithTheTouchStyle) {
    auto s = folders.services();
    // Set before the driver is built, because the closed shortcuts window is checked before the
    // first frame.
    s.touch_mode = true;
    UiDriver d(LaunchArgs{}, std::move(s));
    EXPECT_FALSE(d.app().windows.keyboard);
    d.frames(2);
    ASSERT_TRUE(d.click("Open a local file without signing in"));
    d.frames(3);
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 10);
    EXPECT_EQ(style.ItemSpacing.y, 8);
    EXPECT_EQ(style.FramePadding.x, 14);
    EXPECT_EQ(style.FramePadding.y, 10);
    EXPECT_EQ(style.ScrollbarSize, 10);
    EXPECT_EQ(style.ItemInnerSpacing.x, 10);
    EXPECT_EQ(ImGui::GetIO().FontDefault->FontSize, 16.0f);
    const auto* heading = d.record().find("Available projects");
    const auto* open = d.record().find("Open file\xE2\x80\xA6");
    ASSERT_TRUE(heading && open);
    EXPECT_EQ(heading->rect[3] - heading->rect[1], 21.0f);
    EXPECT_GE(open->rect[3] - open->rect[1], 44.0f);
}

// Desktop hover texts wait the desktop's 0.5 s; touch ones 0.6 s (and the
// touch Tags drawer's check box is 26 points).
TEST_F(ScreensLayout, HoverTextsWaitTheStyleDelay) {
    for (const bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "touch" : "desktop");
        auto s = folders.services();
        s.touch_mode = touch;
        LaunchArgs launch;
        launch.open_path = sample;
        UiDriver d(launch, std::move(s));
        ASSERT_TRUE(d.run_until([&] { return d.app().viewer && !d.app().loading; }));
        // The Tags pane is opened for the desktop and the drawer tab chosen for touch, so the same
        // steps below find the widgets in both modes.
        d.app().windows.tags = true;
        d.app().drawer_tab = DrawerTab::Tags;  // the touch drawer's Tags tab
        d.frames(4);
        const ui::RecordedWidget* button = d.record().find("Default");
        ASSERT_TRUE(button);
        const ui::RecordedWidget* check = d.record().find("Honor hidden objects");
        ASSERT_TRUE(check);
        if (touch) { EXPECT_EQ(check->rect[3] - check->rect[1], 26.0f) << "the touch check box"; }
        // The window is missing until a tooltip has first been drawn and stays known to ImGui
        // afterwards, so both its existence and its Active flag are checked.
        auto tooltip_shown = [] {
            ImGuiWindow* t = ImGui::FindWindowByName("##Tooltip_00");
            return t && t->Active;
        };
        // Takes any waiting deadline by pretending it is an hour later, so that a deadline read
        // after the next frame was asked for by that frame.
        auto clear_deadline = [&] {
            (void)d.repaint().take_deadline_due(RepaintHandle::Clock::now() + std::chrono::hours(1));
        };
        clear_deadline();
        d.frame(0.05);
        EXPECT_FALSE(d.repaint().deadline()) << "a frame asked for without a hover text";
        d.move_to(button->rect[0] + 4, (button->rect[1] + button->rect[3]) / 2);
        clear_deadline();
        d.frame(0.05);
        EXPECT_FALSE(tooltip_shown());
        // The frame that shows it is asked for, so it comes with the pointer at rest.
        const auto due = d.repaint().deadline();
        ASSERT_TRUE(due);
        // The limit is the delay plus 20 ms. The clock is read after the frame, so a slow machine
        // makes the check looser, not stricter.
        EXPECT_LE(*due, RepaintHandle::Clock::now() + std::chrono::milliseconds(touch ? 620 : 520));
        const double delay = touch ? 0.6 : 0.5;
        // With the 0.05 s frame before it this makes 0.40 s on the desktop and 0.50 s for touch,
        // still short of the delay. The 0.2 s frame after it reaches 0.60 and 0.70 s, past it.
        d.frame(delay - 0.15);
        EXPECT_FALSE(tooltip_shown());
        d.frame(0.2);
        EXPECT_TRUE(tooltip_shown());
    }
}

}  // namespace
}  // namespace kivoro::app
