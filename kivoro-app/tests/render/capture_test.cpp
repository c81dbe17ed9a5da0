/*
 * Follows a picture from the rendered frame to a PNG on disk, testing each stage separately and
 * the GPU stages together. The size, file name and encoder checks need no GPU, and the folder
 * checks save a few arbitrary bytes, since saving does not depend on them being a real image. In
 * the GPU test a capture first yields a pending buffer with padded rows, which is then read back
 * as tightly packed RGBA, the layout the encoder expects. PNG output is decoded again with
 * stb_image, whose implementation is compiled here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/render/capture.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {

using testing::ModelMaker;

TEST(CaptureSizes, PaddedRowsAndScale) {
    // Four bytes per pixel, rounded up to a multiple of 256: 64 pixels fill 256 bytes exactly, 65
    // need 260 and so take 512, and 1920 give 7680, which is already 30 x 256.
    EXPECT_EQ(padded_row_bytes(64), 256u);
    EXPECT_EQ(padded_row_bytes(65), 512u);
    EXPECT_EQ(padded_row_bytes(1), 256u);
    EXPECT_EQ(padded_row_bytes(1920), 7680u);
    EXPECT_EQ(capture_scale({1920, 1080}, 1.0f), 2u);
    // The scale drops from 2 to 1 between 2560 x 1953 (4,999,680 pixels) and 2560 x 1954
    // (5,002,240). The count is taken after multiplying points by the pixel ratio.
    EXPECT_EQ(capture_scale({2560, 1953}, 1.0f), 2u);
    EXPECT_EQ(capture_scale({2560, 1954}, 1.0f), 1u);
    EXPECT_EQ(capture_scale({1280, 977}, 2.0f), 1u);  // 2560 x 1954 pixels
    // Unusable sizes fall back to 1 instead of failing. Two negative sides need their own case
    // because their product is positive, and 1e30 because it does not fit an integer.
    EXPECT_EQ(capture_scale({0, 100}, 1.0f), 1u);
    EXPECT_EQ(capture_scale({0.5f, 100}, 1.0f), 1u);  // 0.5 pixels truncate to 0
    EXPECT_EQ(capture_scale({std::nanf(""), 100}, 1.0f), 1u);
    EXPECT_EQ(capture_scale({1e30f, 1e30f}, 1.0f), 1u);
    EXPECT_EQ(capture_scale({-100, -100}, 1.0f), 1u);
}

TEST(ScreenshotName, LocalTimeWithMilliseconds) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 2 is March and prints as 03. Every part is padded with zeros,
    // milliseconds to three digits, which keeps names in time order when sorted as text.
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    EXPECT_EQ(screenshot_file_name(t, 8), "Calvorin-Kivoro-20260304-050607-008.png");
    t.tm_hour = 23;
    EXPECT_EQ(screenshot_file_name(t, 999), "Calvorin-Kivoro-20260304-230607-999.png");
}

TEST(Png, EncodesRgbaThatDecodesBack) {
    std::vector<uint8_t> rgba(3 * 2 * 4);
    // The values run from 0 to 230 without wrapping, so all 24 bytes differ and a swapped channel
    // or row would show.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 10);
    const auto png = encode_png(3, 2, rgba);
    ASSERT_TRUE(png.ok());
    const auto& bytes = png.value();
    int w = 0, h = 0, channels = 0;
    // The last argument asks for four channels in the output, while channels receives the number
    // stored in the file. Checking it therefore proves that alpha was really written.
    uint8_t* decoded = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(channels, 4);
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + rgba.size()), rgba);
    stbi_image_free(decoded);

    // Dropping one byte leaves 23 where 3 x 2 x 4 = 24 are needed; the length is checked and
    // reported as an Encode failure.
    const auto wrong = encode_png(3, 2, std::span<const uint8_t>(rgba).subspan(1));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(),
              (ScreenshotFailure{ScreenshotStep::Encode,
                                 "PNG encoding failed: expected 24 bytes of pixels for 3 x 2, got 23."}));
}

// Points HOME, XDG_CONFIG_HOME and LOCALAPPDATA into a scratch folder and puts them back.
class ScreenshotFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the config folder is created. The home and local folders stay absent, so saving has
        // to create the whole path, and a test can put a file in the place of home.
        std::filesystem::create_directories(root / "config");
        env.set("HOME", root / "home");
        env.set("XDG_CONFIG_HOME", root / "config");
        env.set("LOCALAPPDATA", root / "local");
    }
    // The order of these members matters: root is initialised from scratch, and env, declared
    // last, is destroyed first, so the variables are restored before the folder object goes.
    kivoro::testing::TempFolder scratch;
    const std::filesystem::path root = scratch.path;
    kivoro::testing::ScopedEnv env;
};

#ifdef _WIN32
// Windows: the Pictures known folder (HOME is not looked at while it is known).
TEST_F(ScreenshotFolder, PicturesFolderThenHomeThenModels) {
    const auto pictures = pictures_known_folder();
    ASSERT_TRUE(pictures);
    const auto folder = *pictures / "Calvorin Kivoro";
    // This test writes to the user's real Pictures folder, so it remembers whether the subfolder
    // was there and removes it only if the test made it.
    const bool had_folder = std::filesystem::exists(folder);
    auto saved_to = save_screenshot(std::vector<uint8_t>{1, 2, 3}, "kivoro-test-a.png");
    ASSERT_TRUE(saved_to.ok()) << saved_to.error().message;
    EXPECT_EQ(saved_to.value(), folder / "kivoro-test-a.png");
    saved_to = save_screenshot(std::vector<uint8_t>{4, 5}, "kivoro-test-a.png");
    EXPECT_EQ(kivoro::testing::read_text(folder / "kivoro-test-a.png"), std::string("\x04\x05"));
    std::filesystem::remove(folder / "kivoro-test-a.png");
    if (!had_folder) std::filesystem::remove(folder);
}

TEST_F(ScreenshotFolder, UnwritableFolderGivesTheErrorText) {
    const auto pictures = pictures_known_folder();
    ASSERT_TRUE(pictures);
    const auto folder = *pictures / "Calvorin Kivoro";
    if (std::filesystem::exists(folder)) GTEST_SKIP() << folder << " is the user's own, so no file is put in its place";
    std::ofstream(folder) << "a file where a folder should be";
    const auto saved_to = save_screenshot(std::vector<uint8_t>{1}, "a.png");
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // blocking file in the user's Pictures folder.
    std::filesystem::remove(folder);
    ASSERT_FALSE(saved_to.ok());
    EXPECT_EQ(saved_to.error().kind, ScreenshotStep::Save);
    // The system's own text, no sentence of ours around it.
    EXPECT_FALSE(saved_to.error().message.empty());
    EXPECT_EQ(saved_to.error().message.find("Could not"), std::string::npos) << saved_to.error().message;
}
#else
TEST_F(ScreenshotFolder, PicturesFolderThenHomeThenModels) {
    const std::vector<uint8_t> one{1, 2, 3}, two{4, 5};
    // No user-dirs file: $HOME/Pictures.
    auto saved_to = save_screenshot(one, "a.png");
    ASSERT_TRUE(saved_to.ok()) << saved_to.error().message;
    EXPECT_EQ(saved_to.value(), root / "home" / "Pictures" / "Calvorin Kivoro" / "a.png");
    // The same name again replaces the file without asking.
    saved_to = save_screenshot(two, "a.png");
    // The second picture is shorter than the first, so a leftover third byte would reveal that the
    // old file was overwritten without being cut.
    EXPECT_EQ(kivoro::testing::read_text(saved_to.value()), std::string("\x04\x05"));

    // The XDG pictures folder is the known folder.
    std::ofstream(root / "config" / "user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    // The comment line is skipped and $HOME is expanded. The folder does not exist yet, so being
    // named in the file is enough.
    EXPECT_EQ(pictures_known_folder(), root / "home" / "Bilder");
    saved_to = save_screenshot(one, "b.png");
    EXPECT_EQ(saved_to.value(), root / "home" / "Bilder" / "Calvorin Kivoro" / "b.png");

    // Neither: the models folder.
    env.set("HOME", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(models_dir(), root / "local" / "CalvorinKivoro" / "models");
    saved_to = save_screenshot(one, "c.png");
    EXPECT_EQ(saved_to.value(), models_dir() / "Calvorin Kivoro" / "c.png");
    EXPECT_EQ(kivoro::testing::read_text(saved_to.value()), std::string("\x01\x02\x03"));
}

// The failing operation's own text, unchanged.
TEST_F(ScreenshotFolder, UnwritableFolderGivesTheErrorText) {
    // A plain file at home makes creating the folders beneath it fail. LOCALAPPDATA is still
    // usable, yet the error is returned: the models folder replaces an unknown pictures folder,
    // not one that cannot be written.
    std::ofstream(root / "home") << "a file where a folder should be";
    const auto saved_to = save_screenshot(std::vector<uint8_t>{1}, "a.png");
    ASSERT_FALSE(saved_to.ok());
    EXPECT_EQ(saved_to.error().kind, ScreenshotStep::Save);
    EXPECT_EQ(saved_to.error().message, std::make_error_code(std::errc::not_a_directory).message());
}
#endif

TEST(ModelsDir, FallsBackToTheUsersStateFolder) {
    kivoro::testing::ScopedEnv env{{"LOCALAPPDATA", std::nullopt}};
#ifdef _WIN32
    // Windows: the temporary folder takes the place of LOCALAPPDATA.
    EXPECT_EQ(models_dir(), std::filesystem::temp_directory_path() / "CalvorinKivoro" / "models");
#else
    // HOME is not redirected here, so the exact path depends on the machine, and only the
    // temporary folder is ruled out.
    EXPECT_NE(models_dir(), std::filesystem::temp_directory_path() / "CalvorinKivoro" / "models");
#endif
}

class Capture : public testing::GpuTest {};

TEST_F(Capture, NothingToCaptureBeforeTheFirstFrame) { EXPECT_FALSE(renderer->capture(1.0f, 2)); }

TEST_F(Capture, RereadsTheLastFrameAtFullQualityTopRowFirst) {
    show(ModelMaker().finish());
    auto frame = testing::test_frame(40);
    frame.tier = tier_settings(Tier::Low);     // the capture ignores the tier's scale, samples and limits
    frame.sky_top = {1.0f, 0.0f, 0.0f, 0.5f};  // alpha below 1 in the picture
    frame.sky_bottom = {0.0f, 0.0f, 1.0f, 0.5f};
    // Has to follow the assignment of the whole tier above, which would overwrite it. Without the
    // gradient the top and bottom rows could not be told apart by colour.
    frame.tier.sky_gradient = 1;
    renderer->render_frame(frame, 1.0f, *frame.stats);
    // Set by hand because the test calls render_frame directly; the capture takes the frame to
    // draw again from here.
    renderer->last_frame = frame;
    auto pending = renderer->capture(1.0f, 2);
    ASSERT_TRUE(pending);
    // 40 points x scale 2, made at once because the sample count changed to 4.
    ASSERT_EQ(renderer->max_samples, 4u) << "this check needs 4-sample support";
    EXPECT_EQ(pending->width, 80u);
    EXPECT_EQ(pending->height, 80u);
    // 80 pixels x 4 bytes = 320, padded to 512.
    EXPECT_EQ(pending->padded_row_bytes, 512u);
    EXPECT_EQ(gl::object_label(GL_BUFFER, pending->buffer.id()), "capture");
    const auto bytes = read_capture_buffer(*pending);
    ASSERT_TRUE(bytes);
    // The padding is gone after reading back: 80 x 80 x 4 = 25,600 bytes, where the padded rows
    // take 512 x 80 = 40,960.
    ASSERT_EQ(bytes->size(), 80u * 80 * 4);
    // Limits instead of exact values, since the gradient may already have moved slightly from its
    // end colour at the centre of the first row.
    EXPECT_GT((*bytes)[0], 240);  // first row: the red top of the sky
    EXPECT_LT((*bytes)[2], 15);
    const size_t last_row = size_t{79} * 80 * 4;
    EXPECT_LT((*bytes)[last_row], 15);  // last row: the blue bottom
    EXPECT_GT((*bytes)[last_row + 2], 240);
    // Starts at the first alpha byte and steps by pixel: the sky's alpha of 0.5 must not reach the
    // picture, which has to be opaque throughout.
    for (size_t i = 3; i < bytes->size(); i += 4) ASSERT_EQ((*bytes)[i], 255) << i;

    const auto png = encode_png(pending->width, pending->height, *bytes);
    ASSERT_TRUE(png.ok());
    int w = 0, h = 0, n = 0;
    uint8_t* decoded = stbi_load_from_memory(png.value().data(), static_cast<int>(png.value().size()), &w, &h, &n, 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + bytes->size()), *bytes);
    stbi_image_free(decoded);
}

}  // namespace
}  // namespace kivoro::app
