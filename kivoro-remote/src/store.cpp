#include "kivoro/remote/store.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kivoro::remote {
namespace fs = std::filesystem;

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

// --- SFTP failures ------------------------------------------------------

std::string sftp_status_text(std::uint32_t code) {
    static const char* const texts[] = {"Ok",      "Eof",         "No such file",    "Permission denied",    "Failure",
                                        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    if (code < 9) return texts[code];
    return "Unknown status " + std::to_string(code);
}

std::string sftp_failure_text(const SftpFailure& f) {
    switch (f.kind) {
        case SftpFailure::Kind::Status: return sftp_status_text(f.code) + ": " + f.text;
        case SftpFailure::Kind::Timeout: return "Timeout";
        case SftpFailure::Kind::Io: return "I/O: " + f.text;
        case SftpFailure::Kind::Limit: return "Limit exceeded: " + f.text;
        case SftpFailure::Kind::UnexpectedPacket: return "Unexpected packet";
        case SftpFailure::Kind::Other: return f.text;
    }
    return f.text;
}

StoreError sftp_error(std::string_view action, const SftpFailure& f) {
    ErrorKind kind = ErrorKind::Other;
    if (f.kind == SftpFailure::Kind::Status) {
        switch (f.code) {
            case 2: kind = ErrorKind::NotFound; break;
            case 3: kind = ErrorKind::PermissionDenied; break;
            case 6:
            case 7: kind = ErrorKind::BrokenPipe; break;
            case 8: kind = ErrorKind::Unsupported; break;
            default: kind = ErrorKind::Other;
        }
    } else if (f.kind == SftpFailure::Kind::Timeout) {
        kind = ErrorKind::TimedOut;
    }
    return {kind, "Could not " + std::string(action) + ": " + sftp_failure_text(f)};
}

// --- Paths -------------------------------------------------------------

std::string normalize_remote_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == ".") {
        } else if (piece == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(piece);
        } else {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return std::string(folder) + "/" + std::string(name);
}

std::string remote_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

fs::path folder_path(const fs::path& root, std::string_view path) {
    std::string n = normalize_remote_path(path);
    std::size_t i = 0;
    while (i < n.size() && n[i] == '/') ++i;
    std::string rest = n.substr(i);
    if (rest.empty()) return root;
    return root / fs::u8path(rest);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string command_output_text(const CommandOutput& output) {
    std::string err = core::unicode::trim(output.stderr_text);
    std::string out = core::unicode::trim(output.stdout_text);
    if (err.empty()) return out;
    if (out.empty()) return err;
    return err + " " + out;
}

std::string utf8_lossy(std::string_view s) { return core::utf8_lossy(s); }

Result<std::uint64_t> copy_with_progress(std::FILE* source, std::FILE* destination, std::uint64_t size,
                                         const TransferProgress& progress) {
    std::vector<char> buffer(transfer_piece);
    std::uint64_t done_bytes = 0;
    for (;;) {
        if (progress.stop && progress.stop->load(std::memory_order_relaxed)) return stopped_error();
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), source);
        if (n == 0) {
            if (std::ferror(source)) return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, destination) != n)
            return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
        done_bytes += n;
        if (progress.progress) progress.progress(done_bytes, std::max(size, done_bytes));
    }
    return done_bytes;
}

// --- Local files -----------------------------------------------------------

std::FILE* open_local_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

std::uint32_t process_id() {
#ifdef _WIN32
    return static_cast<std::uint32_t>(_getpid());
#else
    return static_cast<std::uint32_t>(::getpid());
#endif
}

Result<LocalFileInfo> open_file_info(std::FILE* file) {
#ifdef _WIN32
    struct _stat64 st {};
    if (_fstat64(_fileno(file), &st) != 0) return platform_error(std::error_code(errno, std::generic_category()));
#else
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0) return platform_error(std::error_code(errno, std::generic_category()));
    // Fractions are cut off toward 1970: 0.9 s before it counts as 0, like 0.9 s after.
    if (st.st_mtime < 0 && st.st_mtim.tv_nsec > 0)
        return LocalFileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime) + 1};
#endif
    return LocalFileInfo{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)};
}

Result<LocalSibling> create_local_sibling(const fs::path& target, std::string_view suffix) {
    core::TemporarySibling temp = core::create_temporary_sibling(target, suffix);
    if (temp.file) return LocalSibling{temp.path, temp.file};
    if (temp.error == std::errc::file_exists)
        return StoreError{ErrorKind::AlreadyExists, "create " + target.string() + std::string(suffix) +
                                                        ": every temporary name is taken"};
    return platform_error(temp.error, "create " + temp.path.string());
}

void discard_sibling(LocalSibling& s) {
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    std::error_code ec;
    if (!s.path.empty()) fs::remove(s.path, ec);
}

Status replace_with_sibling(LocalSibling& s, const fs::path& target, bool keep_on_failure) {
    errno = 0;
    bool ok = std::fflush(s.file) == 0;
    int e = errno;
    ok = (std::fclose(s.file) == 0) && ok;
    if (!e) e = errno;
    s.file = nullptr;
    // A sibling that could not be written out whole is never kept.
    if (!ok) {
        discard_sibling(s);
        return platform_error(std::error_code(e ? e : EIO, std::generic_category()));
    }
    std::string flushed = core::flush_file(s.path);
    if (!flushed.empty()) {
        discard_sibling(s);
        return StoreError{ErrorKind::Other, flushed};
    }
    std::error_code ec;
    fs::rename(s.path, target, ec);
    if (ec) {
        if (!keep_on_failure) discard_sibling(s);
        return platform_error(ec);
    }
    core::flush_folder(target.parent_path());
    return done();
}

}  // namespace kivoro::remote
