/*
 * Builds attribute blocks, path payloads and framed packets by appending to strings, and decodes a
 * status body into an SftpFailure.
 */
#include "sftp/wire.hpp"

namespace kivoro::remote::sftp_wire {

void put_attrs(std::string& out, const SftpAttrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= 0x1;
    // One bit covers both ids, so a uid without a gid is left out.
    if (a.uid && a.gid) flags |= 0x2;
    if (a.permissions) flags |= 0x4;
    if (a.atime && a.mtime) flags |= 0x8;
    put_u32(out, flags);
    if (flags & 0x1) put_u64(out, *a.size);
    if (flags & 0x2) put_u32(out, *a.uid), put_u32(out, *a.gid);
    if (flags & 0x4) put_u32(out, *a.permissions);
    if (flags & 0x8) put_u32(out, *a.atime), put_u32(out, *a.mtime);
}

std::string packet(std::uint8_t type, std::optional<std::uint32_t> id, std::string_view payload) {
    std::string out;
    // Counts type, id and payload but not itself: 5 payload bytes with an id give 10, so 14 bytes
    // in all.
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
    // A missing or cut-off message stays empty, and the code is still reported.
    r.str(message);  // language tag after it is not needed
    return SftpFailure::status(code, std::move(message));
}

std::string path_payload(std::string_view path) {
    std::string p;
    // "/a" becomes 6 bytes: a four-byte length of 2, then the text.
    put_string(p, path);
    return p;
}

}  // namespace kivoro::remote::sftp_wire
