/*
 * Resizes 8-bit RGBA images with a three-lobe Lanczos filter. Colour is first multiplied by alpha.
 * One pass then filters the rows into an intermediate float image and a second filters its
 * columns. Each axis has its weights worked out once per output position, so the inner loops only
 * multiply and add. Alpha is divided out again when the bytes are written.
 */
#include "kivoro/app/uikit/lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivoro::app {
namespace {

// The taps of one output sample along an axis: the first source index and its weights (summing to 1).
struct Taps {
    uint32_t first = 0;
    std::vector<float> weights;
};

// Maps each output pixel centre back to source coordinates and weighs the source pixels around it.
// Halving 4 pixels to 2 gives scale 2 and support 6; output 0 has centre 0.5 and reaches from -5
// to 6, which is clamped to source 0 to 3, so four weights remain. Both sizes must be non-zero.
std::vector<Taps> taps_for(uint32_t from, uint32_t to) {
    const double scale = static_cast<double>(from) / to;
    const double stretch = std::max(scale, 1.0);  // widen the kernel when shrinking
    const double support = 3.0 * stretch;
    std::vector<Taps> out(to);
    for (uint32_t i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * scale - 0.5;
        const auto lo = static_cast<int64_t>(std::ceil(centre - support));
        const auto hi = static_cast<int64_t>(std::floor(centre + support));
        const int64_t first = std::clamp<int64_t>(lo, 0, from - 1);
        const int64_t last = std::clamp<int64_t>(hi, 0, from - 1);
        Taps& t = out[i];
        t.first = static_cast<uint32_t>(first);
        t.weights.assign(static_cast<size_t>(last - first + 1), 0.0f);
        double sum = 0.0;
        std::vector<double> w(t.weights.size(), 0.0);
        // Samples beyond an edge repeat the edge pixel.
        for (int64_t j = lo; j <= hi; ++j) {
            const double k = lanczos3((static_cast<double>(j) - centre) / stretch);
            w[static_cast<size_t>(std::clamp<int64_t>(j, first, last) - first)] += k;
            sum += k;
        }
        // Keeps the division below defined if the weights cancel out.
        if (std::fabs(sum) < 1e-12) sum = 1.0;
        for (size_t k = 0; k < w.size(); ++k) t.weights[k] = static_cast<float>(w[k] / sum);
    }
    return out;
}

}  // namespace

// The quotient is 0/0 at zero, so values close to it return the limit, 1. The lobes between 1 and
// 2 are negative: lanczos3(1.5) is about -0.135.
double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<uint8_t> resize_lanczos3(const uint8_t* rgba, uint32_t width, uint32_t height, uint32_t new_width,
                                     uint32_t new_height) {
    if (!rgba || width == 0 || height == 0 || new_width == 0 || new_height == 0) return {};
    const size_t src_n = static_cast<size_t>(width) * height;
    // An equal size returns the bytes unchanged; the premultiplied route would turn the colour of
    // fully transparent pixels to black.
    if (width == new_width && height == new_height) return std::vector<uint8_t>(rgba, rgba + src_n * 4);
    // Premultiplied floats.
    std::vector<float> src(src_n * 4);
    for (size_t p = 0; p < src_n; ++p) {
        // Weighting by alpha stops transparent pixels from bleeding their colour into visible
        // neighbours. Colour 200 at alpha 128 is stored as about 100.4, while alpha itself stays
        // on the 0 to 255 scale.
        const float a = rgba[p * 4 + 3] / 255.0f;
        for (int c = 0; c < 3; ++c) src[p * 4 + c] = rgba[p * 4 + c] * a;
        src[p * 4 + 3] = rgba[p * 4 + 3];
    }
    // Across, then down.
    const std::vector<Taps> across = taps_for(width, new_width);
    std::vector<float> mid(static_cast<size_t>(new_width) * height * 4, 0.0f);
    for (uint32_t y = 0; y < height; ++y) {
        const float* row = &src[static_cast<size_t>(y) * width * 4];
        float* out = &mid[static_cast<size_t>(y) * new_width * 4];
        for (uint32_t x = 0; x < new_width; ++x) {
            const Taps& t = across[x];
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float* px = row + (t.first + k) * 4;
                for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
            }
            std::copy(acc, acc + 4, out + static_cast<size_t>(x) * 4);
        }
    }
    const std::vector<Taps> down = taps_for(height, new_height);
    std::vector<uint8_t> result(static_cast<size_t>(new_width) * new_height * 4);
    for (uint32_t y = 0; y < new_height; ++y) {
        const Taps& t = down[y];
        for (uint32_t x = 0; x < new_width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const float* px = &mid[((t.first + k) * new_width + x) * 4];
                for (int c = 0; c < 4; ++c) acc[c] += px[c] * t.weights[k];
            }
            uint8_t* o = &result[(static_cast<size_t>(y) * new_width + x) * 4];
            // Negative lobes can push sums below 0 or above 255, so values are clamped before they
            // are narrowed to a byte.
            const float a = std::clamp(acc[3], 0.0f, 255.0f);
            o[3] = static_cast<uint8_t>(std::lround(a));
            for (int c = 0; c < 3; ++c) {
                const float straight = a > 0.0f ? acc[c] / (a / 255.0f) : 0.0f;
                o[c] = static_cast<uint8_t>(std::lround(std::clamp(straight, 0.0f, 255.0f)));
            }
        }
    }
    return result;
}

}  // namespace kivoro::app
