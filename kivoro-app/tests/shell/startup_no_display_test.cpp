// Without any display the program does not run on unseen (POSIX, where a
// display can be missing): it ends with 1 and the window system's sentence.
// A display that accepts the connection and never answers holds the start
// inside the connect: a SIGTERM still ends it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/wait.hpp"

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

TEST(RunProgram, ASilentDisplayDoesNotKeepTheStartFromEndingOnSigterm) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    namespace fs = std::filesystem;
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
    // A display ":N" over TCP (port 6000 + N) that takes the connection and says nothing.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int display = -1;
    for (int n = 40; n < 100 && display < 0; ++n) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(6000 + n));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) display = n;
    }
    ASSERT_GE(display, 0) << "no free display port";
    ASSERT_EQ(::listen(listener, 4), 0);
    const fs::path dir = fs::temp_directory_path() / ("kivoro-silentdisplay-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const char* v : {"WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) ::unsetenv(v);
        ::setenv("DISPLAY", ("127.0.0.1:" + std::to_string(display)).c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waited for: the connection taken, and a handler for SIGTERM in place
    // (the window system's start puts one in when none is there).
    auto catches_sigterm = [&] {
        std::ifstream status_file("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status_file, line);)
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ull;
    };
    int connection = -1;
    int status = 0;
    bool gone = false;
    const bool connected = kivoro::test::wait_until([&] {
        if (connection < 0) connection = ::accept(listener, nullptr, nullptr);
        gone = gone || ::waitpid(pid, &status, WNOHANG) == pid;
        return gone || (connection >= 0 && catches_sigterm());
    });
    ASSERT_FALSE(gone) << "the program ended before it was stopped: " << status;
    EXPECT_TRUE(connected) << "the program never connected to the display";
    ::kill(pid, SIGTERM);
    const bool ended = kivoro::test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "SIGTERM did not end the program while its display said nothing";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    if (connection >= 0) ::close(connection);
    ::close(listener);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kivoro::app
