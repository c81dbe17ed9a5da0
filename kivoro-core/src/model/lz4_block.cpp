#include "kivoro/core/model/lz4_block.hpp"

#include <lz4.h>

#include <cstring>

namespace kivoro::core::lz4 {

namespace {

constexpr const char* kNeedByte = "expected another byte, found none";
constexpr const char* kLiteralBounds = "literal is out of bounds of the input";
constexpr const char* kZeroOffset = "0 is not a valid match offset";
constexpr const char* kOffsetBounds = "the offset to copy is not contained in the decompressed buffer";

std::string too_small(std::size_t actual, std::size_t expected) {
    return "provided output is too small for the decompressed data, actual " + std::to_string(actual) + ", expected " +
           std::to_string(expected);
}

// The decoder of record: walks the block sequence by sequence and names the
// first fault. liblz4 is faster but only says "failed", and it also refuses
// blocks that break its end-of-block margins while still decoding cleanly
// (which this walk accepts). Every block ends with a literals-only sequence.
DecodeResult decode_checked(std::span<const uint8_t> in, std::span<uint8_t> out) {
    std::size_t ip = 0;
    std::size_t op = 0;
    const std::size_t in_len = in.size();
    const std::size_t out_len = out.size();
    auto fail = [](DecodeFault kind, std::string text) {
        return DecodeResult(Failure<DecodeFault>{kind, std::move(text)});
    };
    const auto truncated = [&] { return fail(DecodeFault::Truncated, kNeedByte); };
    // Adds the 255-run extension of a length; false when the block ends inside it.
    auto extend = [&](std::size_t& length) {
        for (;;) {
            if (ip >= in_len) return false;
            uint8_t b = in[ip++];
            length += b;
            if (b != 255) return true;
        }
    };
    if (in_len == 0) return truncated();
    for (;;) {
        if (ip >= in_len) return truncated();
        const uint8_t token = in[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return truncated();
        if (literals > 0) {
            if (literals > in_len - ip) return fail(DecodeFault::Truncated, kLiteralBounds);
            if (literals > out_len - op) return fail(DecodeFault::OutputTooSmall, too_small(out_len, op + literals));
            std::memcpy(out.data() + op, in.data() + ip, literals);
            ip += literals;
            op += literals;
        }
        if (ip == in_len) break;  // the last sequence holds literals only (maybe none)
        if (in_len - ip < 2) {
            ip = in_len;
            return truncated();
        }
        const std::size_t offset = static_cast<std::size_t>(in[ip]) | (static_cast<std::size_t>(in[ip + 1]) << 8);
        ip += 2;
        if (offset == 0) return fail(DecodeFault::BadOffset, kZeroOffset);
        std::size_t length = token & 0x0F;
        if (length == 15 && !extend(length)) return truncated();
        length += 4;
        if (offset > op) return fail(DecodeFault::BadOffset, kOffsetBounds);
        if (length > out_len - op) return fail(DecodeFault::OutputTooSmall, too_small(out_len, op + length));
        uint8_t* dst = out.data() + op;
        const uint8_t* src = dst - offset;
        if (offset >= length) {
            std::memcpy(dst, src, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];  // overlapping run
        }
        op += length;
    }
    return op;
}

}  // namespace

std::size_t compress_bound(std::size_t size) {
    return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
}

std::size_t compress_block(std::span<const uint8_t> src, std::span<uint8_t> dst) {
    if (src.empty()) return 0;
    int n = LZ4_compress_default(reinterpret_cast<const char*>(src.data()), reinterpret_cast<char*>(dst.data()),
                                 static_cast<int>(src.size()), static_cast<int>(dst.size()));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

namespace {

// The checked walk's rules in one pass at liblz4's pace: literals and matches
// are copied 16 bytes at a time where both buffers have room for the
// overshoot, and a match with offset 0 is refused on the spot. Fails (-1)
// exactly where decode_checked fails and otherwise writes the same bytes.
long long decode_single_pass(const uint8_t* const in, const std::size_t in_len, uint8_t* const out,
                             const std::size_t out_len) {
    if (in_len == 0) return -1;
    const uint8_t* ip = in;
    const uint8_t* const iend = in + in_len;
    uint8_t* op = out;
    uint8_t* const oend = out + out_len;
    auto extend = [&](std::size_t& length) {
        for (;;) {
            if (ip == iend) return false;
            const uint8_t b = *ip++;
            length += b;
            if (b != 255) return true;
        }
    };
    for (;;) {
        if (ip == iend) return -1;
        const unsigned token = *ip++;
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return -1;
        if (literals > 0) {
            if (literals > static_cast<std::size_t>(iend - ip) || literals > static_cast<std::size_t>(oend - op))
                return -1;
            if (literals <= 16 && iend - ip >= 16 && oend - op >= 16) {
                std::memcpy(op, ip, 16);
            } else {
                std::memcpy(op, ip, literals);
            }
            ip += literals;
            op += literals;
        }
        if (ip == iend) break;  // the last sequence holds literals only
        if (iend - ip < 2) return -1;
        const std::size_t offset = static_cast<std::size_t>(ip[0]) | (static_cast<std::size_t>(ip[1]) << 8);
        ip += 2;
        if (offset == 0) return -1;
        std::size_t length = token & 0x0F;
        if (length == 15 && !extend(length)) return -1;
        length += 4;
        if (offset > static_cast<std::size_t>(op - out)) return -1;
        if (length > static_cast<std::size_t>(oend - op)) return -1;
        const uint8_t* match = op - offset;
        const bool room = static_cast<std::size_t>(oend - op) >= length + 16;
        if (offset >= 16 && room) {
            // Each 16-byte step reads only bytes written before it.
            for (std::size_t i = 0; i < length; i += 16) std::memcpy(op + i, match + i, 16);
        } else if (offset >= length) {
            std::memcpy(op, match, length);
        } else if (room) {
            // A short period: copy byte by byte until a multiple of the period
            // of at least 16 lies behind, then 16 bytes at a time from there.
            const std::size_t period = offset * ((16 + offset - 1) / offset);
            std::size_t i = 0;
            for (; i < period - offset && i < length; ++i) op[i] = match[i];
            for (; i < length; i += 16) std::memcpy(op + i, op + i - period, 16);
        } else {
            for (std::size_t i = 0; i < length; ++i) op[i] = match[i];  // overlapping run at the very end
        }
        op += length;
    }
    return op - out;
}

}  // namespace

long long decode_block_fast(std::span<const uint8_t> block, std::span<uint8_t> out) {
    return decode_single_pass(block.data(), block.size(), out.data(), out.size());
}

DecodeResult decode_block_checked(std::span<const uint8_t> block, std::span<uint8_t> out) {
    return decode_checked(block, out);
}

DecodeResult decode_block(std::span<const uint8_t> block, std::span<uint8_t> out) {
    const long long n = decode_block_fast(block, out);
    if (n >= 0) return static_cast<std::size_t>(n);
    return decode_checked(block, out);
}

}  // namespace kivoro::core::lz4
