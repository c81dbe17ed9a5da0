/*
 * Speaks SFTP version 3 as a client over a channel given as a send function, while received bytes
 * are pushed in through on_data. Each request gets an id and a slot under the mutex and is sent
 * with the mutex released; the reply is matched to its slot by id. Plain calls sleep on the
 * client's condition variable until their slot is filled, while streams keep many requests in
 * flight and share a flow with the receiving side. start comes first, since it agrees on the
 * version and learns the server's extensions and sizes. Once closed_ is set, parsing stops and new
 * requests fail.
 */
#include "kivoro/remote/sftp.hpp"

#include <algorithm>
#include <cerrno>

#include "sftp/wire.hpp"

namespace kivoro::remote {

std::string sftp_status_text(std::uint32_t code) {
    static const char* const texts[] = {
        "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
        "Bad message", "No connection", "Connection lost", "Operation unsupported"};
    // The bound is the size of the table, whose positions are the status codes 0 to 8.
    if (code < 9) return texts[code];
    return "Unknown status " + std::to_string(code);
}

std::string sftp_failure_text(const SftpFailure& f) {
    switch (f.kind) {
    // The server's message as it sent it, even empty or repeating the status.
    case SftpFailure::Kind::Status: return sftp_status_text(f.code) + ": " + f.text;
    case SftpFailure::Kind::Timeout: return "Timeout";
    case SftpFailure::Kind::Io: return "I/O: " + f.text;
    case SftpFailure::Kind::Limit: return "Limit exceeded: " + f.text;
    case SftpFailure::Kind::UnexpectedPacket: return "Unexpected packet";
    case SftpFailure::Kind::Other: return f.text;
    }
    return f.text;
}

// Sorts a failure into the store's error kinds; the full text is kept in the message, so a code
// without a kind of its own still shows. Status 3 while opening gives PermissionDenied and "Could
// not open: Permission denied: ..." when the action is "open".
StoreError sftp_error(std::string_view action, const SftpFailure& f) {
    ErrorKind kind = ErrorKind::Other;
    if (f.kind == SftpFailure::Kind::Status) {
        switch (f.code) {
        case 2: kind = ErrorKind::NotFound; break;
        case 3: kind = ErrorKind::PermissionDenied; break;
        case 6:
        case 7: kind = ErrorKind::BrokenPipe; break;
        case 8: kind = ErrorKind::Unsupported; break;
        default: kind = ErrorKind::Other;
        }
    } else if (f.kind == SftpFailure::Kind::Timeout) {
        kind = ErrorKind::TimedOut;
    }
    return {kind, "Could not " + std::string(action) + ": " + sftp_failure_text(f)};
}

namespace {

using namespace sftp_wire;

// Upper bound for a packet the server announces, which limits how much memory one reply can take.
constexpr std::size_t max_packet = 4u << 20;

}  // namespace

// Both sizes start from the options and stay so unless the server announces its own limits in
// take_limits.
SftpClient::SftpClient(std::function<bool(std::string)> send, SftpOptions options)
    : send_(std::move(send)), options_(options), read_size_(options.request_size), write_size_(options.request_size) {}

// --- Streams -------------------------------------------------------------

struct SftpFlow {
    // A whole DATA reply received, waiting for the caller to write it.
    struct Received {
        // Offset in the file of the first byte of `data`.
        std::uint64_t start = 0;
        std::string data;
    };
    // The stream's caller sleeps on this. Apart from the sink, which is set once, the fields below
    // are shared with the receiving side and change under the client's mutex.
    std::condition_variable cv;
    SftpStream::Sink sink;  // set for reading
    std::size_t window = 0;
    std::size_t in_flight = 0;       // bytes asked for or sent, not answered yet
    std::size_t outstanding = 0;     // requests not answered yet
    std::vector<Received> received;  // in arrival order
    std::size_t buffered = 0;        // bytes in `received` and being written; they count against the window
    std::vector<std::string> spare;  // emptied reply buffers, kept for their room
    std::optional<SftpFailure> failure;
    int sink_errno = 0;
    std::uint64_t done = 0;                            // answered without a gap from 0
    std::map<std::uint64_t, std::uint64_t> completed;  // answered ranges beyond `done`
    std::optional<std::uint64_t> end;                  // the lowest offset a read met the end at
    // Offset and length of the parts that short answers left out, waiting for send_rereads.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> rereads;
    // When `outstanding` last rose from zero, so that idle time before it doesn't count as the
    // server being silent.
    SftpClient::Clock::time_point busy_since{};
    // True only while the caller sleeps in wait, so replies arriving at other times skip the
    // notify.
    bool waiting = false;
    // The caller wants every request answered, not just some room in the window.
    bool for_all = false;

    // Answers can arrive out of order. With done at 0, the range 100 to 200 is parked; when 0 to
    // 100 follows, the loop moves done to 100 and then on to 200.
    void complete(std::uint64_t start, std::uint64_t stop) {
        if (stop <= start) return;
        auto& e = completed[start];
        // Two ranges with the same start keep the longer one.
        e = std::max(e, stop);
        while (!completed.empty() && completed.begin()->first <= done) {
            done = std::max(done, completed.begin()->second);
            completed.erase(completed.begin());
        }
    }
    // What the waiting caller waits for; a quarter of the window freed (or
    // received, to be written) at a time, so it wakes once per batch of
    // replies rather than once per reply.
    bool ready() const {
        // Neither can wait for the window: a failure ends the transfer, and a reread has to be
        // sent by the caller itself.
        if (failure || !rereads.empty()) return true;
        if (for_all) return outstanding == 0;
        // With a window of 1000 the caller wakes once at most 750 bytes are taken up, or once 250
        // are ready to be written.
        return outstanding == 0 || in_flight + buffered <= window - window / 4 || buffered >= window / 4;
    }
    // Reuses an emptied buffer where there is one, so a steady transfer doesn't allocate for each
    // reply.
    std::string take_spare(std::size_t size) {
        std::string b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        }
        b.reserve(size);
        return b;
    }
    // Takes the length that was asked for, not the one received, because that is what send_flow
    // added. A count already at zero stays there rather than wrapping round.
    void answered(std::uint32_t length) {
        in_flight -= std::min<std::size_t>(in_flight, length);
        if (outstanding) --outstanding;
    }
    void wake() {
        if (waiting && ready()) cv.notify_one();
    }
};

// Accepts bytes cut at any point, since in_ remembers where the current packet stopped. Each take
// uses up at least one byte, so the loop ends; after closing, the rest is dropped.
void SftpClient::on_data(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    while (!bytes.empty() && !closed_) take(bytes);
}

// Takes what it can of `bytes` for the packet being received.
void SftpClient::take(std::string_view& bytes) {
    switch (in_.phase) {
    case Inbound::Phase::Stream:
    case Inbound::Phase::Skip: return take_streamed(bytes);
    case Inbound::Phase::Body: return take_body(bytes);
    case Inbound::Phase::Head: return take_head(bytes);
    }
}

// A stream's DATA: gathered for its flow (or skipped), handed on once whole.
void SftpClient::take_streamed(std::string_view& bytes) {
    Inbound& in = in_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, bytes.size()));
    // When skipping, or after a failure, the bytes are only counted, which keeps the position at
    // the next packet right.
    if (in.phase == Inbound::Phase::Stream && !in.flow->failure) in.data.append(bytes.data(), n);
    in.at += n;
    in.left -= n;
    bytes.remove_prefix(n);
    if (in.left != 0) return;
    last_reply_ = Clock::now();
    // What is needed later is saved before in_ is reset for the next packet.
    const bool streamed = in.phase == Inbound::Phase::Stream;
    const std::uint32_t id = in.id;
    const std::uint64_t end = in.at;
    std::string data = std::move(in.data);
    in = Inbound{};
    // A skipped reply ends here, as its slot went away with its stream.
    if (streamed) finish_streamed(id, end, std::move(data));
}

// A packet gathered whole, dispatched once its last byte is in.
void SftpClient::take_body(std::string_view& bytes) {
    Inbound& in = in_;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.left, bytes.size()));
    in.body.append(bytes.substr(0, n));
    in.left -= n;
    bytes.remove_prefix(n);
    if (in.left == 0) dispatch_body();
}

void SftpClient::dispatch_body() {
    // in_ is made ready for the next head before the packet is acted on.
    std::string packet = std::move(in_.body);
    in_ = Inbound{};
    dispatch_locked(std::move(packet));
}

// The head: the length, then up to the data length of a DATA reply.
void SftpClient::take_head(std::string_view& bytes) {
    Inbound& in = in_;
    // First the 4 length bytes, then up to 13: length, type, id and data length. A shorter packet
    // lowers the goal, so one of length 5 needs 9 bytes in all.
    const std::size_t need = in.head.size() < 4 ? 4 : std::min<std::size_t>(13, 4 + std::size_t(in.length));
    const std::size_t n = std::min(need - in.head.size(), bytes.size());
    in.head.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (in.head.size() < need) return;
    if (need == 4) {
        Reader r{in.head};
        r.u32(in.length);
        if (in.length == 0 || in.length > max_packet) {
            // With an unusable length there is no telling where the next packet starts, so the
            // whole connection ends and every waiter is woken.
            closed_ = "the server sent a packet of " + std::to_string(in.length) + " bytes";
            cv_.notify_all();
            wake_flows();
        }
        return;  // on to the rest of the head
    }
    const auto type = static_cast<std::uint8_t>(in.head[4]);
    // Nine is the type, the id and the data length, the least a DATA reply must have to be
    // streamed.
    if (type == sftp::fxp_data && in.length >= 9 && begin_streamed_data()) return;
    // The body starts at the type byte, without the length. For a packet of length 100, 9 bytes of
    // the head move over and 91 are left to come.
    in.body.assign(in.head, 4, std::string::npos);
    in.left = in.length - in.body.size();
    in.head.clear();
    in.phase = Inbound::Phase::Body;
    if (in.left == 0) dispatch_body();
}

// A DATA reply's head, complete: when it answers a stream's READ with a size
// that fits, its data goes to that stream as it arrives (true).
bool SftpClient::begin_streamed_data() {
    Inbound& in = in_;
    // Skips the length and the type, which were read already.
    Reader r{std::string_view(in.head).substr(5)};
    std::uint32_t id = 0, size = 0;
    r.u32(id);
    r.u32(size);
    auto it = slots_.find(id);
    // On false the packet is gathered whole instead: a plain READ finds its answer in its slot,
    // and for a stream flow_reply turns the mismatch into a failure.
    if (it == slots_.end() || !it->second.flow || !it->second.flow->sink || size != in.length - 9 ||
        size > it->second.length)
        return false;
    in.head.clear();
    // No data bytes will follow to trigger the end of this reply, so it is finished at once.
    if (size == 0) {
        last_reply_ = Clock::now();
        // Read before finish_streamed erases the slot.
        const std::uint64_t at = it->second.offset;
        in = Inbound{};
        finish_streamed(id, at, {});
        return true;
    }
    in.phase = Inbound::Phase::Stream;
    in.flow = it->second.flow;
    in.data = in.flow->take_spare(size);
    in.id = id;
    // Starts at the offset asked for and moves with each piece, so at the end it tells how far the
    // answer reached.
    in.at = it->second.offset;
    in.left = size;
    return true;
}

// A stream's DATA reply received whole, up to `end` of the file: handed to
// the waiting caller, who writes it.
void SftpClient::finish_streamed(std::uint32_t id, std::uint64_t end, std::string data) {
    auto it = slots_.find(id);
    // The slot is gone when the stream was destroyed in the meantime.
    if (it == slots_.end()) return;
    SftpFlow* flow = it->second.flow;
    const std::uint64_t start = it->second.offset;
    const std::uint32_t asked = it->second.length;
    slots_.erase(it);
    // The full size asked for is released even after a short answer; the reread adds its own share
    // when it is sent.
    flow->answered(asked);
    if (!data.empty() && !flow->failure) {
        // The bytes move from in flight to buffered, so they go on taking up the window until
        // written.
        flow->buffered += data.size();
        flow->received.push_back({start, std::move(data)});
    }
    // A short answer before the end: ask again for the rest.
    if (end - start < asked && (!flow->end || end < *flow->end))
        flow->rereads.emplace_back(end, static_cast<std::uint32_t>(asked - (end - start)));
    // If 32768 bytes were asked at 0 and 20000 came, the reread is 12768 bytes at 20000, and the
    // caller is woken to send it.
    flow->wake();
}

// Handles a stream's replies that weren't streamed: the status of a write, the end of the file,
// and errors. The slot must still exist here; dispatch_locked erases it afterwards.
void SftpClient::flow_reply(Slot& slot, std::uint8_t type, std::string_view body) {
    SftpFlow& flow = *slot.flow;
    flow.answered(slot.length);
    const bool reading = static_cast<bool>(flow.sink);
    if (type == sftp::fxp_status) {
        SftpFailure f = status_failure(body);
        // An Ok confirms the whole write, as a WRITE has no short answer.
        if (f.is_status(sftp::ok) && !reading) {
            flow.complete(slot.offset, slot.offset + slot.length);
        } else if (f.is_status(sftp::eof) && reading) {
            // Several reads beyond the end may each be told Eof, in any order, so the lowest
            // offset is kept.
            flow.end = std::min(flow.end.value_or(slot.offset), slot.offset);
        } else if (!flow.failure) {
            // The first failure stays, as later ones are often only its consequences.
            flow.failure = f;
        }
    } else if (type == sftp::fxp_data && reading) {
        // A DATA reply not streamed: its length did not match its packet, or it
        // was longer than asked (which would shift every later byte).
        if (!flow.failure) flow.failure = SftpFailure::other("Bad data from the server");
    } else if (!flow.failure) {
        flow.failure = SftpFailure::unexpected();
    }
    flow.wake();
}

void SftpClient::wake_flows() {
    for (SftpFlow* f : flows_) f->cv.notify_one();
}

// Sends a packet whose type and id bytes were left blank. The slot is registered before sending,
// so even an immediate reply finds it, and the lock is let go for the send itself.
std::optional<SftpFailure> SftpClient::send_flow(std::uint8_t type, std::string packet, SftpFlow& flow,
                                                 std::uint64_t offset, std::uint32_t length) {
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return SftpFailure::io(*closed_);
        id = next_id_++;
        Slot& slot = slots_[id];
        slot.sent = Clock::now();
        slot.flow = &flow;
        slot.offset = offset;
        slot.length = length;
        // The clock for silence starts again only when nothing else was waiting.
        if (flow.outstanding++ == 0) flow.busy_since = slot.sent;
        flow.in_flight += length;
    }
    // Byte 4 is the type and bytes 5 to 8 are the id, highest byte first; the 4 bytes before them
    // hold the length.
    packet[4] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>(id >> (24 - 8 * i));
    if (!send_(std::move(packet))) {
        std::lock_guard lock(mutex_);
        // Counted back only if the slot was still there; otherwise a reply has already done so,
        // and the request would be subtracted twice.
        if (slots_.erase(id)) flow.answered(length);
        return SftpFailure::io(closed_ ? *closed_ : "the channel is closed");
    }
    return std::nullopt;
}

// Registers the flow with the client, so that closing can wake it. The client holds a plain
// pointer and must outlive the stream.
SftpStream::SftpStream(SftpClient& client, std::string handle, std::size_t window_bytes, Sink sink)
    : client_(client), handle_(std::move(handle)), flow_(std::make_shared<SftpFlow>()) {
    flow_->sink = std::move(sink);
    flow_->window = std::max<std::size_t>(window_bytes, 1);
    std::lock_guard lock(client_.mutex_);
    client_.flows_.push_back(flow_.get());
}

// Late replies find no slot and are dropped, so nothing reaches the flow once it is gone.
SftpStream::~SftpStream() {
    std::lock_guard lock(client_.mutex_);
    for (auto it = client_.slots_.begin(); it != client_.slots_.end();)
        it = it->second.flow == flow_.get() ? client_.slots_.erase(it) : std::next(it);
    // A reply may be half received; its remaining bytes still have to be passed over, or the next
    // packet would be read from the wrong place.
    if (client_.in_.flow == flow_.get()) {
        client_.in_.flow = nullptr;
        client_.in_.phase = SftpClient::Inbound::Phase::Skip;  // the rest of that reply goes nowhere
    }
    std::erase(client_.flows_, flow_.get());
}

std::uint32_t SftpStream::read_size() const { return client_.read_size_; }
std::uint32_t SftpStream::write_size() const { return client_.write_size_; }

namespace {
// length, type, id, handle string, offset, data length
std::size_t write_head_size(std::size_t handle) { return 4 + 1 + 4 + 4 + handle + 8 + 4; }
}  // namespace

// Returns the place for the data inside the packet itself, behind room for the head, so the caller
// fills it without another copy. The pointer holds until send_write or the next prepare_write.
char* SftpStream::prepare_write(std::uint64_t offset, std::size_t size) {
    prepared_offset_ = offset;
    prepared_.resize(write_head_size(handle_.size()) + size);
    return prepared_.data() + write_head_size(handle_.size());
}

// Needs a prepare_write before it. A smaller size cuts the packet, as after a short local read,
// while a larger one is held to what was prepared.
std::optional<SftpFailure> SftpStream::send_write(std::size_t size) {
    const std::size_t head = write_head_size(handle_.size());
    prepared_.resize(head + std::min(size, prepared_.size() - head));
    const auto length = static_cast<std::uint32_t>(prepared_.size() - head);
    std::string fields;
    // The length field doesn't count its own 4 bytes.
    put_u32(fields, static_cast<std::uint32_t>(prepared_.size() - 4));
    fields.append(5, '\0');  // type and id, filled in when sent
    put_string(fields, handle_);
    put_u64(fields, prepared_offset_);
    put_u32(fields, length);
    // The fields are exactly as long as the room left in front, so the data behind them is
    // untouched.
    std::copy(fields.begin(), fields.end(), prepared_.begin());
    std::string packet = std::move(prepared_);
    // A moved-from string has no defined contents, so it is replaced by an empty one.
    prepared_ = std::string();
    return client_.send_flow(sftp::fxp_write, std::move(packet), *flow_, prepared_offset_, length);
}

std::optional<SftpFailure> SftpStream::send_read(std::uint64_t offset, std::uint32_t size) {
    std::string packet;
    // Type, id, handle length, handle, offset and data length: 25 for a handle of 4 bytes.
    put_u32(packet, static_cast<std::uint32_t>(1 + 4 + 4 + handle_.size() + 8 + 4));
    packet.append(5, '\0');  // type and id, filled in when sent
    put_string(packet, handle_);
    put_u64(packet, offset);
    put_u32(packet, size);
    return client_.send_flow(sftp::fxp_read, std::move(packet), *flow_, offset, size);
}

std::optional<SftpFailure> SftpStream::send_rereads() {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> parts;
    {
        // Only the list is taken under the lock; send_flow locks the same mutex, so sending inside
        // this block would deadlock.
        std::lock_guard lock(client_.mutex_);
        parts.swap(flow_->rereads);
    }
    for (auto [offset, size] : parts)
        if (auto f = send_read(offset, size)) return f;
    return std::nullopt;
}

// Writes what was received through the sink with the lock let go, so the
// channel's thread goes on receiving meanwhile; a reply counts as done once
// it is written.
void SftpStream::write_received(std::unique_lock<std::mutex>& lock) {
    SftpFlow& flow = *flow_;
    std::vector<SftpFlow::Received> batch;
    // Replies arriving while the batch is written collect in the emptied vector and are picked up
    // on the next round.
    batch.swap(flow.received);
    lock.unlock();
    std::size_t written = 0;
    int error = 0;
    for (const auto& r : batch) {
        // Cleared so that a sink failing without setting errno is reported as EIO, not with a
        // leftover value.
        errno = 0;
        if (!flow.sink(r.start, r.data.data(), r.data.size())) {
            error = errno ? errno : EIO;
            break;
        }
        ++written;
    }
    lock.lock();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Only what reached the sink moves `done`, so a failed write leaves it at the last byte
        // known to be written.
        if (i < written) flow.complete(batch[i].start, batch[i].start + batch[i].data.size());
        // The window is given back for the whole batch, including replies that were not written.
        flow.buffered -= std::min(flow.buffered, batch[i].data.size());
        batch[i].data.clear();
        // Clearing keeps the string's room for take_spare, and the cap limits how many buffers are
        // held.
        if (flow.spare.size() < 128) flow.spare.push_back(std::move(batch[i].data));
    }
    if (error && !flow.failure) {
        flow.sink_errno = error;
        flow.failure = SftpFailure::io("the local file could not be written");
    }
}

// Sleeps until there is something for the caller to do, writing received data on the way. It
// returns nothing when more can be sent or, with for_all, when all is answered; rereads also end
// the wait, so the caller has to send them and wait again.
std::optional<SftpFailure> SftpStream::wait(bool for_all) {
    std::unique_lock lock(client_.mutex_);
    SftpFlow& flow = *flow_;
    flow.for_all = for_all;
    for (;;) {
        if (flow.failure) return flow.failure;
        // Comes before the check for closing, so data that arrived before the connection ended is
        // still written.
        if (!flow.received.empty()) {
            write_received(lock);
            // The lock was released meanwhile, so everything is checked anew.
            continue;
        }
        if (client_.closed_) return SftpFailure::io(*client_.closed_);
        if (flow.ready()) return std::nullopt;
        // With a limit of 30 seconds, a last reply at 10 and a stream busy since 12, the deadline
        // is 42. It is worked out again each time round, because any reply to the client moves it.
        const auto deadline = std::max(client_.last_reply_, flow.busy_since) + client_.options_.request_limit;
        if (SftpClient::Clock::now() >= deadline) {
            client_.stalled();
            return SftpFailure::timeout();
        }
        flow.waiting = true;
        flow.cv.wait_until(lock, deadline);
        flow.waiting = false;
    }
}

// With nothing pending any size is let through; otherwise a request larger than the window could
// never be sent.
bool SftpStream::has_room(std::size_t size) const {
    std::lock_guard lock(client_.mutex_);
    return flow_->in_flight + flow_->buffered + size <= flow_->window ||
           (flow_->outstanding == 0 && flow_->buffered == 0);
}

bool SftpStream::end_seen() const {
    std::lock_guard lock(client_.mutex_);
    return flow_->end.has_value();
}

// For reading this counts bytes written through the sink, for writing bytes the server confirmed;
// in both cases without a gap from 0.
std::uint64_t SftpStream::done() const {
    std::lock_guard lock(client_.mutex_);
    return flow_->done;
}

// Knowing the end is not enough, as earlier parts may still be on their way. With the end at 5000
// and done at 3000 there is no answer until the gap closes or nothing is pending any more.
std::optional<std::uint64_t> SftpStream::finished_at() const {
    std::lock_guard lock(client_.mutex_);
    if (!flow_->end) return std::nullopt;
    if (flow_->done >= *flow_->end) return flow_->done;
    // Everything asked is answered and nothing is left to ask again: the data ends here.
    if (flow_->outstanding == 0 && flow_->rereads.empty() && flow_->received.empty()) return flow_->done;
    return std::nullopt;
}

// Zero while the sink hasn't failed; tells a local write error from one of the connection.
int SftpStream::sink_error() const {
    std::lock_guard lock(client_.mutex_);
    return flow_->sink_errno;
}

// --- Replies ---------------------------------------------------------------

void SftpClient::dispatch_locked(std::string p) {
    // The packet has at least its type byte, because take_head refuses a length of zero.
    const std::uint8_t type = static_cast<std::uint8_t>(p[0]);
    last_reply_ = Clock::now();
    // The version reply carries no request id, so it can't go through the slots.
    if (type == sftp::fxp_version) {
        version_reply_ = p.substr(1);
        cv_.notify_all();
        return;
    }
    Reader r{std::string_view(p).substr(1)};
    std::uint32_t id = 0;
    if (!r.u32(id)) return;
    auto it = slots_.find(id);
    if (it == slots_.end()) return;  // its caller gave up waiting
    if (it->second.flow) {
        // The slot is erased only after the call, which still reads its offset and length.
        flow_reply(it->second, type, r.data);
        slots_.erase(it);
        return;
    }
    // Every plain caller shares cv_, so all are woken and each looks at its own slot.
    it->second.reply = Reply{type, std::string(r.data)};
    cv_.notify_all();
}

void SftpClient::on_closed(std::string why) {
    std::lock_guard lock(mutex_);
    // The first reason is kept, so a stall or a bad packet isn't hidden by the closing that
    // follows it.
    if (!closed_) closed_ = std::move(why);
    cv_.notify_all();
    wake_flows();
}

bool SftpClient::closed() const {
    std::lock_guard lock(mutex_);
    return closed_.has_value();
}

// One deadline covers both the version exchange and the question about limits, which is asked only
// if the server offers that extension.
SftpResult<Done> SftpClient::start(Clock::time_point deadline) {
    std::string version;
    put_u32(version, 3);
    if (!send_(packet(sftp::fxp_init, std::nullopt, version))) return SftpFailure::io("the channel is closed");
    if (auto agreed = await_version(deadline); !agreed) return agreed;
    if (has_extension("limits@openssh.com", "1")) return ask_limits(deadline);
    return Done{};
}

SftpResult<Done> SftpClient::await_version(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return version_reply_ || closed_; })) return SftpFailure::timeout();
    // A version that arrived is used even if the channel closed right after.
    if (!version_reply_) return SftpFailure::io(*closed_);
    Reader r{*version_reply_};
    std::uint32_t v = 0;
    if (!r.u32(v)) return SftpFailure::other("Bad version message from the server");
    if (v < 3) return SftpFailure::other("The server speaks SFTP version " + std::to_string(v) + ", not 3");
    // The rest are pairs of name and data; a broken pair ends the list but keeps those read before
    // it.
    while (!r.data.empty()) {
        std::string name, data;
        if (!r.str(name) || !r.str(data)) break;
        extensions_[name] = data;
    }
    return Done{};
}

// Waits against start's deadline instead of the stall limit, so it doesn't go through call.
SftpResult<Done> SftpClient::ask_limits(Clock::time_point deadline) {
    std::string payload;
    put_string(payload, "limits@openssh.com");
    SftpFailure failure;
    auto id = send_request(sftp::fxp_extended, payload, failure);
    if (!id) return failure;
    std::unique_lock lock(mutex_);
    bool got = cv_.wait_until(lock, deadline, [&] { return slots_[*id].reply || closed_; });
    std::optional<Reply> reply = std::move(slots_[*id].reply);
    slots_.erase(*id);
    if (!got) return SftpFailure::timeout();
    if (!reply) return SftpFailure::io(*closed_);
    // Any other reply, such as a refusal, is no error: the sizes from the options stay in use.
    if (reply->type == sftp::fxp_extended_reply) take_limits(reply->body);
    return Done{};
}

// All four numbers must be present, otherwise nothing is changed.
void SftpClient::take_limits(std::string_view body) {
    Reader r{body};
    std::uint64_t max_packet_length = 0, max_read = 0, max_write = 0, handles = 0;
    if (!r.u64(max_packet_length) || !r.u64(max_read) || !r.u64(max_write) || !r.u64(handles)) return;
    // Zero means no limit, which handle_call relies on.
    max_open_handles_ = handles;
    // The server's own sizes, within what a packet of ours may hold.
    auto size_of = [](std::uint64_t announced, std::uint64_t fallback) {
        // An announced 0 gives the fallback, 4 MiB is cut to 1 MiB, and 100 is raised to 512.
        const std::uint64_t size = announced ? std::min<std::uint64_t>(announced, 1u << 20) : fallback;
        return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 512));
    };
    read_size_ = size_of(max_read, options_.request_size);
    write_size_ = size_of(max_write, options_.request_size);
}

// The version has to match exactly; a newer one counts as not offered.
bool SftpClient::has_extension(std::string_view name, std::string_view version) const {
    std::lock_guard lock(mutex_);
    auto it = extensions_.find(std::string(name));
    return it != extensions_.end() && it->second == version;
}

std::size_t SftpClient::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

// Returns the id to wait for, or nothing with `failure` filled in. Whoever gets an id also has to
// see to its slot, through wait or by erasing it.
std::optional<std::uint32_t> SftpClient::send_request(std::uint8_t type, std::string_view payload,
                                                      SftpFailure& failure) {
    std::uint32_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            failure = SftpFailure::io(*closed_);
            return std::nullopt;
        }
        id = next_id_++;
        // Created before sending, so the reply can't arrive ahead of its slot.
        slots_[id].sent = Clock::now();
    }
    if (!send_(packet(type, id, payload))) {
        std::lock_guard lock(mutex_);
        slots_.erase(id);
        failure = SftpFailure::io(closed_ ? *closed_ : "the channel is closed");
        return std::nullopt;
    }
    return id;
}

// Must be called with the mutex held, as on_data changes last_reply_.
SftpClient::Clock::time_point SftpClient::stall_deadline(Clock::time_point sent) const {
    return std::max(sent, last_reply_) + options_.request_limit;
}

// Called with the mutex held. It closes the client for all, not just for the request that ran out
// of time.
void SftpClient::stalled() {
    // Nothing came back for the whole limit: the server is stuck, and so is
    // every request still waiting on it.
    if (!closed_) closed_ = "the server stopped answering";
    cv_.notify_all();
    wake_flows();
}

// Takes the reply out and erases the slot, so an id can be waited for only once.
SftpResult<SftpClient::Reply> SftpClient::wait(std::uint32_t id) {
    std::unique_lock lock(mutex_);
    auto it = slots_.find(id);
    // The limit counts from the last reply of any request, so requests
    // queued behind one another share one wait rather than each taking it anew.
    for (;;) {
        if (it->second.reply || closed_) break;
        const auto deadline = stall_deadline(it->second.sent);
        if (Clock::now() >= deadline) {
            slots_.erase(it);
            stalled();
            return SftpFailure::timeout();
        }
        cv_.wait_until(lock, deadline);
    }
    std::optional<Reply> reply = std::move(it->second.reply);
    slots_.erase(it);
    // A reply that came in before the closing still counts.
    if (reply) return std::move(*reply);
    return SftpFailure::io(*closed_);
}

SftpResult<SftpClient::Reply> SftpClient::call(std::uint8_t type, std::string_view payload) {
    SftpFailure failure;
    auto id = send_request(type, payload, failure);
    if (!id) return failure;
    return wait(*id);
}

// For requests whose only good answer is the status Ok; any other status comes back as the failure
// itself.
SftpResult<Done> SftpClient::status_call(std::uint8_t type, std::string_view payload) {
    auto r = call(type, payload);
    if (!r) return r.error();
    if (r.value().type != sftp::fxp_status) return SftpFailure::unexpected();
    SftpFailure f = status_failure(r.value().body);
    if (f.is_status(sftp::ok)) return Done{};
    return f;
}

// Shared by open and opendir. The count rises only once a handle was received, so a refused open
// takes up nothing, and each handle returned needs one close.
SftpResult<std::string> SftpClient::handle_call(std::uint8_t type, std::string_view payload) {
    {
        std::lock_guard lock(mutex_);
        // Refused here without asking the server, whose limit would be exceeded.
        if (max_open_handles_ && open_handles_ >= max_open_handles_) return SftpFailure::limit("Handle limit reached");
    }
    auto r = call(type, payload);
    if (!r) return r.error();
    if (r.value().type == sftp::fxp_status) return status_failure(r.value().body);
    if (r.value().type != sftp::fxp_handle) return SftpFailure::unexpected();
    Reader rd{r.value().body};
    std::string handle;
    if (!rd.str(handle)) return SftpFailure::other("Bad handle from the server");
    std::lock_guard lock(mutex_);
    ++open_handles_;
    return handle;
}

SftpResult<SftpAttrs> SftpClient::stat(const std::string& path) {
    auto r = call(sftp::fxp_stat, path_payload(path));
    if (!r) return r.error();
    if (r.value().type == sftp::fxp_status) return status_failure(r.value().body);
    if (r.value().type != sftp::fxp_attrs) return SftpFailure::unexpected();
    Reader rd{r.value().body};
    SftpAttrs a;
    if (!rd.attrs(a)) return SftpFailure::other("Bad attributes from the server");
    return a;
}

SftpResult<std::string> SftpClient::open(const std::string& path, std::uint32_t flags, const SftpAttrs& attrs) {
    std::string p = path_payload(path);
    put_u32(p, flags);
    put_attrs(p, attrs);
    return handle_call(sftp::fxp_open, p);
}

// The handle stops counting before the server answers, and does so even if the close fails.
SftpResult<Done> SftpClient::close(const std::string& handle) {
    {
        std::lock_guard lock(mutex_);
        if (open_handles_) --open_handles_;
    }
    return status_call(sftp::fxp_close, path_payload(handle));
}

void SftpClient::close_without_waiting(const std::string& handle) {
    SftpFailure failure;
    {
        std::lock_guard lock(mutex_);
        if (open_handles_) --open_handles_;
    }
    // The slot is dropped at once, so the answer is discarded when it comes.
    if (auto id = send_request(sftp::fxp_close, path_payload(handle), failure)) {
        std::lock_guard lock(mutex_);
        slots_.erase(*id);
    }
}

// Any reply moves last_reply_, even an error and even without a slot, so the answer needn't be
// waited for.
void SftpClient::ping() {
    SftpFailure failure;
    if (auto id = send_request(sftp::fxp_stat, path_payload("."), failure)) {
        std::lock_guard lock(mutex_);
        slots_.erase(*id);
    }
}

SftpResult<std::string> SftpClient::opendir(const std::string& path) {
    return handle_call(sftp::fxp_opendir, path_payload(path));
}

// Returns one batch of names. The caller repeats it until the failure is the status Eof, which
// marks the end of the listing.
SftpResult<std::vector<SftpName>> SftpClient::readdir(const std::string& handle) {
    auto r = call(sftp::fxp_readdir, path_payload(handle));
    if (!r) return r.error();
    if (r.value().type == sftp::fxp_status) return status_failure(r.value().body);
    if (r.value().type != sftp::fxp_name) return SftpFailure::unexpected();
    Reader rd{r.value().body};
    std::uint32_t count = 0;
    if (!rd.u32(count)) return SftpFailure::other("Bad folder listing from the server");
    std::vector<SftpName> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        SftpName n;
        // Read only to step over it to the attributes.
        std::string longname;
        if (!rd.str(n.name) || !rd.str(longname) || !rd.attrs(n.attrs))
            return SftpFailure::other("Bad folder listing from the server");
        out.push_back(std::move(n));
    }
    return out;
}

SftpResult<Done> SftpClient::mkdir(const std::string& path) {
    std::string p = path_payload(path);
    put_attrs(p, {});
    return status_call(sftp::fxp_mkdir, p);
}

SftpResult<Done> SftpClient::remove(const std::string& path) {
    return status_call(sftp::fxp_remove, path_payload(path));
}

// The old path goes first, then the new one.
SftpResult<Done> SftpClient::rename(const std::string& from, const std::string& to) {
    std::string p = path_payload(from);
    put_string(p, to);
    return status_call(sftp::fxp_rename, p);
}

// An extended request starts with the extension's name. A server without it answers with a status
// such as Operation unsupported, which sftp_error maps to a kind of its own.
SftpResult<Done> SftpClient::posix_rename(const std::string& from, const std::string& to) {
    std::string p;
    put_string(p, "posix-rename@openssh.com");
    put_string(p, from);
    put_string(p, to);
    return status_call(sftp::fxp_extended, p);
}

SftpResult<Done> SftpClient::fsync(const std::string& handle) {
    std::string p;
    put_string(p, "fsync@openssh.com");
    put_string(p, handle);
    return status_call(sftp::fxp_extended, p);
}

SftpResult<Done> SftpClient::setstat(const std::string& path, const SftpAttrs& attrs) {
    std::string p = path_payload(path);
    put_attrs(p, attrs);
    return status_call(sftp::fxp_setstat, p);
}

// Sends all the reads before waiting for the first answer, so a long range costs about one round
// trip. With a read size of 32768, 100000 bytes become three full reads and one of 1696. The
// result may be shorter than asked.
SftpResult<std::string> SftpClient::read_at(const std::string& handle, std::uint64_t offset, std::size_t length) {
    std::vector<std::pair<std::uint32_t, std::size_t>> ids;
    SftpFailure failure;
    bool failed = false;
    for (std::size_t done_bytes = 0; done_bytes < length;) {
        const std::size_t n = std::min<std::size_t>(read_size_, length - done_bytes);
        std::string p = path_payload(handle);
        put_u64(p, offset + done_bytes);
        put_u32(p, static_cast<std::uint32_t>(n));
        auto id = send_request(sftp::fxp_read, p, failure);
        if (!id) {
            failed = true;
            break;
        }
        ids.emplace_back(*id, n);
        done_bytes += n;
    }
    std::string out;
    bool complete = true;  // every answer so far was full, so the next one continues it
    for (auto [id, n] : ids) {
        // Each id is waited for even after a failure, as that is what removes its slot.
        auto r = wait(id);
        if (failed) continue;
        if (!r) {
            failure = r.error();
            failed = true;
            continue;
        }
        // What follows a short answer would leave a gap, so it is dropped.
        if (!complete) continue;
        const Reply& reply = r.value();
        if (reply.type == sftp::fxp_status) {
            SftpFailure f = status_failure(reply.body);
            if (f.is_status(sftp::eof)) {
                // The end of the file is no error here; what came before it is returned.
                complete = false;
                continue;
            }
            failure = f;
            failed = true;
            continue;
        }
        if (reply.type != sftp::fxp_data) {
            failure = SftpFailure::unexpected();
            failed = true;
            continue;
        }
        Reader rd{reply.body};
        std::string data;
        if (!rd.str(data) || data.size() > n) {  // more than asked would shift every later byte
            failure = SftpFailure::other("Bad data from the server");
            failed = true;
            continue;
        }
        out += data;
        if (data.size() < n) complete = false;  // a short read: ask again from here next time
    }
    if (failed) return failure;
    if (!complete && !out.empty()) return out;
    // An empty result tells the caller that nothing could be read at this offset.
    if (!complete) return std::string();
    return out;
}

// Splits the data by the write size and sends all parts before reading any status. On failure some
// parts may already be in the file, and empty data succeeds without a request.
SftpResult<Done> SftpClient::write_at(const std::string& handle, std::uint64_t offset, std::string_view data) {
    std::vector<std::uint32_t> ids;
    SftpFailure failure;
    bool failed = false;
    for (std::size_t done_bytes = 0; done_bytes < data.size();) {
        const std::size_t n = std::min<std::size_t>(write_size_, data.size() - done_bytes);
        std::string p = path_payload(handle);
        put_u64(p, offset + done_bytes);
        // The string's own length prefix serves as the data length field of the WRITE.
        put_string(p, data.substr(done_bytes, n));
        auto id = send_request(sftp::fxp_write, p, failure);
        if (!id) {
            failed = true;
            break;
        }
        ids.push_back(*id);
        done_bytes += n;
    }
    for (auto id : ids) {
        auto r = wait(id);
        // The first failure is the one reported; the remaining answers are only collected to free
        // their slots.
        if (failed) continue;
        if (!r) {
            failure = r.error();
            failed = true;
        } else if (r.value().type != sftp::fxp_status) {
            failure = SftpFailure::unexpected();
            failed = true;
        } else if (SftpFailure f = status_failure(r.value().body); !f.is_status(sftp::ok)) {
            failure = f;
            failed = true;
        }
    }
    if (failed) return failure;
    return Done{};
}

}  // namespace kivoro::remote
