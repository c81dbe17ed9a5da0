/*
 * Gives transfers their local side: opening and measuring files, copying between streams, and
 * writing a target through a temporary sibling. Errors of the lower layers are turned into the
 * store's own error type on the way. A sibling is created first, filled by the caller, and then
 * either discarded or put in the target's place; both endings clear its stream pointer.
 */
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

// Copies piece by piece until the source ends and returns the bytes handed to the destination.
// Flushing and closing both streams stays with the caller.
Result<std::uint64_t> copy_with_progress(std::FILE* source, std::FILE* destination, std::uint64_t size,
                                         const TransferProgress& progress) {
    std::vector<char> buffer(transfer_piece);
    std::uint64_t done_bytes = 0;
    for (;;) {
        // Checked before each piece, so a stop takes effect within one piece.
        if (progress.stop && progress.stop->load(std::memory_order_relaxed)) return stopped_error();
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), source);
        if (n == 0) {
            // A zero count means either the end or an error, and only ferror tells them apart.
            if (std::ferror(source))
                return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
            break;
        }
        if (std::fwrite(buffer.data(), 1, n, destination) != n)
            return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
        done_bytes += n;
        // The total never falls below what was copied: a source that grew from 100 to 150 bytes
        // reports 150 of 150.
        if (progress.progress) progress.progress(done_bytes, std::max(size, done_bytes));
    }
    return done_bytes;
}

// On success the open stream passes to the caller, who has to close it.
Result<std::FILE*> open_local_file(const fs::path& path) {
    auto opened = files::open_read_stream(path);
    if (auto* stream = opened ? &opened.value() : nullptr) return *stream;
    const files::FileError& e = opened.error();
    // A FIFO or a device has no error number of the system's to tell.
    if (e.code == 0) return StoreError{ErrorKind::Other, e.reason};
    return platform_error(files::error_code_of(e));
}

std::uint32_t process_id() { return os::current_process_id(); }

Result<LocalFileInfo> open_file_info(std::FILE* file) {
    auto info = files::stream_info(file, {});
    if (!info) return platform_error(files::error_code_of(info.error()));
    const files::StreamInfo& i = info.value();
    return LocalFileInfo{i.size, i.modified};
}

Result<LocalSibling> create_local_sibling(const fs::path& target, std::string_view suffix) {
    core::TemporarySibling temp = core::create_temporary_sibling(target, suffix);
    if (temp.file) return LocalSibling{temp.path, temp.file};
    if (temp.error == std::errc::file_exists)
        return StoreError{ErrorKind::AlreadyExists, "create " + core::path_text(target) + std::string(suffix) +
                                                        ": every temporary name is taken"};
    return platform_error(temp.error, "create " + core::path_text(temp.path));
}

void discard_sibling(LocalSibling& s) {
    core::TemporarySibling temp{s.path, s.file, {}};
    core::discard_temporary(temp);
    // The call above worked on a copy of the fields, so the caller's pointer has to be cleared
    // here.
    s.file = nullptr;
}

Status replace_with_sibling(LocalSibling& s, const fs::path& target, bool keep_on_failure) {
    core::TemporarySibling temp{s.path, s.file, {}};
    auto failed = core::replace_with_temporary(temp, target, keep_on_failure);
    // Cleared on success and failure alike; the sibling can't be written to after this call.
    s.file = nullptr;
    if (!failed) return done();
    // Only a sibling written out whole may be kept (for a resume), never a short one.
    if (failed->step == core::DurableStep::Sync)
        return StoreError{ErrorKind::Other,
                          "Could not write " + core::path_text(failed->path) + ": " + failed->reason + "."};
    return platform_error(failed->error);
}

}  // namespace kivoro::remote
