/*
 * Supplies a sink that uploads RGBA pixels into a new OpenGL texture and wraps it in a GuiTexture
 * with a matching release function. Both the upload and the release need the GL context to be
 * current.
 */
#include "kivoro/app/uikit/gui_texture.hpp"

#include <epoxy/gl.h>

namespace kivoro::app {

TextureSink gl_texture_sink() {
    return [](std::string_view name, uint32_t w, uint32_t h, const uint8_t* rgba) -> std::shared_ptr<GuiTexture> {
        if (w == 0 || h == 0) return nullptr;
        GLuint tex = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &tex);
        if (!tex) return nullptr;
        glTextureStorage2D(tex, 1, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
        glTextureParameteri(tex, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTextureParameteri(tex, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTextureParameteri(tex, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTextureParameteri(tex, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        GLint alignment = 4;
        // The unpack alignment is context-wide state, so it is saved here and put back after the
        // upload for other GL code.
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTextureSubImage2D(tex, 0, 0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba);
        glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
        // The length is passed because a string_view need not end in a zero byte.
        glObjectLabel(GL_TEXTURE, tex, static_cast<GLsizei>(name.size()), name.data());
        auto t = std::make_shared<GuiTexture>();
        t->id = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(tex));
        // The texture name is captured by value, so the release function outlives this call.
        t->release = [tex] { glDeleteTextures(1, &tex); };
        return t;
    };
}

}  // namespace kivoro::app
