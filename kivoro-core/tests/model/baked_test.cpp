/*
 * Writes model tables to a temporary folder, reads them back and compares both tables and raw
 * bytes, walking the file to see how sections are cut into pieces. Other cases give the reader
 * wrong or shortened bytes, or make the writer fail through a missing folder, a forced fault or a
 * full disk. After a failed write the tests look at the error, at an old target that must be
 * unchanged and at the folder, where no temporary may remain.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/file_faults.hpp"
#include "kivoro/testing/text_files.hpp"
#include "kivoro/testing/small_filesystem.hpp"

namespace kivoro::core {
namespace {
using namespace testing;
namespace fs = std::filesystem;

// Walks a file's sections: for each, the list of (chunk length, raw size).
struct Layout {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> sections;
    std::size_t end = 0;  // offset after section 4
};

// Lowest byte first; needs four bytes from at onwards. The top byte is widened before its shift,
// because a byte promotes to int and 0x80 << 24 does not fit a signed 32-bit int.
uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

// Starts at 8, past the magic, and expects a well-formed file, since it follows the stored lengths
// as they are.
Layout layout_of(const Bytes& f) {
    Layout l;
    std::size_t at = 8;
    for (int s = 0; s < 4; ++s) {
        l.sections.emplace_back();
        // The length n counts the four-byte raw size as well as the data behind it. With n = 10 at
        // offset 8, the raw size is at 12, six data bytes start at 16 and the next length is at
        // 22.
        for (uint32_t n; (n = le32(f, at)) != 0; at += 4 + n) l.sections.back().emplace_back(n, le32(f, at + 4));
        at += 4;
    }
    l.end = at;
    return l;
}

TEST(BakedFile, WritesAndReadsBackEqualTablesAndIdenticalBytes) {
    TempDir dir;
    const ModelTables m = small_model();
    const fs::path a = dir.path / "model.kmodel";
    ASSERT_TRUE(write_baked_model(m, a).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no sibling left
    auto back = read_baked_model(a);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), m);

    // Re-baking what was read gives the same bytes, section 1 included.
    const fs::path b = dir.path / "again.kmodel";
    ASSERT_TRUE(write_baked_model(back.value(), b).ok());
    // The two files have different names but must match byte for byte, so the output may depend on
    // nothing but the tables.
    EXPECT_EQ(read_file(a), read_file(b));
    EXPECT_EQ(serialize_model_tables(back.value()), serialize_model_tables(m));
}

TEST(BakedFile, ModelWithoutLinesOrDimensionsHasEmptySections) {
    TempDir dir;
    const fs::path p = dir.path / "m.kmodel";
    ASSERT_TRUE(write_baked_model(minimal_model(), p).ok());
    const Bytes f = read_file(p);
    ASSERT_EQ(0, std::memcmp(f.data(), "CKMODEL1", 8));
    const Layout l = layout_of(f);
    ASSERT_EQ(l.sections.size(), 4u);
    EXPECT_EQ(l.sections[0].size(), 1u);
    for (int s = 1; s < 4; ++s) EXPECT_TRUE(l.sections[s].empty());
    EXPECT_EQ(l.end, f.size());
    // Three empty sections are three zero lengths of four bytes each, which makes 12 zeros.
    EXPECT_EQ(Bytes(f.end() - 12, f.end()), Bytes(12, 0));
}

TEST(BakedFile, SectionsAreCutInto32MiBPieces) {
    TempDir dir;
    ModelTables m = minimal_model();
    m.vertices.resize(kBakedPieceBytes / sizeof(ModelVertex));  // exactly one piece
    // Section 1 of exactly one piece and a byte: a big texture, then padding.
    m.textures.push_back(Texture{1024, 8191, Bytes(1024u * 8191u * 4u, 7)});
    // Pads a string until the tables serialize to a piece and one byte. The pixels take 1024 *
    // 8191 * 4 = 33,550,336 bytes, 4,096 short of 32 MiB. The size is measured again after each
    // resize, and is signed so that an overshoot shortens the string.
    for (int i = 0; i < 4; ++i) {
        const auto n = static_cast<long>(serialize_model_tables(m).size());
        if (n == long{kBakedPieceBytes} + 1) break;
        m.fabricator.resize(m.fabricator.size() + (long{kBakedPieceBytes} + 1 - n), 'x');
    }
    ASSERT_EQ(serialize_model_tables(m).size(), kBakedPieceBytes + 1u);
    const fs::path p = dir.path / "big.kmodel";
    ASSERT_TRUE(write_baked_model(m, p).ok());
    const Layout l = layout_of(read_file(p));
    // These are raw sizes, not stored lengths: the second piece carries the single byte left over.
    // The vertices fill one piece exactly and must not be followed by an empty one.
    ASSERT_EQ(l.sections[0].size(), 2u);
    EXPECT_EQ(l.sections[0][0].second, kBakedPieceBytes);
    EXPECT_EQ(l.sections[0][1].second, 1u);
    ASSERT_EQ(l.sections[1].size(), 1u);
    EXPECT_EQ(l.sections[1][0].second, kBakedPieceBytes);
    auto back = read_baked_model(p);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), m);
}

TEST(BakedFile, TemporarySiblingIsNamedAfterTheTargetWithoutItsExtension) {
    // Only the last extension goes. For std::filesystem a name such as .kmodel has no extension,
    // so it stays whole instead of becoming empty.
    const std::pair<const char*, const char*> cases[] = {
        {"d/model.kmodel", "d/model"},
        {"d/model", "d/model"},
        {"d/a.b.c", "d/a.b"},
        {"d/.kmodel", "d/.kmodel"},
    };
    for (auto [target, base] : cases) EXPECT_EQ(baked_temp_base(target), fs::path(base)) << target;
}

TEST(BakedFile, WriteReplacesTargetAndNeedsItsFolder) {
    // The system's own texts.
#ifdef _WIN32
    const std::string no_folder = files::system_message(ERROR_PATH_NOT_FOUND);
    const std::string over_a_folder = files::system_message(ERROR_ACCESS_DENIED);
#else
    const std::string no_folder = "No such file or directory", over_a_folder = "Is a directory";
#endif
    TempDir dir;
    const fs::path p = dir.path / "m.kmodel";
    write_file(p, Bytes{1, 2, 3});
    ASSERT_TRUE(write_baked_model(small_model(), p).ok());
    EXPECT_TRUE(read_baked_model(p).ok());

    const fs::path missing = dir.path / "no" / "such" / "m.kmodel";
    auto r = write_baked_model(small_model(), missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, BakedFailureKind::Io);
    EXPECT_EQ(r.error().message, "io: " + no_folder);
    EXPECT_FALSE(fs::exists(dir.path / "no"));

    // A rename that fails reads as the system's text; the temporary file goes.
    const fs::path folder = dir.path / "taken.kmodel";
    // A folder stands where the file should go, and the entry inside keeps it from being empty, so
    // the rename cannot replace it.
    fs::create_directories(folder / "inside");
    r = write_baked_model(small_model(), folder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "io: " + over_a_folder);
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename());
    EXPECT_EQ(left.size(), 2u) << "only m.kmodel and the folder stay";
}

// The baked writer's replace failing at each step: an "io: " failure, the
// old model still reads back whole, and no temporary stays beside it.
TEST(BakedFile, AReplaceFailingAtAnyStepKeepsTheOldModelAndNoTemporary) {
    using files::FaultPoint;
    TempDir dir;
    const fs::path p = dir.path / "m.kmodel";
    ASSERT_TRUE(write_baked_model(minimal_model(), p).ok());
    const std::string old_bytes = kivoro::testing::read_text(p);
    for (FaultPoint point : {FaultPoint::Flush, FaultPoint::Sync, FaultPoint::Rename}) {
        SCOPED_TRACE(static_cast<int>(point));
        BakedResult<std::monostate> r = std::monostate{};
        {
            // The fault lasts for this block, so it is gone before the result is checked and
            // before the next step is armed.
            kivoro::testing::FailingStep fail(point);
            r = write_baked_model(small_model(), p);
        }
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().message.starts_with("io: "));
        EXPECT_EQ(kivoro::testing::read_text(p), old_bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
    }
}

TEST(BakedFile, WriteRefusesTablesThatWouldNotReadBack) {
    TempDir dir;
    ModelTables m = small_model();
    // The small model has vertices 0 to 2, so 3 is the first index past the end. The writer
    // validates too, and leaves neither target nor temporary.
    m.indices[0] = 3;
    auto r = write_baked_model(m, dir.path / "m.kmodel");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "corrupt baked model: index out of range");
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(BakedFile, ShortFilesAndWrongMagic) {
    TempDir dir;
    // Too few bytes are an I/O error, a complete but different magic is a format error. Seven
    // bytes cannot fill the magic, and the magic alone lacks the first section's length. The last
    // two cases differ in the final digit and in letter case.
    const std::pair<Bytes, const char*> cases[] = {
        {{}, "io: failed to fill whole buffer"},
        {magic(), "io: failed to fill whole buffer"},
        {Bytes{'C', 'K', 'M', 'O', 'D', 'E', 'L'}, "io: failed to fill whole buffer"},
        {Bytes{'C', 'K', 'M', 'O', 'D', 'E', 'L', '2', 0, 0, 0, 0},
         "not a baked Calvorin Kivoro model, or an unsupported version"},
        {Bytes{'c', 'k', 'm', 'o', 'd', 'e', 'l', '1', 0, 0, 0, 0},
         "not a baked Calvorin Kivoro model, or an unsupported version"},
    };
    for (const auto& [bytes, text] : cases) {
        const fs::path p = dir.path / "f.kmodel";
        write_file(p, bytes);
        auto r = read_baked_model(p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, text);
        EXPECT_EQ(read_error(bytes), text);
    }
    auto r = read_baked_model(dir.path / "absent.kmodel");
    ASSERT_FALSE(r.ok());
#ifdef _WIN32
    const std::string absent = files::system_message(ERROR_FILE_NOT_FOUND);
#else
    const std::string absent = "No such file or directory";
#endif
    EXPECT_EQ(r.error().message, "io: " + absent);
}

TEST(BakedFile, BytesAfterTheLastSectionAreIgnored) {
    Bytes f = craft_file(small_model());
    for (uint8_t b : {uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x13}}) f.push_back(b);
    EXPECT_EQ(read_error(f), "");
}

TEST(BakedFile, EveryCutShortFileFailsCleanly) {
    const Bytes f = craft_file(small_model());
    // The last round drops a single byte, so even an incomplete closing length must be an error
    // and not pass for the end of the section.
    for (std::size_t n = 0; n < f.size(); ++n) {
        const std::string e = read_error(Bytes(f.begin(), f.begin() + n));
        EXPECT_FALSE(e.empty()) << n;
    }
}

}  // namespace
}  // namespace kivoro::core

#include "kivoro/testing/synthetic.hpp"

namespace kivoro::core {
namespace {

TEST(BakedFile, TheSyntheticFrameRoundTrips) {
    testing::TempDir dir;
    const ModelTables m = make_synthetic_frame();
    const auto a = dir.path / "frame.kmodel";
    ASSERT_TRUE(write_baked_model(m, a).ok());
    auto back = read_baked_model(a);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(back.value() == m);
    ASSERT_TRUE(write_baked_model(back.value(), dir.path / "b.kmodel").ok());
    EXPECT_EQ(testing::read_file(a), testing::read_file(dir.path / "b.kmodel"));
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {

// Two bakes onto one output at once: both succeed and the output is always
// one of the two models, whole.
TEST(BakedFile, TwoWritersOfOneTargetEachPublishAWholeModel) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    testing::TempDir dir;
    const fs::path target = dir.path / "out.kmodel";
    // Built before the forks, so both children inherit the same models. Their sizes are far apart,
    // and a mix would equal neither.
    const ModelTables models[2] = {make_synthetic_frame(synthetic_options_for_triangles(60'000)),
                                   testing::small_model()};
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        // The child must leave through _exit. Returning would run this scope's destructors,
        // TempDir's among them, while the other writer is busy, and would carry on with the
        // remaining tests in a second process.
        if (children[k] == 0) {
            bool ok = true;
            // The write stands left of &&, so the later rounds still run after a failure, and ok
            // remembers it.
            for (int round = 0; round < 15; ++round) ok = write_baked_model(models[k], target).ok() && ok;
            ::_exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a bake failed";
    }
    auto back = read_baked_model(target);
    ASSERT_TRUE(back.ok()) << back.error().message;
    const ModelTables& got = back.value();
    EXPECT_TRUE(got == models[0] || got == models[1]);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no sibling left
#endif
}

// A bake larger than the free room fails with the system's text, keeps the old
// model and takes its temporary away, so the report of why still fits.
TEST(BakedFile, FullDiskKeepsTheOldModelAndLeavesRoomForTheReport) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    const ModelTables big = make_synthetic_frame(synthetic_options_for_triangles(200'000));
    // Returns 0, or a separate number from 10 to 14 for the step that failed. The order matters:
    // the small model must be in place before the big write, and the report comes last, into the
    // room which the failed write has given back.
    auto check = [&](const fs::path& folder) {
        const fs::path target = folder / "out.kmodel";
        if (!write_baked_model(testing::small_model(), target).ok()) return 10;
        const auto before = testing::read_file(target);
        auto r = write_baked_model(big, target);
        if (r || r.error().kind != BakedFailureKind::Io) return 11;
        if (testing::read_file(target) != before) return 12;
        if (std::distance(fs::directory_iterator(folder), fs::directory_iterator()) != 1) return 13;
        if (!write_file_durably(folder / "out.kmodel.error.txt", "Could not bake: " + r.error().message)) return 14;
        return 0;
    };
    testing::TempDir dir;
    EXPECT_EQ(kivoro::testing::run_with_little_room(1 << 20, dir.path, check), 0);
#endif
}

}  // namespace
}  // namespace kivoro::core
