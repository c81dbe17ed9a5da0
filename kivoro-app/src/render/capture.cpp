/*
 * Makes a screenshot from the last drawn frame and saves it as a PNG. Renderer::capture draws the
 * frame again at higher quality and starts a copy into a buffer, read_capture_buffer waits for
 * that copy and returns tightly packed pixels, encode_png compresses them and save_screenshot
 * writes the file. Between the first two steps a PendingCapture owns the buffer and a fence that
 * marks the end of the copy. The OpenGL steps, and the release of a pending fence, need the
 * context to be current.
 */
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/render/capture.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/render/gpu.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/env/environment.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::app {

PendingCapture::PendingCapture(PendingCapture&& o) noexcept
    : buffer(std::move(o.buffer)),
      fence(o.fence),
      width(o.width),
      height(o.height),
      padded_row_bytes(o.padded_row_bytes) {
    // The fence is a plain handle, so the source has to let go of it or both objects would delete
    // it.
    o.fence = nullptr;
}

PendingCapture& PendingCapture::operator=(PendingCapture&& o) noexcept {
    if (this != &o) {
        // The fence held so far is released before it is overwritten. The self-assignment test
        // above keeps this from deleting the very fence that is to be kept.
        if (fence) glDeleteSync(fence);
        buffer = std::move(o.buffer);
        fence = o.fence;
        o.fence = nullptr;
        width = o.width;
        height = o.height;
        padded_row_bytes = o.padded_row_bytes;
    }
    return *this;
}

PendingCapture::~PendingCapture() {
    if (fence) glDeleteSync(fence);
}

// Rounds the bytes of a row up to a multiple of 256: 100 pixels need 400 bytes and get 512, while
// 64 pixels need exactly 256 and stay there.
uint32_t padded_row_bytes(uint32_t width) { return (4 * width + 255) / 256 * 256; }

uint32_t capture_scale(const std::array<float, 2>& viewport_points, float pixels_per_point) {
    // Each side in pixels, truncated; a side that is not a finite positive number counts as 0.
    auto side = [&](float points) -> double {
        const float v = std::trunc(pixels_per_point * points);
        return std::isfinite(v) && v > 0.0f ? static_cast<double>(v) : 0.0;
    };
    const double w = side(viewport_points[0]), h = side(viewport_points[1]);
    // Doubles the size only up to five million pixels: 1920 x 1080 is about 2.07 million and gives
    // 2, 3840 x 2160 is about 8.29 million and gives 1. A side of 0 gives 1 as well.
    return w > 0.0 && h > 0.0 && w * h <= 5000000.0 ? 2 : 1;
}

// Gives nothing when no frame has been drawn yet or when the drawing left no targets.
std::optional<PendingCapture> Renderer::capture(float pixels_per_point, uint32_t scale) {
    if (!last_frame) return std::nullopt;
    // A copy is changed, so the quality settings of the on-screen frame remain as they are. A
    // scale of 0 is taken as 1.
    SceneFrame frame = *last_frame;
    frame.tier.triangle_budget = kNoTriangleBudget;
    frame.tier.msaa = 4;
    frame.tier.render_scale = static_cast<float>(std::max<uint32_t>(scale, 1));
    frame.tier.min_line_px = 0.0f;
    frame.tier.min_mesh_px = 0.0f;
    frame.moving = 0;
    // The capture draws into targets of its own, made at once at its size;
    // the on-screen targets (which wait for a new size to settle) keep their picture.
    std::optional<FrameTargets> screen_targets = std::exchange(targets, std::nullopt);
    // Takes the figures of this extra drawing so they do not mix with those of the screen.
    FrameStats throwaway;
    render_frame(frame, pixels_per_point, throwaway);
    const std::optional<FrameTargets> shot = std::exchange(targets, std::move(screen_targets));
    if (!shot) return std::nullopt;

    PendingCapture pending;
    pending.width = shot->width;
    pending.height = shot->height;
    pending.padded_row_bytes = padded_row_bytes(pending.width);
    const auto size = static_cast<GLsizeiptr>(pending.padded_row_bytes) * pending.height;
    pending.buffer = gl::make_buffer("capture", size, nullptr, GL_MAP_READ_BIT);

    // Texture-to-buffer copy with padded rows; row 0 is the top of the picture.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pending.buffer.id());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // The row length is counted in pixels, hence the division by 4: 512 bytes are 128 pixels. It
    // is set back to 0 below because the setting belongs to the context and would affect later
    // reads.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(pending.padded_row_bytes / 4));
    // With a pack buffer bound, the null pointer means offset 0 in that buffer, and the copy can
    // go on while the program continues.
    glGetTextureImage(shot->resolve.id(), 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(size), nullptr);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Placed after the copy, so the fence is reached only when the pixels are in the buffer. The
    // flush sends both on their way.
    pending.fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    return pending;
}

// Blocks for up to ten seconds. On a timeout the fence is kept, so the same capture can be tried
// again; once the wait has succeeded the fence is gone and a later call skips it.
std::optional<std::vector<uint8_t>> read_capture_buffer(PendingCapture& pending) {
    if (!pending.buffer) return std::nullopt;
    if (pending.fence) {
        const GLenum wait = glClientWaitSync(pending.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 10'000'000'000ull);
        if (wait != GL_ALREADY_SIGNALED && wait != GL_CONDITION_SATISFIED) return std::nullopt;
        glDeleteSync(pending.fence);
        pending.fence = nullptr;
    }
    const auto size = static_cast<GLsizeiptr>(pending.padded_row_bytes) * pending.height;
    const auto* mapped = static_cast<const uint8_t*>(
        glMapNamedBufferRange(pending.buffer.id(), 0, size, GL_MAP_READ_BIT));
    if (!mapped) return std::nullopt;
    const size_t row = size_t{pending.width} * 4;
    std::vector<uint8_t> out(row * pending.height);
    // Drops the padding row by row: at a width of 100, 400 of every 512 bytes are taken.
    for (uint32_t y = 0; y < pending.height; ++y)
        std::memcpy(out.data() + row * y, mapped + size_t{pending.padded_row_bytes} * y, row);
    // Every fourth byte is alpha; setting it to 255 makes the picture opaque whatever the drawing
    // left there.
    for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    glUnmapNamedBuffer(pending.buffer.id());
    return out;
}

core::Result<std::vector<uint8_t>, ScreenshotFailure> encode_png(uint32_t width, uint32_t height,
                                                                 std::span<const uint8_t> rgba) {
    auto failed = [](std::string text) { return ScreenshotFailure{ScreenshotStep::Encode, std::move(text)}; };
    // Widened before multiplying, since 40000 x 40000 x 4 is 6.4 billion and does not fit in 32
    // bits.
    const uint64_t expected = uint64_t{width} * height * 4;
    if (rgba.size() != expected)
        return failed("PNG encoding failed: expected " + std::to_string(expected) + " bytes of pixels for " +
                      std::to_string(width) + " x " + std::to_string(height) + ", got " + std::to_string(rgba.size()) +
                      ".");
    // The encoder takes int values, and its row stride is width * 4, so the width may be at most a
    // quarter of the largest int.
    if (width == 0 || height == 0 || width > 0x7fffffff / 4 || height > 0x7fffffff)
        return failed("PNG encoding failed: a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels cannot be encoded.");
    std::vector<uint8_t> png;
    // Captures nothing, so it converts to the plain function pointer the encoder expects; the
    // vector travels in the context argument. Each block is appended.
    auto sink = [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<uint8_t>*>(context);
        const auto* bytes = static_cast<const uint8_t*>(data);
        out->insert(out->end(), bytes, bytes + size);
    };
    if (!stbi_write_png_to_func(sink, &png, static_cast<int>(width), static_cast<int>(height), 4, rgba.data(),
                                static_cast<int>(width * 4)))
        return failed("PNG encoding failed: the encoder could not write the picture.");
    return png;
}

// tm counts years from 1900 and months from 0, hence the additions. Fixed widths make the names
// sort by time: 9:07:03 and 42 ms ends in "090703-042.png".
std::string screenshot_file_name(const std::tm& t, uint32_t ms) {
    char name[64];
    std::snprintf(name, sizeof name, "Calvorin-Kivoro-%04d%02d%02d-%02d%02d%02d-%03u.png", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms % 1000);
    return name;
}

std::string screenshot_file_name_now() {
    // Seconds and milliseconds come from one reading of the clock, so they cannot fall on two
    // sides of a second.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    const std::tm local = files::local_time(seconds);
    return screenshot_file_name(local, static_cast<uint32_t>(ms));
}

// Tries the system's pictures folder, then Pictures under a HOME that is set and not empty, and
// last the models folder.
std::filesystem::path screenshot_base_folder() {
    if (auto pictures = pictures_known_folder()) return *pictures;
    if (auto home = env::environment_text("HOME"); home && !home->empty()) return core::utf8_path(*home) / "Pictures";
    return models_dir();
}

// A failure to make the folder and a failure to write the file both come back as the Save step,
// with the text of the error.
core::Result<std::filesystem::path, ScreenshotFailure> save_screenshot(std::span<const uint8_t> png,
                                                                       const std::string& file_name) {
    const auto folder = screenshot_base_folder() / "Calvorin Kivoro";
    // Others may read the pictures but not write there, whatever the umask.
    const std::error_code ec = core::create_folders(folder, core::FileAccess::Shared);
    if (ec) return ScreenshotFailure{ScreenshotStep::Save, ec.message()};  // the system's own text
    const auto path = folder / file_name;
    const core::Done written = core::write_file_durably(path, std::as_bytes(png));
    if (!written) return ScreenshotFailure{ScreenshotStep::Save, written.error().message};
    return path;
}

}  // namespace kivoro::app
