// Small PNG pictures of noise (so they do not compress below a few hundred
// bytes) and their Base64 text, for the document tests.
// The test's own thread; nothing fails.
#pragma once

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kivoro::app::testing {

inline std::vector<uint8_t> noisy_png(int w, int h) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    uint32_t x = 12345;
    for (auto& p : pixels) p = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    std::vector<uint8_t> out;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* o = static_cast<std::vector<uint8_t>*>(ctx);
            o->insert(o->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
        },
        &out, w, h, 4, pixels.data(), w * 4);
    return out;
}

// Standard alphabet with padding, or the URL-safe one without.
inline std::string base64_text(const std::vector<uint8_t>& b, bool url = false) {
    const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t n = (b[i] << 16) | ((i + 1 < b.size() ? b[i + 1] : 0) << 8) | (i + 2 < b.size() ? b[i + 2] : 0);
        out += a[(n >> 18) & 63];
        out += a[(n >> 12) & 63];
        if (i + 1 < b.size()) out += a[(n >> 6) & 63];
        else if (!url) out += '=';
        if (i + 2 < b.size()) out += a[n & 63];
        else if (!url) out += '=';
    }
    return out;
}

}  // namespace kivoro::app::testing
