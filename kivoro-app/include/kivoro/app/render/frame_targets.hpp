// The GL-bound half of a frame: the offscreen targets the scene is drawn
// into, kept by the Renderer (gpu.hpp) and used by its passes. Only the
// renderer's implementation and its GL users include this; the frame record
// the viewer fills (frame.hpp) carries no GL. GL objects: UI thread, GUI
// context current.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "kivoro/app/render/frame.hpp"
#include "kivoro/app/render/gl.hpp"

namespace kivoro::app {

// What a target's picture was drawn from: the frame (without its stats
// handle) and the renderer's model generation and edit count then.
struct DrawnPicture {
    SceneFrame frame;
    uint64_t generation = 0, edits = 0;
};

struct FrameTargets {
    gl::Object msaa;                 // "msaa", only with 4 samples
    gl::Object depth;                // "depth"
    gl::Object resolve;              // "resolve": sampled by blit, loupe and capture
    gl::Object framebuffer;          // "scene": msaa (or resolve) + depth
    gl::Object resolve_framebuffer;  // "resolve"
    gl::BindGroup blit;              // "blit": resolve + blit sampler
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t samples = 1;
    std::optional<DrawnPicture> drawn;  // none while a picture is under way
};
// Targets of `size` and `samples` (1 or 4) samples, all but the blit group.
FrameTargets make_frame_targets(std::array<uint32_t, 2> size, uint32_t samples);

}  // namespace kivoro::app
