#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "kivoro/testing/scratch_files.hpp"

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

// A record whose text came from outside stays one line of the program log.
TEST(StartLogging, ARecordCannotForgeAnotherLine) {
    const std::string file = std::filesystem::temp_directory_path() / ("kivoro-log-" + std::to_string(::getpid()));
    std::fflush(stderr);
    const int saved = ::dup(2);
    FILE* into = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(into);
    ::dup2(::fileno(into), 2);
    start_logging();
    spdlog::error("{} was handed over", "/m.kskp\n2026-12-19T10:00:00.000 error calvorin_kivoro: forged");
    spdlog::default_logger()->flush();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::fclose(into);
    const std::string text = kivoro::testing::read_text(file);
    std::filesystem::remove(file);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("error calvorin_kivoro: /m.kskp\\n2026-12-19T10:00:00.000 error calvorin_kivoro: forged was "
                        "handed over\n"),
              std::string::npos)
        << text;
}

// Without any display the program does not run on unseen: it ends with 1
// and the window system's sentence on standard error.
TEST(RunProgram, WithoutADisplayItEndsAtOnceWithItsSentence) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    namespace fs = std::filesystem;
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
    const fs::path dir = fs::temp_directory_path() / ("kivoro-nodisplay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path errors = dir / "stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) ::unsetenv(v);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        if (!std::freopen(errors.c_str(), "w", stderr)) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program was still running after 60 s without a display";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = kivoro::testing::read_text(errors);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(text.find("Could not start the window system: "), std::string::npos) << text;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kivoro::app
