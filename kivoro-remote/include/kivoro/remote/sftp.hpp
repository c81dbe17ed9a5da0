// A client of the SFTP version 3 protocol over any byte channel. Thread-safe:
// several threads may have requests in flight at once; replies are matched by
// request id and a reply that comes after its caller gave up is dropped.
// The channel side feeds `on_data` / `on_closed`; the client sends through the
// function given at construction. Callers block in `wait` until the reply or
// the end of the channel. When no reply at all has come for the request time
// limit (counted from the later of the request and the last reply), the
// server counts as stuck: that request fails with Timeout and the client
// closes, so every other request fails at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/remote/store.hpp"

namespace kivoro::remote {

// A failure of the SFTP file service as its client reports it.
struct SftpFailure {
// GCC 12 takes these scoped names, only ever named qualified, for shadows of the namespace's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
    enum class Kind { Status, Timeout, Io, Limit, UnexpectedPacket, Other };
#pragma GCC diagnostic pop
    Kind kind = Kind::Other;
    std::uint32_t code = 0;  // Status: the server's status code
    std::string text;        // Status: the server's message; else the description
    static SftpFailure status(std::uint32_t code, std::string message) {
        return {Kind::Status, code, std::move(message)};
    }
    static SftpFailure timeout() { return {Kind::Timeout, 0, {}}; }
    static SftpFailure io(std::string d) { return {Kind::Io, 0, std::move(d)}; }
    static SftpFailure limit(std::string d) { return {Kind::Limit, 0, std::move(d)}; }
    static SftpFailure unexpected() { return {Kind::UnexpectedPacket, 0, {}}; }
    static SftpFailure other(std::string d) { return {Kind::Other, 0, std::move(d)}; }
    bool is_status(std::uint32_t c) const { return kind == Kind::Status && code == c; }
};
// "Ok", "Eof", "No such file", ... for the status codes 0..8.
std::string sftp_status_text(std::uint32_t code);
// The client's own description: "{status}: {message}" (the message as the
// server sent it, even empty), "Timeout",
// "I/O: {}", "Limit exceeded: {}", "Unexpected packet", or the bare text.
std::string sftp_failure_text(const SftpFailure& failure);
// "Could not {action}: {description}" with the kind the failure implies.
StoreError sftp_error(std::string_view action, const SftpFailure& failure);

namespace sftp {
inline constexpr std::uint8_t fxp_init = 1, fxp_version = 2, fxp_open = 3, fxp_close = 4, fxp_read = 5, fxp_write = 6,
                              fxp_lstat = 7, fxp_fstat = 8, fxp_setstat = 9, fxp_opendir = 11, fxp_readdir = 12,
                              fxp_remove = 13, fxp_mkdir = 14, fxp_rmdir = 15, fxp_stat = 17, fxp_rename = 18,
                              fxp_status = 101, fxp_handle = 102, fxp_data = 103, fxp_name = 104, fxp_attrs = 105,
                              fxp_extended = 200, fxp_extended_reply = 201;
inline constexpr std::uint32_t ok = 0, eof = 1, no_such_file = 2, permission_denied = 3, failure = 4;
inline constexpr std::uint32_t open_read = 0x01, open_write = 0x02, open_creat = 0x08, open_trunc = 0x10,
                               open_excl = 0x20;
}  // namespace sftp

struct SftpAttrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;  // sent together
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;  // sent together
    bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
    bool is_link() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct SftpName {
    std::string name;
    SftpAttrs attrs;
};

template <class T>
using SftpResult = Result<T, SftpFailure>;

struct SftpOptions {
    std::chrono::milliseconds request_limit{10000};  // no reply at all for this long: the server is stuck
    // Bytes per READ / WRITE when the server announces no limits; its
    // limits@openssh.com answer sets the sizes otherwise (at most 1 MiB).
    std::uint32_t request_size = 32768;
};

class SftpClient;
struct SftpFlow;

// One file moved front to back with many READ or WRITE requests in flight,
// bounded in bytes, kept full across the caller's pieces. The caller's thread
// sends and waits; replies are handled on the channel's thread as they
// arrive: acknowledgements are counted, and read data is gathered per reply
// and handed to the caller, whose `wait` writes it through `sink` while the
// channel's thread receives the next replies. Data received and not yet
// written counts against the window, so memory stays bounded by it. Not
// thread-safe: one caller per stream. Dropping it abandons what is in flight.
class SftpStream {
public:
    // Called on the caller's thread, inside `wait`, with data read at
    // `offset`; false when the local write failed (errno tells why).
    using Sink = std::function<bool(std::uint64_t offset, const char* data, std::size_t size)>;
    SftpStream(SftpClient& client, std::string handle, std::size_t window_bytes, Sink sink = {});
    ~SftpStream();
    SftpStream(const SftpStream&) = delete;
    SftpStream& operator=(const SftpStream&) = delete;

    std::uint32_t read_size() const;
    std::uint32_t write_size() const;

    // Room for `size` bytes of WRITE data at `offset`, valid until `send_write`.
    char* prepare_write(std::uint64_t offset, std::size_t size);
    // Sends the prepared WRITE with its first `size` bytes (at most as prepared).
    std::optional<SftpFailure> send_write(std::size_t size);
    // Sends a READ for `size` bytes at `offset`.
    std::optional<SftpFailure> send_read(std::uint64_t offset, std::uint32_t size);
    // Sends READs for the parts of earlier reads the server answered short.
    std::optional<SftpFailure> send_rereads();

    // Whether `size` more bytes fit in the window (always when nothing is in flight).
    bool has_room(std::size_t size) const;
    // Whether a read met the end of the file.
    bool end_seen() const;
    // Writes the data received so far, then waits while the window is full
    // (false: wait for every request and write all of it); gives the first
    // failure of any request or write, a stuck server's included.
    std::optional<SftpFailure> wait(bool for_all = false);
    // Bytes from the stream's start acknowledged (writes) or delivered to the
    // sink (reads), with no gap.
    std::uint64_t done() const;
    // The end of the file once a read met it, and every byte before it is done.
    std::optional<std::uint64_t> finished_at() const;
    // Errno of a failed local write of the sink; 0 when none.
    int sink_error() const;

private:
    void write_received(std::unique_lock<std::mutex>& lock);

    SftpClient& client_;
    std::string handle_;
    std::shared_ptr<SftpFlow> flow_;
    std::string prepared_;
    std::uint64_t prepared_offset_ = 0;
};

class SftpClient {
public:
    using Clock = std::chrono::steady_clock;
    SftpClient(std::function<bool(std::string packet)> send, SftpOptions options = {});

    // Channel side.
    void on_data(std::string_view bytes);
    void on_closed(std::string why);
    bool closed() const;

    // INIT / VERSION, then the limits of the server when it announces them.
    SftpResult<Done> start(Clock::time_point deadline);
    bool has_extension(std::string_view name, std::string_view version) const;

    SftpResult<SftpAttrs> stat(const std::string& path);
    // `attrs` are those of a file the open creates (its mode, for one).
    SftpResult<std::string> open(const std::string& path, std::uint32_t flags, const SftpAttrs& attrs = {});
    SftpResult<Done> close(const std::string& handle);
    void close_without_waiting(const std::string& handle);
    // Asks for something small and drops the answer: traffic that proves the
    // server is still there.
    void ping();
    SftpResult<std::string> opendir(const std::string& path);
    // Entries of one READDIR answer; the status EOF comes back as a failure.
    SftpResult<std::vector<SftpName>> readdir(const std::string& handle);
    SftpResult<Done> mkdir(const std::string& path);
    SftpResult<Done> remove(const std::string& path);
    SftpResult<Done> rename(const std::string& from, const std::string& to);
    SftpResult<Done> posix_rename(const std::string& from, const std::string& to);
    SftpResult<Done> setstat(const std::string& path, const SftpAttrs& attrs);
    // The OpenSSH "fsync" extension: the server flushes the open file to its disk.
    SftpResult<Done> fsync(const std::string& handle);

    // Reads up to `length` bytes at `offset` with several READs in flight. Gives
    // fewer bytes after a short answer or at the end of the file; none only at
    // the end.
    SftpResult<std::string> read_at(const std::string& handle, std::uint64_t offset, std::size_t length);
    // Writes all of `data` at `offset` with several WRITEs in flight.
    SftpResult<Done> write_at(const std::string& handle, std::uint64_t offset, std::string_view data);

    std::size_t open_handles() const;

private:
    friend class SftpStream;
    struct Reply {
        std::uint8_t type = 0;
        std::string body;  // after the request id
    };
    struct Slot {
        std::optional<Reply> reply;
        Clock::time_point sent;
        SftpFlow* flow = nullptr;  // a stream's request: handled on arrival, never waited on
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
    };
    // Incoming bytes: a packet header being gathered, then either its whole
    // body or, for a stream's DATA, its data gathered for the stream.
    struct Inbound {
        enum class Phase { Head, Body, Stream, Skip } phase = Phase::Head;
        std::string head;          // up to 13 bytes: length, type, id, data length
        std::string body;          // a packet gathered whole, after its length
        std::uint32_t length = 0;  // of the current packet, after the length field
        std::uint64_t left = 0;    // bytes of it still to come
        SftpFlow* flow = nullptr;  // streaming DATA to this flow
        std::uint64_t at = 0;      // file offset of the next streamed byte
        std::uint32_t id = 0;
        std::uint32_t asked = 0;
        std::string data;  // the streamed DATA so far
    };
    // Receiving, under the mutex: `take` hands `bytes` to the step of the
    // packet's phase, each taking what it can.
    void take(std::string_view& bytes);
    void take_streamed(std::string_view& bytes);
    void take_body(std::string_view& bytes);
    void take_head(std::string_view& bytes);
    bool begin_streamed_data();
    void dispatch_body();
    // The steps of `start`: the server's version and extensions awaited, then
    // its limits asked for and taken (under the mutex) when it offers them.
    SftpResult<Done> await_version(Clock::time_point deadline);
    SftpResult<Done> ask_limits(Clock::time_point deadline);
    void take_limits(std::string_view body);
    void dispatch_locked(std::string packet);
    void wake_flows();
    void finish_streamed(std::uint32_t id, std::uint64_t end, std::string data);
    void flow_reply(Slot& slot, std::uint8_t type, std::string_view body);
    std::optional<SftpFailure> send_flow(std::uint8_t type, std::string packet, SftpFlow& flow, std::uint64_t offset,
                                         std::uint32_t length);
    Clock::time_point stall_deadline(Clock::time_point sent) const;
    void stalled();
    std::optional<std::uint32_t> send_request(std::uint8_t type, std::string_view payload, SftpFailure& failure);
    SftpResult<Reply> wait(std::uint32_t id);
    SftpResult<Reply> call(std::uint8_t type, std::string_view payload);
    SftpResult<Done> status_call(std::uint8_t type, std::string_view payload);
    SftpResult<std::string> handle_call(std::uint8_t type, std::string_view payload);

    std::function<bool(std::string)> send_;
    SftpOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Inbound in_;
    std::uint32_t read_size_ = 32768, write_size_ = 32768;
    std::map<std::uint32_t, Slot> slots_;
    std::vector<SftpFlow*> flows_;
    std::uint32_t next_id_ = 1;
    Clock::time_point last_reply_{};
    std::optional<std::string> closed_;
    std::optional<std::string> version_reply_;
    std::map<std::string, std::string> extensions_;
    std::uint64_t max_open_handles_ = 0;  // 0: no limit announced
    std::size_t open_handles_ = 0;
};

}  // namespace kivoro::remote
