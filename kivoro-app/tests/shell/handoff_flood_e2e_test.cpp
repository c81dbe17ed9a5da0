// A flood of hand-off commands through the real window (the e2e host under
// Xvfb): frames keep coming while it drains, each taking a bounded share,
// and a --show queued behind the flood by a second start is still handled.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/testing/e2e_host.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

std::size_t commands_in(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".cmd") ++n;
    return n;
}

TEST(HandoffFlood, FramesTakeABoundedShareAndAShowBehindIsHandled) {
    test::E2eHost host;
    ASSERT_TRUE(host.start({}));
    const fs::path commands = host.root() / "local" / "CalvorinKivoro" / "Handoff" / "Commands";
    fs::create_directories(commands);
    // Older than any command written now, so they come first; none is a
    // command the window acts on, so each is only claimed, read and dropped.
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) {
        const std::string seq = std::to_string(100000 + i);
        std::ofstream(commands / ("0000000000000001-00000002-" + seq + ".cmd")) << R"({"command":"nothing"})";
    }
    ASSERT_EQ(host.run_again({"--show"}, host.root() / "second-copy.log", 60.0, "calvorin-kivoro"), 0);

    // Samples of (frame before the count, commands left, frame after it).
    // Listing twenty thousand files may take several frames on a loaded
    // machine, so every take between two counts lies in a frame after the
    // first sample's frame before and up to the one after the second's frame
    // after.
    struct Sample {
        uint64_t before;
        std::size_t left;
        uint64_t after;
    };
    std::vector<Sample> samples;
    const bool drained = test::wait_until(
        [&] {
            const uint64_t before = host.frame().frame;
            const std::size_t left = commands_in(commands);
            samples.push_back({before, left, host.frame().frame});
            return left == 0;
        },
        300.0);
    ASSERT_TRUE(drained) << commands_in(commands) << " commands left";
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const Sample& a = samples[i - 1];
        const Sample& b = samples[i];
        const std::size_t taken = a.left > b.left ? a.left - b.left : 0;
        // Frames a.before + 1 .. b.after + 1 may have taken, one more for slack.
        EXPECT_LE(taken, kHandoffCommandsPerFrame * (b.after + 2 - a.before))
            << "between frames " << a.before << " and " << b.after;
    }
    EXPECT_GT(samples.size(), 2u);
    EXPECT_TRUE(test::wait_until([&] { return host.log().find("brought the window forward") != std::string::npos; }))
        << host.log().substr(0, 2000);
    EXPECT_TRUE(host.running());
}

}  // namespace
}  // namespace kivoro::app
