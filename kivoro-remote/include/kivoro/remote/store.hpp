// The file store: one interface over a server reached by SSH/SFTP and over a
// folder of this computer. Paths are "/"-separated UTF-8 texts; absolute when
// they begin with "/", else relative to the store's starting folder.
// Every operation blocks its caller until done and returns either its value or
// a StoreError (a kind and a finished sentence). No operation throws.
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

// Value or failure. `ok()` tells which; `value()` / `error()` read it.
template <class T, class E = StoreError>
class Result {
public:
    Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};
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

class FileStore {
public:
    virtual ~FileStore() = default;
    virtual std::string label() const = 0;
    virtual bool is_usable() const = 0;
    virtual Result<Bytes> read(const std::string& path) = 0;
    virtual Status write(const std::string& path, const Bytes& bytes) = 0;
    virtual Result<std::optional<StoreEntry>> look_at(const std::string& path) = 0;
    virtual Result<std::vector<StoreEntry>> list(const std::string& folder) = 0;
    virtual Status make_folder(const std::string& path) = 0;
    virtual Status rename(const std::string& from, const std::string& to) = 0;
    virtual Status remove(const std::string& path) = 0;  // the "delete" operation
    virtual Status copy(const std::string& from, const std::string& to) = 0;
    virtual Status upload(const std::filesystem::path& local, const std::string& path,
                          const TransferProgress& progress) = 0;
    virtual Status download(const std::string& path, const std::filesystem::path& local,
                            const TransferProgress& progress) = 0;
    virtual Result<std::string> sha256(const std::string& path) = 0;
    virtual Result<CommandOutput> run(const std::string& command, std::chrono::milliseconds limit) = 0;
};

// --- SFTP failures and their store form -----------------------------------

// A failure of the SFTP file service as its client reports it.
struct SftpFailure {
    enum class Kind { Status, Timeout, Io, Limit, UnexpectedPacket, Other };
    Kind kind = Kind::Other;
    std::uint32_t code = 0;  // Status: the server's status code
    std::string text;        // Status: the server's message; else the description
    static SftpFailure status(std::uint32_t code, std::string message) { return {Kind::Status, code, std::move(message)}; }
    static SftpFailure timeout() { return {Kind::Timeout, 0, {}}; }
    static SftpFailure io(std::string d) { return {Kind::Io, 0, std::move(d)}; }
    static SftpFailure limit(std::string d) { return {Kind::Limit, 0, std::move(d)}; }
    static SftpFailure unexpected() { return {Kind::UnexpectedPacket, 0, {}}; }
    static SftpFailure other(std::string d) { return {Kind::Other, 0, std::move(d)}; }
    bool is_status(std::uint32_t c) const { return kind == Kind::Status && code == c; }
};
// "Ok", "Eof", "No such file", ... for the status codes 0..8.
std::string sftp_status_text(std::uint32_t code);
// The client's own description: "No such file: {message}", "Timeout",
// "I/O: {}", "Limit exceeded: {}", "Unexpected packet", or the bare text.
std::string sftp_failure_text(const SftpFailure& failure);
// "Could not {action}: {description}" with the kind the failure implies.
StoreError sftp_error(std::string_view action, const SftpFailure& failure);

// --- Paths, quoting, command output ----------------------------------------

std::string normalize_remote_path(std::string_view path);
std::string join_remote_path(std::string_view folder, std::string_view name);
std::string remote_parent(std::string_view path);
// The local path of a store path below `root` (the root stands for "/").
std::filesystem::path folder_path(const std::filesystem::path& root, std::string_view path);
// One single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);
// Standard error and standard output, trimmed, the non-empty ones joined by " ".
std::string command_output_text(const CommandOutput& output);
// UTF-8 text from raw bytes, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Copies `source` to `destination` in 256 KiB pieces with progress and the stop
// flag; gives the bytes copied. Closes neither file.
Result<std::uint64_t> copy_with_progress(std::FILE* source, std::FILE* destination, std::uint64_t size,
                                         const TransferProgress& progress);

// "Stopped." with the kind Interrupted.
StoreError stopped_error();

// fopen for a local path, Unicode names included; errno tells why on failure.
std::FILE* open_local_file(const std::filesystem::path& path, const char* mode);

// This program's process id, as temporary names carry it.
std::uint32_t process_id();

// Size and last modification (whole Unix seconds, fractions cut off) of an open local file.
struct LocalFileInfo {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};
Result<LocalFileInfo> open_file_info(std::FILE* file);

// Local files this program replaces: a sibling "{name}.{pid}-{n}{suffix}" that
// no other writer can share (created exclusively), then flushed and renamed
// over the target through the durable-write rules.
struct LocalSibling {
    std::filesystem::path path;
    std::FILE* file = nullptr;
};
Result<LocalSibling> create_local_sibling(const std::filesystem::path& target, std::string_view suffix);
// Closes the sibling, flushes it and renames it over `target`. A failure to
// write it out removes it; a failed rename removes it unless `keep_on_failure`.
Status replace_with_sibling(LocalSibling& sibling, const std::filesystem::path& target, bool keep_on_failure = false);
// Closes and removes the sibling, ignoring failures.
void discard_sibling(LocalSibling& sibling);

}  // namespace kivoro::remote
