/*
 * Carries out the file store operations on local files below a root folder. Each method that takes
 * a store path maps it with folder_path first, then works through std::filesystem or C streams and
 * turns error codes into StoreError values instead of throwing. Writes, copies, uploads and
 * downloads fill a temporary sibling of the target and then move it over the target, so a failure
 * midway leaves the old file in place. The methods change no member, so what they share is the
 * root and the file system itself.
 */
#include "kivoro/core/base/file_time.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/remote/folder_store.hpp"

#include <cerrno>


#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/remote/local_files.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/text/utf16.hpp"

namespace kivoro::remote {
namespace fs = std::filesystem;

namespace {

// Falls back to EIO when errno is 0, because a stream may fail without setting it and an error
// code of 0 would read as success.
std::error_code last_errno() { return {errno ? errno : EIO, std::generic_category()}; }

// Trailing slashes go first: "docs/site/" becomes "docs/site", the last slash is at 4, and the
// result is "site". The path "/" gives an empty name.
std::string last_component(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lossy_name(const fs::path& p) { return text::path_display(p); }

// Folders that already exist are no error. A bare file name has an empty parent, which is skipped
// because there is nothing to create.
Status make_parent(const fs::path& target) {
    std::error_code ec;
    const fs::path parent = target.parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) return platform_error(ec);
    return done();
}

// Opens `source`, copies it into a fresh sibling of `target` and moves the
// sibling over `target`; a failed or stopped copy leaves `target` as it was.
Status transfer(const fs::path& source, const fs::path& target, const TransferProgress& progress,
                bool keep_source_time) {
    auto opened = open_local_file(source);
    if (!opened) return opened.error();
    std::FILE* in = opened.value();
    std::error_code ec;
    // Measured before copying, as the total that progress is reported against.
    const std::uint64_t size = fs::file_size(source, ec);
    if (ec) {
        std::fclose(in);
        return platform_error(ec);
    }
    // Taken before the target is replaced: if source and target are the same file, its old time
    // would be gone afterwards. Failing here also means no temporary exists yet, so only the
    // source stream needs closing.
    const fs::file_time_type source_time = fs::last_write_time(source, ec);
    if (ec) {
        std::fclose(in);
        return platform_error(ec);
    }
    auto sibling = create_local_sibling(target, ".part");
    if (!sibling) {
        std::fclose(in);
        return sibling.error();
    }
    LocalSibling part = sibling.value();
    auto copied = copy_with_progress(in, part.file, size, progress);
    // Closed before the result is looked at, so success and failure both release the source.
    std::fclose(in);
    if (!copied) {
        discard_sibling(part);
        return copied.error();
    }
    Status replaced = replace_with_sibling(part, target);
    // Best effort, once the file is closed: Windows keeps no time set on a
    // file that is still open for writing.
    if (replaced.ok() && keep_source_time) fs::last_write_time(target, source_time, ec);
    return replaced;
}

}  // namespace

std::string FolderStore::label() const { return "the folder " + core::path_text(root_); }

Result<Bytes> FolderStore::read(const std::string& path) {
    auto opened = open_local_file(folder_path(root_, path));
    if (!opened) return opened.error();
    std::FILE* in = opened.value();
    Bytes bytes;
    std::vector<std::uint8_t> piece(transfer_piece);
    for (;;) {
        // Cleared before each read so that a failure is not reported with a code left by an
        // earlier call.
        errno = 0;
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), in);
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        // A short read means the end or a failure; ferror below tells them apart. A file of 524288
        // bytes gives two full pieces and then a third read of 0 bytes, which ends the loop.
        if (n < piece.size()) break;
    }
    // A folder opens, but reading it fails (EISDIR).
    if (std::ferror(in)) {
        // Saved before fclose, which may overwrite errno.
        const std::error_code ec = last_errno();
        std::fclose(in);
        return platform_error(ec);
    }
    std::fclose(in);
    return bytes;
}

Result<Bytes> FolderStore::read_part(const std::string& path, std::uint64_t offset, std::size_t length) {
    auto opened = open_local_file(folder_path(root_, path));
    if (!opened) return opened.error();
    std::FILE* in = opened.value();
    Bytes bytes(length);
    errno = 0;
    const bool placed = files::seek_stream(in, offset) == 0;
    const std::size_t n = placed ? std::fread(bytes.data(), 1, bytes.size(), in) : 0;
    // Cuts the buffer to what was read: for a 10-byte file, offset 8 and length 5 read 2 bytes, so
    // 2 are returned.
    bytes.resize(n);
    // A folder opens, but reading it fails (EISDIR).
    if (!placed || std::ferror(in)) {
        const std::error_code ec = last_errno();
        std::fclose(in);
        return platform_error(ec);
    }
    std::fclose(in);
    return bytes;
}

Status FolderStore::write(const std::string& path, const Bytes& bytes) {
    const fs::path target = folder_path(root_, path);
    if (auto made = make_parent(target); !made) return made;
    auto sibling = create_local_sibling(target, ".tmp");
    if (!sibling) return sibling.error();
    LocalSibling tmp = sibling.value();
    // Empty content skips fwrite and still goes on to replace the target, leaving an empty file.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), tmp.file) != bytes.size()) {
        const auto ec = last_errno();
        discard_sibling(tmp);
        return platform_error(ec);
    }
    return replace_with_sibling(tmp, target);
}

Result<std::optional<StoreEntry>> FolderStore::look_at(const std::string& path) {
    const fs::path p = folder_path(root_, path);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec || !fs::exists(st)) {
        // A missing path can show as a status without an error code or as a not-found error; both
        // give no entry. Other errors, such as a refused permission, are failures.
        if (!ec || error_kind_of(ec) == ErrorKind::NotFound) return std::optional<StoreEntry>();
        return platform_error(ec);
    }
    StoreEntry e;
    e.name = last_component(path);
    e.is_dir = fs::is_directory(st);  // links are followed: a link to a folder is a folder
    if (fs::is_regular_file(st)) e.size = fs::file_size(p, ec);
    const auto t = fs::last_write_time(p, ec);
    // A time that cannot be read leaves 0, the value for unknown, and the entry is still returned.
    if (!ec) e.modified = static_cast<std::uint64_t>(core::unix_seconds(t));
    return std::optional<StoreEntry>(e);
}

Result<std::vector<StoreEntry>> FolderStore::list(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder_path(root_, folder), ec);
    if (ec) return platform_error(ec);
    std::vector<StoreEntry> out;
    // When increment fails, the iterator becomes the end iterator and the loop stops, so the error
    // is picked up by the check after the loop.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return platform_error(ec);
        const fs::directory_entry& d = *it;
        StoreEntry e;
        e.name = lossy_name(d.path().filename());
        // Kept apart from ec so that trouble with one entry does not end the whole listing.
        std::error_code ec2;
        const bool link = d.is_symlink(ec2);
        // Unlike look_at, a link to a folder is not listed as a folder.
        e.is_dir = !link && d.is_directory(ec2);
        // A link is listed as a file of its own, with its own size and time
        // (where the system gives a link those).
        if (link) {
            if (auto info = files::link_info(d.path())) {
                e.size = info->size;
                e.modified = static_cast<std::uint64_t>(info->modified);
                out.push_back(std::move(e));
                continue;
            }
        }
        // A link without information of its own gets here too: its size stays 0 and the time below
        // is that of the file it points to.
        if (!link && d.is_regular_file(ec2)) e.size = d.file_size(ec2);
        const auto t = d.last_write_time(ec2);
        if (!ec2) e.modified = static_cast<std::uint64_t>(core::unix_seconds(t));
        out.push_back(std::move(e));
    }
    if (ec) return platform_error(ec);
    return out;
}

Status FolderStore::make_folder(const std::string& path) {
    const fs::path p = folder_path(root_, path);
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return platform_error(ec);
    // Success is given only when a folder really stands at the path, so a file in the way is
    // reported as existing.
    if (!fs::is_directory(p, ec)) return platform_error(std::make_error_code(std::errc::file_exists));
    return done();
}

Status FolderStore::rename(const std::string& from, const std::string& to) {
    const fs::path target = folder_path(root_, to);
    std::error_code ec;
    // Replaces a file already at the target. Missing folders above it are not made, so they make
    // the move fail.
    fs::rename(folder_path(root_, from), target, ec);
    if (ec) return platform_error(ec);
    (void)core::flush_folder(target.parent_path());
    return done();
}

Status FolderStore::remove(const std::string& path) {
    const fs::path p = folder_path(root_, path);
    std::error_code ec;
    // The link itself is examined, so a link to a folder can be removed. The check is needed
    // because fs::remove would delete an empty folder.
    if (fs::is_directory(fs::symlink_status(p, ec)))
        return platform_error(std::make_error_code(std::errc::is_a_directory));
    // fs::remove returns false without an error when nothing was there; that case is turned into a
    // missing-file failure.
    if (!fs::remove(p, ec)) return platform_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    return done();
}

Status FolderStore::copy(const std::string& from, const std::string& to) {
    const fs::path target = folder_path(root_, to);
    if (auto made = make_parent(target); !made) return made;
    // Bytes through our own streams: the C++ library's copy_file does not
    // overwrite on Windows.
    return transfer(folder_path(root_, from), target, TransferProgress{}, true);
}

Status FolderStore::upload(const fs::path& local, const std::string& path, const TransferProgress& progress) {
    const fs::path target = folder_path(root_, path);
    if (auto made = make_parent(target); !made) return made;
    return transfer(local, target, progress, true);
}

// Makes no folders above the local file, and the file keeps the time of the download instead of
// the source's time.
Status FolderStore::download(const std::string& path, const fs::path& local, const TransferProgress& progress) {
    return transfer(folder_path(root_, path), local, progress, false);
}

Result<std::string> FolderStore::sha256(const std::string& path) {
    const fs::path p = folder_path(root_, path);
    auto digest = core::sha256_file(p);
    if (digest) return std::move(digest.value());
    std::error_code ec;
    // Asked only after hashing failed, to tell a missing file from one that could not be read.
    if (!fs::exists(p, ec)) return platform_error(std::make_error_code(std::errc::no_such_file_or_directory));
    return StoreError{ErrorKind::Other, digest.error().message};
}

Status FolderStore::set_modified(const std::string& path, std::uint64_t unix_seconds) {
    std::error_code ec;
    const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(unix_seconds, 1ULL << 40)))));
    fs::last_write_time(folder_path(root_, path), when, ec);
    // The sentence names the store path the caller gave, not the local path below the root.
    if (ec) return platform_error(ec, "Could not set the time of " + path);
    return done();
}

Result<CommandOutput> FolderStore::run(const std::string&, std::chrono::milliseconds) {
    return StoreError{ErrorKind::Unsupported, "a folder on this computer has no server to run a command on"};
}

}  // namespace kivoro::remote
