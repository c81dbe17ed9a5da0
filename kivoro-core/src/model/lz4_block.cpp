#include "kivoro/core/model/lz4_block.hpp"

#include <lz4.h>

#include <climits>
#include <cstring>

namespace kivoro::core::lz4 {

namespace {

constexpr const char* kNeedByte = "expected another byte, found none";
constexpr const char* kLiteralBounds = "literal is out of bounds of the input";
constexpr const char* kZeroOffset = "0 is not a valid match offset";
constexpr const char* kOffsetBounds = "the offset to copy is not contained in the decompressed buffer";

std::string too_small(std::size_t actual, std::size_t expected) {
    return "provided output is too small for the decompressed data, actual " + std::to_string(actual) +
           ", expected " + std::to_string(expected);
}

// The decoder of record: walks the block sequence by sequence and names the
// first fault. liblz4 is faster but only says "failed", and it also refuses
// blocks that break its end-of-block margins while still decoding cleanly
// (which this walk accepts). Every block ends with a literals-only sequence.
DecodeResult decode_checked(std::span<const uint8_t> in, std::span<uint8_t> out) {
    DecodeResult r;
    std::size_t ip = 0;
    std::size_t op = 0;
    const std::size_t in_len = in.size();
    const std::size_t out_len = out.size();
    auto fail = [&](std::string text) {
        r.produced = 0;
        r.error = std::move(text);
        return r;
    };
    // Adds the 255-run extension of a length; false when the block ends inside it.
    auto extend = [&](std::size_t& length) {
        for (;;) {
            if (ip >= in_len) return false;
            uint8_t b = in[ip++];
            length += b;
            if (b != 255) return true;
        }
    };
    if (in_len == 0) return fail(kNeedByte);
    for (;;) {
        if (ip >= in_len) return fail(kNeedByte);
        const uint8_t token = in[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 && !extend(literals)) return fail(kNeedByte);
        if (literals > 0) {
            if (literals > in_len - ip) return fail(kLiteralBounds);
            if (literals > out_len - op) return fail(too_small(out_len, op + literals));
            std::memcpy(out.data() + op, in.data() + ip, literals);
            ip += literals;
            op += literals;
        }
        if (ip == in_len) break;  // the last sequence holds literals only (maybe none)
        if (in_len - ip < 2) {
            ip = in_len;
            return fail(kNeedByte);
        }
        const std::size_t offset = static_cast<std::size_t>(in[ip]) | (static_cast<std::size_t>(in[ip + 1]) << 8);
        ip += 2;
        if (offset == 0) return fail(kZeroOffset);
        std::size_t length = token & 0x0F;
        if (length == 15 && !extend(length)) return fail(kNeedByte);
        length += 4;
        if (offset > op) return fail(kOffsetBounds);
        if (length > out_len - op) return fail(too_small(out_len, op + length));
        uint8_t* dst = out.data() + op;
        const uint8_t* src = dst - offset;
        if (offset >= length) {
            std::memcpy(dst, src, length);
        } else {
            for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];  // overlapping run
        }
        op += length;
    }
    r.produced = op;
    return r;
}

// Whether a block that liblz4 decoded holds a match with offset 0. liblz4
// copies such a match from the bytes it is about to write (leftover heap)
// instead of refusing it, so its success alone does not make a block valid.
// Walks the sequences only; liblz4 has already checked their lengths.
bool has_zero_offset(std::span<const uint8_t> in) {
    const uint8_t* p = in.data();
    const uint8_t* const end = p + in.size();
    while (p < end) {
        const unsigned token = *p++;
        std::size_t literals = token >> 4;
        if (literals == 15) {
            unsigned b;
            do {
                if (p == end) return false;
                b = *p++;
                literals += b;
            } while (b == 255);
        }
        if (literals >= static_cast<std::size_t>(end - p)) return false;  // the last sequence
        p += literals;
        if (end - p < 2) return false;
        if ((p[0] | p[1]) == 0) return true;
        p += 2;
        if ((token & 0x0F) == 15)
            while (p < end && *p++ == 255) {
            }
    }
    return false;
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

long long decode_block_fast(std::span<const uint8_t> block, std::span<uint8_t> out) {
    if (block.empty() || block.size() > INT_MAX || out.size() > INT_MAX) return -1;
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(block.size()), static_cast<int>(out.size()));
    return n < 0 ? -1 : n;
}

bool has_zero_match_offset(std::span<const uint8_t> block) { return has_zero_offset(block); }

DecodeResult decode_block_checked(std::span<const uint8_t> block, std::span<uint8_t> out) {
    return decode_checked(block, out);
}

DecodeResult decode_block(std::span<const uint8_t> block, std::span<uint8_t> out) {
    const long long n = decode_block_fast(block, out);
    if (n >= 0 && !has_zero_offset(block)) return {static_cast<std::size_t>(n), {}};
    return decode_checked(block, out);
}

}  // namespace kivoro::core::lz4
