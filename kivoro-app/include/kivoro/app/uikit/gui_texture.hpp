// Textures the GUI draws (documents, icons): RGBA8 pixels handed to a sink
// that uploads them and gives back a handle the draw lists can use.
// UI thread only: the GL sink needs the GUI's context current, and a texture is
// released there too. A sink that cannot upload gives null.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace kivoro::app {

// A texture the GUI draws; released when the last holder lets go.
struct GuiTexture {
    ImTextureID id = nullptr;
    std::function<void()> release;
    GuiTexture() = default;
    GuiTexture(const GuiTexture&) = delete;
    GuiTexture& operator=(const GuiTexture&) = delete;
    ~GuiTexture() {
        if (release) release();
    }
};

// Uploads `width` × `height` RGBA8 pixels (straight alpha, rows packed, linear
// filtering, clamped, no mipmaps) labelled `name`; null when it cannot.
using TextureSink = std::function<std::shared_ptr<GuiTexture>(std::string_view name, uint32_t width, uint32_t height,
                                                              const uint8_t* rgba)>;

// The OpenGL 4.5 sink (needs a current context on the calling thread).
TextureSink gl_texture_sink();

}  // namespace kivoro::app
