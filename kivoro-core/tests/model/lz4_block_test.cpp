#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/small_filesystem.hpp"
#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {
using namespace testing;

// A file of the minimal model whose vertex section is `s2` as given.
Bytes file_with_vertex_section(const Bytes& s2) {
    Bytes f = magic();
    Bytes s1 = section(serialize_model_tables(minimal_model()));
    f.insert(f.end(), s1.begin(), s1.end());
    f.insert(f.end(), s2.begin(), s2.end());
    put_u32(f, 0);
    put_u32(f, 0);
    return f;
}

Bytes one_chunk(uint32_t raw_size, const Bytes& block) {
    Bytes s;
    put_chunk(s, raw_size, block);
    put_u32(s, 0);
    return s;
}

GeometryArray<ModelVertex> vertices_of(const Bytes& f, const BakedReadOptions& options = {}) {
    auto r = read_baked_model_bytes(f, options);
    EXPECT_TRUE(r.ok()) << r.error().message;
    return r.ok() ? r.value().vertices : GeometryArray<ModelVertex>{};
}

Bytes bytes_of(const GeometryArray<ModelVertex>& v) { return raw_bytes(v); }

TEST(Lz4Block, FaultsOfAChunkAreNamed) {
    const std::string need = "corrupt baked model: expected another byte, found none";
    const std::string literal = "corrupt baked model: literal is out of bounds of the input";
    struct Case {
        Bytes section;
        std::string text;
    };
    // A zero offset far enough from the end of the block that liblz4 decodes it.
    Bytes zero_offset_far(26, 'z');
    const std::uint8_t far_head[] = {0x10, 'a', 0x00, 0x00, 0xF0, 0x05};
    std::copy(std::begin(far_head), std::end(far_head), zero_offset_far.begin());
    Bytes short_chunk;
    put_u32(short_chunk, 3);
    short_chunk.insert(short_chunk.end(), {1, 2, 3});
    put_u32(short_chunk, 0);
    const Case cases[] = {
        {short_chunk, need},                             // no room for the raw size
        {one_chunk(10, {}), need},                       // empty block
        {one_chunk(10, {0x00, 0x01}), need},             // a match offset is missing
        {one_chunk(10, {0x10, 'a', 0x01}), need},        // half an offset
        {one_chunk(10, {0xF0}), need},                   // a length extension is missing
        {one_chunk(10, {0x10, 'a', 0x01, 0x00}), need},  // a block may not end with a match
        {one_chunk(10, {0x20, 'a'}), literal},
        {one_chunk(10, {0xF0, 0x05, 'a'}), literal},
        {one_chunk(10, {0x10, 'a', 0x00, 0x00, 0x10, 'b'}), "corrupt baked model: 0 is not a valid match offset"},
        {one_chunk(100, zero_offset_far), "corrupt baked model: 0 is not a valid match offset"},
        {one_chunk(10, {0x10, 'a', 0x02, 0x00, 0x10, 'b'}),
         "corrupt baked model: the offset to copy is not contained in the decompressed buffer"},
        {one_chunk(3, {0x50, 'a', 'b', 'c', 'd', 'e'}),
         "corrupt baked model: provided output is too small for the decompressed data, actual 3, expected 5"},
        {one_chunk(4, {0x10, 'a', 0x01, 0x00, 0x10, 'b'}),
         "corrupt baked model: provided output is too small for the decompressed data, actual 4, expected 5"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_error(file_with_vertex_section(c.section)), c.text) << ::testing::PrintToString(c.section);
}

TEST(Lz4Block, EachFaultHasItsKind) {
    using lz4::DecodeFault;
    struct Case {
        Bytes block;
        std::size_t room;
        DecodeFault kind;
    };
    const Case cases[] = {
        {{}, 10, DecodeFault::Truncated},
        {{0x10, 'a', 0x01}, 10, DecodeFault::Truncated},
        {{0x20, 'a'}, 10, DecodeFault::Truncated},
        {{0x10, 'a', 0x00, 0x00, 0x10, 'b'}, 10, DecodeFault::BadOffset},
        {{0x10, 'a', 0x02, 0x00, 0x10, 'b'}, 10, DecodeFault::BadOffset},
        {{0x50, 'a', 'b', 'c', 'd', 'e'}, 3, DecodeFault::OutputTooSmall},
    };
    for (const Case& c : cases) {
        Bytes out(c.room);
        const lz4::DecodeResult r = lz4::decode_block(c.block, out);
        ASSERT_FALSE(r.ok()) << ::testing::PrintToString(c.block);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    }
    Bytes out(10);
    const lz4::DecodeResult r = lz4::decode_block(Bytes{0x10, 'a', 0x01, 0x00, 0x10, 'b'}, out);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), 6u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 6), "aaaaab");
}

TEST(Lz4Block, RawSizeBeyondTheLargestPieceIsCapped) {
    // Claims 4 GiB; the output is capped at 32 MiB, so a 33 MiB run cannot fit.
    Bytes block{0x1F, 'a', 0x01, 0x00};
    std::size_t length = 33u << 20;
    for (std::size_t rest = length - 19;; rest -= 255) {
        if (rest < 255) {
            block.push_back(static_cast<uint8_t>(rest));
            break;
        }
        block.push_back(255);
    }
    block.insert(block.end(), {0x10, 'b'});
    EXPECT_EQ(read_error(file_with_vertex_section(one_chunk(0xFFFFFFFFu, block))),
              "corrupt baked model: provided output is too small for the decompressed data, actual 33554432, "
              "expected " +
                  std::to_string(1 + length));
}

TEST(Lz4Block, ShortBlocksAndPartialElements) {
    // A raw size above what the block gives: only the produced bytes count.
    Bytes data(33, 0);
    data[32] = 0x42;
    auto v = vertices_of(file_with_vertex_section(one_chunk(1000, compress(data))));
    ASSERT_EQ(v.size(), 2u);  // 33 bytes: the second vertex is all zero but its first byte
    Bytes expected(64, 0);
    expected[32] = 0x42;
    EXPECT_EQ(bytes_of(v), expected);

    // Two chunks: elements may straddle pieces.
    Bytes s2;
    put_chunk(s2, 20, compress(Bytes(20, 1)));
    put_chunk(s2, 20, compress(Bytes(20, 2)));
    put_u32(s2, 0);
    v = vertices_of(file_with_vertex_section(s2));
    ASSERT_EQ(v.size(), 2u);
    Bytes straddled(64, 0);
    std::fill(straddled.begin(), straddled.begin() + 20, 1);
    std::fill(straddled.begin() + 20, straddled.begin() + 40, 2);
    EXPECT_EQ(bytes_of(v), straddled);
}

// The output is sized without being written first, so what the memory held
// before must not show through: not in the room short blocks leave (a block
// that claims more than it gives, in the middle of the section), nor in the
// last element's missing bytes. The memory the read is given is made to hold
// other bytes first: blocks of the output's size, filled and freed just before.
TEST(Lz4Block, BytesNoBlockWroteNeverReachTheTables) {
    Bytes s2;
    put_chunk(s2, 200, compress(Bytes(100, 1)));  // claims 200, gives 100
    put_chunk(s2, 64, compress(Bytes(64, 2)));
    put_chunk(s2, 40, compress(Bytes(13, 3)));  // 177 bytes in all: 6 vertices, the last 15 bytes short
    put_u32(s2, 0);
    const Bytes f = file_with_vertex_section(s2);
    Bytes expected(6 * sizeof(ModelVertex), 0);
    std::fill_n(expected.begin(), 100, 1);
    std::fill_n(expected.begin() + 100, 64, 2);
    std::fill_n(expected.begin() + 164, 13, 3);
    const std::size_t output_bytes = (200 + 64 + 40 + sizeof(ModelVertex) - 1) / sizeof(ModelVertex) *
                                     sizeof(ModelVertex);
    for (unsigned threads : {1u, 4u}) {
        {
            std::vector<std::unique_ptr<uint8_t[]>> filled;
            for (int i = 0; i < 16; ++i) {
                filled.emplace_back(new uint8_t[output_bytes]);
                std::memset(filled.back().get(), 0xA5, output_bytes);
            }
        }
        BakedReadOptions options;
        options.threads = threads;
        EXPECT_EQ(bytes_of(vertices_of(f, options)), expected) << threads;
    }
}

TEST(Lz4Block, BlocksLiblz4RefusesButThatDecodeCleanlyAreRead) {
    // A match that ends inside the last bytes of the output: valid sequences,
    // outside liblz4's end-of-block margins.
    const Bytes block{0x10, 'a', 0x01, 0x00, 0x10, 'b'};
    auto v = vertices_of(file_with_vertex_section(one_chunk(6, block)));
    ASSERT_EQ(v.size(), 1u);
    Bytes expected{'a', 'a', 'a', 'a', 'a', 'b'};
    expected.resize(32, 0);
    EXPECT_EQ(bytes_of(v), expected);
}

TEST(Lz4Block, ChunkLengthsBeyondTheFileEndItEarly) {
    Bytes s2(20, 0);
    std::fill(s2.begin(), s2.begin() + 4, 0xFF);  // a chunk length of the largest u32
    EXPECT_EQ(read_error(file_with_vertex_section(s2)), "io: failed to fill whole buffer");
    Bytes full = file_with_vertex_section(one_chunk(8, compress(Bytes(8, 9))));
    full.resize(full.size() - 10);  // inside the chunk
    EXPECT_EQ(read_error(full), "io: failed to fill whole buffer");
}

TEST(Lz4Block, TheDecompressedTotalIsCapped) {
    Bytes s2;
    for (int i = 0; i < 4; ++i) put_chunk(s2, 1000, compress(Bytes(1000, static_cast<uint8_t>(i))));
    put_u32(s2, 0);
    const Bytes f = file_with_vertex_section(s2);
    EXPECT_EQ(read_error(f, BakedReadOptions{3500}),
              "corrupt baked model: the model needs more memory than this program allows");
    EXPECT_EQ(vertices_of(f, BakedReadOptions{5000}).size(), 125u);
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {
using namespace testing;

// The read of `f` from memory and from a file of those bytes, which reads
// each chunk's block on the thread that decodes it: one error text, or ""
// with the same vertices.
std::string file_and_memory_read(const Bytes& f, const BakedReadOptions& options, Bytes* vertex_bytes = nullptr) {
    TempDir dir;
    const std::filesystem::path p = dir.path / "m.kmodel";
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
    auto from_file = read_baked_model(p, options);
    const std::string memory_error = read_error(f, options);
    if (!from_file) {
        EXPECT_EQ(from_file.error().message, memory_error);
        return memory_error;
    }
    EXPECT_EQ(memory_error, "");
    if (vertex_bytes) *vertex_bytes = raw_bytes(from_file.value().vertices);
    return "";
}

// Every section in many small chunks, the sections of different sizes (so
// they are ready in another order than the file's): each thread count reads
// back the same tables, every chunk in its own section and place.
TEST(Lz4Block, EverySectionInManyChunksReadsBackOnAnyThreadCount) {
    const ModelTables m = make_synthetic_frame();
    auto chunked = [](const Bytes& data, std::size_t piece) {
        Bytes out;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            const Bytes part(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + piece)));
            put_chunk(out, static_cast<uint32_t>(part.size()), compress(part));
        }
        put_u32(out, 0);
        return out;
    };
    Bytes f = magic();
    for (const auto& [data, piece] :
         {std::pair{serialize_model_tables(m), std::size_t{4096}}, std::pair{raw_bytes(m.vertices), std::size_t{3000}},
          std::pair{raw_bytes(m.indices), std::size_t{1000}}, std::pair{raw_bytes(m.line_points), std::size_t{5000}}}) {
        ASSERT_GT(data.size(), 3 * piece);
        const Bytes s = chunked(data, piece);
        f.insert(f.end(), s.begin(), s.end());
    }
    for (unsigned threads : {1u, 3u, 8u}) {
        BakedReadOptions options;
        options.threads = threads;
        auto back = read_baked_model_bytes(f, options);
        ASSERT_TRUE(back.ok()) << threads;
        EXPECT_TRUE(back.value() == m) << threads;
    }
}

// Chunks decoded on several threads give what one thread gives: the same
// bytes, gaps of short blocks closed in order, and the first fault in file
// order whatever finishes first, from memory and from a file alike.
TEST(Lz4Block, ParallelDecodingKeepsTheOrderOfBytesAndFaults) {
    Bytes s2;
    Bytes expected;
    for (int i = 0; i < 9; ++i) {
        const Bytes piece(96 + 32 * i, static_cast<uint8_t>(i + 1));
        put_chunk(s2, static_cast<uint32_t>(piece.size() + (i % 3 == 1 ? 50 : 0)), compress(piece));  // some claim more
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    Bytes good = s2;
    put_u32(good, 0);
    for (unsigned threads : {1u, 2u, 4u, 16u}) {
        BakedReadOptions options;
        options.threads = threads;
        EXPECT_EQ(bytes_of(vertices_of(file_with_vertex_section(good), options)), expected) << threads;
        Bytes from_file;
        EXPECT_EQ(file_and_memory_read(file_with_vertex_section(good), options, &from_file), "") << threads;
        EXPECT_EQ(from_file, expected) << threads;
    }

    // Chunk 4 has a match offset of 0, chunk 6 is broken for liblz4, and the
    // file ends inside chunk 8: every thread count names the first in file order.
    auto damaged = [](bool zero_offset, bool broken) {
        Bytes out;
        for (int i = 0; i < 9; ++i) {
            if (i == 4 && zero_offset) {
                put_chunk(out, 64, Bytes{0x1F, 'a', 0x00, 0x00, 0x20, 'b', 'c'});
            } else if (i == 6 && broken) {
                put_chunk(out, 64, Bytes{0xF0});
            } else {
                put_chunk(out, 64, compress(Bytes(64, 7)));
            }
        }
        out.resize(out.size() - 3);
        return file_with_vertex_section(out);
    };
    for (unsigned threads : {1u, 3u, 8u}) {
        BakedReadOptions options;
        options.threads = threads;
        EXPECT_EQ(file_and_memory_read(damaged(true, true), options),
                  "corrupt baked model: 0 is not a valid match offset")
            << threads;
        EXPECT_EQ(file_and_memory_read(damaged(false, true), options),
                  "corrupt baked model: expected another byte, found none")
            << threads;
        EXPECT_EQ(file_and_memory_read(damaged(false, false), options), "io: failed to fill whole buffer") << threads;
    }
}

// A small file whose chunks decode to far more than the system will give
// (under RLIMIT_AS, as on a machine without the memory): the read ends with
// the memory sentence instead of ending the process.
TEST(Lz4Block, ExhaustedMemoryEndsTheReadWithASentence) {
    if (kivoro::testing::kMemoryFailureIsFatal) GTEST_SKIP() << kivoro::testing::kNoMemoryFailureHere;
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    const Bytes zeros(kBakedPieceBytes, 0);
    const Bytes block = compress(zeros);
    Bytes s2;
    for (int i = 0; i < 24; ++i) put_chunk(s2, kBakedPieceBytes, block);  // 768 MiB from a few MiB
    put_u32(s2, 0);
    const Bytes f = file_with_vertex_section(s2);
    const rlim_t limit = kivoro::testing::address_space_in_use() + (rlim_t{256} << 20);
    const int code = kivoro::testing::run_limited_child(RLIMIT_AS, limit, [&] {
        const std::string err = read_error(f);
        return err == "corrupt baked model: the model needs more memory than this program allows" ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: another text, 134: the process ended";
    // Room for the section but not for a second copy of it: it reads, or
    // ends with the sentence, but never ends the process.
    const int roomier = kivoro::testing::run_limited_child(RLIMIT_AS, limit + (rlim_t{900} << 20), [&] {
        const std::string err = read_error(f);
        return err.empty() || err == "corrupt baked model: the model needs more memory than this program allows" ? 0
                                                                                                                 : 1;
    });
    EXPECT_EQ(roomier, 0);
    // An injected cap refuses it before anything is allocated.
    BakedReadOptions small;
    small.memory_limit = uint64_t{100} << 20;
    EXPECT_EQ(read_error(f, small), "corrupt baked model: the model needs more memory than this program allows");
#endif
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {
using namespace testing;

// The fast pass and the checked walk agree on every block: the same bytes
// where both succeed, and a refusal wherever the walk names a fault, over
// liblz4's own blocks of many shapes (short periods, long runs, noise) and
// over those blocks damaged at random.
TEST(Lz4Block, TheFastPassAgreesWithTheCheckedWalk) {
    std::mt19937 rng(7);
    auto data_of = [&](int shape, std::size_t size) {
        Bytes d(size);
        const std::size_t period = 1 + shape % 23;
        for (std::size_t i = 0; i < size; ++i) {
            if (shape % 3 == 0) d[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : i % period);
            else if (shape % 3 == 1) d[i] = static_cast<uint8_t>((i / 97) % 2 ? 0 : rng());
            else d[i] = static_cast<uint8_t>(i % period);
        }
        return d;
    };
    for (int shape = 0; shape < 60; ++shape) {
        const Bytes data = data_of(shape, 1 + rng() % 5000);
        const Bytes block = compress(data);
        for (int damage = 0; damage < 40; ++damage) {
            Bytes b = block;
            if (damage > 0) {
                for (int k = 0; k < 1 + damage % 3; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
                if (damage % 7 == 0) b.resize(rng() % b.size() + 1);
            }
            const std::size_t room = damage % 5 == 0 ? data.size() - data.size() / 3 : data.size() + damage;
            Bytes fast(room, 0xAA), checked(room, 0xAA);
            const long long n = lz4::decode_block_fast(b, fast);
            const lz4::DecodeResult r = lz4::decode_block_checked(b, checked);
            ASSERT_EQ(n >= 0, r.ok()) << "shape " << shape << " damage " << damage << ": "
                                      << (r ? std::string() : r.error().message);
            if (n < 0) continue;
            ASSERT_EQ(static_cast<std::size_t>(n), r.value()) << shape << " " << damage;
            ASSERT_TRUE(std::equal(fast.begin(), fast.begin() + n, checked.begin())) << shape << " " << damage;
            if (damage == 0 && room >= data.size()) {
                ASSERT_TRUE(std::equal(data.begin(), data.end(), fast.begin())) << shape;
            }
        }
    }
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {
using namespace testing;

Bytes file_of_sections(const std::vector<Bytes>& sections) {
    Bytes f = magic();
    for (const Bytes& s : sections) f.insert(f.end(), s.begin(), s.end());
    return f;
}

// The tables decode while the geometry is read, yet every thread count, from
// memory and from a file, names what a read section by section names: a
// fault of section 1 or of the tables' encoding before one of the geometry,
// then the geometry's, then the checks'.
TEST(Lz4Block, TheTablesAnswerBeforeTheGeometryOnEveryThreadCount) {
    const ModelTables m = small_model();
    const Bytes encoded = serialize_model_tables(m);
    const Bytes tables = section(encoded);
    const Bytes zero_offset = one_chunk(64, Bytes{0x1F, 'a', 0x00, 0x00, 0x20, 'b', 'c'});
    const Bytes cut_encoding = section(Bytes(encoded.begin(), encoded.begin() + 40));
    const Bytes no_chunks{0, 0, 0, 0};
    const Bytes vertices = section(raw_bytes(m.vertices));
    const Bytes broken_vertices = one_chunk(64, Bytes{0xF0});
    const Bytes indices = section(raw_bytes(m.indices));
    const Bytes lines = section(raw_bytes(m.line_points));
    Bytes vertices_cut_short = vertices;
    vertices_cut_short.resize(vertices.size() - 3);

    const struct {
        std::vector<Bytes> sections;
        std::string error;
    } cases[] = {
        {{tables, vertices, indices, lines}, ""},
        {{zero_offset, broken_vertices, indices, lines}, "corrupt baked model: 0 is not a valid match offset"},
        {{cut_encoding, broken_vertices, indices, lines},
         "corrupt baked model: Hit the end of buffer, expected more data"},
        {{no_chunks, broken_vertices, indices, lines},
         "corrupt baked model: Hit the end of buffer, expected more data"},
        {{cut_encoding, vertices_cut_short}, "corrupt baked model: Hit the end of buffer, expected more data"},
        {{tables, broken_vertices, indices, lines}, "corrupt baked model: expected another byte, found none"},
        {{tables, vertices_cut_short}, "io: failed to fill whole buffer"},
        {{tables, no_chunks, indices, lines}, "corrupt baked model: part out of range"},
    };
    for (const auto& c : cases) {
        const Bytes f = file_of_sections(c.sections);
        for (unsigned threads : {1u, 3u, 8u}) {
            BakedReadOptions options;
            options.threads = threads;
            EXPECT_EQ(file_and_memory_read(f, options), c.error) << c.error << ", " << threads << " threads";
        }
    }
}

// The geometry's share of the cap is what section 1 produced, not what its
// chunks claimed: a tables chunk that claims 3000 bytes more than it holds
// leaves the geometry the same room on every thread count.
TEST(Lz4Block, TheCapCountsWhatTheTablesProduced) {
    const Bytes encoded = serialize_model_tables(minimal_model());
    Bytes s1;
    put_chunk(s1, static_cast<uint32_t>(encoded.size() + 3000), compress(encoded));
    put_u32(s1, 0);
    Bytes s2;
    for (int i = 0; i < 4; ++i) put_chunk(s2, 1000, compress(Bytes(1000, static_cast<uint8_t>(i))));
    put_u32(s2, 0);
    const Bytes f = file_of_sections({s1, s2, {0, 0, 0, 0}, {0, 0, 0, 0}});
    for (unsigned threads : {1u, 3u, 8u}) {
        BakedReadOptions options{encoded.size() + 6000, threads};
        Bytes vertices;
        EXPECT_EQ(file_and_memory_read(f, options, &vertices), "") << threads;
        EXPECT_EQ(vertices.size(), 4000u) << threads;
        options.memory_limit = encoded.size() + 3900;
        EXPECT_EQ(file_and_memory_read(f, options),
                  "corrupt baked model: the model needs more memory than this program allows")
            << threads;
    }
}

}  // namespace
}  // namespace kivoro::core
