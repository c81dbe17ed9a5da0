// The few socket and thread calls of the SSH connection, for POSIX and Windows.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kivoro/core/base/result.hpp"
#include "kivoro/remote/store.hpp"

namespace kivoro::remote::net {

using Socket = socket_t;
inline constexpr Socket no_socket = SSH_INVALID_SOCKET;

void name_this_thread(const char* name);
// A connected pair: a byte sent on pair[1] makes pair[0] readable.
core::Done open_wake_pair(Socket pair[2]);
void send_wake(Socket s);
void drain_wake(Socket s);
void close_socket(Socket s);
// The poll flag for "readable", as libssh's event loop takes it.
extern const short readable;
// Waits at most `ms` milliseconds for `s` to become readable.
void wait_readable(Socket s, int ms);
// Looks the host up and connects to each of its addresses in turn until
// `deadline`: a non-blocking socket with TCP no-delay, or why it failed.
// Only the lookup may outlast the deadline; `after_lookup` runs once it ends.
core::Outcome<Socket> connect_tcp(const std::string& host, std::uint16_t port,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<void()>& after_lookup);

}  // namespace kivoro::remote::net
