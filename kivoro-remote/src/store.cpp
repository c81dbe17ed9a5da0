#include "kivoro/remote/store.hpp"

namespace kivoro::remote {

ErrorKind error_kind_of(const std::error_code& ec) {
    const std::error_condition c = ec.default_error_condition();
    if (c == std::errc::no_such_file_or_directory) return ErrorKind::NotFound;
    if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted)
        return ErrorKind::PermissionDenied;
    if (c == std::errc::connection_reset) return ErrorKind::ConnectionReset;
    if (c == std::errc::connection_aborted) return ErrorKind::ConnectionAborted;
    if (c == std::errc::not_connected) return ErrorKind::NotConnected;
    if (c == std::errc::broken_pipe) return ErrorKind::BrokenPipe;
    if (c == std::errc::file_exists) return ErrorKind::AlreadyExists;
    if (c == std::errc::timed_out) return ErrorKind::TimedOut;
    if (c == std::errc::interrupted) return ErrorKind::Interrupted;
    if (c == std::errc::not_supported || c == std::errc::operation_not_supported) return ErrorKind::Unsupported;
    return ErrorKind::Other;
}

StoreError platform_error(const std::error_code& ec) { return {error_kind_of(ec), ec.message()}; }

StoreError platform_error(const std::error_code& ec, std::string_view prefix) {
    return {error_kind_of(ec), std::string(prefix) + ": " + ec.message()};
}

StoreError stopped_error() { return {ErrorKind::Interrupted, "Stopped."}; }

}  // namespace kivoro::remote
