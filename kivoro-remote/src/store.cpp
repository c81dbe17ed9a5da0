/*
 * Turns system error codes into the store's own error kinds and builds two FileStore operations
 * out of simpler ones. The conditional write looks at the file and hashes it before calling write,
 * and the ranged read fetches the whole file and cuts the range out.
 */
#include "kivoro/remote/store.hpp"

#include <algorithm>

#include "kivoro/core/base/sha256.hpp"

namespace kivoro::remote {

// Compares portable conditions instead of raw codes, so the POSIX and Windows codes for one cause
// give the same kind. A code that matches no line becomes Other.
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

StoreError changed_meanwhile_error(const std::string& path) {
    return {ErrorKind::AlreadyExists, "Could not write " + path + ": it changed on the server meanwhile"};
}

// `expected` is the SHA-256 in hex of the content the caller last saw, or empty when no file
// should be there. A hash is never empty, so an empty `expected` refuses to replace an existing
// file.
Status FileStore::write_if_unchanged(const std::string& path, const Bytes& bytes, const std::string& expected) {
    auto there = look_at(path);
    if (!there) return there.error();
    if (!there.value() || there.value()->is_dir) {
        if (!expected.empty()) return changed_meanwhile_error(path);
    } else {
        auto now = read(path);
        if (!now) return now.error();
        const std::string_view text(reinterpret_cast<const char*>(now.value().data()), now.value().size());
        if (core::sha256_hex(text) != expected) return changed_meanwhile_error(path);
    }
    return write(path, bytes);
}

Result<Bytes> FileStore::read_part(const std::string& path, std::uint64_t offset, std::size_t length) {
    auto whole = read(path);
    if (!whole) return whole.error();
    const Bytes& b = whole.value();
    // Reading at or past the end succeeds with no bytes, and returning here keeps the subtraction
    // below from wrapping around. For 10 bytes, offset 8 and length 5 give min(5, 2) = 2 bytes.
    if (offset >= b.size()) return Bytes{};
    const std::size_t n = std::min<std::uint64_t>(length, b.size() - offset);
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

StoreError stopped_error() { return {ErrorKind::Interrupted, "Stopped."}; }

}  // namespace kivoro::remote
