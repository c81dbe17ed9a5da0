// The SFTP (version 3) packet codec: big-endian numbers, strings and file
// attributes written into and read out of packets. Plain functions over
// buffers, any thread; a Reader that runs short sets `failed` and returns false.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/remote/sftp.hpp"

namespace kivoro::remote::sftp_wire {

inline void put_u32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
inline void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
    put_u32(out, static_cast<std::uint32_t>(v));
}
inline void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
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

void put_attrs(std::string& out, const SftpAttrs& a);

// A whole packet: length, type, the request id when given, then the payload.
std::string packet(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view payload);
// The failure an SSH_FXP_STATUS body reports.
SftpFailure status_failure(std::string_view body);
// A payload holding one string (a path or a handle).
std::string path_payload(std::string_view path);

}  // namespace kivoro::remote::sftp_wire
