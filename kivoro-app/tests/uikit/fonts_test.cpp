// Fonts built ahead on their own thread, before the GUI context exists, are
// the set the context draws with; a window of another density builds them
// again in place.
#include <gtest/gtest.h>

#include <imgui.h>

#include "kivoro/app/uikit/fonts.hpp"

namespace kivoro::app {
namespace {

TEST(FontsAhead, TheAtlasBuiltAheadIsTheContextsFontsAndAnotherDensityRebuildsIt) {
    struct Case {
        float built_for;
        float window;
    };
    for (const Case c : {Case{1.0f, 1.0f}, Case{1.0f, 2.0f}}) {
        SCOPED_TRACE(c.window);
        FontsAhead fonts(c.built_for);
        ImFontAtlas* atlas = fonts.atlas();
        ASSERT_NE(atlas, nullptr);
        ImGui::CreateContext(atlas);
        fonts.use(c.window);
        ImGuiIO& io = ImGui::GetIO();
        EXPECT_EQ(io.Fonts, atlas);
        EXPECT_TRUE(atlas->IsBuilt());
        EXPECT_EQ(io.FontDefault, font_for(14.0f));
        ASSERT_TRUE(atlas->Fonts.contains(font_for(26.0f, true)));
        EXPECT_FLOAT_EQ(font_for(26.0f, true)->FontSize, 26.0f * c.window);
        EXPECT_NE(monospace_font(), nullptr);
        EXPECT_FLOAT_EQ(io.FontGlobalScale, 1.0f / c.window);
        ImGui::DestroyContext();  // the atlas stays the FontsAhead's, freed after the context
    }
}

// The characters the program's own texts use, and the replacement character
// a text's undecodable bytes become, are in every font (none falls back).
TEST(Fonts, EveryFontHasTheGlyphsOfTheProgramsTexts) {
    ImGui::CreateContext();
    build_fonts(1.0f);
    const ImWchar used[] = {
        0x00B0, 0x00B7, 0x00D7, 0x00E9, 0x00FC,  // ° · × é ü (Latin-1)
        0x0142, 0x0394, 0x2014, 0x201C, 0x201D,  // ł Δ — “ ”
        0x2022, 0x2026, 0x2190, 0x2193, 0x2261,  // • … ← ↓ ≡
        0x2715, 0xFFFD,                          // ✕, the replacement character
    };
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts)
        for (ImWchar c : used) EXPECT_NE(f->FindGlyphNoFallback(c), nullptr) << std::hex << c << " at " << f->FontSize;
    ImGui::DestroyContext();
}

}  // namespace
}  // namespace kivoro::app
