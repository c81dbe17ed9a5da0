// Bare LZ4 blocks (no frame, header or checksum), as the baked model file's
// sections carry them. Compression is liblz4's; decoding is ours, so that a
// match offset of 0 (which liblz4 copies from leftover memory) is refused,
// and it names each fault in a finished text ("expected another byte, found none", ...).
// Pure functions; any thread (the baked reader decodes blocks on several at
// once). Decoding gives a DecodeResult; nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kivoro/core/base/result.hpp"

namespace kivoro::core::lz4 {

// Largest block `compress_block` can produce for `size` input bytes.
std::size_t compress_bound(std::size_t size);

// Compresses `src` (at most 0x7E000000 bytes) as one block into `dst`, which
// holds at least compress_bound(src.size()) bytes. Returns the block length.
std::size_t compress_block(std::span<const uint8_t> src, std::span<uint8_t> dst);

// What is wrong with a block that cannot be decoded: it ends early, a match
// reaches before the start of the output (or has offset 0), or `out` is
// smaller than what the block decodes to.
enum class DecodeFault { Truncated, BadOffset, OutputTooSmall };

// The bytes written to the front of `out`, or the fault with its text.
using DecodeResult = Result<std::size_t, Failure<DecodeFault>>;

// Decodes one block into `out`. A block may produce fewer bytes than `out`
// holds. On failure `out` holds no usable data.
DecodeResult decode_block(std::span<const uint8_t> block, std::span<uint8_t> out);

// decode_block in its two steps, for callers that spread blocks over threads:
// one fast pass that refuses every fault (a match offset of 0 included) and
// answers only with the bytes produced or -1, and the walk that names the
// fault of a block the fast pass refused.
long long decode_block_fast(std::span<const uint8_t> block, std::span<uint8_t> out);
DecodeResult decode_block_checked(std::span<const uint8_t> block, std::span<uint8_t> out);

// The most bytes a block of `block_size` bytes can decode to (each byte of
// the block stands for at most 255 bytes of output).
inline std::size_t max_decoded_size(std::size_t block_size) { return block_size * 255 + 16; }

}  // namespace kivoro::core::lz4
