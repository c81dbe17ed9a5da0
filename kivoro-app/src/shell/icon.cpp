#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "kivoro/app/shell/window.hpp"

// (PE/COFF's assembler has no section stack: there it returns to .text.)
#ifdef _WIN32
asm(".section .rdata,\"dr\"\n"
#else
asm(".section .rodata\n"
#endif
    ".balign 16\n.global kivoro_icon_png\nkivoro_icon_png:\n.incbin \"" KIVORO_ICON_PNG
    "\"\n"
    ".global kivoro_icon_png_end\nkivoro_icon_png_end:\n.byte 0\n"
#ifdef _WIN32
    ".text\n"
#else
    ".previous\n"
#endif
);
extern "C" const unsigned char kivoro_icon_png[];
extern "C" const unsigned char kivoro_icon_png_end[];

namespace kivoro::app {

IconImage load_window_icon() {
    IconImage icon;
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load_from_memory(
        kivoro_icon_png, static_cast<int>(kivoro_icon_png_end - kivoro_icon_png), &w, &h, &channels, 4);
    if (!pixels) return icon;
    icon.rgba.assign(pixels, pixels + static_cast<size_t>(w) * h * 4);
    icon.width = w;
    icon.height = h;
    stbi_image_free(pixels);
    return icon;
}

WindowOptions native_options() {
    WindowOptions o;
    o.icon = load_window_icon();
    return o;
}

}  // namespace kivoro::app
