#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/remote/local_files.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "kivoro/core/base/durable_write.hpp"

#include "kivoro/files/files.hpp"
#include "kivoro/os/process.hpp"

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
            if (std::ferror(source))
                return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, destination) != n)
            return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
        done_bytes += n;
        if (progress.progress) progress.progress(done_bytes, std::max(size, done_bytes));
    }
    return done_bytes;
}

std::FILE* open_local_file(const fs::path& path, const char* mode) { return files::open_stream(path, mode); }

std::uint32_t process_id() { return os::current_process_id(); }

Result<LocalFileInfo> open_file_info(std::FILE* file) {
    auto info = files::stream_info(file, {});
    if (auto* e = std::get_if<files::FileError>(&info)) return platform_error(files::error_code_of(*e));
    const files::StreamInfo& i = std::get<files::StreamInfo>(info);
    return LocalFileInfo{i.size, i.modified};
}

Result<LocalSibling> create_local_sibling(const fs::path& target, std::string_view suffix) {
    core::TemporarySibling temp = core::create_temporary_sibling(target, suffix);
    if (temp.file) return LocalSibling{temp.path, temp.file};
    if (temp.error == std::errc::file_exists)
        return StoreError{ErrorKind::AlreadyExists,
                          "create " + core::path_text(target) + std::string(suffix) + ": every temporary name is taken"};
    return platform_error(temp.error, "create " + core::path_text(temp.path));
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
