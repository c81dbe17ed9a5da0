#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "kivoro/app/shell/instance.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/testing/environment.hpp"

namespace kivoro::app {
namespace {

// A hand-off that cannot be written warns before logging exists; logging must
// still start afterwards (it used to throw: the warning had registered the
// program's logger name first).
TEST(StartLogging, StartsAfterAFailedHandOffWarned) {
    const core::HandoffFolder broken({}, "No local folder is known for this user.");
    LaunchArgs launch;
    launch.show = true;
    EXPECT_FALSE(hand_off_to_running_copy(launch, broken, broken.lock_instance()));
    EXPECT_TRUE(launch.show);
    kivoro::testing::set_environment("KIVORO_LOG_STYLE", "never");
    kivoro::testing::set_environment("KIVORO_LOG", nullptr);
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

// A record whose text came from outside stays one line of the program log.
TEST(StartLogging, ARecordCannotForgeAnotherLine) {
    ::testing::internal::CaptureStderr();
    start_logging();
    spdlog::error("{} was handed over", "/m.kskp\n2026-12-19T10:00:00.000 error calvorin_kivoro: forged");
    spdlog::default_logger()->flush();
    std::string text = ::testing::internal::GetCapturedStderr();
    // The Windows C runtime ends a line of text-mode standard error with "\r\n".
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("error calvorin_kivoro: /m.kskp\\n2026-12-19T10:00:00.000 error calvorin_kivoro: forged was "
                        "handed over\n"),
              std::string::npos)
        << text;
}

// KIVORO_LOG_STYLE: "always" colours each record's level, "never" writes
// plain text. (On Windows the colour is the console's own, never in the text.)
TEST(StartLogging, TheStyleColoursTheLevelOrNot) {
    struct Case {
        const char* style;
        bool escapes;
    };
#ifdef _WIN32
    const Case cases[] = {{"never", false}};
#else
    const Case cases[] = {{"never", false}, {"always", true}};
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        kivoro::testing::set_environment("KIVORO_LOG_STYLE", c.style);
        kivoro::testing::set_environment("KIVORO_LOG", nullptr);
        ::testing::internal::CaptureStderr();
        start_logging();
        spdlog::error("a coloured record");
        spdlog::default_logger()->flush();
        const std::string text = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find("a coloured record"), std::string::npos) << text;
        const size_t escape = text.find('\x1b');
        EXPECT_EQ(escape != std::string::npos, c.escapes) << text;
        // The colour holds the level and nothing else.
        if (c.escapes) {
            const size_t level = text.find("error");
            EXPECT_LT(escape, level) << text;
            EXPECT_EQ(text.find("\x1b[m"), level + 5) << text;
        }
    }
}

}  // namespace
}  // namespace kivoro::app
