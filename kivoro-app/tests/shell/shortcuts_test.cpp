// The viewer's keyboard shortcuts through the real frame step and viewer
// panel (ui driver over a loaded model): one table of keys, each with the
// state it starts from and what it must leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/testing/synthetic.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

// One key going down together with the modifiers held for it.
struct Press {
    Key key;
    Modifiers mods{};
};

// One case of the table. The setup may be null when the reset state is enough; the check is called
// without a test for null, so each row needs one.
struct Row {
    const char* name;
    std::function<void(Viewer&, App&)> setup;
    std::vector<Press> presses;  // one frame each
    std::function<void(const Viewer&, const App&)> check;
};

// The viewer as a fresh one would be, camera aside.
void reset(Viewer& v, App& app) {
    // All rows share one viewer, so whatever a row leaves behind is undone here before the next.
    // The view direction is not: a row that depends on it must set it in its setup.
    v.clear_selection();
    v.dimension_tool = false;
    v.pending_point.reset();
    v.axis_lock.reset();
    v.composing_comment.reset();
    v.comment_to_place.reset();
    v.dimensions.clear();
    v.xray = false;
    // The P row turns perspective off and expects it on at its start.
    v.camera.perspective = true;
    // Which objects are visible follows from the isolation, so it is worked out again after the
    // isolation is dropped. Otherwise visible_leaf would choose from the old set.
    if (v.isolated) {
        v.isolated.reset();
        v.refresh_visibility();
    }
    app.toast = {};
}

// Picks the lowest index that is visible, has info and has no children, which gives the rows a
// single part to select. With no such object it falls back to 0.
uint32_t visible_leaf(const Viewer& v) {
    const auto& objects = v.model().objects;
    for (uint32_t o = 0; o < objects.size(); ++o)
        if (v.object_visible[o] == 1 && objects[o].info && objects[o].children.empty()) return o;
    return 0;
}

// Just the tag is set, which is enough for the rows: they need a first end to be waiting, not a
// certain place for it.
SnapResult point() {
    SnapResult s;
    s.tag = SnapTag::Point;
    return s;
}

bool looks_along(const Camera& c, Vec3 d) {
    const Vec3 f = c.forward();
    const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    return std::abs(f[0] - d[0] / n) < 1e-3f && std::abs(f[1] - d[1] / n) < 1e-3f && std::abs(f[2] - d[2] / n) < 1e-3f;
}

TEST(ViewerShortcuts, EachKeyDoesWhatItsRowSays) {
    if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    TestFolders folders;
    const auto path = folders.root / "Frame.kmodel";
    // The synthetic model goes through a real file, so the app opens it by its launch arguments as
    // it would any other.
    ASSERT_TRUE(core::write_baked_model(core::make_synthetic_frame(), path).ok());
    LaunchArgs launch;
    launch.open_path = path;
    UiDriver d(launch, folders.services());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    // 15 frames of 0.02 s make 0.3 s, more than the 0.18 s the loading screen takes to fade.
    d.frames(15, 0.02);                                          // the scrim fades out
    ASSERT_TRUE(d.run_until([&] { return !d.app().loading; }));  // (once the first picture is drawn)
    // The app holds the panel through a base type; the rows need the viewer inside it to set and
    // read its state directly.
    auto* panel = dynamic_cast<ViewerPanel*>(d.app().viewer.get());
    ASSERT_TRUE(panel);
    Viewer& viewer = panel->viewer();
    // The order is shift, then ctrl, as the second value shows by setting both.
    const Modifiers shift{true, false, false}, ctrl_shift{true, true, false};
    auto select = [](Viewer& v, App&) { v.select_object(visible_leaf(v)); };
    // Selects directly on the viewer, without a click, so the row doesn't depend on where the
    // camera stands.
    auto tool_with_point = [](Viewer& v, App&) {
        v.dimension_tool = true;
        v.pending_point = point();
    };
    auto two_dimensions = [](Viewer& v, App&) {
        // The ids tell the two apart, so a row can check which one was removed and not just that
        // one was.
        v.dimensions = {Dimension{"a", {0, 0, 0}, {1, 0, 0}}, Dimension{"b", {0, 0, 0}, {0, 1, 0}}};
    };
    auto view = [](Vec3 dir) {
        // The direction is captured by value because the returned check runs long after this call
        // has ended.
        return [dir](const Viewer& v, const App&) { EXPECT_TRUE(looks_along(v.camera, dir)); };
    };

    // Setups that capture by reference use the helpers above, which live until the loop below is
    // done. Where a key must change nothing, the setup first picks a known state: Ctrl+Shift+N
    // starts from the top view and must still look straight down.
    const std::vector<Row> rows = {
        {"Shift+N north", nullptr, {{Key::N, shift}}, view({0, -1, 0})},
        {"Shift+R east", nullptr, {{Key::R, shift}}, view({-1, 0, 0})},
        {"Shift+L west, not the tool",
         nullptr,
         {{Key::L, shift}},
         [](const Viewer& v, const App&) {
             EXPECT_TRUE(looks_along(v.camera, {1, 0, 0}));
             // L without Shift switches the dimension tool, so the shifted key must turn the
             // camera and not reach the tool as well.
             EXPECT_FALSE(v.dimension_tool);
         }},
        {"Shift+S south", nullptr, {{Key::S, shift}}, view({0, 1, 0})},
        {"Shift+T top", nullptr, {{Key::T, shift}}, view({0, 0, -1})},
        {"Shift+B bottom", nullptr, {{Key::B, shift}}, view({0, 0, 1})},
        {"Shift+I iso, no isolate",
         select,
         {{Key::I, shift}},
         [](const Viewer& v, const App&) {
             EXPECT_TRUE(looks_along(v.camera, {-1, -1, -1}));
             EXPECT_FALSE(v.isolated);
         }},
        {"Ctrl+Shift+N nothing",
         [](Viewer& v, App&) { v.set_standard_view(StandardView::Top); },
         {{Key::N, ctrl_shift}},
         view({0, 0, -1})},
        {"Space clears the selection, the tool and the waiting comment",
         [&](Viewer& v, App& a) {
             // Everything is set at once to show that a single press clears it all, not one layer
             // at a time as Escape does.
             select(v, a);
             tool_with_point(v, a);
             v.axis_lock = core::Axis::Y;
             v.comment_to_place = "later";
         },
         {{Key::Space}},
         [](const Viewer& v, const App&) {
             EXPECT_TRUE(v.selection.empty());
             EXPECT_FALSE(v.dimension_tool || v.pending_point || v.axis_lock || v.comment_to_place);
         }},
        {"Delete removes the selected dimension",
         [&](Viewer& v, App& a) {
             two_dimensions(v, a);
             v.selected_dimension = 0;
         },
         {{Key::Delete}},
         [](const Viewer& v, const App&) {
             ASSERT_EQ(v.dimensions.size(), 1u);
             EXPECT_EQ(v.dimensions[0].id, "b");
             // The selection is an index. Left at 0 after the removal it would now mean "b".
             EXPECT_FALSE(v.selected_dimension);
         }},
        {"Backspace with the tool on removes the last dimension",
         [&](Viewer& v, App& a) {
             two_dimensions(v, a);
             // With the tool on and no dimension picked, the newest goes first, so "a" is the one
             // that stays.
             v.dimension_tool = true;
         },
         {{Key::Backspace}},
         [](const Viewer& v, const App&) {
             ASSERT_EQ(v.dimensions.size(), 1u);
             EXPECT_EQ(v.dimensions[0].id, "a");
         }},
        {"Delete with a first end placed does nothing",
         [&](Viewer& v, App& a) {
             two_dimensions(v, a);
             // While a first end is waiting the same key must leave the finished dimensions alone.
             tool_with_point(v, a);
         },
         {{Key::Delete}},
         [](const Viewer& v, const App&) { EXPECT_EQ(v.dimensions.size(), 2u); }},
        {"Escape with a waiting comment drops only the comment",
         [&](Viewer& v, App& a) {
             select(v, a);
             v.dimension_tool = true;
             v.comment_to_place = "later";
         },
         {{Key::Escape}},
         [](const Viewer& v, const App&) {
             EXPECT_FALSE(v.comment_to_place);
             // Escape works in layers: the waiting comment goes first, and the selection stays for
             // another press.
             EXPECT_FALSE(v.selection.empty());
         }},
        {"Escape clears the selection and keeps the tool",
         [&](Viewer& v, App& a) {
             select(v, a);
             tool_with_point(v, a);
         },
         {{Key::Escape}},
         [](const Viewer& v, const App&) {
             EXPECT_TRUE(v.selection.empty());
             // With no comment waiting, one press takes both the selection and the first end, but
             // the tool stays on for a new dimension.
             EXPECT_FALSE(v.pending_point);
             EXPECT_TRUE(v.dimension_tool);
         }},
        {"C opens the composer",
         nullptr,
         {{Key::C}},
         [](const Viewer& v, const App&) { EXPECT_EQ(v.composing_comment, std::string()); }},
        {"C with a waiting comment does not",
         [](Viewer& v, App&) { v.comment_to_place = "later"; },
         {{Key::C}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.composing_comment); }},
        {"F9 twice with Shift the second time",
         [](Viewer&, App& a) { a.perf_counter = true; },
         {{Key::F9}},
         [](const Viewer&, const App& a) { EXPECT_FALSE(a.perf_counter); }},
        {"Shift+F9 toggles too",
         [](Viewer&, App& a) { a.perf_counter = false; },
         {{Key::F9, shift}},
         [](const Viewer&, const App& a) { EXPECT_TRUE(a.perf_counter); }},
        {"Right then Right locks X, then unlocks",
         tool_with_point,
         {{Key::Right}, {Key::Right}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.axis_lock); }},
        {"Right then Up moves the lock to Y",
         tool_with_point,
         {{Key::Right}, {Key::Up}},
         [](const Viewer& v, const App&) { EXPECT_EQ(v.axis_lock, core::Axis::Y); }},
        {"Left locks Z",
         tool_with_point,
         {{Key::Left}},
         [](const Viewer& v, const App&) { EXPECT_EQ(v.axis_lock, core::Axis::Z); }},
        {"arrows without a first end lock nothing",
         [](Viewer& v, App&) { v.dimension_tool = true; },
         {{Key::Right}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.axis_lock); }},
        {"X twice is x-ray on and off",
         nullptr,
         {{Key::X}, {Key::X}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.xray); }},
        {"X is x-ray", nullptr, {{Key::X}}, [](const Viewer& v, const App&) { EXPECT_TRUE(v.xray); }},
        {"Shift+X is not", nullptr, {{Key::X, shift}}, [](const Viewer& v, const App&) { EXPECT_FALSE(v.xray); }},
        {"I with nothing selected does nothing, no toast",
         nullptr,
         {{Key::I}},
         [](const Viewer& v, const App& a) {
             EXPECT_FALSE(v.isolated);
             // The text is read just when the check fails, that is when there is a toast, so the
             // pointer is not followed on the normal path.
             EXPECT_FALSE(a.toast.toast) << a.toast.toast->text;
         }},
        {"I isolates the focused part",
         select,
         {{Key::I}},
         [](const Viewer& v, const App&) { EXPECT_TRUE(v.isolated); }},
        {"I again brings everything back",
         select,
         {{Key::I}, {Key::I}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.isolated); }},
        {"M is the dimension tool",
         nullptr,
         {{Key::M}},
         [](const Viewer& v, const App&) { EXPECT_TRUE(v.dimension_tool); }},
        {"L turns it off and drops the first end",
         tool_with_point,
         {{Key::L}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.dimension_tool || v.pending_point); }},
        {"P is the projection",
         nullptr,
         {{Key::P}},
         [](const Viewer& v, const App&) { EXPECT_FALSE(v.camera.perspective); }},
        {"Home goes home and empties the chain",
         [&](Viewer& v, App& a) {
             select(v, a);
             // Starts from below so the check can tell that the camera moved: looking along {0, 0,
             // 1} afterwards would mean Home left it where it was.
             v.set_standard_view(StandardView::Bottom);
         },
         {{Key::Home}},
         [](const Viewer& v, const App&) {
             EXPECT_TRUE(v.selection.empty());
             EXPECT_FALSE(looks_along(v.camera, {0, 0, 1}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset(viewer, d.app());
        if (row.setup) row.setup(viewer, d.app());
        // One frame without keys lets the app take in the state from the setup before the first
        // press arrives.
        d.frame();
        for (const Press& p : row.presses) {
            // The frame's modifiers are the keys held at its end: they go down with the key, up a frame later.
            const std::vector<Key> held = p.mods.ctrl    ? std::vector<Key>{Key::LeftShift, Key::LeftCtrl}
                                          : p.mods.shift ? std::vector<Key>{Key::LeftShift}
                                                         : std::vector<Key>{};
            for (Key k : held) d.hold(k, true);
            d.key(p.key, p.mods);
            d.frame();
            for (Key k : held) d.hold(k, false);
            // A frame with the modifiers up again separates the presses, so in a row with two of
            // the same key the second counts as a new press.
            d.frame();
        }
        row.check(viewer, d.app());
    }

    // While a text field has the keyboard, typing "x" is text, not x-ray.
    reset(viewer, d.app());
    // The flag asks the outliner's search field to take the keyboard, which happens while frames
    // are drawn, hence the three frames.
    d.app().panels.outliner.focus_search = true;
    d.frames(3);
    // Must hold before the keys are sent, or the loop would test the plain shortcuts instead of
    // typing.
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    for (Key k : {Key::X, Key::M, Key::Space}) {
        d.key(k);
        d.frame();
    }
    EXPECT_FALSE(viewer.xray);
    // M was typed once, so a key that got through would have left the tool on. The same goes for X
    // and x-ray above.
    EXPECT_FALSE(viewer.dimension_tool);
}

}  // namespace
}  // namespace kivoro::app
