// The viewer's panels in the real window under Xvfb, driven by xdotool
// through the e2e host's labels file, on the sample model: the Dimension
// tool from the tool bar with the pointer on the model (the magnifier takes
// over from "Move over the model"), an outliner search, and a member chosen
// from it named in the inspector. The window's picture goes to the build
// folder as e2e-viewer-panels.png.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

TEST(ViewerPanelsEndToEnd, DimensionToolMagnifierOutlinerSearchAndInspector) {
    const std::string bin = test::e2e_detail::env_or("KIVORO_BINARY_DIR");
    ASSERT_FALSE(bin.empty()) << "KIVORO_BINARY_DIR is not set";
    const fs::path sample = fs::path(bin) / "sample" / "sample-frame.kmodel";
    ASSERT_TRUE(fs::exists(sample)) << sample;
    test::E2eHost host;
    test::E2eOptions o;
    o.args = {core::path_text(sample)};
    ASSERT_TRUE(host.start(o)) << host.log();
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.model_open && !f.loading && f.find("viewer"); }))
        << host.log();

    ASSERT_TRUE(host.click("Dimension"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.find("dimension_window") != nullptr; }))
        << host.log();
    EXPECT_TRUE(host.frame().has_text("Move over the model"));
    const test::E2eFrame shown = host.frame();  // the widget below points into it
    const auto* view = shown.find("viewer");
    ASSERT_TRUE(view);
    ASSERT_TRUE(host.click_at((view->rect[0] + view->rect[2]) / 2 + 60, (view->rect[1] + view->rect[3]) / 2));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return !f.has_text("Move over the model"); }))
        << host.log();
    ASSERT_TRUE(host.click("Select / Orbit"));

    ASSERT_TRUE(host.click("##outliner_search"));
    ASSERT_TRUE(host.type("B1"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.has_text_containing("matching entr"); }))
        << host.log();
    std::string row;
    for (const auto& w : host.frame().widgets)
        if (w.id.find("##o") != std::string::npos && w.id.find("##outliner") == std::string::npos) {
            row = w.label;
            break;
        }
    ASSERT_FALSE(row.empty());
    ASSERT_TRUE(host.click(row));
    const std::string name = row.substr(3);
    // The inspector names the member and the assembly it sits in; the row's
    // own label also holds the name, so wait for the whole inspector.
    ASSERT_TRUE(host.wait_for([&](const test::E2eFrame& f) {
        return f.has_text("Member") && f.has_text(name) && f.has_text("Inside");
    })) << host.log();
    EXPECT_TRUE(host.screenshot(fs::path(bin) / "e2e-viewer-panels.png"));
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
