#include "kivoro/app/shell/font_texture.hpp"

#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include <cstdint>

namespace kivoro::app {
namespace {

// Runs `make` (which makes the back end's font texture) while the atlas
// shows it one white pixel, so that the back end uploads that instead of
// an RGBA copy of the whole atlas; the atlas is as it was afterwards.
template <class F>
void with_one_pixel_atlas(ImFontAtlas& atlas, F&& make) {
    static unsigned int white = 0xFFFFFFFFu;
    unsigned int* const rgba = atlas.TexPixelsRGBA32;
    const int width = atlas.TexWidth, height = atlas.TexHeight;
    atlas.TexPixelsRGBA32 = &white;
    atlas.TexWidth = atlas.TexHeight = 1;
    make();
    atlas.TexPixelsRGBA32 = rgba;
    atlas.TexWidth = width;
    atlas.TexHeight = height;
}

// The atlas's coverage as the texture `id`'s pixels, read back as white
// with that coverage as alpha.
void fill_font_texture(ImFontAtlas& atlas, GLuint id) {
    unsigned char* alpha = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsAlpha8(&alpha, &width, &height);
    GLint bound = 0, row_length = 0, alignment = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, id);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, height, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
    const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

}  // namespace

void begin_gl_backend_frame() {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (atlas.TexID) {
        ImGui_ImplOpenGL3_NewFrame();
        return;
    }
    with_one_pixel_atlas(atlas, [&] {
        ImGui_ImplOpenGL3_NewFrame();  // the device objects, the first time
        if (!atlas.TexID) ImGui_ImplOpenGL3_CreateFontsTexture();
    });
    fill_font_texture(atlas, static_cast<GLuint>(reinterpret_cast<intptr_t>(atlas.TexID)));
    atlas.ClearTexData();  // the texture holds them now; a build makes them again
}

}  // namespace kivoro::app
