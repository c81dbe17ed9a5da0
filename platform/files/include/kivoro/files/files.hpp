// Files and folders as the system keeps them: exclusive creation, writing,
// flushing to the disk, renaming with and without replacing, flushing a
// folder's entries, and C streams opened by a path of any name. POSIX calls
// here; CreateFileW, FlushFileBuffers and MoveFileExW on Windows.
// Failures are values: a finished sentence naming the file, the system's own
// reason, and whether the name was taken or missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kivoro::files {

struct FileError {
    std::string text;    // "Could not create /a/b: File exists."
    std::string reason;  // the system's message, without a full stop
    int code = 0;        // errno, or GetLastError() on Windows
    bool exists = false;     // the name is taken
    bool not_found = false;  // the file or a folder above it is missing
};

template <class T>
using FileResult = std::variant<T, FileError>;
using Outcome = std::optional<FileError>;  // none: done

// The system's message for an error number (errno / GetLastError()).
std::string system_message(int code);
// A FileError for `code`: "Could not {action} {path}: {message}.".
FileError file_error(std::string_view action, const std::filesystem::path& path, int code);

enum class Access { Shared, Private };  // Private: the owner alone (0600)

// One open file, closed with the object.
class File {
public:
    // Creates `path`, which must not exist yet (O_EXCL / CREATE_NEW), for writing.
    static FileResult<File> create_new(const std::filesystem::path& path, Access access = Access::Shared);
    static FileResult<File> open_read(const std::filesystem::path& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    // All of the bytes, or why not.
    Outcome write_all(const void* data, std::size_t size);
    // Up to `size` bytes; 0 at the end of the file.
    FileResult<std::size_t> read(void* data, std::size_t size);
    // What was written, on the disk (fsync / FlushFileBuffers).
    Outcome flush();
    FileResult<std::uint64_t> size();
    // Closes now; reports a failing close (which may lose written bytes).
    Outcome close();
    const std::filesystem::path& path() const { return path_; }

private:
    File() = default;
    std::filesystem::path path_;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Opens an existing file and flushes it to the disk.
Outcome flush_file(const std::filesystem::path& path);
// Renames `from` over `to`, replacing it, and returns only once the rename
// is on the disk on Windows (MOVEFILE_WRITE_THROUGH; POSIX: flush_folder).
Outcome replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` only when `to` does not exist (then `exists` is set
// and both stay as they were).
Outcome rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's list of entries (POSIX fsync on the folder). On Windows
// renames are written through instead and this does nothing.
Outcome flush_folder(const std::filesystem::path& folder);

// A C stream on `path` ("rb", "wb", "ab", "r+b"...), for any file name the
// system allows (_wfopen on Windows); null with errno set on failure.
std::FILE* open_stream(const std::filesystem::path& path, const char* mode);
// Moves a stream to a 64-bit offset; 0 on success.
int seek_stream(std::FILE* stream, std::uint64_t offset);

// The calendar time of `when` in the computer's time zone.
std::tm local_time(std::time_t when);

}  // namespace kivoro::files
