// TCP sockets and a wake-up pair for an event loop: BSD sockets here,
// Winsock 2 on Windows (started on first use). Every socket is non-blocking;
// failures come back as the system's message.
// Any thread; one thread at a time per socket, except send_wake, which any
// thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kivoro::sockets {

// The system's socket handle (SOCKET on Windows, a descriptor elsewhere),
// the same type libssh calls socket_t.
#ifdef _WIN32
using Socket = std::uintptr_t;
inline constexpr Socket no_socket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket no_socket = -1;
#endif

void close_socket(Socket s);

// A connected pair: a byte sent on pair[1] makes pair[0] readable (a pipe
// here; a loopback connection on Windows, where pipes cannot be polled).
std::optional<std::string> open_wake_pair(Socket pair[2]);
void send_wake(Socket s);
// Reads and drops what is waiting on the readable end.
void drain_wake(Socket s);

// The poll flag for "readable" (POLLIN), as event loops take it.
short readable_flag();
// Waits at most `ms` milliseconds for `s` to become readable; whether it did.
bool wait_readable(Socket s, int ms);

// Looks the host up and connects to each of its addresses in turn until
// `deadline`: a non-blocking socket with TCP no-delay, or why it failed.
// The name lookup cannot be interrupted and may outlast the deadline; every
// step after it ends by the deadline. `after_lookup`, when given, runs on the
// calling thread once the lookup has returned, whatever its result.
std::variant<Socket, std::string> connect_tcp(const std::string& host, std::uint16_t port,
                                              std::chrono::steady_clock::time_point deadline,
                                              const std::function<void()>& after_lookup = {});

}  // namespace kivoro::sockets
