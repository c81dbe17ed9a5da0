// SSH addresses, store labels and the small login helpers.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "kivoro/remote/ssh.hpp"

namespace kivoro::remote {
namespace {

// Checks the text side of an SSH login: parse_ssh_target turns an address, user and password into
// a target, ssh_target_label turns a target back into text, and two helpers give the prompt
// answers and the method names. Each test builds its own input, so they share no state and can run
// in any order.
TEST(ParseSshTarget, HostsAndPorts) {
    struct Case {
        const char* address;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"  ssh://srv:2222/ ", "srv", 2222},
        {"srv", "srv", 22},
        {"srv:", "srv", 22},
        {"srv:abc", "srv", 22},
        {"srv:70000", "srv", 22},
        {"srv:-", "srv", 22},
        {"srv:+2222", "srv", 2222},
        {"srv:0", "srv", 0},
        {"srv:+", "srv", 22},
        {"[::1]:2222", "::1", 2222},
        {"[::1]", "::1", 22},
        {"[::1]x", "::1", 22},
        {"::1", "::1", 22},
        {"SSH://srv", "SSH", 22},
        {"srv///", "srv", 22},
        {"srv:000080", "srv", 80},
        {"srv:+0065535", "srv", 65535},
        {"srv:0065536", "srv", 22},
    };
    for (const auto& c : cases) {
        auto t = parse_ssh_target(c.address, "u", "p");
        ASSERT_TRUE(t) << c.address;
        EXPECT_EQ(t->host, c.host) << c.address;
        EXPECT_EQ(t->port, c.port) << c.address;
    }
    for (const char* none : {"   ", "ssh://", "/", "[::1", "[]", ":22"})
        EXPECT_FALSE(parse_ssh_target(none, "u", "p")) << none;
}

TEST(ParseSshTarget, TrimsTheUserButNotThePassword) {
    auto t = parse_ssh_target("srv", "  deploy\t", "  secret ");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->user, "deploy");
    EXPECT_EQ(t->password, "  secret ");
}

TEST(SshTargetLabel, PortOnlyWhenNot22) {
    EXPECT_EQ(ssh_target_label({"Srv", "u", "p", 22}), "u@Srv");
    EXPECT_EQ(ssh_target_label({"Srv", "u", "p", 2222}), "u@Srv:2222");
}

TEST(LoginHelpers, AnswersAndMethodNames) {
    SshTarget t{"srv", "u", "pw", 22};
    EXPECT_EQ(keyboard_answers(2, t), (std::vector<std::string>{"pw", "pw"}));
    EXPECT_TRUE(keyboard_answers(0, t).empty());
    EXPECT_EQ(auth_method_names(SSH_AUTH_METHOD_PUBLICKEY), (std::vector<std::string>{"publickey"}));
    // The flags merge into one number, so the order of the names is the helper's own.
    EXPECT_EQ(auth_method_names(SSH_AUTH_METHOD_GSSAPI_MIC | SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_NONE),
              (std::vector<std::string>{"none", "password", "gssapi-with-mic"}));
    EXPECT_TRUE(auth_method_names(0).empty());
}

}  // namespace
}  // namespace kivoro::remote
