#include "kivoro/core/model/baked.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <thread>
#include <vector>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/tasks.hpp"
#include "kivoro/core/model/lz4_block.hpp"
#include "kivoro/core/model/table_codec.hpp"
#include "kivoro/files/files.hpp"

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
    virtual uint64_t position() const = 0;
    // Moves to a position at or before the end.
    virtual std::string seek(uint64_t position) = 0;
    // The `n` bytes at `position` without moving the position: a view of
    // them when they are in memory, else read into `storage`; safe from several threads at
    // once, each with its own `storage`. Seek before reading on.
    virtual std::string take_at(uint64_t position, std::size_t n, std::vector<uint8_t>& storage,
                                std::span<const uint8_t>& out) const = 0;
};

class FileInput final : public Input {
public:
    FileInput(FilePtr f, uint64_t size) : f_(std::move(f)), fd_(files::stream_descriptor(f_.get())), size_(size) {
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
    uint64_t position() const override { return pos_; }
    std::string seek(uint64_t position) override {
        const int rc = files::seek_stream(f_.get(), position);
        if (rc != 0) return errno_text(errno);
        pos_ = position;
        return {};
    }
    std::string take_at(uint64_t position, std::size_t n, std::vector<uint8_t>& storage,
                        std::span<const uint8_t>& out) const override {
        if (storage.size() < n) storage.resize(n);
        out = std::span<const uint8_t>(storage.data(), n);
        const long long got = files::read_at(fd_, position, reinterpret_cast<char*>(storage.data()), n);
        if (got < 0) return errno_text(errno);
        if (static_cast<std::size_t>(got) != n) return kEndOfFile;
        return {};
    }

private:
    FilePtr f_;
    int fd_;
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
    uint64_t position() const override { return pos_; }
    std::string seek(uint64_t position) override {
        pos_ = static_cast<std::size_t>(std::min<uint64_t>(position, bytes_.size()));
        return {};
    }
    std::string take_at(uint64_t position, std::size_t n, std::vector<uint8_t>&,
                        std::span<const uint8_t>& out) const override {
        if (position > bytes_.size() || n > bytes_.size() - position) return kEndOfFile;
        out = bytes_.subspan(static_cast<std::size_t>(position), n);
        return {};
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// ---- sections ----

struct Budget {
    uint64_t limit;
    uint64_t used = 0;
    uint64_t left() const { return used < limit ? limit - used : 0; }
};

BakedModelError too_large() { return baked_corrupt(kModelTooLargeText); }

// A section's chunks as its first pass finds them: where each block lies and
// how much it may produce, up to the first fault, which then ends the section
// once those chunks are decoded, so a damaged file fails with the fault a
// chunk-by-chunk read meets first.
struct SectionPlan {
    struct Chunk {
        uint64_t block_at;  // the block, after the chunk's raw-size word
        uint32_t block_size;
        std::size_t capacity;
    };
    std::vector<Chunk> chunks;
    std::optional<BakedModelError> fault;
    uint64_t capacity = 0;
    uint64_t end = 0;  // the position after the terminator
};

SectionPlan plan_section(Input& in, uint64_t budget_left) {
    SectionPlan plan;
    auto stop = [&](BakedModelError e) {
        plan.fault = std::move(e);
        return std::move(plan);
    };
    for (;;) {
        uint8_t head[8];
        if (std::string err = in.read(head, 4); !err.empty()) return stop(baked_io(err));
        const uint32_t n = le32(head);
        if (n == 0) break;
        if (n > in.remaining()) return stop(baked_io(kEndOfFile));
        if (n < 4) return stop(baked_corrupt(kChunkTooShort));
        if (std::string err = in.read(head + 4, 4); !err.empty()) return stop(baked_io(err));
        // A block cannot produce more than 255 bytes for each of its bytes,
        // so a larger raw size would only reserve memory that stays unused.
        const std::size_t capacity = std::min({static_cast<std::size_t>(le32(head + 4)),
                                               static_cast<std::size_t>(kBakedPieceBytes),
                                               lz4::max_decoded_size(n - 4)});
        if (capacity > budget_left - std::min(budget_left, plan.capacity)) return stop(too_large());
        const uint64_t block_at = in.position();
        if (std::string err = in.seek(block_at + n - 4); !err.empty()) return stop(baked_io(err));
        plan.chunks.push_back({block_at, n - 4, capacity});
        plan.capacity += capacity;
    }
    plan.end = in.position();
    return plan;
}

// Read buffers for the blocks of one section, one for each thread at work,
// kept until the section is read.
class BufferShelf {
public:
    std::vector<uint8_t> take() {
        std::lock_guard lock(mutex_);
        if (shelf_.empty()) return {};
        std::vector<uint8_t> b = std::move(shelf_.back());
        shelf_.pop_back();
        return b;
    }
    void put(std::vector<uint8_t> b) {
        std::lock_guard lock(mutex_);
        shelf_.push_back(std::move(b));
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> shelf_;
};

// One chunk being decoded, and what became of it.
struct ChunkJob {
    std::span<uint8_t> out;
    std::size_t produced = 0;
    std::optional<BakedModelError> fault;
};

// One section read straight into elements of `sizeof(T)` bytes, the last one
// completed with zeros. `add_tasks` sizes the output without writing it (each
// chunk's task writes its own share first, so the kernel's page work is spread
// over the threads that decode) and adds, to a task list several sections
// share, one task a chunk, which reads the chunk's block and decodes it into
// its slot. The slots lie end to end over the output. `finish` closes the
// gaps short blocks leave, so the elements hold decoded bytes only, and the
// last element's missing bytes are zeros: no byte of the output that no
// block wrote reaches the tables. A chunk the fast pass refuses is decoded
// again by the checked walk for its fault's text; the first fault in file
// order is the answer.
template <class T>
class SectionRead {
public:
    explicit SectionRead(SectionPlan plan) : plan_(std::move(plan)) {}

    const SectionPlan& plan() const { return plan_; }

    // False when the system has no memory to give. The section must stay
    // where it is until the tasks have run.
    bool add_tasks(const Input& in, BufferShelf& shelf, std::vector<std::function<void()>>& decoding) {
        const std::size_t elements = static_cast<std::size_t>((plan_.capacity + sizeof(T) - 1) / sizeof(T));
        try {
            const LeaveGeometryUnset unset;  // every byte kept is written by `finish` or a block
            out_.resize(elements);
        } catch (const std::bad_alloc&) { return false; } catch (const std::length_error&) {
            return false;
        }
        auto* const raw = reinterpret_cast<uint8_t*>(out_.data());
        jobs_.resize(plan_.chunks.size());
        uint64_t offset = 0;
        for (std::size_t k = 0; k < plan_.chunks.size(); ++k) {
            const SectionPlan::Chunk& c = plan_.chunks[k];
            jobs_[k].out = std::span<uint8_t>(raw + offset, c.capacity);
            offset += c.capacity;
            decoding.push_back([&in, &c, &job = jobs_[k], &shelf] { decode_chunk(in, c, job, shelf); });
        }
        return true;
    }

    BakedResult<GeometryArray<T>> finish(Budget& budget) {
        uint8_t* const base = reinterpret_cast<uint8_t*>(out_.data());
        uint64_t at = 0;  // bytes of the section decoded so far
        for (ChunkJob& job : jobs_) {
            if (job.fault) return *job.fault;
            // The decoders stop at their slot's end; a count beyond it would
            // take in bytes no block wrote.
            if (job.produced > job.out.size())
                return baked_corrupt("provided output is too small for the decompressed data, actual " +
                                     std::to_string(job.out.size()) + ", expected " + std::to_string(job.produced));
            // A block that produced less than its raw size closes the gap.
            if (job.out.data() != base + at && job.produced > 0) std::memmove(base + at, job.out.data(), job.produced);
            at += job.produced;
        }
        if (plan_.fault) return *plan_.fault;
        const std::size_t count = static_cast<std::size_t>((at + sizeof(T) - 1) / sizeof(T));
        out_.resize(count);
        if (count * sizeof(T) > at)
            std::memset(base + at, 0, count * sizeof(T) - at);  // the last element's missing bytes
        if ((out_.capacity() - count) * sizeof(T) > (std::size_t{1} << 20)) out_.shrink_to_fit();
        budget.used += at;
        return std::move(out_);
    }

private:
    static void decode_chunk(const Input& in, const SectionPlan::Chunk& c, ChunkJob& job, BufferShelf& shelf) {
        std::vector<uint8_t> storage = shelf.take();
        std::span<const uint8_t> block;
        const std::string err = in.take_at(c.block_at, c.block_size, storage, block);
        if (!err.empty()) {
            job.fault = baked_io(err);
        } else if (const long long fast = lz4::decode_block_fast(block, job.out); fast >= 0) {
            job.produced = static_cast<std::size_t>(fast);
        } else {
            const lz4::DecodeResult r = lz4::decode_block_checked(block, job.out);
            if (r) job.produced = r.value();
            else job.fault = baked_corrupt(r.error().message);
        }
        shelf.put(std::move(storage));
    }

    SectionPlan plan_;
    GeometryArray<T> out_;
    std::vector<ChunkJob> jobs_;
};

// Consecutive sections of the given element types, their chunks decoded by
// one pool. A section whose walk met a fault is the last one planned: its
// chunks before the fault are still decoded, so that an earlier fault among
// them is the one named. `plan` walks the sections, `add_tasks` sizes their
// outputs and adds one task a chunk, in file order, to a list the caller
// runs, and `finish` gives the arrays or the first fault once it has run
// (it moves no input; reading on starts at `end`).
template <class... T>
class SectionsRead {
public:
    // `planned_before`: what sections planned ahead of these may take of the budget.
    void plan(Input& in, uint64_t budget_left, uint64_t planned_before = 0) {
        planned_ = planned_before;
        auto plan_one = [&](auto& read) {
            if (stopped_) return;
            SectionPlan p = plan_section(in, budget_left - std::min(budget_left, planned_));
            if (p.fault) {
                stopped_ = true;
                if (p.chunks.empty()) {
                    first_fault_ = *p.fault;
                    return;
                }
            }
            planned_ += p.capacity;
            read.emplace(std::move(p));
        };
        std::apply([&](auto&... r) { (plan_one(r), ...); }, reads_);
        end_ = in.position();
    }
    // Whether a walk met a fault, so that these sections end the read.
    bool stopped() const { return stopped_; }
    // The budget the plan may take, with what was planned before it.
    uint64_t planned() const { return planned_; }
    // The position after the last terminator walked.
    uint64_t end() const { return end_; }

    // False when the system has no memory to give. These sections must stay
    // where they are until the tasks have run.
    bool add_tasks(const Input& in, BufferShelf& shelf, std::vector<std::function<void()>>& tasks) {
        bool allocated = true;
        auto add = [&](auto& read) {
            if (read && allocated) allocated = read->add_tasks(in, shelf, tasks);
        };
        std::apply([&](auto&... r) { (add(r), ...); }, reads_);
        return allocated;
    }

    BakedResult<std::tuple<GeometryArray<T>...>> finish(Budget& budget) {
        std::tuple<GeometryArray<T>...> out;
        std::optional<BakedModelError> fault;
        auto finish_one = [&](auto& read, auto& into) {
            if (fault || !read) return;
            auto r = read->finish(budget);
            if (!r) fault = r.error();
            else into = std::move(r.value());
        };
        [&]<std::size_t... I>(std::index_sequence<I...>) { (finish_one(std::get<I>(reads_), std::get<I>(out)), ...); }
        (std::index_sequence_for<T...>{});
        if (fault) return *fault;
        if (first_fault_) return *first_fault_;
        return out;
    }

private:
    std::tuple<std::optional<SectionRead<T>>...> reads_;
    uint64_t planned_ = 0;
    uint64_t end_ = 0;
    bool stopped_ = false;
    std::optional<BakedModelError> first_fault_;
};

// Reads consecutive sections, every chunk of them decoded by one pool, in
// file order, each into output pages no thread has touched before it.
template <class... T>
BakedResult<std::tuple<GeometryArray<T>...>> read_lz4_sections(Input& in, Budget& budget, unsigned threads) {
    SectionsRead<T...> sections;
    sections.plan(in, budget.left());
    std::vector<std::function<void()>> tasks;
    BufferShelf shelf;
    if (!sections.add_tasks(in, shelf, tasks)) return too_large();
    run_tasks(tasks, threads);
    auto out = sections.finish(budget);
    if (!out) return out;
    if (std::string err = in.seek(sections.end()); !err.empty()) return baked_io(err);
    return out;
}

// What one object's texts, children and attributes hold beside its element.
uint64_t object_bytes(const ModelObject& o) {
    uint64_t bytes = o.name.size() + o.children.size() * sizeof(uint32_t);
    if (!o.info) return bytes;
    bytes += sizeof(NodeInfo) + o.info->persistent_id.size() + o.info->instance_name.size() +
             o.info->definition_name.size() + o.info->tag_name.size();
    for (const AttributeDictionary& d : o.info->dictionaries) {
        bytes += sizeof(d) + d.name.size();
        for (const AttributeEntry& e : d.entries) bytes += sizeof(e) + e.key.size() + e.type.size() + e.value.size();
    }
    return bytes;
}

// Roughly what decoded records hold in memory: element sizes plus text bytes;
// the objects are summed in ranges on `threads` threads.
uint64_t record_bytes(const ModelTables& m, unsigned threads) {
    uint64_t bytes = m.scenes.size() * sizeof(Scene) + m.tags.size() * sizeof(Tag) +
                     m.materials.size() * sizeof(Material) + m.textures.size() * sizeof(Texture) +
                     m.objects.size() * sizeof(ModelObject) + m.parts.size() * sizeof(Part) +
                     m.line_sets.size() * sizeof(LineSet) + m.dimensions.size() * sizeof(ModelDimension) +
                     (m.object_hidden_bits.size() + m.dimension_hidden_bits.size()) * sizeof(uint64_t);
    for (const Scene& s : m.scenes) bytes += s.name.size() + s.tag_shown.size();
    for (const Texture& t : m.textures) bytes += t.rgba.size();
    constexpr std::size_t kObjectsPerRange = 16384;
    const std::size_t ranges = (m.objects.size() + kObjectsPerRange - 1) / kObjectsPerRange;
    std::vector<uint64_t> sums(ranges, 0);
    std::vector<std::function<void()>> tasks;
    for (std::size_t k = 0; k < ranges; ++k)
        tasks.push_back([&, k] {
            const std::size_t end = std::min(m.objects.size(), (k + 1) * kObjectsPerRange);
            for (std::size_t i = k * kObjectsPerRange; i < end; ++i) sums[k] += object_bytes(m.objects[i]);
        });
    run_tasks(tasks, threads);
    for (uint64_t s : sums) bytes += s;
    return bytes;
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

template <class T, class A>
std::span<const uint8_t> bytes_of(const std::vector<T, A>& v) {
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

unsigned reading_threads(const BakedReadOptions& options) {
    if (options.threads > 0) return options.threads;
    return default_task_threads();
}

using DecodedTables = BakedResult<ModelTables>;

// Decodes the tables on `threads` threads; a system out of memory answers
// with the memory sentence.
DecodedTables decode_tables(std::span<const uint8_t> encoded, uint64_t limit, unsigned threads) {
    try {
        return deserialize_model_tables(encoded, limit, threads);
    } catch (const std::bad_alloc&) { return too_large(); } catch (const std::length_error&) {
        return too_large();
    }
}

struct Geometry {
    GeometryArray<ModelVertex> vertices;
    GeometryArray<uint32_t> indices;
    GeometryArray<Vec3> line_points;
};

BakedResult<Geometry> read_geometry(Input& in, Budget& budget, unsigned threads) {
    auto read = read_lz4_sections<ModelVertex, uint32_t, Vec3>(in, budget, threads);
    if (!read) return read.error();
    auto& [vertices, indices, line_points] = read.value();
    return Geometry{std::move(vertices), std::move(indices), std::move(line_points)};
}

// The tables, decoded (and checked as far as they can be without geometry)
// while the geometry sections are read: what the decoded records hold, and
// whether they pass the checks that need no geometry. The encoding is held
// until both are done: the geometry's share of the cap is what the encoding
// leaves, and the decoded records must fit beside the geometry afterwards.
struct TablesBeside {
    std::optional<DecodedTables> decoded;
    GeometryArray<uint8_t> encoded;
    uint64_t records = 0;
    bool records_checked = false;

    void decode(uint64_t limit, unsigned threads) {
        decoded = decode_tables(encoded, limit, threads);
        if (decoded->ok()) {
            records = record_bytes(decoded->value(), threads);
            try {
                records_checked = model_records_pass(decoded->value(), threads);
            } catch (const std::bad_alloc&) {}  // checked again at the end
        }
    }
};

// The decoded tables with the geometry moved in and every check passed. A
// fault of the tables comes before one of the geometry.
BakedResult<ModelTables> join_tables(TablesBeside& beside, BakedResult<Geometry> geometry, Budget& budget,
                                     unsigned threads) {
    if (!beside.decoded->ok()) return beside.decoded->error();
    if (!geometry) return geometry.error();
    ModelTables tables = std::move(beside.decoded->value());
    budget.used -= std::min<uint64_t>(budget.used, beside.encoded.size());
    beside.encoded = {};
    if (beside.records > budget.left()) return too_large();
    Geometry& g = geometry.value();
    tables.vertices = std::move(g.vertices);
    tables.indices = std::move(g.indices);
    tables.line_points = std::move(g.line_points);
    if (auto bad = validate_model_tables(tables, threads, beside.records_checked)) return baked_corrupt(*bad);
    return tables;
}

// Section by section: the tables are read first and decoded on a thread of
// their own (which spreads the large tables over `threads` threads again)
// while the geometry sections are read; with one thread, or when no thread
// can be started, decoded before the geometry, whose share of the cap is
// then what the records leave.
BakedResult<ModelTables> read_in_turn(Input& in, Budget& budget, unsigned threads) {
    auto s1 = read_lz4_sections<uint8_t>(in, budget, threads);
    if (!s1) return s1.error();
    TablesBeside beside;
    beside.encoded = std::move(std::get<0>(s1.value()));
    const uint64_t table_limit = budget.left();

    std::thread tables_thread;
    if (threads > 1) {
        try {
            tables_thread = std::thread([&] { beside.decode(table_limit, threads); });
        } catch (const std::system_error&) {}
    }
    if (!tables_thread.joinable()) {
        beside.decoded = decode_tables(beside.encoded, table_limit, threads);
        if (!beside.decoded->ok()) return beside.decoded->error();
        // The records stay while the geometry arrives; their encoding goes.
        budget.used += record_bytes(beside.decoded->value(), threads);
        budget.used -= std::min<uint64_t>(budget.used, beside.encoded.size());
        beside.encoded = {};
    }
    BakedResult<Geometry> geometry = [&]() -> BakedResult<Geometry> {
        try {
            return read_geometry(in, budget, threads);
        } catch (...) {
            if (tables_thread.joinable()) tables_thread.join();
            throw;
        }
    }();
    if (tables_thread.joinable()) tables_thread.join();
    return join_tables(beside, std::move(geometry), budget, threads);
}

// All four sections in one pool: every section is walked first, the tables'
// chunks are the pool's first tasks, and the task that decodes the last of
// them goes on to decode the tables while the other threads decode the
// geometry. Section 1 is finished, and its share taken from the cap, before
// the tables are decoded, and the geometry after the pool has run, so the
// answers are those of reading in turn. Nullopt, with the input back after the
// magic, when a walk met a fault, the geometry's walk needs more of the cap
// than section 1's plan leaves, or no memory is left for the outputs: reading
// in turn then gives the answer it always gave.
std::optional<BakedResult<ModelTables>> read_in_one_pool(Input& in, Budget& budget, unsigned threads) {
    const uint64_t start = in.position();
    auto again = [&]() -> std::optional<BakedResult<ModelTables>> {
        if (std::string err = in.seek(start); !err.empty()) return BakedResult<ModelTables>(baked_io(err));
        return std::nullopt;
    };
    SectionsRead<uint8_t> section1;
    section1.plan(in, budget.left());
    if (section1.stopped()) return again();
    SectionsRead<ModelVertex, uint32_t, Vec3> geometry;
    geometry.plan(in, budget.left(), section1.planned());
    if (geometry.stopped()) return again();

    std::vector<std::function<void()>> tables_tasks, tasks;
    BufferShelf shelf;
    if (!section1.add_tasks(in, shelf, tables_tasks)) return again();
    TablesBeside beside;
    std::optional<BakedModelError> section1_fault;
    auto decode_tables_beside = [&] {
        auto s1 = section1.finish(budget);
        if (!s1) {
            section1_fault = s1.error();
            return;
        }
        beside.encoded = std::move(std::get<0>(s1.value()));
        beside.decode(budget.left(), threads);
    };
    std::atomic<std::size_t> pending{tables_tasks.size()};
    if (tables_tasks.empty()) tasks.push_back(decode_tables_beside);
    for (auto& chunk : tables_tasks)
        tasks.push_back([&, chunk = std::move(chunk)] {
            chunk();
            if (pending.fetch_sub(1) == 1) decode_tables_beside();
        });
    if (!geometry.add_tasks(in, shelf, tasks)) {
        tasks.clear();
        return again();
    }
    run_tasks(tasks, threads);
    if (section1_fault) return BakedResult<ModelTables>(*section1_fault);

    BakedResult<Geometry> read = [&]() -> BakedResult<Geometry> {
        auto r = geometry.finish(budget);
        if (!r) return r.error();
        if (std::string err = in.seek(geometry.end()); !err.empty()) return baked_io(err);
        auto& [vertices, indices, line_points] = r.value();
        return Geometry{std::move(vertices), std::move(indices), std::move(line_points)};
    }();
    return join_tables(beside, std::move(read), budget, threads);
}

BakedResult<ModelTables> read_sections(Input& in, const BakedReadOptions& options) {
    uint8_t magic[8];
    if (std::string err = in.read(magic, 8); !err.empty()) return baked_io(err);
    if (std::memcmp(magic, kBakedMagic.data(), 8) != 0) return baked_not_baked();

    const unsigned threads = reading_threads(options);
    Budget budget{options.memory_limit};
    if (threads > 1)
        if (auto read = read_in_one_pool(in, budget, threads)) return std::move(*read);
    return read_in_turn(in, budget, threads);
}

// Allocation failure is how a file too large for this system ends on it.
BakedResult<ModelTables> read_from(Input& in, const BakedReadOptions& options) {
    try {
        return read_sections(in, options);
    } catch (const std::bad_alloc&) { return too_large(); } catch (const std::length_error&) {
        return too_large();
    }
}

}  // namespace

BakedModelError baked_io(std::string_view reason) { return {BakedFailureKind::Io, "io: " + std::string(reason)}; }
BakedModelError baked_not_baked() {
    return {BakedFailureKind::NotBaked, "not a baked Calvorin Kivoro model, or an unsupported version"};
}
BakedModelError baked_corrupt(std::string_view fault) {
    return {BakedFailureKind::Corrupt, "corrupt baked model: " + std::string(fault)};
}

fs::path baked_temp_base(const fs::path& target) {
    fs::path base = target;
    base.replace_extension();
    return base;
}

BakedResult<std::monostate> write_baked_model(const ModelTables& tables, const fs::path& target) {
    // A model that would not read back is refused here rather than baked.
    if (auto bad = validate_model_tables(tables)) return baked_corrupt(*bad);
    TemporarySibling temp = create_temporary_sibling(baked_temp_base(target), ".kmodel.part");
    if (!temp.file) return baked_io(temp.error.message());
    // Every way out before the rename removes the temporary, so a full disk
    // is left with the room it had.
    auto fail = [&](std::string text) {
        discard_temporary(temp);
        return baked_io(std::move(text));
    };
    try {
        const std::vector<uint8_t> encoded = serialize_model_tables(tables);
        Output out(temp.file);
        out.write(kBakedMagic.data(), kBakedMagic.size());
        write_lz4_section(out, encoded);
        write_lz4_section(out, bytes_of(tables.vertices));
        write_lz4_section(out, bytes_of(tables.indices));
        write_lz4_section(out, bytes_of(tables.line_points));
        if (!out.error().empty()) return fail(out.error());
    } catch (const std::bad_alloc&) {
        discard_temporary(temp);
        return too_large();
    }
    // Flushed before the rename, so a power cut leaves the old model or the new
    // one; a failure reads "io: " and the system's own text.
    if (auto failed = replace_with_temporary(temp, target)) return baked_io(failed->reason);
    remove_stale_temporaries(baked_temp_base(target), ".kmodel.part");
    return std::monostate{};
}

BakedResult<ModelTables> read_baked_model(const fs::path& path, const BakedReadOptions& options) {
    // Not fopen: a FIFO or a device named like a model is refused, not waited on.
    auto opened = files::open_read_stream(path);
    if (!opened) return baked_io(opened.error().reason);
    FilePtr f(opened.value());
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) return baked_io(ec.message());
    FileInput in(std::move(f), size);
    return read_from(in, options);
}

BakedResult<ModelTables> read_baked_model_bytes(std::span<const uint8_t> bytes, const BakedReadOptions& options) {
    MemoryInput in(bytes);
    return read_from(in, options);
}

}  // namespace kivoro::core
