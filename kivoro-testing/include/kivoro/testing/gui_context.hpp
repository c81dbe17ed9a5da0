// A GUI toolkit context of its own for screen tests and benchmarks: fonts
// built, the font atlas made, no renderer. Header-only; the including
// program links the screens library.
#pragma once

#include <imgui.h>

#include "kivoro/app/screens/fonts.hpp"

namespace kivoro::test {

class GuiContext {
public:
    explicit GuiContext(ImVec2 display) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display;
        app::build_fonts(1.0f);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~GuiContext() { ImGui::DestroyContext(); }
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;
};

}  // namespace kivoro::test
