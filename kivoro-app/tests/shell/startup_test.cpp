#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/store/logging.hpp"

namespace kivoro::app {
namespace {

// A hand-off that cannot be written warns before logging exists; logging must
// still start afterwards (it used to throw: the warning had registered the
// program's logger name first).
TEST(StartLogging, StartsAfterAFailedHandOffWarned) {
    const core::HandoffFolder broken({}, "No local folder is known for this user.");
    LaunchArgs launch;
    launch.show = true;
    EXPECT_FALSE(hand_off_to_running_copy(launch, broken));
    EXPECT_TRUE(launch.show);
    ::setenv("KIVORO_LOG_STYLE", "never", 1);
    ::unsetenv("KIVORO_LOG");
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(start_logging());
    EXPECT_EQ(spdlog::default_logger()->name(), "calvorin_kivoro");
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::err);
    // Started, it writes: a target's error reaches standard error, a warning stays below the level.
    log_for("calvorin_kivoro::instance")->warn("a warning below the level");
    log_for("calvorin_kivoro::instance")->error("an error after the start");
    spdlog::default_logger()->flush();
    log_for("calvorin_kivoro::instance")->flush();
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("error calvorin_kivoro::instance: an error after the start"), std::string::npos) << written;
    EXPECT_EQ(written.find("a warning below the level"), std::string::npos) << written;
}

}  // namespace
}  // namespace kivoro::app
