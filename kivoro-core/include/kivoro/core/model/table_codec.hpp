// Section 1 of the baked model file: every field of ModelTables except the
// three geometry arrays, as a compact record encoding (LEB128 varints,
// little-endian floats, no padding). The byte form is shared with the web
// and phone viewers, so field order and forms are fixed.
// Pure functions; any thread. Decoding gives the tables or a Corrupt baked
// model failure; nothing throws.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "kivoro/core/model/baked.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

// Deterministic: equal tables give equal bytes. Cannot fail.
std::vector<uint8_t> serialize_model_tables(const ModelTables& tables);

// Fault of a decode that would need more memory than `memory_limit` allows.
inline constexpr const char* kModelTooLargeText = "the model needs more memory than this program allows";

// Reads the tables back (geometry arrays left empty); bytes after the last
// field are ignored. `memory_limit` caps what the decoded records may take
// (element sizes plus text bytes), so a hostile file cannot exhaust memory.
// With `threads` above 1 the large tables are decoded by that many threads
// (the caller's among them), with the same result and the same failures.
// A failure is `baked_corrupt` of the fault found.
BakedResult<ModelTables> deserialize_model_tables(std::span<const uint8_t> bytes,
                                                  uint64_t memory_limit = std::numeric_limits<uint64_t>::max(),
                                                  unsigned threads = 1);

}  // namespace kivoro::core
