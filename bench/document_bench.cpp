// Member documents: decode_document_image of a 10000 × 5000 PNG carried as
// Base64 (Base64 and PNG decode, the scale to 4096 × 2048 and the texture
// upload on a headless GL context) against stb_image's decode of the same
// file alone; and the icons' Lanczos-3 resize from 256 to 48 pixels.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/lanczos.hpp"
#include "kivoro/app/viewer_panel/document.hpp"
#include "kivoro/testing/headless_gl.hpp"

namespace {
using namespace kivoro::app;

// A smooth 10000 × 5000 picture (it compresses well, so its text stays under the document limit).
const std::vector<uint8_t>& big_png() {
    // Built on the first call and kept, so both decode benchmarks read the same bytes and the
    // picture is encoded once.
    static const std::vector<uint8_t> file = [] {
        const int w = 10000, h = 5000;
        // Three bytes a pixel, 150,000,000 in all; the cast makes the product size_t before it
        // grows.
        std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
                // The divisors keep each channel within a byte without wrapping: 9999 / 40, 4999 /
                // 20 and 14998 / 60 all give 249.
                p[0] = static_cast<uint8_t>(x / 40), p[1] = static_cast<uint8_t>(y / 20),
                p[2] = static_cast<uint8_t>((x + y) / 60);
            }
        std::vector<uint8_t> out;
        stbi_write_png_compression_level = 6;
        stbi_write_png_to_func(
            [](void* ctx, void* data, int size) {
                // The writer hands over its output through this callback, with `out` as the
                // context, so the file is gathered in memory.
                auto* o = static_cast<std::vector<uint8_t>*>(ctx);
                o->insert(o->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
            },
            &out, w, h, 3, px.data(), w * 3);
        return out;
    }();
    return file;
}

std::string base64(const std::vector<uint8_t>& b) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, a partial group counting as whole: 4 bytes
    // need 8 characters.
    out.reserve((b.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for an input shorter than two
    // bytes.
    for (; i + 2 < b.size(); i += 3) {
        // Three bytes become one 24-bit number, cut into four 6-bit indices from the top. The
        // bytes 77, 97, 110 give 19, 22, 5, 46, which is "TWFu".
        const uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(k[(v >> s) & 63]);
    }
    // One or two bytes are left over, and the missing ones count as zero bits. A lone 77 gives the
    // indices 19 and 16 and two pads, "TQ=="; two bytes give three characters and one pad.
    if (i < b.size()) {
        uint32_t v = b[i] << 16;
        if (i + 1 < b.size()) v |= b[i + 1] << 8;
        out.push_back(k[(v >> 18) & 63]);
        out.push_back(k[(v >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? k[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The context is made on the first call and lives until exit. A failed attempt is kept as null
// too, so later calls do not try again and callers must check.
HeadlessGl* gl() {
    static std::unique_ptr<HeadlessGl> context = [] {
        auto made = HeadlessGl::create();
        if (auto* g = std::get_if<std::unique_ptr<HeadlessGl>>(&made)) return std::move(*g);
        return std::unique_ptr<HeadlessGl>();
    }();
    return context.get();
}

void BM_DecodeDocumentImage(benchmark::State& state) {
    if (!gl()) {
        state.SkipWithError("no headless OpenGL 4.5 context here");
        return;
    }
    // Encoded before the loop, so neither making the picture nor its Base64 text is timed.
    const std::string text = base64(big_png());
    const TextureSink sink = gl_texture_sink();
    for (auto _ : state) {
        auto d = decode_document_image(sink, "Sheet / gravlokdocument", text);
        // Checked on each pass, so that a failed decode or an unexpected size ends the run with an
        // error and is not reported as a fast time.
        if (!d || d->width != 4096 || d->height != 2048) {
            state.SkipWithError("the picture did not decode to 4096 x 2048");
            return;
        }
        // GL may return before the upload has been carried out; glFinish() waits for it, so its
        // cost falls inside the timed pass.
        glFinish();
        benchmark::DoNotOptimize(d);
    }
    // The size of the PNG itself in units of 10^6 bytes, before Base64 makes it a third longer.
    state.counters["png_mb"] = static_cast<double>(big_png().size()) / 1e6;
}

void BM_StbDecodeAlone(benchmark::State& state) {
    // Fetched ahead of the loop, since the first call may have to build the file.
    const std::vector<uint8_t>& file = big_png();
    for (auto _ : state) {
        int w = 0, h = 0, c = 0;
        // Asks for four channels although the file holds three, so stb_image's expansion to RGBA
        // is part of the time.
        stbi_uc* px = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &c, 4);
        benchmark::DoNotOptimize(px);
        stbi_image_free(px);
    }
}

void BM_IconLanczos256To48(benchmark::State& state) {
    // The source icon is made once outside the loop, leaving only the resize to be timed.
    const auto full = icon_pixels(7, 256);
    for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos3(full->data(), 256, 256, 48, 48));
}

// The two decodes run a fixed three passes each because a single pass is long; the icon resize
// leaves the count to the library.
BENCHMARK(BM_DecodeDocumentImage)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StbDecodeAlone)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_IconLanczos256To48)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
