#include "kivoro/remote/sftp.hpp"

namespace kivoro::remote {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
}
void put_attrs(std::string& out, const SftpAttrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= 0x1;
    if (a.uid && a.gid) flags |= 0x2;
    if (a.permissions) flags |= 0x4;
    if (a.atime && a.mtime) flags |= 0x8;
    put_u32(out, flags);
    if (flags & 0x1) put_u64(out, *a.size);
    if (flags & 0x2) put_u32(out, *a.uid), put_u32(out, *a.gid);
    if (flags & 0x4) put_u32(out, *a.permissions);
    if (flags & 0x8) put_u32(out, *a.atime), put_u32(out, *a.mtime);
}

struct Reader {
    std::string_view data;
    bool failed = false;
    bool u32(std::uint32_t& v) {
        if (data.size() < 4) return failed = true, false;
        const auto* b = reinterpret_cast<const unsigned char*>(data.data());
        v = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
        data.remove_prefix(4);
        return true;
    }
    bool u64(std::uint64_t& v) {
        std::uint32_t hi = 0, lo = 0;
        if (!u32(hi) || !u32(lo)) return false;
        v = (std::uint64_t(hi) << 32) | lo;
        return true;
    }
    bool str(std::string& s) {
        std::uint32_t n = 0;
        if (!u32(n)) return false;
        if (data.size() < n) return failed = true, false;
        s.assign(data.substr(0, n));
        data.remove_prefix(n);
        return true;
    }
    bool attrs(SftpAttrs& a) {
        std::uint32_t flags = 0;
        if (!u32(flags)) return false;
        std::uint32_t x = 0, y = 0;
        std::uint64_t size = 0;
        if (flags & 0x1) {
            if (!u64(size)) return false;
            a.size = size;
        }
        if (flags & 0x2) {
            if (!u32(x) || !u32(y)) return false;
            a.uid = x, a.gid = y;
        }
        if (flags & 0x4) {
            if (!u32(x)) return false;
            a.permissions = x;
        }
        if (flags & 0x8) {
            if (!u32(x) || !u32(y)) return false;
            a.atime = x, a.mtime = y;
        }
        if (flags & 0x80000000u) {
            std::uint32_t count = 0;
            if (!u32(count)) return false;
            std::string ignored;
            for (std::uint32_t i = 0; i < count; ++i)
                if (!str(ignored) || !str(ignored)) return false;
        }
        return true;
    }
};

std::string packet(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view payload) {
    std::string out;
    const std::uint32_t length = 1 + (id ? 4 : 0) + static_cast<std::uint32_t>(payload.size());
    out.reserve(4 + length);
    put_u32(out, length);
    out += static_cast<char>(type);
    if (id) put_u32(out, *id);
    out += payload;
    return out;
}

SftpFailure status_failure(std::string_view body) {
    Reader r{body};
    std::uint32_t code = 0;
    std::string message;
    if (!r.u32(code)) return SftpFailure::other("Bad message from the server");
    r.str(message);  // language tag after it is not needed
    return SftpFailure::status(code, std::move(message));
}

std::string path_payload(std::string_view path) {
    std::string p;
    put_string(p, path);
    return p;
}

constexpr std::size_t max_packet = 4u << 20;

}  // namespace

SftpClient::SftpClient(std::function<bool(std::string)> send, SftpOptions options)
    : send_(std::move(send)), options_(options) {}

void SftpClient::on_data(std::string_view bytes) {
    std::vector<std::string> packets;
    {
        std::lock_guard lock(mutex_);
        inbound_.append(bytes);
        std::size_t pos = 0;
        while (inbound_.size() - pos >= 4) {
            Reader r{std::string_view(inbound_).substr(pos)};
            std::uint32_t length = 0;
            r.u32(length);
            if (length == 0 || length > max_packet) {
                inbound_.clear();
                pos = 0;
                closed_ = "the server sent a packet of " + std::to_string(length) + " bytes";
                cv_.notify_all();
                return;
            }
            if (inbound_.size() - pos - 4 < length) break;
            packets.emplace_back(inbound_.substr(pos + 4, length));
            pos += 4 + length;
        }
        inbound_.erase(0, pos);
    }
    for (auto& p : packets) dispatch(std::move(p));
}

void SftpClient::dispatch(std::string p) {
    const std::uint8_t type = static_cast<std::uint8_t>(p[0]);
    std::lock_guard lock(mutex_);
    last_reply_ = Clock::now();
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
    it->second.reply = Reply{type, std::string(r.data)};
    cv_.notify_all();
}

void SftpClient::on_closed(std::string why) {
    std::lock_guard lock(mutex_);
    if (!closed_) closed_ = std::move(why);
    cv_.notify_all();
}

bool SftpClient::closed() const {
    std::lock_guard lock(mutex_);
    return closed_.has_value();
}

std::optional<SftpFailure> SftpClient::start(Clock::time_point deadline) {
    std::string version;
    put_u32(version, 3);
    if (!send_(packet(sftp::fxp_init, std::nullopt, version))) return SftpFailure::io("the channel is closed");
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_until(lock, deadline, [&] { return version_reply_ || closed_; })) return SftpFailure::timeout();
        if (!version_reply_) return SftpFailure::io(*closed_);
        Reader r{*version_reply_};
        std::uint32_t v = 0;
        if (!r.u32(v)) return SftpFailure::other("Bad version message from the server");
        if (v < 3) return SftpFailure::other("The server speaks SFTP version " + std::to_string(v) + ", not 3");
        while (!r.data.empty()) {
            std::string name, data;
            if (!r.str(name) || !r.str(data)) break;
            extensions_[name] = data;
        }
    }
    if (has_extension("limits@openssh.com", "1")) {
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
        if (reply->type == sftp::fxp_extended_reply) {
            Reader r{reply->body};
            std::uint64_t max_packet_length = 0, max_read = 0, max_write = 0, handles = 0;
            if (r.u64(max_packet_length) && r.u64(max_read) && r.u64(max_write) && r.u64(handles)) {
                max_open_handles_ = handles;
                std::uint64_t size = options_.request_size;
                if (max_read) size = std::min(size, max_read);
                if (max_write) size = std::min(size, max_write);
                options_.request_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 512));
            }
        }
    }
    return std::nullopt;
}

bool SftpClient::has_extension(std::string_view name, std::string_view version) const {
    std::lock_guard lock(mutex_);
    auto it = extensions_.find(std::string(name));
    return it != extensions_.end() && it->second == version;
}

std::size_t SftpClient::open_handles() const {
    std::lock_guard lock(mutex_);
    return open_handles_;
}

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

SftpClient::Clock::time_point SftpClient::stall_deadline(Clock::time_point sent) const {
    return std::max(sent, last_reply_) + options_.request_limit;
}

void SftpClient::stalled() {
    // Nothing came back for the whole limit: the server is stuck, and so is
    // every request still waiting on it.
    if (!closed_) closed_ = "the server stopped answering";
    cv_.notify_all();
}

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
    if (reply) return std::move(*reply);
    return SftpFailure::io(*closed_);
}

SftpResult<SftpClient::Reply> SftpClient::call(std::uint8_t type, std::string_view payload) {
    SftpFailure failure;
    auto id = send_request(type, payload, failure);
    if (!id) return failure;
    return wait(*id);
}

SftpResult<Done> SftpClient::status_call(std::uint8_t type, std::string_view payload) {
    auto r = call(type, payload);
    if (!r) return r.error();
    if (r.value().type != sftp::fxp_status) return SftpFailure::unexpected();
    SftpFailure f = status_failure(r.value().body);
    if (f.is_status(sftp::ok)) return Done{};
    return f;
}

SftpResult<std::string> SftpClient::handle_call(std::uint8_t type, std::string_view payload) {
    {
        std::lock_guard lock(mutex_);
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

SftpResult<std::string> SftpClient::open(const std::string& path, std::uint32_t flags) {
    std::string p = path_payload(path);
    put_u32(p, flags);
    put_attrs(p, {});
    return handle_call(sftp::fxp_open, p);
}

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

SftpResult<Done> SftpClient::remove(const std::string& path) { return status_call(sftp::fxp_remove, path_payload(path)); }

SftpResult<Done> SftpClient::rename(const std::string& from, const std::string& to) {
    std::string p = path_payload(from);
    put_string(p, to);
    return status_call(sftp::fxp_rename, p);
}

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

SftpResult<std::string> SftpClient::read_at(const std::string& handle, std::uint64_t offset, std::size_t length) {
    std::vector<std::pair<std::uint32_t, std::size_t>> ids;
    SftpFailure failure;
    bool failed = false;
    for (std::size_t done_bytes = 0; done_bytes < length;) {
        const std::size_t n = std::min<std::size_t>(options_.request_size, length - done_bytes);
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
        auto r = wait(id);
        if (failed) continue;
        if (!r) {
            failure = r.error();
            failed = true;
            continue;
        }
        if (!complete) continue;
        const Reply& reply = r.value();
        if (reply.type == sftp::fxp_status) {
            SftpFailure f = status_failure(reply.body);
            if (f.is_status(sftp::eof)) {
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
    if (!complete) return std::string();
    return out;
}

SftpResult<Done> SftpClient::write_at(const std::string& handle, std::uint64_t offset, std::string_view data) {
    std::vector<std::uint32_t> ids;
    SftpFailure failure;
    bool failed = false;
    for (std::size_t done_bytes = 0; done_bytes < data.size();) {
        const std::size_t n = std::min<std::size_t>(options_.request_size, data.size() - done_bytes);
        std::string p = path_payload(handle);
        put_u64(p, offset + done_bytes);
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
