#include "kivoro/remote/local_files.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kivoro/core/base/durable_write.hpp"

#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace kivoro::remote {
namespace fs = std::filesystem;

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
