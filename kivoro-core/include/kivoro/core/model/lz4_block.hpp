// Bare LZ4 blocks (no frame, header or checksum), as the baked model file's
// sections carry them. Compression is liblz4's; decoding names each fault
// in a finished text ("expected another byte, found none", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kivoro::core::lz4 {

// Largest block `compress_block` can produce for `size` input bytes.
std::size_t compress_bound(std::size_t size);

// Compresses `src` (at most 0x7E000000 bytes) as one block into `dst`, which
// holds at least compress_bound(src.size()) bytes. Returns the block length.
std::size_t compress_block(std::span<const uint8_t> src, std::span<uint8_t> dst);

struct DecodeResult {
    std::size_t produced = 0;  // bytes written to the front of `out`
    std::string error;         // empty on success
};

// Decodes one block into `out`. A block may produce fewer bytes than `out`
// holds. On failure `error` names the fault and `out` holds no usable data.
DecodeResult decode_block(std::span<const uint8_t> block, std::span<uint8_t> out);

}  // namespace kivoro::core::lz4
