// Without any display the program does not run on unseen (POSIX, where a
// display can be missing): it ends with 1 and the window system's sentence.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::app {
namespace {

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
