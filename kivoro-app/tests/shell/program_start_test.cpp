// The program's own start (the real binary, as a user starts it): what it
// loads before its first frame. Linux on x86-64, where libraries of the
// network, SSH and Unicode stacks are opened at their first call.
#include <gtest/gtest.h>

#if defined(__linux__) && defined(__x86_64__)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/text_files.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// The program itself, started on the sample, maps no library of the network
// or SSH stacks by its first frame: they are opened at their first use.
TEST(ProgramStart, LoadsNoNetworkOrSshLibraryBeforeItsFirstFrame) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    // A home of its own for the run, on the test program's display.
    kivoro::testing::TempFolder root;
    kivoro::testing::ScopedEnv env;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "LOCALAPPDATA"}) {
        fs::create_directories(root.path / name);
        env.set(name, (root.path / name).string());
    }
    env.set("DISPLAY", test::xvfb_environment->display());
    env.set("KIVORO_LOG", "info");
    const std::string program = (fs::path(bin) / "bin" / "calvorin-kivoro").string();
    const std::string sample = (fs::path(bin) / "sample" / "sample-frame.kmodel").string();
    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(sample.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    ASSERT_EQ(spawned, 0);
    // Its log, read until the first frame is drawn (or the program ends, or a minute passes).
    std::string log;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (log.find("first frame drawn") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd in{errors[0], POLLIN, 0};
        if (::poll(&in, 1, 100) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(errors[0], chunk, sizeof chunk);
        if (n <= 0) break;
        log.append(chunk, static_cast<size_t>(n));
    }
    const std::string maps = kivoro::testing::read_text("/proc/" + std::to_string(pid) + "/maps");
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; ::waitpid(pid, &status, WNOHANG) == 0; ++waited) {
        if (waited == 100) ::kill(pid, SIGKILL);  // ten seconds
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 100);
    }
    ::close(errors[0]);
    // How it ended (terminated by the test's SIGTERM when it drew its frame), for a failure's message.
    const std::string ended = WIFEXITED(status)     ? "it exited with " + std::to_string(WEXITSTATUS(status))
                              : WIFSIGNALED(status) ? "it ended on signal " + std::to_string(WTERMSIG(status))
                                                    : "it ended";
    ASSERT_NE(log.find("first frame drawn"), std::string::npos) << ended << "; its log:\n" << log;
    for (const char* library : {"libssh.so", "libcrypto.so", "libssl.so", "libcurl.so", "libkrb5.so"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped at the first frame";
}

}  // namespace
}  // namespace kivoro::app
#endif
