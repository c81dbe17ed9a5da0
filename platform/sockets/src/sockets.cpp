/*
 * Wraps the system's socket calls behind one set of helpers, so that the code after the platform
 * block can create, poll and close sockets without caring which system it runs on. A wake pair
 * lets one thread interrupt another's poll: a byte written to one end makes the other readable
 * until it is drained. Outgoing connections run as a non-blocking connect followed by a poll for
 * completion, which is what lets a deadline bound them. Failures travel as error codes until they
 * are turned into text for the caller.
 */
#include "kivoro/sockets/sockets.hpp"

#include <algorithm>
#include <cstring>

#include "kivoro/files/files.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kivoro::sockets {

using Clock = std::chrono::steady_clock;

namespace {

// Clamps the time left to 0..cap: with a cap of 1000, 2500 ms left gives 1000 and 300 ms gives
// 300. A passed deadline gives 0, since a negative timeout would make poll wait without limit.
int remaining_ms(Clock::time_point deadline, int cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

std::string error_text(int code) { return files::system_message(code); }

#ifdef _WIN32
void ensure_started() {
    // A function-local static is initialised once even when several threads arrive together, so
    // later calls cost only a check.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}
int last_error() { return WSAGetLastError(); }
void set_nonblocking(Socket s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}
bool connect_in_progress(int e) { return e == WSAEWOULDBLOCK; }
int poll_sockets(WSAPOLLFD* p, int n, int ms) { return WSAPoll(p, static_cast<ULONG>(n), ms); }
using PollFd = WSAPOLLFD;
constexpr int kTimedOut = WSAETIMEDOUT;
std::string lookup_error_text(int rc) { return error_text(rc); }
#else
void ensure_started() {}
int last_error() { return errno; }
// The current flags are read first so that adding O_NONBLOCK keeps the others.
void set_nonblocking(Socket s) { ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK); }
bool connect_in_progress(int e) { return e == EINPROGRESS; }
int poll_sockets(pollfd* p, int n, int ms) { return ::poll(p, static_cast<nfds_t>(n), ms); }
using PollFd = pollfd;
constexpr int kTimedOut = ETIMEDOUT;
// getaddrinfo returns its own codes here, not errno values, so they need their own text function.
std::string lookup_error_text(int rc) { return gai_strerror(rc); }
#endif

}  // namespace

void close_socket(Socket s) {
    if (s == no_socket) return;
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
}

std::optional<std::string> open_wake_pair(Socket pair[2]) {
    ensure_started();
#ifdef _WIN32
    Socket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == no_socket) return error_text(last_error());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // The port was left at 0, so bind picks a free one and getsockname writes it back into `a` for
    // the connect below.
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
    // Switched only now, so that the connect and accept above could block until they were
    // complete.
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
    // The result can be dropped when the pipe is full: the unread bytes already keep the other end
    // readable.
    [[maybe_unused]] auto n = ::write(s, &b, 1);
#endif
}

void drain_wake(Socket s) {
    char buf[256];
#ifdef _WIN32
    while (::recv(s, buf, sizeof buf, 0) > 0) {}
#else
    // Ends when the empty pipe makes read return -1, so the descriptor must be non-blocking.
    // Several wakes collapse into one drain.
    while (::read(s, buf, sizeof buf) > 0) {}
#endif
}

short readable_flag() { return POLLIN; }

bool wait_readable(Socket s, int ms) {
    PollFd p{};
    p.fd = s;
    p.events = POLLIN;
    return poll_sockets(&p, 1, ms) > 0;
}

std::variant<Socket, std::string> connect_tcp(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                                              const std::function<void()>& after_lookup) {
    ensure_started();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // Runs before the result is checked, so a failed lookup reports back too.
    if (after_lookup) after_lookup();
    if (rc != 0) return lookup_error_text(rc);
    std::string error = "no address found";
    Socket connected = no_socket;
    // Addresses are tried one at a time in the order returned, and the first to connect ends the
    // loop.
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
            // Waits in slices of at most a second: 2500 ms left means about 1000, 1000 and 500. A
            // return of 0 only means the slice ran out, so the deadline is checked again.
            while ((pr = poll_sockets(&p, 1, remaining_ms(deadline, 1000))) == 0 && Clock::now() < deadline) {}
            if (pr > 0) {
                // A socket also turns writable when its connect fails, so SO_ERROR decides which
                // of the two happened.
                int so = 0;
                socklen_t len = sizeof so;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len);
                r = so == 0 ? 0 : -1;
                e = so;
            } else {
                r = -1;
                e = kTimedOut;
            }
        }
        if (r == 0) {
            int one = 1;
            ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
            connected = s;
        } else {
            // Each failure replaces the one before, so the caller sees the reason for the last
            // address tried.
            error = error_text(e);
            close_socket(s);
        }
    }
    freeaddrinfo(found);
    if (connected == no_socket) return error;
    return connected;
}

}  // namespace kivoro::sockets
