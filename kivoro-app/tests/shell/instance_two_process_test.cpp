// The running copy across real processes (the instance probe claims it as the
// program's start does): two --show starts released by one barrier give
// exactly one copy holding the window, and a start just after the holder was
// killed holds it itself instead of handing over to the dead copy. POSIX: the
// probes are forked here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kivoro/testing/text_files.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

#ifndef _WIN32
class TwoStarts : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kivoro-instance-" + std::to_string(::getpid()));
    fs::path probe;
    fs::path release = dir / "release";
    fs::path handoff = dir / "local" / "CalvorinKivoro" / "Handoff";

    void SetUp() override {
        const char* bin = std::getenv("KIVORO_BINARY_DIR");
        if (!bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
        probe = fs::path(bin) / "bin" / "kivoro-instance-probe";
        fs::remove_all(dir);
        fs::create_directories(dir / "local");
    }
    void TearDown() override { fs::remove_all(dir); }

    struct Start {
        pid_t pid = -1;
        fs::path out;
        int status = -1;  // the exit status once it ended
        bool ended() {
            if (status >= 0) return true;
            int s = 0;
            if (::waitpid(pid, &s, WNOHANG) != pid) return false;
            status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            return true;
        }
        bool holds() const { return kivoro::testing::read_text(out) == "held\n"; }
    };

    // A --show start that waits on the pipe `barrier` until its writing end closes.
    Start start(const int (&barrier)[2], const std::string& name) {
        Start s;
        s.out = dir / (name + ".out");
        s.pid = ::fork();
        if (s.pid == 0) {
            ::dup2(barrier[0], 0);
            ::close(barrier[1]);
            ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
            ::setenv("KIVORO_PROBE_RELEASE", release.c_str(), 1);
            if (!std::freopen(s.out.c_str(), "w", stdout)) ::_exit(126);
            ::execl(probe.c_str(), probe.c_str(), "--show", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return s;
    }

    // Releases `starts` at one moment and waits until each holds or ended.
    template <std::size_t N>
    std::array<Start, N> run_together(const std::string& round) {
        int pipe_fds[2];
        EXPECT_EQ(::pipe(pipe_fds), 0);
        std::array<Start, N> starts;
        for (std::size_t i = 0; i < N; ++i) starts[i] = start(pipe_fds, round + "-" + std::to_string(i));
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);  // the barrier: every start reads its end now
        EXPECT_TRUE(kivoro::test::wait_until([&] {
            for (auto& s : starts)
                if (!s.holds() && !s.ended()) return false;
            return true;
        })) << "a start neither held the window nor ended";
        return starts;
    }

    void end_holders(auto& starts) {
        kivoro::testing::write_text(release, "");
        for (auto& s : starts) EXPECT_TRUE(kivoro::test::wait_until([&] { return s.ended(); }));
        fs::remove(release);
    }
};

TEST_F(TwoStarts, ExactlyOneOfTwoStartsAtOneMomentHoldsTheWindow) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto starts = run_together<2>("r" + std::to_string(round));
        int holders = 0;
        for (auto& s : starts) {
            if (s.holds()) ++holders;
            else EXPECT_EQ(s.status, 0) << "a start that did not hold the window must have handed over";
        }
        EXPECT_EQ(holders, 1);
        end_holders(starts);
        ASSERT_TRUE(fs::exists(handoff / "Commands"));
        fs::remove_all(handoff / "Commands");
    }
}

TEST_F(TwoStarts, AShowJustAfterTheHolderWasKilledOpensItsOwnWindow) {
    auto first = run_together<1>("first");
    ASSERT_TRUE(first[0].holds());
    ::kill(first[0].pid, SIGKILL);
    ASSERT_TRUE(kivoro::test::wait_until([&] { return first[0].ended(); }));
    // The killed copy's marker is fresh: only the lock tells that it is gone.
    ASSERT_TRUE(fs::exists(handoff / "running"));
    auto next = run_together<1>("next");
    EXPECT_TRUE(next[0].holds()) << "the --show was handed to the killed copy, status " << next[0].status;
    end_holders(next);
}
#endif

}  // namespace
}  // namespace kivoro::app
