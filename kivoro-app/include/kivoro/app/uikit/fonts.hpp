// The program's fonts: DejaVu Sans and DejaVu Sans Bold, built into the
// program (with DejaVu Sans Mono at 13 points for log lines), baked for every size the screens use times the pixels per
// point, with Latin-1, Latin Extended-A and — … “ ” • Δ ← ↑ → ↓ ≡ ✕. UI thread only, with the GUI context current.
// Nothing fails (the fonts are built into the program).
#pragma once

#include <imgui.h>

#include <optional>

#include "kivoro/os/threads.hpp"

namespace kivoro::app {

// Sizes baked (points): 12, 13, 14, 15, 16, 17, 19, 21, 24, 26.
// (Re)builds the atlas of the current ImGui context; the back end's font
// texture must be dropped afterwards (the next frame's start makes it again,
// shell/font_texture). Size 14 regular is the default.
void build_fonts(float pixels_per_point);
// The same set built on a thread of its own from construction on, for
// `pixels_per_point`, so that it is ready when the window is: `atlas()` waits
// for it (none when no thread could start) and is handed to
// ImGui::CreateContext; `use` then makes it the context's fonts, or builds
// them there when the density differs or no atlas came. No GUI context may
// exist until `atlas()` returns (ImGui counts allocations in the current
// one). Owns the atlas, which must outlive the context made with it.
class FontsAhead {
public:
    explicit FontsAhead(float pixels_per_point);
    ~FontsAhead();
    FontsAhead(const FontsAhead&) = delete;
    FontsAhead& operator=(const FontsAhead&) = delete;
    ImFontAtlas* atlas();
    void use(float pixels_per_point);

private:
    float ppp_;
    ImFontAtlas* atlas_ = nullptr;
    std::optional<os::NamedThread> thread_;  // none once joined, or when no thread started
};
// The nearest baked font for `size` points (bold or regular).
ImFont* font_for(float size, bool bold = false);
// The monospace font; none before build_fonts.
ImFont* monospace_font();

class FontScope {
public:
    explicit FontScope(float size, bool bold = false);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

private:
    bool pushed_ = false;
};

}  // namespace kivoro::app
