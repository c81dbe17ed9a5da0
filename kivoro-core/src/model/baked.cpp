#include "kivoro/core/model/baked.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/model/lz4_block.hpp"
#include "kivoro/core/model/table_codec.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kEndOfFile = "failed to fill whole buffer";
constexpr const char* kChunkTooShort = "expected another byte, found none";
constexpr std::size_t kIoBuffer = 8192;

static_assert(sizeof(Vec3) == 12 && sizeof(uint32_t) == 4 && sizeof(ModelVertex) == 32);

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::FILE* open_file(const fs::path& path, bool write) {
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// ---- input: a file behind an 8 KiB buffer, or bytes in memory ----

class Input {
public:
    virtual ~Input() = default;
    // Fills `dst` with exactly `n` bytes; "" on success, else the I/O text.
    virtual std::string read(uint8_t* dst, std::size_t n) = 0;
    // Bytes left before the end, so no stated length is trusted beyond it.
    virtual uint64_t remaining() const = 0;
};

class FileInput final : public Input {
public:
    FileInput(FilePtr f, uint64_t size) : f_(std::move(f)), size_(size) {
        std::setvbuf(f_.get(), nullptr, _IOFBF, kIoBuffer);
    }
    std::string read(uint8_t* dst, std::size_t n) override {
        std::size_t got = std::fread(dst, 1, n, f_.get());
        pos_ += got;
        if (got == n) return {};
        if (std::ferror(f_.get())) return errno_text(errno);
        return kEndOfFile;
    }
    uint64_t remaining() const override { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    FilePtr f_;
    uint64_t size_;
    uint64_t pos_ = 0;
};

class MemoryInput final : public Input {
public:
    explicit MemoryInput(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::string read(uint8_t* dst, std::size_t n) override {
        if (n > bytes_.size() - pos_) {
            pos_ = bytes_.size();
            return kEndOfFile;
        }
        if (n) std::memcpy(dst, bytes_.data() + pos_, n);
        pos_ += n;
        return {};
    }
    uint64_t remaining() const override { return bytes_.size() - pos_; }

private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---- sections ----

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// One decompressed piece; pieces are kept apart until the section is whole,
// so no buffer is ever grown by copying.
struct Piece {
    std::unique_ptr<uint8_t, FreeDeleter> data;
    std::size_t size = 0;
};

struct Section {
    std::vector<Piece> pieces;
    uint64_t size = 0;
};

struct Budget {
    uint64_t limit;
    uint64_t used = 0;
    uint64_t left() const { return used < limit ? limit - used : 0; }
};

BakedModelError too_large() { return BakedModelError::corrupt(kModelTooLargeText); }

std::variant<Section, BakedModelError> read_lz4_section(Input& in, Budget& budget) {
    Section section;
    std::vector<uint8_t> chunk;
    for (;;) {
        uint8_t head[4];
        if (std::string err = in.read(head, 4); !err.empty()) return BakedModelError::io(err);
        const uint32_t n = le32(head);
        if (n == 0) break;
        if (n > in.remaining()) return BakedModelError::io(kEndOfFile);
        chunk.resize(n);
        if (std::string err = in.read(chunk.data(), n); !err.empty()) return BakedModelError::io(err);
        if (n < 4) return BakedModelError::corrupt(kChunkTooShort);
        const std::size_t capacity = std::min(le32(chunk.data()), kBakedPieceBytes);
        if (capacity > budget.left()) return too_large();
        Piece piece;
        if (capacity > 0) {
            piece.data.reset(static_cast<uint8_t*>(std::malloc(capacity)));
            if (!piece.data) return too_large();
        }
        lz4::DecodeResult r = lz4::decode_block(std::span<const uint8_t>(chunk.data() + 4, n - 4),
                                                std::span<uint8_t>(piece.data.get(), capacity));
        if (!r.error.empty()) return BakedModelError::corrupt(r.error);
        if (r.produced == 0) continue;
        if (r.produced + (1u << 20) < capacity) {
            // A short block keeps only what it produced.
            if (void* smaller = std::realloc(piece.data.get(), r.produced)) {
                (void)piece.data.release();
                piece.data.reset(static_cast<uint8_t*>(smaller));
            }
        }
        piece.size = r.produced;
        budget.used += r.produced;
        section.size += r.produced;
        section.pieces.push_back(std::move(piece));
    }
    return section;
}

// Moves a section into elements of `sizeof(T)` bytes, the last one completed
// with zeros; each piece is released as soon as it is copied.
template <class T>
std::vector<T> to_elements(Section& section) {
    std::vector<T> out;
    const uint64_t count = (section.size + sizeof(T) - 1) / sizeof(T);
    out.reserve(static_cast<std::size_t>(count));
    uint64_t at = 0;
    for (Piece& piece : section.pieces) {
        const uint64_t end = at + piece.size;
        out.resize(static_cast<std::size_t>((end + sizeof(T) - 1) / sizeof(T)));
        std::memcpy(reinterpret_cast<uint8_t*>(out.data()) + at, piece.data.get(), piece.size);
        piece.data.reset();
        at = end;
    }
    section.pieces.clear();
    return out;
}

// ---- output ----

class Output {
public:
    explicit Output(std::FILE* f) : f_(f) { std::setvbuf(f_, nullptr, _IOFBF, kIoBuffer); }
    void write(const void* p, std::size_t n) {
        if (!error_.empty() || n == 0) return;
        if (std::fwrite(p, 1, n, f_) != n) error_ = errno_text(errno);
    }
    void u32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                              static_cast<uint8_t>(v >> 24)};
        write(b, 4);
    }
    const std::string& error() const { return error_; }

private:
    std::FILE* f_;
    std::string error_;
};

// Cuts `data` into pieces of at most 32 MiB, one LZ4 block per chunk, then
// the terminator. Only one piece's block is held at a time.
void write_lz4_section(Output& out, std::span<const uint8_t> data) {
    std::vector<uint8_t> block(lz4::compress_bound(std::min<std::size_t>(data.size(), kBakedPieceBytes)));
    for (std::size_t at = 0; at < data.size() && out.error().empty(); at += kBakedPieceBytes) {
        auto piece = data.subspan(at, std::min<std::size_t>(data.size() - at, kBakedPieceBytes));
        const std::size_t len = lz4::compress_block(piece, block);
        out.u32(static_cast<uint32_t>(4 + len));
        out.u32(static_cast<uint32_t>(piece.size()));
        out.write(block.data(), len);
    }
    out.u32(0);
}

template <class T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

BakedResult<ModelTables> read_from(Input& in, const BakedReadOptions& options) {
    uint8_t magic[8];
    if (std::string err = in.read(magic, 8); !err.empty()) return BakedModelError::io(err);
    if (std::memcmp(magic, kBakedMagic.data(), 8) != 0) return BakedModelError::not_baked();

    Budget budget{options.memory_limit};
    auto s1 = read_lz4_section(in, budget);
    if (auto* e = std::get_if<BakedModelError>(&s1)) return *e;
    std::vector<uint8_t> encoded = to_elements<uint8_t>(std::get<Section>(s1));
    auto decoded = deserialize_model_tables(encoded, budget.left());
    if (auto* e = std::get_if<TableDecodeError>(&decoded)) return BakedModelError::corrupt(e->text);
    encoded = {};
    ModelTables tables = std::move(std::get<ModelTables>(decoded));

    auto s2 = read_lz4_section(in, budget);
    if (auto* e = std::get_if<BakedModelError>(&s2)) return *e;
    tables.vertices = to_elements<ModelVertex>(std::get<Section>(s2));
    auto s3 = read_lz4_section(in, budget);
    if (auto* e = std::get_if<BakedModelError>(&s3)) return *e;
    tables.indices = to_elements<uint32_t>(std::get<Section>(s3));
    auto s4 = read_lz4_section(in, budget);
    if (auto* e = std::get_if<BakedModelError>(&s4)) return *e;
    tables.line_points = to_elements<Vec3>(std::get<Section>(s4));

    if (auto bad = validate_model_tables(tables)) return BakedModelError::corrupt(*bad);
    return tables;
}

}  // namespace

std::string baked_error_text(const BakedModelError& e) {
    switch (e.kind) {
        case BakedModelError::Kind::Io:
            return "io: " + e.text;
        case BakedModelError::Kind::NotBaked:
            return "not a baked Calvorin Kivoro model, or an unsupported version";
        case BakedModelError::Kind::Corrupt:
            break;
    }
    return "corrupt baked model: " + e.text;
}

fs::path baked_temp_path(const fs::path& target) {
    fs::path temp = target;
    temp.replace_extension("kmodel.part");
    return temp;
}

BakedResult<std::monostate> write_baked_model(const ModelTables& tables, const fs::path& target) {
    // A model that would not read back is refused here rather than baked.
    if (auto bad = validate_model_tables(tables)) return BakedModelError::corrupt(*bad);
    const fs::path temp = baked_temp_path(target);
    FilePtr f(open_file(temp, true));
    if (!f) return BakedModelError::io(errno_text(errno));
    const std::vector<uint8_t> encoded = serialize_model_tables(tables);
    {
        Output out(f.get());
        out.write(kBakedMagic.data(), kBakedMagic.size());
        write_lz4_section(out, encoded);
        write_lz4_section(out, bytes_of(tables.vertices));
        write_lz4_section(out, bytes_of(tables.indices));
        write_lz4_section(out, bytes_of(tables.line_points));
        if (!out.error().empty()) return BakedModelError::io(out.error());
    }
    if (std::fclose(f.release()) != 0) return BakedModelError::io(errno_text(errno));
    // Flushed before the rename, so a power cut leaves the old model or the new one.
    if (std::string err = flush_file(temp); !err.empty()) return BakedModelError::io(err);
    // Renamed here rather than through rename_durably so that a failure reads
    // "io: " and the system's own text. Once the rename stands the model is in
    // place, so a folder that cannot be flushed does not make the write fail.
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return BakedModelError::io(ec.message());
    (void)flush_folder(target.parent_path());
    return std::monostate{};
}

BakedResult<ModelTables> read_baked_model(const fs::path& path, const BakedReadOptions& options) {
    FilePtr f(open_file(path, false));
    if (!f) return BakedModelError::io(errno_text(errno));
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return BakedModelError::io(ec.message());
    FileInput in(std::move(f), size);
    return read_from(in, options);
}

BakedResult<ModelTables> read_baked_model_bytes(std::span<const uint8_t> bytes, const BakedReadOptions& options) {
    MemoryInput in(bytes);
    return read_from(in, options);
}

}  // namespace kivoro::core
