// Files and folders as the system keeps them: exclusive creation, writing,
// flushing to the disk, renaming with and without replacing, flushing a
// folder's entries, and C streams opened by a path of any name. POSIX calls
// here; CreateFileW, FlushFileBuffers and MoveFileExW on Windows.
// Failures are values: a finished sentence naming the file, the system's own
// reason, and whether the name was taken or missing.
// Any thread; one thread at a time per File. Every call blocks on the file
// system; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include "kivoro/platform_result.hpp"

namespace kivoro::files {

struct FileError {
    std::string text;           // "Could not create /a/b: File exists."
    std::string reason;         // the system's message, without a full stop
    int code = 0;               // errno, or GetLastError() on Windows
    bool exists = false;        // the name is taken
    bool not_found = false;     // the file or a folder above it is missing
    bool other_device = false;  // a rename cannot reach there: copy instead
};

// Reading the side a FileResult does not hold: a fault in the caller.
using BadFileResultAccess = BadPlatformResultAccess;

// A value of an operation on files, or its FileError: `ok()` tells which,
// `value()` / `error()` read it (the side it does not hold throws
// BadFileResultAccess). Never dropped unread.
template <class T>
using FileResult = PlatformResult<T, FileError, "file">;

// What an operation that gives nothing returns: empty when it was done, else
// the FileError (so truthy when it failed, as in `if (auto e = f.close())`).
// Never dropped unread: a caller with nothing to do about a failure says so
// with `(void)` and a reason.
class [[nodiscard]] MaybeError {
public:
    MaybeError() = default;
    MaybeError(std::nullopt_t) {}
    MaybeError(FileError error) : error_(std::move(error)) {}
    explicit operator bool() const { return error_.has_value(); }
    const FileError& operator*() const { return *error_; }
    FileError& operator*() { return *error_; }
    const FileError* operator->() const { return &*error_; }
    FileError* operator->() { return &*error_; }

private:
    std::optional<FileError> error_;
};

// The system's message for an error number (errno / GetLastError()).
std::string system_message(int code);
// A FileError for `code`: "Could not {action} {path}: {message}.".
FileError file_error(std::string_view action, const std::filesystem::path& path, int code);
// "Could not read {path}: it is not a regular file."
FileError not_a_file(const std::filesystem::path& path);
// The error as a std::error_code of the system's category (generic on POSIX).
std::error_code error_code_of(const FileError& error);

// Private: the owner alone (files 0600, folders 0700) whatever the umask.
// Shared: others may read, only the owner writes (files 0644, folders 0755
// at most on POSIX; the umask may take more away).
enum class Access { Shared, Private };

// One open file, closed with the object.
class File {
public:
    // Creates `path`, which must not exist yet (O_EXCL / CREATE_NEW), for writing.
    static FileResult<File> create_new(const std::filesystem::path& path, Access access = Access::Shared);
    // Creates or empties `path` for writing; a link in its place is refused
    // on POSIX (O_NOFOLLOW), and no one else may open it meanwhile on Windows.
    static FileResult<File> create_always(const std::filesystem::path& path);
    // Opens an existing regular file for reading from its start; a folder, a
    // FIFO or a device is refused at once, never waited on. Links are followed.
    static FileResult<File> open_read(const std::filesystem::path& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    // All of the bytes, or why not.
    MaybeError write_all(const void* data, std::size_t size);
    // Up to `size` bytes; 0 at the end of the file.
    FileResult<std::size_t> read(void* data, std::size_t size);
    // What was written, on the disk (fsync / FlushFileBuffers).
    MaybeError flush();
    FileResult<std::uint64_t> size();
    // Closes now; reports a failing close (which may lose written bytes).
    MaybeError close();
    const std::filesystem::path& path() const { return path_; }

private:
    friend FileResult<std::FILE*> create_new_stream(const std::filesystem::path&, Access);
    friend FileResult<std::FILE*> open_read_stream(const std::filesystem::path&);
    friend MaybeError copy_file_no_replace(const std::filesystem::path&, const std::filesystem::path&);
    File() = default;
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Opens an existing file and flushes it to the disk.
MaybeError flush_file(const std::filesystem::path& path);
// Renames `from` over `to`, replacing it, and returns only once the rename
// is on the disk (MOVEFILE_WRITE_THROUGH on Windows; POSIX: flush_folder,
// whose failure leaves the rename standing: it is given in `folder_flush`
// when the caller asks, else not reported).
MaybeError replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        MaybeError* folder_flush = nullptr);
// Whether a rename waits for the folder's entries to reach the disk.
enum class AfterRename { FlushFolder, Leave };
// Renames `from` to `to` only when `to` does not exist (then `exists` is set
// and both stay as they were). A failing flush of the folder after it leaves
// the rename standing and is not reported.
MaybeError rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                             AfterRename after = AfterRename::FlushFolder);
// Copies `from` to a new file `to` (flushed to the disk on POSIX; CopyFileW
// on Windows); when `to` exists, `exists` is set and nothing is changed.
MaybeError copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates `folder` and its missing parents, each made here with the mode of
// `access` (folders that exist are left as they are).
std::error_code create_folders(const std::filesystem::path& folder, Access access);
// A new folder "{prefix}{unique}" in `parent` that did not exist before
// (mkdtemp; CreateDirectoryW with a counter and the tick count on Windows).
FileResult<std::filesystem::path> create_unique_folder(const std::filesystem::path& parent, std::string_view prefix);
// Flushes a folder's list of entries (POSIX fsync on the folder; a file
// system that cannot sync folders is no failure). On Windows renames are
// written through instead and this does nothing.
MaybeError flush_folder(const std::filesystem::path& folder);

// At most `limit` + 1 bytes of a regular file, read from its start: a text
// longer than `limit` means the file is larger, and the rest is never read.
// A FIFO or device is refused without waiting (File::open_read).
FileResult<std::string> read_up_to(const std::filesystem::path& path, std::uint64_t limit);

// An exclusive lock on a file, held until the object is dropped or the
// process ends however it ends (flock; LockFileEx on Windows). The file is
// created (owner only) when missing and is never inherited by children.
class FileLock {
public:
    // The lock, none when another process (or another FileLock) holds it, or why not.
    static FileResult<std::optional<FileLock>> try_lock(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock();

private:
    FileLock() = default;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// A test's way into the steps of a durable replace: the stream's flush
// (Flush), the file's sync to the disk (Sync: flush_stream, File::flush,
// flush_file), the rename (Rename: replace_file, rename_no_replace) and the
// folder's sync (SyncFolder: flush_folder). When the hook answers true for a
// step, that step fails as the system would with an I/O error. Only tests
// set it; in the program each step reads one null pointer.
enum class FaultPoint { Flush, Sync, Rename, SyncFolder };
using FaultHook = bool (*)(FaultPoint point, const std::filesystem::path& path);
void set_fault_hook(FaultHook hook);  // null: the system alone again
// Whether the hook fails `point` on `path`; false when no hook is set.
bool injected_fault(FaultPoint point, const std::filesystem::path& path);
// The failure an injected fault gives: "Could not {action} {path}: " and
// the system's text for an I/O error.
FileError injected_error(std::string_view action, const std::filesystem::path& path);

// A C stream on `path` ("rb", "wb", "ab", "r+b"...), for any file name the
// system allows (_wfopen on Windows); null with errno set on failure.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);
// An existing regular file open as a C stream for binary reading, refused
// at once as File::open_read refuses what is not a regular file.
FileResult<std::FILE*> open_read_stream(const std::filesystem::path& path);
// Moves a stream to a 64-bit offset; 0 on success.
int seek_stream(std::FILE* stream, std::uint64_t offset);
// The C runtime descriptor under an open stream (fileno / _fileno).
int stream_descriptor(std::FILE* stream);
// A new file (O_EXCL / CREATE_NEW) open as a C stream for binary writing,
// 0600 with `Private` on POSIX. (Not _wfopen's "x": the older Windows C
// runtime ignores it and opens a file that exists.)
FileResult<std::FILE*> create_new_stream(const std::filesystem::path& path, Access access);
// Writes out the stream's buffer, then flushes its file to the disk.
MaybeError flush_stream(std::FILE* stream, const std::filesystem::path& path);
// Size and last change (whole seconds since 1970, cut toward 1970) of an
// open stream's file.
struct StreamInfo {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};
FileResult<StreamInfo> stream_info(std::FILE* stream, const std::filesystem::path& path);
// The size and time of a symbolic link itself (lstat; zeros when it cannot
// be looked at); none on Windows, where a link is read through.
std::optional<StreamInfo> link_info(const std::filesystem::path& link);
// Writes all of `data` at `offset` of the C runtime descriptor `fd`
// (pwrite; a seek and writes on Windows, so not for shared descriptors).
// Whether it did; errno says why not.
bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size);
// Reads up to `size` bytes at `offset` of the C runtime descriptor `fd`
// without using its file position, so threads may share the descriptor
// (pread; ReadFile with an offset on Windows, which does move the position:
// seek the descriptor's stream before reading from it again). The count read,
// short only at the end of the file, or -1 with errno set.
long long read_at(int fd, std::uint64_t offset, char* data, std::size_t size);

// The calendar time of `when` in the computer's time zone.
std::tm local_time(std::time_t when);
// The same, or none when the C library cannot convert `when`.
std::optional<std::tm> local_time_if_known(std::time_t when);

}  // namespace kivoro::files
