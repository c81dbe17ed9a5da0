/*
 * Gives GL tests a surface to draw on and a way to get the pixels back. An offscreen target owns a
 * texture and the framebuffer around it: binding it directs drawing there, and reading copies the
 * texture out, top row first. Creating, using and destroying a target all need a current OpenGL
 * 4.5 context.
 */
#include "kivoro/testing/headless_gl.hpp"

#include <cstdlib>
#include <cstring>

#include "kivoro/core/base/text.hpp"

namespace kivoro::app {

// An unset, empty, 0 or false CI gives false, in any letter case; CI=1 gives true.
bool gl_required() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string value = core::ascii_lower(ci);
    return !value.empty() && value != "0" && value != "false";
}

std::string HeadlessGl::renderer_name() const { return reinterpret_cast<const char*>(glGetString(GL_RENDERER)); }

OffscreenTarget::OffscreenTarget(uint32_t width, uint32_t height) : width_(width), height_(height) {
    glCreateTextures(GL_TEXTURE_2D, 1, &color_);
    glTextureStorage2D(color_, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glCreateFramebuffers(1, &framebuffer_);
    glNamedFramebufferTexture(framebuffer_, GL_COLOR_ATTACHMENT0, color_, 0);
}

OffscreenTarget::~OffscreenTarget() {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &color_);
}

void OffscreenTarget::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
}

std::vector<uint8_t> OffscreenTarget::read_top_down() const {
    const size_t row = size_t{width_} * 4;
    std::vector<uint8_t> bottom_up(row * height_);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTextureImage(color_, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(bottom_up.size()), bottom_up.data());
    std::vector<uint8_t> out(bottom_up.size());
    // GL hands back the bottom row first: at height 3, output row 0 comes from row 2.
    for (uint32_t y = 0; y < height_; ++y)
        std::memcpy(out.data() + row * y, bottom_up.data() + row * (height_ - 1 - y), row);
    return out;
}

}  // namespace kivoro::app
