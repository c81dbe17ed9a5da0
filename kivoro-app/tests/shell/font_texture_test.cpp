// The fonts' texture each frame's start makes (one channel of coverage)
// against the GL back end's own RGBA texture, through the real frame.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {

TEST(FontTexture, TheStartScreenIsTheSameAsWithTheBackEndsOwnTextureAndTheAtlasKeepsNoPixels) {
    if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    testing::TestFolders folders;
    testing::UiDriver d(LaunchArgs{}, folders.services());
    d.frames(3);
    const std::vector<uint8_t> ours = d.pixels();
    // The sign-in screen's texts drawn: light pixels on the dark ground.
    EXPECT_GT(std::count_if(ours.begin(), ours.end(), [](uint8_t v) { return v > 200; }), 1000);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    EXPECT_EQ(atlas.TexPixelsAlpha8, nullptr);
    EXPECT_EQ(atlas.TexPixelsRGBA32, nullptr);

    // The back end's own texture, from the atlas's pixels made again from
    // the fonts' files; the frame's start keeps it.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ASSERT_TRUE(ImGui_ImplOpenGL3_CreateFontsTexture());
    d.frame();
    EXPECT_TRUE(d.pixels() == ours);

    // Dropped again (as when the fonts are built for another density), the
    // next frame makes its own once more.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    d.frame();
    EXPECT_NE(atlas.TexID, ImTextureID{});
    EXPECT_TRUE(d.pixels() == ours);
}

}  // namespace
}  // namespace kivoro::app
