// Two processes (fork) writing the server's access list at once over their
// own sessions of the real loopback OpenSSH server. POSIX only (fork, pipes).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "over_ssh.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
namespace rt = remote::test;
using over_ssh::OverSsh;
using testing::PublishServerFixture;

// Two processes, each with its own SSH session, register different codes in
// server_config.json at the same moments, round after round: every
// registration is reported done and every code is kept.
TEST_F(OverSsh, TwoProcessesRegisteringCodesAtOnceKeepEveryCode) {
    constexpr int rounds = 40;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    auto code = [](int process, int round) { return std::to_string(10000 * (process + 1) + round) + "ZZ"; };
    std::vector<pid_t> children;
    for (int process = 0; process < 2; ++process) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char c;
            while (::read(go[0], &c, 1) > 0) {}  // both start when the test closes the pipe
            remote::StoreCache own{rt::options()};
            auto opened = open_publish_server(settings, own);
            if (!opened.ok()) ::_exit(100);
            int failed = 0;
            for (int round = 0; round < rounds; ++round) {
                auto done = edit_server_config(
                    opened.value(), [&](ServerConfig& c) { return register_model_code(c, code(process, round), "x"); });
                if (!done.ok()) {
                    std::fprintf(stderr, "%s\n", done.error().display().c_str());
                    ++failed;
                }
            }
            ::_exit(failed);
        }
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a child failed " << WEXITSTATUS(status);
    }
    auto config = parse_server_config(PublishServerFixture::read(root.path() / "Server/server_config.json"));
    ASSERT_TRUE(config.ok());
    const strict_json::Value* codes = config.value().find("modelCodes");
    ASSERT_TRUE(codes);
    int lost = 0;
    for (int process = 0; process < 2; ++process)
        for (int round = 0; round < rounds; ++round)
            if (!codes->find(code(process, round))) ++lost;
    EXPECT_EQ(lost, 0) << "of " << 2 * rounds;
}

}  // namespace
}  // namespace kivoro::core
