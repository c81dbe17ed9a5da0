/*
 * Runs the socket helpers against 127.0.0.1. One test follows a wake pair from quiet to readable
 * and, once drained, back to quiet. The other connects to a listener while it is open and again
 * after it has closed, when a text must come back in place of a socket.
 */
#include "kivoro/sockets/sockets.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace kivoro::sockets;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback listener on a free port.
struct Listener {
    Socket s = no_socket;
    std::uint16_t port = 0;
    Listener() {
        s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is still 0 at bind, so the system picks a free one and
        // getsockname reads it back. If a step fails, port stays 0.
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Listener() { close_socket(s); }
};

}  // namespace

TEST(Sockets, WakePairWakesAndDrains) {
    Socket pair[2] = {no_socket, no_socket};
    auto failed = open_wake_pair(pair);
    ASSERT_FALSE(failed) << *failed;
    EXPECT_FALSE(wait_readable(pair[0], 0));
    send_wake(pair[1]);
    // Two wakes before one drain: the drain must take both, or the last wait would still find
    // something to read.
    send_wake(pair[1]);
    EXPECT_TRUE(wait_readable(pair[0], 5000));
    drain_wake(pair[0]);
    EXPECT_FALSE(wait_readable(pair[0], 0));
    close_socket(pair[0]);
    close_socket(pair[1]);
}

TEST(Sockets, ConnectsToALoopbackListenerAndNamesARefusal) {
    Socket pair[2];
    ASSERT_FALSE(open_wake_pair(pair));  // starts Winsock for the listener below
    close_socket(pair[0]);
    close_socket(pair[1]);
    std::uint16_t closed_port = 0;
    {
        Listener l;
        ASSERT_NE(l.port, 0);
        // Nobody calls accept; the listen backlog alone lets the connect complete.
        auto c = connect_tcp("127.0.0.1", l.port, Clock::now() + std::chrono::seconds(20));
        ASSERT_TRUE(std::holds_alternative<Socket>(c)) << std::get<std::string>(c);
        close_socket(std::get<Socket>(c));
        // Kept past the block, whose end closes the listener and leaves this port with nobody
        // listening.
        closed_port = l.port;
    }
    auto refused = connect_tcp("127.0.0.1", closed_port, Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_FALSE(std::get<std::string>(refused).empty());
    EXPECT_NE(std::get<std::string>(refused).back(), '.');  // a reason, put into the caller's sentence
}
