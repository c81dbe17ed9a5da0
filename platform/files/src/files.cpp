/*
 * Implements the file operations once for Windows and once for POSIX, with the error texts, fault
 * hook and read_up_to shared between them. A failing call's code is read through last_error before
 * another call can change it, and file_error turns it into text and flags. File and FileLock each
 * own one handle or descriptor, with null or -1 for none; the stream functions pass that ownership
 * on to a C stream. The flush and rename steps ask injected_fault first, so a test can make a
 * single step of a durable replace fail.
 */
#include "kivoro/files/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "kivoro/text/utf16.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::files {
namespace sfs = std::filesystem;

namespace {

#ifdef _WIN32
int last_error() { return static_cast<int>(GetLastError()); }
// Both codes are needed: CreateFileW reports a taken name as ERROR_FILE_EXISTS, CreateDirectoryW
// and MoveFileExW as ERROR_ALREADY_EXISTS.
bool is_exists(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool is_not_found(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }
bool is_other_device(int code) { return code == ERROR_NOT_SAME_DEVICE; }
HANDLE as_handle(void* h) { return static_cast<HANDLE>(h); }
#else
// An errno of 0 becomes EIO, so a failure is never given the code that means success.
int last_error() { return errno ? errno : EIO; }
bool is_exists(int code) { return code == EEXIST; }
// ENOTDIR counts as missing too: when a part above the name is a plain file, as in file.txt/x,
// nothing can exist at that path.
bool is_not_found(int code) { return code == ENOENT || code == ENOTDIR; }
bool is_other_device(int code) { return code == EXDEV; }
#endif

}  // namespace

std::string system_message(int code) {
#ifdef _WIN32
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the buffer argument, hence the cast; LocalFree must release it.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = n && buffer ? text::from_wide_lossy(std::wstring_view(buffer, n)) : std::string();
    if (buffer) LocalFree(buffer);
#else
    std::string text = std::strerror(code);
#endif
    // Windows messages end in a full stop and a line break. They are cut off because file_error
    // puts the reason inside a sentence and adds its own full stop.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

// The flags are worked out here from the raw code, so callers can test `exists` or `not_found`
// without knowing which system they run on.
FileError file_error(std::string_view action, const sfs::path& path, int code) {
    FileError e;
    e.reason = system_message(code);
    e.code = code;
    e.exists = is_exists(code);
    e.not_found = is_not_found(code);
    e.other_device = is_other_device(code);
    e.text = "Could not " + std::string(action) + " " + text::path_display(path) + ": " + e.reason + ".";
    return e;
}

FileError not_a_file(const sfs::path& path) {
    // No system call failed here, so the code is 0 and the flags stay false; the reason and text
    // made from that code are then replaced.
    FileError e = file_error("read", path, 0);
    e.reason = "it is not a regular file";
    e.text = "Could not read " + text::path_display(path) + ": " + e.reason + ".";
    return e;
}

std::error_code error_code_of(const FileError& error) {
#ifdef _WIN32
    return {error.code, std::system_category()};
#else
    // errno values belong to the generic category, which makes the result comparable with
    // std::errc values.
    return {error.code, std::generic_category()};
#endif
}

// The source is left without a handle, so its destructor closes nothing and the file has one owner
// at a time.
File::File(File&& other) noexcept : path_(std::move(other.path_)) {
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
}

// The old file is closed before path_ is replaced, since close() names path_ in its error. The
// self check matters: without it, moving a File onto itself would close it.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();  // a move has no one to tell; callers that care close first
        path_ = std::move(other.path_);
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

File::~File() { (void)close(); }  // callers that care close first

namespace {
std::atomic<FaultHook> fault_hook{nullptr};
#ifdef _WIN32
constexpr int kInjectedCode = ERROR_WRITE_FAULT;
#else
constexpr int kInjectedCode = EIO;
#endif
}  // namespace

void set_fault_hook(FaultHook hook) { fault_hook.store(hook); }

bool injected_fault(FaultPoint point, const sfs::path& path) {
    // Relaxed order covers the pointer alone. A hook that reads data written by another thread
    // needs its own synchronisation for that data.
    const FaultHook hook = fault_hook.load(std::memory_order_relaxed);
    return hook && hook(point, path);
}

FileError injected_error(std::string_view action, const sfs::path& path) {
    // The code is a genuine one of the system, so callers see the same fields and wording as for a
    // real I/O failure.
    return file_error(action, path, kInjectedCode);
}

// Reads one byte past the limit so that the caller can tell a file of exactly `limit` bytes from a
// larger one. With limit 10 and a file of 25 bytes, 11 bytes are reserved and read, and the loop
// stops because 11 is above 10.
FileResult<std::string> read_up_to(const sfs::path& path, std::uint64_t limit) {
    auto opened = File::open_read(path);
    if (!opened) return opened.error();
    File& in = opened.value();
    std::string out;
    // Sized by what is there, never by the limit, which may be far larger.
    const auto size = in.size();
    // The size is just a hint for the reservation: if it cannot be had, or the file changes
    // meanwhile, the loop still reads what is there.
    if (size) out.reserve(static_cast<std::size_t>(std::min(size.value(), limit) + 1));
    char chunk[65536];
    while (out.size() <= limit) {
        const std::uint64_t room = limit + 1 - out.size();
        auto got = in.read(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, room)));
        if (!got) return got.error();
        const std::size_t n = got.value();
        // A read of 0 bytes is the end of the file. A short read is not, so the loop goes on after
        // one.
        if (n == 0) break;
        out.append(chunk, n);
    }
    return out;
}

FileLock::FileLock(FileLock&& other) noexcept {
#ifdef _WIN32
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Takes over the lock held so far, and its destructor releases that at the end of this
        // block, after the new one has been moved in.
        FileLock dropped(std::move(*this));
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

#ifdef _WIN32

FileResult<File> File::create_new(const sfs::path& path, Access access) {
    (void)access;  // a new file below the user's profile is the user's alone already
    // CREATE_NEW makes the check for an existing name and the creation one step. Others may read
    // the file while it is open here, but not write, rename or delete it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("create", path, last_error());
    File f;
    f.path_ = path;
    f.handle_ = h;
    return f;
}

FileResult<File> File::open_read(const sfs::path& path) {
    // Sharing everything, deletion included, lets another process replace or remove the file while
    // it is being read.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("open", path, last_error());
    File f;
    f.path_ = path;
    f.handle_ = h;
    // A pipe or a device in a file's place is not read.
    if (GetFileType(h) != FILE_TYPE_DISK) return not_a_file(path);
    return f;
}

MaybeError File::write_all(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5
        // GiB takes pieces of 1, 1 and 0.5 GiB.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD wrote = 0;
        if (!WriteFile(as_handle(handle_), bytes, chunk, &wrote, nullptr))
            return file_error("write", path_, last_error());
        bytes += wrote;
        size -= wrote;
    }
    return std::nullopt;
}

FileResult<std::size_t> File::read(void* data, std::size_t size) {
    // A larger request is cut to 1 GiB, so callers must treat a short count as normal and read
    // again until they get 0.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), data, chunk, &got, nullptr)) {
        const int code = last_error();
        // These two codes mean that no more data will come, which callers expect as a count of 0
        // and not as an error.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
        return file_error("read", path_, code);
    }
    return static_cast<std::size_t>(got);
}

MaybeError File::flush() {
    if (injected_fault(FaultPoint::Sync, path_)) return injected_error("flush", path_);
    if (!FlushFileBuffers(as_handle(handle_))) return file_error("flush", path_, last_error());
    return std::nullopt;
}

FileResult<std::uint64_t> File::size() {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(as_handle(handle_), &n)) return file_error("measure", path_, last_error());
    return static_cast<std::uint64_t>(n.QuadPart);
}

MaybeError File::close() {
    if (!handle_) return std::nullopt;
    // The handle is cleared even when closing fails, so the destructor or a second close() does
    // not close it again.
    const BOOL ok = CloseHandle(as_handle(std::exchange(handle_, nullptr)));
    if (!ok) return file_error("close", path_, last_error());
    return std::nullopt;
}

// Locks the first byte of the file, which works on an empty file as well. The lock belongs to this
// handle, so a second FileLock on the same path is refused within the same process too.
FileResult<std::optional<FileLock>> FileLock::try_lock(const sfs::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("open", path, last_error());
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        // The code is read before CloseHandle, which may overwrite it.
        const int code = last_error();
        CloseHandle(h);
        // Being held by someone else is an expected answer and comes back as an empty optional;
        // other codes are errors.
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
        return file_error("lock", path, code);
    }
    FileLock lock;
    lock.handle_ = h;
    return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() {
    if (handle_) CloseHandle(as_handle(handle_));  // closing the handle ends its lock
}

MaybeError flush_file(const sfs::path& path) {
    // FlushFileBuffers needs a handle that may write.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("open", path, last_error());
    if (injected_fault(FaultPoint::Sync, path)) {
        CloseHandle(h);
        return injected_error("flush", path);
    }
    const BOOL ok = FlushFileBuffers(h);
    // Taken before CloseHandle can change it, and used only if the flush failed.
    const int code = last_error();
    CloseHandle(h);
    if (!ok) return file_error("flush", path, code);
    return std::nullopt;
}

MaybeError replace_file(const sfs::path& from, const sfs::path& to, MaybeError* folder_flush) {
    if (folder_flush) *folder_flush = std::nullopt;  // renames are written through
    if (injected_fault(FaultPoint::Rename, to)) return injected_error("move " + text::path_display(from) + " to", to);
    // While another thread or process replaces the same target, or holds it
    // open without FILE_SHARE_DELETE, the move fails for that moment with
    // access denied or a sharing violation: it is tried again for a bounded
    // time (about half a second) before the failure is given.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return std::nullopt;
        const int code = last_error();
        const bool busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
                          code == ERROR_LOCK_VIOLATION;
        // Attempts 0 to 9 wait 1 ms and 10 to 59 wait 8 ms, so 61 moves are tried over at least
        // about 410 ms. An error that is not one of the busy codes, such as a missing source, is
        // given at once.
        if (!busy || attempt >= 60) return file_error("move " + text::path_display(from) + " to", to, code);
        Sleep(attempt < 10 ? 1 : 8);
    }
}

MaybeError rename_no_replace(const sfs::path& from, const sfs::path& to, AfterRename after) {
    if (injected_fault(FaultPoint::Rename, to)) return injected_error("move " + text::path_display(from) + " to", to);
    // Without MOVEFILE_REPLACE_EXISTING a taken name makes the move fail and sets `exists`.
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails too, which sets `other_device`.
    if (!MoveFileExW(from.c_str(), to.c_str(), after == AfterRename::FlushFolder ? MOVEFILE_WRITE_THROUGH : 0))
        return file_error("move " + text::path_display(from) + " to", to, last_error());
    return std::nullopt;
}

// Succeeds without looking at the folder, and the SyncFolder fault point is not asked here.
MaybeError flush_folder(const sfs::path&) { return std::nullopt; }

FileResult<File> File::create_always(const sfs::path& path) {
    // Share mode 0 keeps others from opening the file until it is closed, and fails if someone has
    // it open already.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("create", path, last_error());
    File f;
    f.path_ = path;
    f.handle_ = h;
    return f;
}

MaybeError copy_file_no_replace(const sfs::path& from, const sfs::path& to) {
    // The last argument, TRUE, makes CopyFileW fail when the target exists.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
        return file_error("copy " + text::path_display(from) + " to", to, last_error());
    return std::nullopt;
}

std::error_code create_folders(const sfs::path& folder, Access) {
    std::error_code ec;
    if (folder.empty()) return ec;
    sfs::create_directories(folder, ec);  // below the user's profile a new folder is the user's alone already
    return ec;
}

FileResult<sfs::path> create_unique_folder(const sfs::path& parent, std::string_view prefix) {
    static std::atomic<std::uint64_t> counter{0};
    int code = ERROR_ALREADY_EXISTS;
    sfs::path p;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter separates names made by this process and the tick count helps to separate
        // processes: prefix "t-" with counter 3 at tick 5000 gives "t-3-5000". It is atomic, so
        // two threads do not draw the same number.
        p = parent / (std::string(prefix) + std::to_string(counter++) + "-" + std::to_string(GetTickCount64()));
        if (CreateDirectoryW(p.c_str(), nullptr)) return p;
        code = last_error();
        // Only a taken name is worth another try with the next number; other errors, such as a
        // missing parent, would come again.
        if (code != ERROR_ALREADY_EXISTS) break;
    }
    return file_error("create the folder", p, code);
}

namespace {

// A failure of the C runtime, which reports in errno.
FileError crt_error(std::string_view action, const sfs::path& path) {
    FileError e;
    // The value is saved first, because the calls that build the text below may change errno.
    e.code = errno ? errno : EIO;
    e.reason = std::strerror(e.code);
    e.exists = e.code == EEXIST;
    e.not_found = e.code == ENOENT;
    e.text = "Could not " + std::string(action) + " " + text::path_display(path) + ": " + e.reason + ".";
    return e;
}

}  // namespace

FileResult<std::FILE*> create_new_stream(const sfs::path& path, Access) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return file_error("create", path, last_error());
    errno = 0;
    // Ownership moves up in steps: after this call succeeds the descriptor owns the handle, and
    // after _fdopen succeeds the stream owns the descriptor, so fclose ends all three.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
    if (stream) return stream;
    FileError e = crt_error("open", path);
    // Exactly one owner is closed: _close also closes the handle beneath the descriptor, and
    // CloseHandle is used if no descriptor was made. The file must be closed before it can be
    // deleted, as it was opened without shared deletion.
    if (fd >= 0) _close(fd);
    else CloseHandle(h);
    DeleteFileW(path.c_str());
    return e;
}

FileResult<std::FILE*> open_read_stream(const sfs::path& path) {
    auto opened = File::open_read(path);
    if (!opened) return opened.error();
    File& f = opened.value();
    errno = 0;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(f.handle_), _O_RDONLY | _O_BINARY);
    if (fd < 0) return crt_error("open", path);  // the handle is still the File's
    f.handle_ = nullptr;                         // the descriptor owns it now
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream) return stream;
    FileError e = crt_error("open", path);
    // The File gave up its handle above, so this _close is what ends it.
    _close(fd);
    return e;
}

MaybeError flush_stream(std::FILE* stream, const sfs::path& path) {
    errno = 0;
    if (injected_fault(FaultPoint::Flush, path)) return injected_error("write", path);
    // The C buffer must go to the system before FlushFileBuffers, which knows nothing of bytes
    // still held in the stream.
    if (std::fflush(stream) != 0) return crt_error("write", path);
    if (injected_fault(FaultPoint::Sync, path)) return injected_error("flush", path);
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)))))
        return file_error("flush", path, last_error());
    return std::nullopt;
}

FileResult<StreamInfo> stream_info(std::FILE* stream, const sfs::path& path) {
    struct _stat64 st {};
    errno = 0;
    if (_fstat64(_fileno(stream), &st) != 0) return crt_error("look at", path);
    // The time from the file's own 100 ns ticks since 1601, cut off toward
    // 1970 as elsewhere (the C runtime's seconds give none before 1970).
    FILETIME written{};
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, nullptr, nullptr, &written))
        return file_error("look at", path, static_cast<int>(GetLastError()));
    const std::int64_t ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                                         written.dwLowDateTime);
    // The subtracted constant is the distance from 1601 to 1970 in ticks. Division cuts toward
    // zero: 15,000,000 ticks before 1970 give -1, and 5,000,000 before give 0.
    const std::int64_t modified = (ticks - 116444736000000000LL) / 10000000;  // truncates toward 0
    return StreamInfo{static_cast<std::uint64_t>(st.st_size), modified};
}

std::optional<StreamInfo> link_info(const sfs::path&) { return std::nullopt; }

bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size) {
    while (size) {
        // Seeking anew in each round places the next piece exactly, but it moves the descriptor's
        // position.
        if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
        // The count is capped at 1 GiB because _write returns an int, which must be able to hold
        // the number written.
        const int n = _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}


long long read_at(int fd, std::uint64_t offset, char* data, std::size_t size) {
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + done;
        // The 64-bit offset is passed in two halves: 5 GiB is 0x140000000, so Offset gets
        // 0x40000000 and OffsetHigh gets 1.
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        if (!ReadFile(h, data + done, want, &got, &at)) {
            // With an explicit offset, reading at or past the end is reported as this error. It
            // ends the loop, and the bytes read so far are returned.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            errno = EIO;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<long long>(done);
}

std::FILE* open_stream(const sfs::path& path, const char* mode) {
    // A file opened for reading shares deletion, so that another writer may
    // replace it meanwhile (_wfopen would refuse it that).
    if (mode[0] == 'r' && !std::strchr(mode, '+')) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const int code = last_error();
            // Callers look at errno, which CreateFileW does not set, so its code is mapped to the
            // nearest errno value.
            errno = is_not_found(code)                                               ? ENOENT
                    : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES
                                                                                     : EIO;
            return nullptr;
        }
        const bool binary = std::strchr(mode, 'b') != nullptr;
        // From here on the descriptor owns the handle, which is why a failing _fdopen below is
        // followed by _close alone.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | (binary ? _O_BINARY : _O_TEXT));
        if (fd < 0) {
            CloseHandle(h);
            errno = EMFILE;
            return nullptr;
        }
        std::FILE* stream = _fdopen(fd, binary ? "rb" : "r");
        if (!stream) _close(fd);
        return stream;
    }
    std::wstring wide_mode;
    // Mode strings are plain ASCII, so widening each character by itself is enough.
    for (const char* c = mode; *c; ++c) wide_mode += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

int seek_stream(std::FILE* stream, std::uint64_t offset) {
    return _fseeki64(stream, static_cast<long long>(offset), SEEK_SET);
}

int stream_descriptor(std::FILE* stream) { return _fileno(stream); }

std::optional<std::tm> local_time_if_known(std::time_t when) {
    std::tm out{};
    // The Microsoft form takes the result first and the time second, and returns nonzero for a
    // time it cannot convert.
    if (localtime_s(&out, &when) != 0) return std::nullopt;
    return out;
}

#else

namespace {

// Every descriptor opened here gets O_CLOEXEC, so child programs do not inherit it. An open
// interrupted by a signal is tried again. The mode has an effect only when the flags contain
// O_CREAT.
FileResult<int> open_fd(const sfs::path& path, int flags, mode_t mode, std::string_view action) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EINTR) return file_error(action, path, last_error());
    }
}

}  // namespace

FileResult<File> File::create_new(const sfs::path& path, Access access) {
    const bool private_file = access == Access::Private;
    // O_EXCL makes the check and the creation one step and also refuses a link in the file's
    // place. The umask can take bits away from this mode, so a private file has its mode set again
    // below.
    auto fd = open_fd(path, O_RDWR | O_CREAT | O_EXCL, private_file ? 0600 : 0644, "create");
    if (!fd) return fd.error();
    File f;
    f.path_ = path;
    f.fd_ = fd.value();
    // 0600 whatever the umask.
    if (private_file && ::fchmod(f.fd_, 0600) != 0) {
        FileError e = file_error("protect", path, last_error());
        (void)f.close();  // the file is removed: the failure to protect it is the one to report
        std::error_code ignored;
        // This call created the file, so removing it after a failure takes nothing that was there
        // before.
        sfs::remove(path, ignored);
        return e;
    }
    return f;
}

FileResult<File> File::open_read(const sfs::path& path) {
    // Without blocking: a FIFO in a file's place would wait for a writer.
    auto fd = open_fd(path, O_RDONLY | O_NONBLOCK, 0, "open");
    if (!fd) return fd.error();
    // From here on the File owns the descriptor, so the early returns below close it through the
    // destructor.
    File f;
    f.path_ = path;
    f.fd_ = fd.value();
    struct stat st {};
    if (::fstat(f.fd_, &st) != 0) return file_error("look at", path, last_error());
    // Opening a folder for reading succeeds on POSIX, so it is refused here, with the error that
    // reading it would give.
    if (S_ISDIR(st.st_mode)) return file_error("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return not_a_file(path);
    ::fcntl(f.fd_, F_SETFL, ::fcntl(f.fd_, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(f.fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return f;
}

MaybeError File::write_all(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // A write may take fewer bytes than asked, for instance when the disk fills up. The loop
        // sends the rest, and the next call then reports the reason.
        const ssize_t n = ::write(fd_, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error("write", path_, last_error());
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

FileResult<std::size_t> File::read(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EPIPE) return std::size_t{0};
        return file_error("read", path_, last_error());
    }
}

MaybeError File::flush() {
    if (injected_fault(FaultPoint::Sync, path_)) return injected_error("flush", path_);
    if (::fsync(fd_) != 0) return file_error("flush", path_, last_error());
    return std::nullopt;
}

FileResult<std::uint64_t> File::size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return file_error("measure", path_, last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

MaybeError File::close() {
    if (fd_ < 0) return std::nullopt;
    // A close is not retried: after EINTR the descriptor is gone on Linux.
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) return file_error("close", path_, last_error());
    return std::nullopt;
}

MaybeError flush_file(const sfs::path& path) {
    // A read-only descriptor is enough for fsync. Going through File also refuses folders and
    // devices, and File::flush asks the Sync fault point.
    auto f = File::open_read(path);
    if (!f) return f.error();
    return f.value().flush();
}

MaybeError replace_file(const sfs::path& from, const sfs::path& to, MaybeError* folder_flush) {
    if (injected_fault(FaultPoint::Rename, to)) return injected_error("move " + text::path_display(from) + " to", to);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return file_error("move " + text::path_display(from) + " to", to, last_error());
    // A bare file name has an empty parent, which flush_folder takes as the current folder. When
    // the rename itself fails this is not reached, and *folder_flush keeps its earlier value.
    MaybeError flushed = flush_folder(to.parent_path());  // the rename stands whatever the flush says
    if (folder_flush) *folder_flush = std::move(flushed);
    return std::nullopt;
}

MaybeError rename_no_replace(const sfs::path& from, const sfs::path& to, AfterRename after) {
    if (injected_fault(FaultPoint::Rename, to)) return injected_error("move " + text::path_display(from) + " to", to);
    // The kernel checks and renames in one step, so a `to` that appears at the last moment is not
    // overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        // The rename stands whatever the flush says, and is what is reported.
        if (after == AfterRename::FlushFolder) (void)flush_folder(to.parent_path());
        return std::nullopt;
    }
    // These three codes mean that the kernel or the file system does not support the flag, and
    // lead on to the link below. Others, such as EEXIST or EXDEV, are the real answer.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return file_error("move " + text::path_display(from) + " to", to, last_error());
    // A file system without the flag: a new link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        // EEXIST from link sets `exists`, just as the rename with the flag would, and leaves both
        // files as they were.
        FileError e = file_error("move " + text::path_display(from) + " to", to, last_error());
        e.other_device = e.other_device || e.code == EPERM;  // no links here: a copy still can
        return e;
    }
    // Between link and unlink the file has both names. If the unlink fails, `to` is already in
    // place, and the error names `from`.
    if (::unlink(from.c_str()) != 0) return file_error("remove", from, last_error());
    // The rename stands whatever the flush says, and is what is reported.
    if (after == AfterRename::FlushFolder) (void)flush_folder(to.parent_path());
    return std::nullopt;
}

MaybeError flush_folder(const sfs::path& folder) {
    const sfs::path dir = folder.empty() ? sfs::path(".") : folder;
    if (injected_fault(FaultPoint::SyncFolder, dir)) return injected_error("flush", dir);
    auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY, 0, "open");
    if (!fd) return fd.error();
    // Some file systems cannot sync a folder at all (EINVAL): that is no failure.
    const int synced = ::fsync(fd.value());
    // Saved before close, which may change errno; it has a meaning only when fsync failed.
    const int code = errno;
    ::close(fd.value());
    // A read-only file system (EROFS) and one without support for the call count as done as well,
    // because a caller could do nothing about them.
    if (synced != 0 && code != EINVAL && code != ENOTSUP && code != EROFS) return file_error("flush", dir, code);
    return std::nullopt;
}

FileResult<std::optional<FileLock>> FileLock::try_lock(const sfs::path& path) {
    // O_NOFOLLOW refuses a symbolic link in the lock file's place, and O_CREAT makes the file on
    // first use.
    auto fd = open_fd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, "open");
    if (!fd) return fd.error();
    FileLock lock;
    lock.fd_ = fd.value();
    for (;;) {
        // flock belongs to this open of the file, so another FileLock on the same path is refused
        // even within the process. In the other cases below, `lock` closes the descriptor as it
        // goes out of scope.
        if (::flock(lock.fd_, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
        if (errno == EWOULDBLOCK) return std::optional<FileLock>();
        if (errno != EINTR) return file_error("lock", path, last_error());
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor ends its lock
}


FileResult<File> File::create_always(const sfs::path& path) {
    // O_NOFOLLOW matters together with O_TRUNC: without it a link placed at this name would have
    // its target emptied.
    auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, "create");
    if (!fd) return fd.error();
    File f;
    f.path_ = path;
    f.fd_ = fd.value();
    return f;
}

MaybeError copy_file_no_replace(const sfs::path& from, const sfs::path& to) {
    auto in = File::open_read(from);
    if (!in) return in.error();
    auto out_fd = open_fd(to, O_WRONLY | O_CREAT | O_EXCL, 0644, "create");
    // Returned before the clean-up at the end, so a `to` that existed already is never removed by
    // it.
    if (!out_fd) return out_fd.error();
    File out;
    out.path_ = to;
    out.fd_ = out_fd.value();
    std::vector<char> buffer(1 << 20);
    MaybeError failed;
    for (;;) {
        auto got = in.value().read(buffer.data(), buffer.size());
        if (!got) {
            failed = got.error();
            break;
        }
        if (got.value() == 0) break;
        // The assignment is meant: a MaybeError is true when it holds an error, so a failed write
        // is kept and ends the loop.
        if ((failed = out.write_all(buffer.data(), got.value()))) break;
    }
    // Flush and close run only while nothing has failed. The close is checked as well because some
    // file systems report lost writes only then.
    if (!failed) failed = out.flush();
    if (!failed) failed = out.close();
    if (failed) {
        (void)out.close();  // the copy is removed: the first failure is the one to report
        std::error_code ignored;
        // A partial copy must not stay, or it would look complete and also make a later attempt
        // fail with `exists`.
        sfs::remove(to, ignored);
    }
    return failed;
}

std::error_code create_folders(const sfs::path& folder, Access access) {
    std::error_code ec;
    if (folder.empty()) return {};
    // The missing folders, outermost first: private ones 0700 whatever the
    // umask, shared ones 0755 at most (the umask may take more away).
    const bool private_folder = access == Access::Private;
    const mode_t mode = private_folder ? 0700 : 0755;
    std::vector<sfs::path> missing;
    // Climbs from the folder to the nearest name that exists: with /a present, /a/b/c collects
    // /a/b/c and then /a/b. symlink_status does not follow links, so a dangling link counts as
    // present and is not created over.
    for (sfs::path p = folder; !p.empty() && !sfs::exists(sfs::symlink_status(p, ec)); p = p.parent_path()) {
        missing.push_back(p);
        // The parent of the root is the root itself, so without this stop the climb would never
        // end there.
        if (p == p.parent_path()) break;
    }
    // Collected innermost first, so it is walked backwards: a parent must exist before its child
    // can be made.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode) != 0) {
            // This also covers a path with a slash at its end: for a/b/ the list holds both a/b/
            // and a/b, and the second mkdir finds the folder already made.
            if (errno == EEXIST && sfs::is_directory(*it, ec)) continue;  // made meanwhile by someone else
            return {last_error(), std::generic_category()};
        }
        // mkdir's mode is reduced by the umask, so the private mode is set again here. Folders
        // that existed before are not in the list and keep their mode.
        if (private_folder && ::chmod(it->c_str(), 0700) != 0) return {last_error(), std::generic_category()};
    }
    // Catches a file, or a link to nothing, in the folder's place, for which the loop above had
    // nothing to create.
    if (!sfs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

FileResult<sfs::path> create_unique_folder(const sfs::path& parent, std::string_view prefix) {
    // mkdtemp writes the unique letters over the six X characters in this string, so it needs a
    // writable buffer, and the same string is the result. The folder gets mode 0700.
    std::string templ = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return file_error("create a folder in", parent, last_error());
    return sfs::path(templ);
}

FileResult<std::FILE*> create_new_stream(const sfs::path& path, Access access) {
    auto made = File::create_new(path, access);
    if (!made) return made.error();
    File& f = made.value();
    // fdopen wraps the descriptor as it is, so the exclusive creation and the mode chosen by
    // create_new still hold.
    std::FILE* stream = ::fdopen(f.fd_, "wb");
    if (!stream) {
        FileError e = file_error("open", path, last_error());
        (void)f.close();  // the file is removed: the failure to open it is the one to report
        std::error_code ignored;
        sfs::remove(path, ignored);
        return e;
    }
    // Without this the File's destructor would close the descriptor beneath the returned stream.
    f.fd_ = -1;  // the stream owns it now
    return stream;
}

FileResult<std::FILE*> open_read_stream(const sfs::path& path) {
    auto opened = File::open_read(path);
    if (!opened) return opened.error();
    File& f = opened.value();
    std::FILE* stream = ::fdopen(f.fd_, "rb");
    // On failure the File still owns the descriptor and closes it.
    if (!stream) return file_error("open", path, last_error());
    f.fd_ = -1;  // the stream owns it now
    return stream;
}

MaybeError flush_stream(std::FILE* stream, const sfs::path& path) {
    // Cleared so that an old value is not taken for the reason of a failure below.
    errno = 0;
    if (injected_fault(FaultPoint::Flush, path)) return injected_error("write", path);
    if (std::fflush(stream) != 0) return file_error("write", path, last_error());
    if (injected_fault(FaultPoint::Sync, path)) return injected_error("flush", path);
    // Comes after fflush, since fsync covers only what the kernel has received and not the
    // stream's own buffer.
    if (::fsync(::fileno(stream)) != 0) return file_error("flush", path, last_error());
    return std::nullopt;
}

FileResult<StreamInfo> stream_info(std::FILE* stream, const sfs::path& path) {
    struct stat st {};
    if (::fstat(::fileno(stream), &st) != 0) return file_error("look at", path, last_error());
    // The system counts whole seconds downward with a positive fraction: 0.9 s before 1970 is
    // stored as -1 s plus 0.1 s. The correction below turns that into 0, and -2 s plus 0.5 s into
    // -1.
    std::int64_t modified = static_cast<std::int64_t>(st.st_mtime);
    // Fractions are cut off toward 1970: 0.9 s before it counts as 0, like 0.9 s after.
    if (st.st_mtime < 0 && st.st_mtim.tv_nsec > 0) modified += 1;
    return StreamInfo{static_cast<std::uint64_t>(st.st_size), modified};
}

std::optional<StreamInfo> link_info(const sfs::path& link) {
    struct stat st {};
    // Zeros, not none: an empty optional stands for a system where the link itself is not looked
    // at.
    if (::lstat(link.c_str(), &st) != 0) return StreamInfo{};
    // The size of a link is the length of the path stored in it. Unlike stream_info, a time before
    // 1970 becomes 0 here.
    return StreamInfo{static_cast<std::uint64_t>(st.st_size),
                      st.st_mtime < 0 ? 0 : static_cast<std::int64_t>(st.st_mtime)};
}

bool write_at(int fd, std::uint64_t offset, const char* data, std::size_t size) {
    while (size) {
        const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is treated as a failure as well, since trying again without progress could
        // loop forever.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

long long read_at(int fd, std::uint64_t offset, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // pread leaves the descriptor's position alone, so threads that share it do not disturb
        // one another. Short reads are continued until `size` is reached or the file ends.
        const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

std::FILE* open_stream(const sfs::path& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int seek_stream(std::FILE* stream, std::uint64_t offset) {
    return ::fseeko(stream, static_cast<off_t>(offset), SEEK_SET);
}

int stream_descriptor(std::FILE* stream) { return ::fileno(stream); }

std::optional<std::tm> local_time_if_known(std::time_t when) {
    std::tm out{};
    // localtime_r gives null when the year does not fit into the int of std::tm.
    if (!::localtime_r(&when, &out)) return std::nullopt;
    return out;
}

#endif

// A time that cannot be converted becomes a std::tm of zeros, whose day of the month, 0, is no
// real date. Callers that must notice this use local_time_if_known.
std::tm local_time(std::time_t when) { return local_time_if_known(when).value_or(std::tm{}); }

}  // namespace kivoro::files
