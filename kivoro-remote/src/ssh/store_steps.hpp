// Steps every SSH store operation shares: the frame an operation runs in
// (which marks the store broken when the connection is gone), the failure of
// a transfer cut midway, and a path's last name for sentences. Private to the
// SSH store's sources; any thread but the connection's own.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/store.hpp"
#include "ssh/connection.hpp"

namespace kivoro::remote::ssh_steps {

inline std::string display_name(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A failure in the middle of a transfer: "Could not {write|read} {path}: {}".
inline StoreError transfer_failure(std::string_view what, const std::string& path, const SftpFailure& f) {
    return sftp_error(std::string(what) + " " + path, f);
}

inline bool loses_connection(ErrorKind k) {
    return k == ErrorKind::ConnectionReset || k == ErrorKind::ConnectionAborted || k == ErrorKind::NotConnected ||
           k == ErrorKind::BrokenPipe || k == ErrorKind::UnexpectedEof;
}

// Every operation runs through here: it blocks the caller until the body ends,
// and a failure that shows the connection is gone marks the store as broken.
template <class F>
auto framed(SshConnection& connection, std::atomic<bool>& broken, F&& body) -> decltype(body()) {
    if (connection.on_session_thread())
        return StoreError{ErrorKind::Other, "A store operation was called from the connection's own thread."};
    auto result = body();
    if (!result.ok() && loses_connection(result.error().kind)) broken.store(true, std::memory_order_relaxed);
    return result;
}

}  // namespace kivoro::remote::ssh_steps
