// A Dear ImGui context for one test or benchmark, current from construction
// to destruction on the thread that made it (one at a time): no ini file, the
// dark style, the font atlas built, and as asked the program's fonts, a
// display size and the OpenGL3 back end (which needs a current GL context,
// e.g. a HeadlessGl's). Never throws; the frames are the caller's.
#pragma once

#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <functional>

namespace kivoro::testing {

struct GuiOptions {
    // Builds the atlas's fonts at a pixels-per-point (the program's: app::build_fonts);
    // none leaves ImGui's own font.
    void (*fonts)(float pixels_per_point) = nullptr;
    bool gl_backend = false;  // the OpenGL3 back end, GLSL "#version 450"
    ImVec2 display_size{};    // left as ImGui's when zero
};

class GuiContext {
public:
    explicit GuiContext(const GuiOptions& options = {}) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        if (options.display_size.x > 0 && options.display_size.y > 0) io.DisplaySize = options.display_size;
        ImGui::StyleColorsDark();
        if (options.gl_backend) backend_ = ImGui_ImplOpenGL3_Init("#version 450");
        if (options.fonts) options.fonts(1.0f);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);  // the atlas a frame needs
    }
    ~GuiContext() {
        if (backend_) ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext(context_);
    }
    GuiContext(const GuiContext&) = delete;
    GuiContext& operator=(const GuiContext&) = delete;

    ImGuiContext* context() const { return context_; }
    // Whether the OpenGL3 back end was asked for and started.
    bool backend_up() const { return backend_; }

    // One frame `dt` seconds long: `body` inside a window `name` that covers
    // the display, ended with Render (the draw data is made, drawn by no one
    // unless the caller does).
    void window_frame(const char* name, const std::function<void()>& body, float dt = 1.0f / 60.0f,
                      ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = dt;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin(name, nullptr, flags);
        if (body) body();
        ImGui::End();
        ImGui::Render();
    }

private:
    ImGuiContext* context_ = nullptr;
    bool backend_ = false;
};

}  // namespace kivoro::testing
