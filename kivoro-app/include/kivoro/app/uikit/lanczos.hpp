// Picture resizing with a Lanczos filter of radius 3 (a = 3), done in two
// separable passes over premultiplied alpha so that transparent pixels lend
// no colour to their neighbours. Pure; any thread.
// Nothing fails.
#pragma once

#include <cstdint>
#include <vector>

namespace kivoro::app {

// The Lanczos-3 kernel sinc(x) · sinc(x / 3) for |x| < 3, else 0.
double lanczos3(double x);

// `rgba`: `width` × `height` straight-alpha RGBA8 pixels, rows packed.
// Gives `new_width` × `new_height` pixels the same way; an empty result when
// a size is 0. Equal sizes copy the pixels unchanged.
std::vector<uint8_t> resize_lanczos3(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t new_width,
                                     uint32_t new_height);

}  // namespace kivoro::app
