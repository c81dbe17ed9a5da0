#include "kivoro/app/uikit/fonts.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <variant>

#include "embed.hpp"
#include "kivoro/app/uikit/style.hpp"

// The font files are built into the program (paths from the build).
KIVORO_EMBED(kivoro_font_regular, KIVORO_FONT_REGULAR)
KIVORO_EMBED(kivoro_font_bold, KIVORO_FONT_BOLD)
KIVORO_EMBED(kivoro_font_mono, KIVORO_FONT_MONO)

namespace kivoro::app {
namespace {

constexpr std::array<float, 10> kSizes{12, 13, 14, 15, 16, 17, 19, 21, 24, 26};
std::array<ImFont*, kSizes.size()> g_regular{};
std::array<ImFont*, kSizes.size()> g_bold{};
ImFont* g_mono = nullptr;

// `font` is one of the current context's fonts (a font built for another
// context is gone with that context's atlas).
bool in_current_atlas(ImFont* font) {
    return font && ImGui::GetCurrentContext() && ImGui::GetIO().Fonts->Fonts.contains(font);
}

const ImWchar* glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Basic Latin, Latin-1
        0x0100, 0x017F,  // Latin Extended-A
        0x0394, 0x0394,  // Δ
        0x2014, 0x2014,  // —
        0x201C, 0x201D,  // “ ”
        0x2022, 0x2022,  // •
        0x2026, 0x2026,  // …
        0x2190, 0x2193,  // ← ↑ → ↓
        0x2261, 0x2261,  // ≡
        0x2715, 0x2715,  // ✕
        0xFFFD, 0xFFFD,  // the replacement character: a text's undecodable bytes, and the font's fallback
        0,
    };
    return ranges;
}

ImFont* add(ImFontAtlas& atlas, const unsigned char* begin, const unsigned char* end, float pixels) {
    // ImGui copies a font file it does not own and keeps the copy as long as
    // the atlas (about 15 MB for these). The file built into the program
    // lasts as long and is never written, so it goes in as the atlas's own
    // (no copy) and is taken back at once (never freed).
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    config.OversampleH = 2;
    config.OversampleV = 1;
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(begin), static_cast<int>(end - begin), pixels,
                                              &config, glyph_ranges());
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

// Every font into `atlas` and its texture built; touches no GUI context.
void add_and_build(ImFontAtlas& atlas, float ppp) {
    // Default first: 14 regular.
    g_regular[2] = add(atlas, kivoro_font_regular, kivoro_font_regular_end, 14.0f * ppp);
    for (size_t i = 0; i < kSizes.size(); ++i) {
        if (i != 2) g_regular[i] = add(atlas, kivoro_font_regular, kivoro_font_regular_end, kSizes[i] * ppp);
        g_bold[i] = add(atlas, kivoro_font_bold, kivoro_font_bold_end, kSizes[i] * ppp);
    }
    g_mono = add(atlas, kivoro_font_mono, kivoro_font_mono_end, 13.0f * ppp);
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    atlas.Build();
}

float positive(float pixels_per_point) { return pixels_per_point > 0.0f ? pixels_per_point : 1.0f; }

void use_fonts(float ppp) {
    ImGuiIO& io = ImGui::GetIO();
    io.FontDefault = font_for(text_size("Body", 14.0f));  // the style in use: 14 on the desktop, 16 in touch mode
    io.FontGlobalScale = 1.0f / ppp;
}

}  // namespace

void build_fonts(float pixels_per_point) {
    const float ppp = positive(pixels_per_point);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    add_and_build(atlas, ppp);
    use_fonts(ppp);
}

FontsAhead::FontsAhead(float pixels_per_point) : ppp_(positive(pixels_per_point)) {
    auto started = os::NamedThread::start("kivoro-fonts", 0, [this] {
        ImFontAtlas* atlas = IM_NEW(ImFontAtlas)();
        add_and_build(*atlas, ppp_);
        atlas_ = atlas;
    });
    // No thread to be had: use() builds the fonts in place.
    if (auto* thread = std::get_if<os::NamedThread>(&started)) thread_ = std::move(*thread);
}

FontsAhead::~FontsAhead() {
    if (atlas()) IM_DELETE(atlas_);
}

ImFontAtlas* FontsAhead::atlas() {
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    return atlas_;
}

void FontsAhead::use(float pixels_per_point) {
    const float ppp = positive(pixels_per_point);
    if (atlas() && ImGui::GetIO().Fonts == atlas_ && ppp == ppp_) use_fonts(ppp);
    else build_fonts(ppp);
}

ImFont* font_for(float size, bool bold) {
    size_t best = 2;
    for (size_t i = 0; i < kSizes.size(); ++i)
        if (std::fabs(kSizes[i] - size) < std::fabs(kSizes[best] - size)) best = i;
    return bold ? g_bold[best] : g_regular[best];
}

ImFont* monospace_font() { return in_current_atlas(g_mono) ? g_mono : nullptr; }

FontScope::FontScope(float size, bool bold) {
    if (ImFont* f = font_for(size, bold); in_current_atlas(f)) {
        ImGui::PushFont(f);
        pushed_ = true;
    }
}
FontScope::~FontScope() {
    if (pushed_) ImGui::PopFont();
}

}  // namespace kivoro::app
