// Screenshots: the read-back of a capture render (Renderer::capture in
// gpu.hpp), PNG encoding and the write into the Pictures folder. encode_png
// and save_screenshot touch no GL state and run on the screenshot thread.
// Failures are ScreenshotFailures, a step and its sentence (none for a failed
// read-back); nothing throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kivoro/app/render/gl.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

struct PendingCapture {
    gl::Object buffer;  // "capture": padded_row_bytes x height, readable
    GLsync fence = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t padded_row_bytes = 0;
    PendingCapture() = default;
    PendingCapture(PendingCapture&&) noexcept;
    PendingCapture& operator=(PendingCapture&&) noexcept;
    ~PendingCapture();
};

// 4 x width rounded up to a multiple of 256.
uint32_t padded_row_bytes(uint32_t width);
// 2 when the view at scale 1 has at most 5,000,000 pixels and both sides are non-zero, else 1.
uint32_t capture_scale(const std::array<float, 2>& viewport_points, float pixels_per_point);

// Waits for the GPU, then the RGBA bytes (rows top to bottom, alpha 255);
// none when the read-back failed, and the caller tries again later.
std::optional<std::vector<uint8_t>> read_capture_buffer(PendingCapture& pending);

// The step of a screenshot that failed; the message follows "Screenshot failed: ".
enum class ScreenshotStep { Encode, Save };
using ScreenshotFailure = core::Failure<ScreenshotStep>;

// PNG bytes (RGBA, 8 bits), or the encoder's error text.
core::Result<std::vector<uint8_t>, ScreenshotFailure> encode_png(uint32_t width, uint32_t height,
                                                                 std::span<const uint8_t> rgba);

// "Calvorin-Kivoro-YYYYMMDD-HHMMSS-mmm.png" from a local time.
std::string screenshot_file_name(const std::tm& local_time, uint32_t milliseconds);
std::string screenshot_file_name_now();

// The base folder: the Pictures known folder, else $HOME/Pictures, else models_dir().
std::filesystem::path screenshot_base_folder();
// Writes into <base>/"Calvorin Kivoro"/<file name>, replacing a file of that
// name. The full path of the written file, or the failing operation's error text.
core::Result<std::filesystem::path, ScreenshotFailure> save_screenshot(std::span<const uint8_t> png,
                                                                       const std::string& file_name);

}  // namespace kivoro::app
