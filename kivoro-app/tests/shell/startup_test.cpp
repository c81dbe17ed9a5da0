#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/startup.hpp"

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
    EXPECT_NO_THROW(start_logging());
    EXPECT_EQ(spdlog::default_logger()->name(), "calvorin_kivoro");
    EXPECT_EQ(spdlog::default_logger()->level(), spdlog::level::err);
}

}  // namespace
}  // namespace kivoro::app
