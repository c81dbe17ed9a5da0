// A loopback TCP port that accepts connections (the system's backlog) but
// never speaks, for tests of connect and login time limits; the port closes
// with the object. BSD sockets here, Winsock on Windows.
// The test's own thread. A port that cannot be opened is port 0.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace kivoro::testing {

class SilentServer {
public:
    SilentServer() {
#ifdef _WIN32
        WSADATA data;
        started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        using length_t = int;
#else
        using length_t = socklen_t;
#endif
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length_t len = sizeof a;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(socket_, 8) == 0 &&
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~SilentServer() {
#ifdef _WIN32
        ::closesocket(socket_);
        if (started_) ::WSACleanup();
#else
        ::close(socket_);
#endif
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
#ifdef _WIN32
    SOCKET socket_ = INVALID_SOCKET;
    bool started_ = false;
#else
    int socket_ = -1;
#endif
    std::uint16_t port_ = 0;
};

}  // namespace kivoro::testing
