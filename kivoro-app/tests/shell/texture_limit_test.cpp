// The renderer's texture size limit follows the frame's quality tier: the
// materials are rebuilt only when the limit changes, never without a model
// or GPU state.
#include <gtest/gtest.h>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/viewer_panel/texture_limit.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

class TextureLimitTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    TestFolders folders;
};

TEST_F(TextureLimitTest, TexturesFollowTheTiersLimitOnlyWhenItChanges) {
    UiDriver d(LaunchArgs{}, folders.services());
    auto m = core::testing::small_model();
    m.textures.push_back(core::Texture{256, 128, std::vector<uint8_t>(256 * 128 * 4, 90)});
    auto model = std::make_shared<const core::ModelTables>(std::move(m));
    ViewerPanel view(model);
    FrameInput input;
    ShellFrame frame{input, RepaintHandle{}, &d.resources()};
    ShellFrame no_gpu{input, RepaintHandle{}};
    EXPECT_FALSE(sync_texture_limit(nullptr, frame, 512));  // no model open
    EXPECT_FALSE(sync_texture_limit(&view, no_gpu, 512));   // no GPU state
    const struct {
        uint64_t tier;
        bool rebuilt;
    } steps[] = {{0, true}, {0, false}, {1, true}, {1, false}, {2, true}, {3, true}, {2, true}, {7, true}, {3, false}};
    auto limit = [&] { return d.resources().write([](TypeMap& map) { return map.get<Renderer>()->texture_limit; }); };
    for (const auto& s : steps) {
        EXPECT_EQ(sync_texture_limit(&view, frame, tier_texture_limit(tier_from_stored(s.tier))), s.rebuilt) << s.tier;
        EXPECT_EQ(limit(), tier_texture_limit(tier_from_stored(s.tier)));
    }
    // The layout keeps the renderer in step with the setting each frame.
    d.app().left_start_screen = true;
    d.app().viewer = std::make_unique<ViewerPanel>(model);
    d.app().settings.tier = Tier::Medium;
    d.frames(2);
    EXPECT_EQ(limit(), 1024u);
}

}  // namespace
}  // namespace kivoro::app
