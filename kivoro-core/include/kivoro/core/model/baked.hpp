// The baked portable model file (".kmodel"): the magic "CKMODEL1", then four
// LZ4-compressed sections (the tables, vertices, indices, line points).
// Writing replaces the target through a flushed "kmodel.part" sibling of its
// own and creates no folders; reading validates the tables before returning
// them, decoding every section's chunks, and the tables beside the geometry,
// on a few threads: one pool for all four sections, the tables' chunks first.
// Any thread; reading and writing block their caller. Failures are
// BakedModelErrors in a BakedResult; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/model/model.hpp"

namespace kivoro::core {

inline constexpr std::string_view kBakedMagic = "CKMODEL1";
// Largest piece of a section that one chunk carries.
inline constexpr uint32_t kBakedPieceBytes = 0x2000000;

// Why writing or reading a baked file failed. The message is
// "io: {the I/O error's text}", "not a baked Calvorin Kivoro model, or an
// unsupported version" or "corrupt baked model: {the fault}".
enum class BakedFailureKind { Io, NotBaked, Corrupt };
using BakedModelError = Failure<BakedFailureKind>;
BakedModelError baked_io(std::string_view reason);
BakedModelError baked_not_baked();
BakedModelError baked_corrupt(std::string_view fault);

template <class T>
using BakedResult = Result<T, BakedModelError>;

inline constexpr uint64_t kDefaultModelMemoryLimit = uint64_t{8} << 30;

struct BakedReadOptions {
    // Cap on the decompressed sections plus the decoded records of one file;
    // beyond it, or when the system has no memory left to give, the read ends
    // with "corrupt baked model: the model needs more memory than this program allows".
    uint64_t memory_limit = kDefaultModelMemoryLimit;
    // Threads that decode the sections' chunks and the tables; 0 picks one per
    // core, at most 8.
    unsigned threads = 0;
};

// What the temporary sibling of a write is named after: the target without its
// extension. The sibling is "{base}.{pid}-{n}.kmodel.part", created exclusively,
// so two writers of one target never share it (model.kmodel ->
// model.4711-0.kmodel.part, a.b.c -> a.b.4711-0.kmodel.part).
std::filesystem::path baked_temp_base(const std::filesystem::path& target);

// Validates, then writes the whole model. Success is std::monostate, and the
// target then holds exactly this model. On failure the target is untouched and
// the temporary sibling is removed.
BakedResult<std::monostate> write_baked_model(const ModelTables& tables, const std::filesystem::path& target);

// Reads any path whatever its extension. Bytes after section 4 are ignored.
BakedResult<ModelTables> read_baked_model(const std::filesystem::path& path, const BakedReadOptions& options = {});
// The same from bytes in memory (an end of data reads as an end of file).
BakedResult<ModelTables> read_baked_model_bytes(std::span<const uint8_t> bytes, const BakedReadOptions& options = {});

// The consistency checks a read ends with; nullopt when the tables pass,
// else the text of the first failing check ("empty model tables", ...).
// With `threads` above 1 the long checks are shared by that many threads
// (the caller's among them), with the same answer. `records_checked`: the
// tables passed model_records_pass before, so the checks that read no
// geometry are left out, with the same answer.
std::optional<std::string> validate_model_tables(const ModelTables& tables, unsigned threads = 1,
                                                 bool records_checked = false);
// Whether the tables pass every check of validate_model_tables that reads no
// geometry (vertices, indices, line points), so that a read can make those
// while its geometry arrives; the long checks on `threads` threads, as
// above. May throw std::bad_alloc.
bool model_records_pass(const ModelTables& tables, unsigned threads = 1);

}  // namespace kivoro::core
