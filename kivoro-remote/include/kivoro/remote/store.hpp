// The file store: one interface over a server reached by SSH/SFTP and over a
// folder of this computer. Paths are "/"-separated UTF-8 texts; absolute when
// they begin with "/", else relative to the store's starting folder.
// Every operation blocks its caller until done and returns either its value or
// a StoreError (a kind and a finished sentence). No operation throws.
// One store may serve several threads at once; the connection's own threads
// must never call it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"

namespace kivoro::remote {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    AlreadyExists,
    TimedOut,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    Other,
};

// A failed store operation. Shown to a user, it reads as `message` alone.
struct StoreError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    bool operator==(const StoreError&) const = default;
};

// The kind of a platform error code (errno / Windows error values).
ErrorKind error_kind_of(const std::error_code& ec);
// A platform failure: its kind and its description.
StoreError platform_error(const std::error_code& ec);
// The same with the description after "{prefix}: ".
StoreError platform_error(const std::error_code& ec, std::string_view prefix);

// Value or failure (the program's one result form).
template <class T, class E = StoreError>
using Result = core::Result<T, E>;
struct Done {
    // A sentence about housekeeping done on the way (for example temporary
    // files of earlier attempts removed); empty when there was none.
    std::string note;
    bool operator==(const Done&) const = default;
};
using Status = Result<Done>;
inline Status done() { return Done{}; }

using Bytes = std::vector<std::uint8_t>;

struct StoreEntry {
    std::string name;
    std::uint64_t size = 0;      // bytes; 0 when unknown
    std::uint64_t modified = 0;  // Unix seconds; 0 when unknown or before 1970
    bool is_dir = false;
    bool operator==(const StoreEntry&) const = default;
};

// Output (standard output and error together) a server command may print;
// one that prints more is ended and fails saying so.
inline constexpr std::size_t kMaxCommandOutput = 4u << 20;

struct CommandOutput {
    std::string stdout_text;  // UTF-8, invalid sequences as U+FFFD
    std::string stderr_text;
    std::optional<std::uint32_t> exit_status;  // none: the server reported no status
    bool operator==(const CommandOutput&) const = default;
};

// Borrowed by upload/download for the call. `progress(done, total)` runs on the
// calling thread after each piece; total >= done. `stop` may be set by any
// thread; the transfer then fails with Interrupted "Stopped.".
struct TransferProgress {
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// Bytes per transfer piece.
inline constexpr std::size_t transfer_piece = 262144;

// Where a folder on the way is missing, an operation fails with NotFound
// unless its line says it makes it; only the folder store makes the missing
// folders above the target of `write`, `copy` and `upload`.
class FileStore {
public:
    virtual ~FileStore() = default;
    // A short name for sentences ("user@host", "the folder {root}"); never waits.
    virtual std::string label() const = 0;
    // Whether operations can still be served (false once an SSH connection is lost); never waits.
    virtual bool is_usable() const = 0;
    // The whole file; NotFound when it is missing.
    virtual Result<Bytes> read(const std::string& path) = 0;
    // Up to `length` bytes of the file `path` from `offset`: fewer only where
    // the file ends, none at or past its end; only those bytes are fetched.
    // (This default reads the whole file; the real stores override it.)
    virtual Result<Bytes> read_part(const std::string& path, std::uint64_t offset, std::size_t length);
    // Makes `path` hold exactly `bytes`, replacing a file there, through a
    // temporary sibling moved over it, so no reader sees part of it.
    virtual Status write(const std::string& path, const Bytes& bytes) = 0;
    // The entry at `path` (links followed), none when nothing is there: a
    // missing path is no failure.
    virtual Result<std::optional<StoreEntry>> look_at(const std::string& path) = 0;
    // The entries directly inside `folder`, without "." and ".."; NotFound
    // when the folder is missing, which callers take as empty.
    virtual Result<std::vector<StoreEntry>> list(const std::string& folder) = 0;
    // Makes the folder and every missing folder above it; one that exists is
    // success, a file in the way a failure.
    virtual Status make_folder(const std::string& path) = 0;
    // Moves the file or folder `from` to `to`, replacing a file there; makes no folders.
    virtual Status rename(const std::string& from, const std::string& to) = 0;
    // Removes the file (the "delete" operation); a folder is refused, not removed.
    virtual Status remove(const std::string& path) = 0;
    // Makes `to` a copy of the file `from`, replacing a file there, through a temporary sibling.
    virtual Status copy(const std::string& from, const std::string& to) = 0;
    // Copies a local file to `path` through a ".part" sibling moved over it,
    // with progress and the stop flag (Interrupted "Stopped."); a failure
    // leaves the target as it was.
    virtual Status upload(const std::filesystem::path& local, const std::string& path,
                          const TransferProgress& progress) = 0;
    // Copies the file `path` to `local` the same way; makes no local folders.
    virtual Status download(const std::string& path, const std::filesystem::path& local,
                            const TransferProgress& progress) = 0;
    // The SHA-256 of the file: 64 lower-case hexadecimal digits; NotFound when it is missing.
    virtual Result<std::string> sha256(const std::string& path) = 0;
    // Runs one shell command on the server within `limit` (TimedOut past it);
    // the folder store has no server and fails with Unsupported.
    virtual Result<CommandOutput> run(const std::string& command, std::chrono::milliseconds limit) = 0;
    // Removes the temporaries of uploads, writes and copies to `path` that
    // nobody is finishing: those this process gave up on, and any older than
    // the server's command limit by the server's clock; every one while this
    // store holds the writers' lock of `path`. Housekeeping: the
    // note says what went; a store without such files does nothing.
    virtual Status remove_leftovers(const std::string& path) {
        (void)path;
        return done();
    }
    // Writes like `write`, but only while `path` still holds the bytes whose
    // SHA-256 is `expected` (empty: while nothing is there), checked just
    // before the file is replaced; otherwise writes nothing and fails with
    // the kind AlreadyExists. Read-edit-write across processes rests on it.
    virtual Status write_if_unchanged(const std::string& path, const Bytes& bytes, const std::string& expected);
    // Holds the writers' lock of `path`, shared by every process and machine
    // that writes it through a store, until the holder given is dropped (on
    // the same thread, while the store lives); this store's guarded writes of
    // `path` meanwhile pass it. A store without such locks gives an empty
    // holder at once.
    virtual Result<std::shared_ptr<void>> lock_for_writing(const std::string& path) {
        (void)path;
        return std::shared_ptr<void>();
    }
    // Gives the file `path` the modification time `unix_seconds`.
    virtual Status set_modified(const std::string& path, std::uint64_t unix_seconds) {
        (void)unix_seconds;
        return StoreError{ErrorKind::Unsupported, "Could not set the time of " + path + ": this store cannot"};
    }
};

// The failure of write_if_unchanged when the file changed.
StoreError changed_meanwhile_error(const std::string& path);

// "Stopped." with the kind Interrupted.
StoreError stopped_error();

}  // namespace kivoro::remote
