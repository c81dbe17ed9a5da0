#include "ssh/net.hpp"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace kivoro::remote::net {

using Clock = std::chrono::steady_clock;

namespace {

int remaining_ms(Clock::time_point deadline, int cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

#ifdef _WIN32
void ensure_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
int last_error() { return WSAGetLastError(); }
std::string error_text(int code) {
    char* text = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = text ? text : "error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out;
}
void set_nonblocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
bool connect_in_progress(int e) { return e == WSAEWOULDBLOCK; }
int poll_sockets(WSAPOLLFD* p, int n, int ms) { return WSAPoll(p, static_cast<ULONG>(n), ms); }
using PollFd = WSAPOLLFD;
#else
void ensure_winsock() {}
int last_error() { return errno; }
std::string error_text(int code) { return std::strerror(code); }
void set_nonblocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
bool connect_in_progress(int e) { return e == EINPROGRESS; }
int poll_sockets(pollfd* p, int n, int ms) { return ::poll(p, static_cast<nfds_t>(n), ms); }
using PollFd = pollfd;
#endif

}  // namespace

void name_this_thread(const char* name) {
#ifdef _WIN32
    wchar_t wide[16] = {};
    for (int i = 0; i < 15 && name[i]; ++i) wide[i] = static_cast<wchar_t>(name[i]);
    SetThreadDescription(GetCurrentThread(), wide);
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

void close_socket(Socket s) {
    if (s == no_socket) return;
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

std::optional<std::string> open_wake_pair(Socket pair[2]) {
    ensure_winsock();
#ifdef _WIN32
    // No pipes to poll on Windows: a loopback connection stands in.
    Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == no_socket) return error_text(last_error());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        const int e = last_error();
        close_socket(listener);
        return error_text(e);
    }
    pair[1] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (pair[1] == no_socket || ::connect(pair[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = last_error();
        close_socket(pair[1]);
        close_socket(listener);
        return error_text(e);
    }
    pair[0] = ::accept(listener, nullptr, nullptr);
    close_socket(listener);
    if (pair[0] == no_socket) {
        const int e = last_error();
        close_socket(pair[1]);
        return error_text(e);
    }
    set_nonblocking(pair[0]);
    set_nonblocking(pair[1]);
    return std::nullopt;
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return error_text(errno);
    pair[0] = fds[0];
    pair[1] = fds[1];
    return std::nullopt;
#endif
}

void send_wake(Socket s) {
    const char b = 1;
#ifdef _WIN32
    ::send(s, &b, 1, 0);
#else
    [[maybe_unused]] auto n = ::write(s, &b, 1);
#endif
}

void drain_wake(Socket s) {
    char buf[256];
#ifdef _WIN32
    while (::recv(s, buf, sizeof buf, 0) > 0) {
    }
#else
    while (::read(s, buf, sizeof buf) > 0) {
    }
#endif
}

const short readable = POLLIN;

void wait_readable(Socket s, int ms) {
    PollFd p{};
    p.fd = s;
    p.events = POLLIN;
    poll_sockets(&p, 1, ms);
}

Result<Socket, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    ensure_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
#ifdef _WIN32
        return std::string(error_text(rc));
#else
        return std::string(gai_strerror(rc));
#endif
    }
    std::string error = "no address found";
    Socket connected = no_socket;
    for (addrinfo* a = found; a && connected == no_socket && Clock::now() < deadline; a = a->ai_next) {
        Socket s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == no_socket) {
            error = error_text(last_error());
            continue;
        }
#ifndef _WIN32
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
#endif
        set_nonblocking(s);
        int r = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
        int e = r == 0 ? 0 : last_error();
        if (r != 0 && connect_in_progress(e)) {
            PollFd p{};
            p.fd = s;
            p.events = POLLOUT;
            int pr = 0;
            while ((pr = poll_sockets(&p, 1, remaining_ms(deadline, 1000))) == 0 && Clock::now() < deadline) {
            }
            if (pr > 0) {
                int so = 0;
                socklen_t len = sizeof so;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
                r = so == 0 ? 0 : -1;
                e = so;
            } else {
                r = -1;
#ifdef _WIN32
                e = WSAETIMEDOUT;
#else
                e = ETIMEDOUT;
#endif
            }
        }
        if (r == 0) {
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            connected = s;
        } else {
            error = error_text(e);
            close_socket(s);
        }
    }
    freeaddrinfo(found);
    if (connected == no_socket) return error;
    return connected;
}

}  // namespace kivoro::remote::net
