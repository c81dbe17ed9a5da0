// The viewer in the real window under Xvfb: a click on a member changes the
// picture (its highlight), L and two clicks on snapped points place a
// dimension with its label, a middle-button drag turns the view, and after
// a close and a new start the label is back in place and the annotations
// file holds it under the model's key. The click points come from the same
// frame UI run one frame in the ui driver at the window's size, projecting
// the sample's snap points with the viewer's camera.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/viewer/viewer.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

struct ViewPoints {
    std::array<float, 2> member{};
    std::array<float, 2> first{}, second{};
    std::array<float, 2> drag{};
    std::array<float, 4> tool_view{};  // the view's rectangle while the dimension tool is on
};

bool inside(const std::array<float, 4>& r, std::array<float, 2> p, float margin = 0) {
    return p[0] >= r[0] - margin && p[0] <= r[2] + margin && p[1] >= r[1] - margin && p[1] <= r[3] + margin;
}

// Window points of the sample: one on a member, two snapped ends far apart,
// each over the view and at least 16 points from any other window.
std::optional<ViewPoints> sample_points(const fs::path& sample) {
    testing::TestFolders folders;
    LaunchArgs launch;
    launch.open_path = sample;
    testing::UiDriver d(launch, folders.services(), false, 1360, 860);
    if (!d.run_until([&] { return d.app().viewer != nullptr; })) return std::nullopt;
    d.frames(15, 0.02);
    auto* p = dynamic_cast<ViewerPanel*>(d.app().viewer.get());
    if (!p || !d.record().find("viewer_panel")) return std::nullopt;
    const Viewer& v = p->viewer();
    ViewPoints out;
    // One layout at a time: the member with the dimension tool off, the snaps with it on.
    auto scan = [&](bool snaps_wanted, std::vector<std::array<float, 2>>& found) {
        const ui::RecordedWidget* w = d.record().find("viewer_panel");
        if (!w) return;
        const ViewRect r{w->rect[0], w->rect[1], w->rect[2], w->rect[3]};
        if (snaps_wanted) out.tool_view = w->rect;
        auto free_point = [&](std::array<float, 2> q) {
            if (!inside(w->rect, q)) return false;
            for (const auto& other : d.record().widgets)
                if (other.kind == "area" && other.label != "viewer" && other.label != "viewer_panel" &&
                    other.label != "central" && other.label.rfind("dimension ", 0) != 0 && inside(other.rect, q, 16))
                    return false;
            return true;
        };
        for (float fy = 0.2f; fy < 0.85f; fy += 0.025f)
            for (float fx = 0.2f; fx < 0.85f; fx += 0.025f) {
                const std::array<float, 2> q{r.left + fx * r.width(), r.top + fy * r.height()};
                if (!free_point(q)) continue;
                const Ndc n{2 * (q[0] - r.left) / r.width() - 1, 1 - 2 * (q[1] - r.top) / r.height()};
                if (!snaps_wanted) {
                    if (v.pick_at(n[0], n[1], v.view_aspect)) found.push_back(q);
                    continue;
                }
                const SnapResult s = v.snap_search(n[0], n[1], v.view_aspect, r.height());
                if (s.tag == SnapTag::None) continue;
                const auto at = screen_point(v, s.point, r, v.view_aspect);
                if (at && free_point(*at) && std::hypot((*at)[0] - q[0], (*at)[1] - q[1]) < 4) found.push_back(q);
            }
    };
    std::vector<std::array<float, 2>> members, snaps;
    scan(false, members);
    p->toggle_dimension_tool();
    d.frames(30, 0.05);  // the layout with the tool on, settled
    scan(true, snaps);
    p->toggle_dimension_tool();
    d.frames(30, 0.05);
    if (members.empty() || snaps.size() < 2) return std::nullopt;
    out.member = members.front();
    out.first = snaps.front();
    out.second = snaps.front();
    for (const auto& q : snaps)
        if (std::hypot(q[0] - out.first[0], q[1] - out.first[1]) >
            std::hypot(out.second[0] - out.first[0], out.second[1] - out.first[1]))
            out.second = q;
    const ui::RecordedWidget* w = d.record().find("viewer_panel");
    const ViewRect r{w->rect[0], w->rect[1], w->rect[2], w->rect[3]};
    out.drag = {r.left + 0.5f * r.width(), r.top + 0.5f * r.height()};
    return out;
}

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == name) return it->path();
    return std::nullopt;
}

using kivoro::testing::read_text;

// Pixels that differ between two screenshots (ImageMagick's compare).
long differing_pixels(const fs::path& a, const fs::path& b) {
    auto out = test::e2e_detail::run("compare -metric AE " + test::e2e_detail::quoted(test::e2e_detail::shell_path(a)) +
                                     " " + test::e2e_detail::quoted(test::e2e_detail::shell_path(b)) +
                                     " null: 2>&1; true");
    return out ? std::atol(out->c_str()) : -1;
}

std::string widgets_text(const test::E2eFrame& f) {
    std::string out;
    for (const auto& w : f.widgets)
        if (w.kind == "area")
            out += "\n" + w.label + " " + std::to_string(w.rect[0]) + "," + std::to_string(w.rect[1]) + " " +
                   std::to_string(w.rect[2]) + "," + std::to_string(w.rect[3]);
    return out;
}

const test::E2eWidget* dimension_label(const test::E2eFrame& f) {
    for (const auto& w : f.widgets)
        if (w.kind == "area" && w.label.rfind("dimension ", 0) == 0) return &w;
    return nullptr;
}

TEST(ViewerEndToEnd, SelectMeasureTurnAndTheDimensionComesBackAfterARestart) {
    if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
    ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
    const fs::path sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    const auto pts = sample_points(sample);
    ASSERT_TRUE(pts) << "no member and snap points found in the sample's view";

    test::E2eHost host;
    test::E2eOptions o;
    o.args = {core::path_text(sample)};
    ASSERT_TRUE(host.start(o)) << host.log();
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) {
        return f.model_open && !f.loading && f.find("viewer_panel");
    })) << host.log();
    const fs::path shots = host.root() / "shots";
    fs::create_directories(shots);
    ASSERT_TRUE(host.wait_for([&](const test::E2eFrame&) { return host.screenshot(shots / "0-open.png"); }));

    // A member click: its highlight changes the picture.
    ASSERT_TRUE(host.click_at(pts->member[0], pts->member[1]));
    ASSERT_TRUE(host.wait_for(
        [&](const test::E2eFrame&) {
            return host.screenshot(shots / "1-selected.png") &&
                   differing_pixels(shots / "0-open.png", shots / "1-selected.png") > 50;
        },
        20));

    // L, then two snapped points: a dimension with its label.
    ASSERT_TRUE(host.key("l"));
    auto tool_layout = [&](const test::E2eFrame& f) {
        const test::E2eWidget* view = f.find("viewer_panel");
        if (!view) return false;
        for (size_t i = 0; i < 4; ++i)
            if (std::fabs(view->rect[i] - pts->tool_view[i]) > 0.5f) return false;
        return f.find("dimension_window") != nullptr;
    };
    ASSERT_TRUE(host.wait_for(tool_layout, 20)) << widgets_text(host.frame());
    ASSERT_TRUE(host.click_at(pts->first[0], pts->first[1]));
    ASSERT_TRUE(host.click_at(pts->second[0], pts->second[1]));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return dimension_label(f) != nullptr; }, 30))
        << host.log() << widgets_text(host.frame()) << " clicked " << pts->first[0] << "," << pts->first[1] << " and "
        << pts->second[0] << "," << pts->second[1];
    const test::E2eWidget placed = *dimension_label(host.frame());
    ASSERT_TRUE(host.key("Escape"));
    ASSERT_TRUE(host.key("Escape"));

    // A middle-button drag turns the view.
    ASSERT_TRUE(host.screenshot(shots / "2-measured.png"));
    ASSERT_TRUE(host.move_pointer(static_cast<int>(pts->drag[0]), static_cast<int>(pts->drag[1])));
    ASSERT_TRUE(host.press(2));
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(host.move_pointer_by(12, 4));
    ASSERT_TRUE(host.release(2));
    ASSERT_TRUE(host.wait_for(
        [&](const test::E2eFrame& f) {
            const test::E2eWidget* l = dimension_label(f);
            return !l || l->rect != placed.rect;
        },
        20))
        << "the label moves with the view";
    EXPECT_TRUE(host.screenshot(shots / "3-turned.png"));
    EXPECT_GT(differing_pixels(shots / "2-measured.png", shots / "3-turned.png"), 50);

    // Closed and started again: the label is back where it was placed (the view starts from the scene camera).
    EXPECT_EQ(host.close(), 0) << host.log();
    const auto file = find_file(host.root(), "annotations.json");
    ASSERT_TRUE(file) << "no annotations.json under " << host.root();
    const std::string stored = read_text(*file);
    EXPECT_NE(stored.find("\"Model_24017A1\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("dimensions"), std::string::npos);

    ASSERT_TRUE(host.start(o)) << host.log();
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return dimension_label(f) != nullptr; }, 60)) << host.log();
    // The same layout as when it was placed (the dimension tool on): the same place on screen.
    ASSERT_TRUE(host.key("l"));
    const bool in_place = host.wait_for(
        [&](const test::E2eFrame& f) {
            const test::E2eWidget* l = dimension_label(f);
            if (!l || l->label != placed.label) return false;
            for (size_t i = 0; i < 4; ++i)
                if (std::fabs(l->rect[i] - placed.rect[i]) > 1.5f) return false;
            return true;
        },
        20);
    EXPECT_TRUE(in_place) << placed.label << widgets_text(host.frame());
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
