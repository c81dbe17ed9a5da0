// The window's font texture holds the atlas in one channel and draws, through
// the real GL back end, exactly the pixels of the back end's own RGBA texture.
#include <gtest/gtest.h>

#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cstdint>
#include <set>
#include <vector>

#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/testing/gpu_fixture.hpp"

namespace kivoro::app {
namespace {

constexpr int kWidth = 360, kHeight = 140;

// One GUI frame of text in the regular, bold and monospace fonts, drawn into
// the bound framebuffer and read back.
std::vector<uint8_t> draw_text() {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = {static_cast<float>(kWidth), static_cast<float>(kHeight)};
    io.DeltaTime = 1.0f / 60.0f;
    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({static_cast<float>(kWidth), static_cast<float>(kHeight)});
    ImGui::Begin("text", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::TextUnformatted("Calvorin Kivoro 0123456789 (Ag)");
    {
        FontScope bold(26.0f, true);
        ImGui::TextUnformatted("Sign in");
    }
    if (ImFont* mono = monospace_font()) {
        ImGui::PushFont(mono);
        ImGui::TextUnformatted("12' 3 1/2\" {mono}");
        ImGui::PopFont();
    }
    ImGui::End();
    ImGui::Render();
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.106f, 0.106f, 0.118f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

TEST(GuiFontTexture, OneChannelDrawsTheBackEndsRgbaPixels) {
    if (!testing::shared_gl()) GTEST_SKIP() << testing::no_gl_text();
    GLuint target = 0, framebuffer = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &target);
    glTextureStorage2D(target, 1, GL_RGBA8, kWidth, kHeight);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);

    FontsAhead fonts(1.0f);
    ImGui::CreateContext(fonts.atlas());
    fonts.use(1.0f);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;

    // The back end's own RGBA texture, made by its first frame.
    ImGui_ImplOpenGL3_Init("#version 450");
    const std::vector<uint8_t> rgba = draw_text();
    ImGui_ImplOpenGL3_Shutdown();

    // The window's: made before the first frame, one channel.
    ImGui_ImplOpenGL3_Init("#version 450");
    const GLuint texture = make_gui_device_objects();
    ASSERT_NE(texture, 0u);
    EXPECT_EQ(io.Fonts->TexID, reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)));
    GLint format = 0, width = 0;
    glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(format, GL_R8);
    EXPECT_EQ(width, io.Fonts->TexWidth);
    const std::vector<uint8_t> one_channel = draw_text();
    ImGui_ImplOpenGL3_Shutdown();
    glDeleteTextures(1, &texture);
    ImGui::DestroyContext();

    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(1, &target);

    // Text was drawn, with smoothed edges: many shades besides the background.
    std::set<uint32_t> shades;
    size_t differing = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        shades.insert(uint32_t{rgba[i]} << 16 | uint32_t{rgba[i + 1]} << 8 | rgba[i + 2]);
        if (rgba[i] != one_channel[i] || rgba[i + 1] != one_channel[i + 1] || rgba[i + 2] != one_channel[i + 2] ||
            rgba[i + 3] != one_channel[i + 3])
            ++differing;
    }
    EXPECT_GT(shades.size(), 16u);
    EXPECT_EQ(differing, 0u) << "pixels that differ from the RGBA texture's";
}

}  // namespace
}  // namespace kivoro::app
