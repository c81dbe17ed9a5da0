/*
 * Forwards the SSH connection's socket and thread calls to the platform layer, so that its callers
 * need only this small interface and libssh's socket type. Opening the wake pair and connecting
 * also turn the platform layer's own result shapes into core::Done and core::Outcome.
 */
#include "ssh/net.hpp"

#include "kivoro/os/threads.hpp"
#include "kivoro/sockets/sockets.hpp"

namespace kivoro::remote::net {

static_assert(std::is_same_v<Socket, sockets::Socket>, "libssh and the platform layer name sockets alike");

void name_this_thread(const char* name) { os::name_current_thread(name); }

void close_socket(Socket s) { sockets::close_socket(s); }

core::Done open_wake_pair(Socket pair[2]) {
    if (auto failure = sockets::open_wake_pair(pair)) return core::failed(std::move(*failure));
    return core::done();
}

void send_wake(Socket s) { sockets::send_wake(s); }

void drain_wake(Socket s) { sockets::drain_wake(s); }

const short readable = sockets::readable_flag();

void wait_readable(Socket s, int ms) { sockets::wait_readable(s, ms); }

core::Outcome<Socket> connect_tcp(const std::string& host, std::uint16_t port,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<void()>& after_lookup) {
    auto connected = sockets::connect_tcp(host, port, deadline, after_lookup);
    // The platform layer answers with a variant: a string is the reason it failed, otherwise it
    // holds the connected socket.
    if (auto* error = std::get_if<std::string>(&connected)) return core::failed(*error);
    return std::get<Socket>(connected);
}

}  // namespace kivoro::remote::net
