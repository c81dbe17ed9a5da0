#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <numbers>

#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/small_filesystem.hpp"
#include "kivoro/core/sketchup/loading.hpp"

namespace kivoro::core {
namespace {
using namespace testing;
namespace fs = std::filesystem;

struct Steps {
    std::vector<std::pair<float, std::string>> seen;
    LoadProgress progress() {
        LoadProgress p;
        p.report = [this](float f, const std::string& t) { seen.emplace_back(f, t); };
        return p;
    }
};

TEST(IsBakedModelPath, OnlyTheKmodelExtensionInAnyCase) {
    for (const char* yes : {"MODEL.KMODEL", "model.Kmodel", "a/b.c.kmodel", "x..kmodel", "Tr\xC3\xA4ger.kModel"})
        EXPECT_TRUE(is_baked_model_path(yes)) << yes;
    for (const char* no : {"model.kmodel.part", "model.kmodel.txt", ".kmodel", "kmodel", "dir/.kmodel", "..",
                           "a.kmodel/", "", "model.skp"})
        EXPECT_FALSE(is_baked_model_path(no)) << no;
}

TEST(LoadModelFile, ABakedLoadReportsTwoSteps) {
    TempDir dir;
    const fs::path p = dir.path / "m.KMODEL";
    ASSERT_TRUE(write_baked_model(small_model(), p).ok());
    Steps steps;
    auto r = load_model_file(p, steps.progress());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), small_model());
    const std::vector<std::pair<float, std::string>> expected{{0.05f, "Reading the baked model\u2026"}, {1.0f, "Done"}};
    EXPECT_EQ(steps.seen, expected);
}

TEST(LoadModelFile, AFailedReadReportsOnlyTheFirstStep) {
    TempDir dir;
    const fs::path p = dir.path / "bad.kmodel";
    write_file(p, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'});
    Steps steps;
    auto r = load_model_file(p, steps.progress());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "not a baked Calvorin Kivoro model, or an unsupported version");
    EXPECT_EQ(steps.seen.size(), 1u);
}

TEST(LoadModelFile, CancelBeforeOrDuringTheRead) {
    TempDir dir;
    Steps before;
    LoadProgress p = before.progress();
    p.cancel->store(true);
    auto r = load_model_file(dir.path / "absent.kmodel", p);  // not even opened
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "loading was cancelled");
    EXPECT_TRUE(before.seen.empty());

    const fs::path file = dir.path / "m.kmodel";
    ASSERT_TRUE(write_baked_model(small_model(), file).ok());
    LoadProgress during;
    during.report = [&](float, const std::string&) { during.cancel->store(true); };
    r = load_model_file(file, during);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LoadFailureKind::Cancelled);
}

TEST(LoadModelFile, OtherFilesGoToTheSketchUpReader) {
    TempDir dir;
    const fs::path p = dir.path / "model.kmodel.part";
    ASSERT_TRUE(write_baked_model(small_model(), dir.path / "model.kmodel").ok());
    fs::copy_file(dir.path / "model.kmodel", p);
    LoadProgress progress;
    auto r = load_model_file(p, progress);
    auto direct = load_sketchup_model(p, progress);
    ASSERT_EQ(r.ok(), direct.ok());
    if (!r) { EXPECT_EQ(r.error(), direct.error()); }
}

TEST(LoadErrorText, EachKind) {
    EXPECT_EQ(load_message("corrupt baked model: x").message, "corrupt baked model: x");
    EXPECT_EQ(load_cancelled().message, "loading was cancelled");
    EXPECT_EQ(load_io("Permission denied").message, "io: Permission denied");
}

TEST(BakeModelFile, CreatesMissingFoldersAndReadsBackEqual) {
    TempDir dir;
    const fs::path in = dir.path / "in.kmodel";
    ASSERT_TRUE(write_baked_model(small_model(), in).ok());
    const fs::path out = dir.path / "a" / "b" / "out.bin";  // the extension is not looked at
    LoadProgress progress;
#ifdef _WIN32
    const bool baked = bake_model_file(in, out, progress).ok();
#else
    const mode_t umask_before = ::umask(0);  // others may still not write the bake or its folders
    const bool baked = bake_model_file(in, out, progress).ok();
    ::umask(umask_before);
#endif
    ASSERT_TRUE(baked);
    auto back = read_baked_model(out);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), small_model());
    EXPECT_FALSE(fs::exists(dir.path / "a" / "b" / "out.kmodel.part"));
#ifndef _WIN32  // Windows has no umask and no POSIX file modes
    for (const auto& [p, mode] : {std::pair{dir.path / "a", 0755u}, {dir.path / "a" / "b", 0755u}, {out, 0644u}})
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms(mode)) << p;
#endif
}

TEST(BakeModelFile, AnInputThatIsNoModelWritesNothing) {
    TempDir dir;
    const fs::path in = dir.path / "junk.kmodel";
    write_file(in, Bytes{'C', 'K', 'M', 'O', 'D', 'E', 'L', '1', 0xFF, 0xFF, 0xFF, 0xFF});
    LoadProgress progress;
    auto r = bake_model_file(in, dir.path / "out" / "x.kmodel", progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "io: failed to fill whole buffer");
    EXPECT_FALSE(fs::exists(dir.path / "out"));

    // An output folder that cannot be made: a file stands in its place.
    ASSERT_TRUE(write_baked_model(small_model(), dir.path / "ok.kmodel").ok());
    write_file(dir.path / "blocker", Bytes{1});
    r = bake_model_file(dir.path / "ok.kmodel", dir.path / "blocker" / "x.kmodel", progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LoadFailureKind::Io);
}

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {

// A description of a few kilobytes whose definitions each hold two instances
// of the next: the walk expands it to 2^depth copies of one triangle.
std::string doubling_model(int depth) {
    std::string definitions;
    for (int i = 0; i < depth; ++i) {
        const std::string next = "D" + std::to_string(i + 1);
        definitions += R"({"name": "D)" + std::to_string(i) + R"(", "entities": {"instances": [{"definition": ")" +
                       next + R"("}, {"definition": ")" + next + R"(", "transform": {"translation": [1, 0, 0]}}]}},)";
    }
    definitions +=
        R"({"name": "D)" + std::to_string(depth) +
        R"(", "entities": {"faces": [{"mesh": {"vertices": [[0,0,0],[1,0,0],[0,1,0]], "triangles": [[0,1,2]]}}]}})";
    return R"({"kivoro_sketchup_model": 1, "definitions": [)" + definitions +
           R"(], "entities": {"instances": [{"definition": "D0"}]}})";
}

const char* const kNeedsMore = "the model needs more memory than this program allows";

TEST(LoadModelFile, AnExpandingModelStopsAtTheMemoryCap) {
    TempDir dir;
    const fs::path p = dir.path / "doubling.skp";
    std::ofstream(p) << doubling_model(40);
    ASSERT_LT(fs::file_size(p), 8000u);
    LoadProgress progress;
    progress.memory_limit = 4 << 20;
    auto r = load_model_file(p, progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, kNeedsMore);
    // Small enough, the same shape loads.
    std::ofstream(p) << doubling_model(6);
    EXPECT_TRUE(load_model_file(p, progress).ok());

    // The cap reaches the baked reader too.
    const fs::path baked = dir.path / "m.kmodel";
    ASSERT_TRUE(write_baked_model(small_model(), baked).ok());
    progress.memory_limit = 64;
    r = load_model_file(baked, progress);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string("corrupt baked model: ") + kNeedsMore);
}

// With the default cap and a system that runs out first (RLIMIT_AS), the
// allocation failure ends the load with the sentence, not the process.
TEST(LoadModelFile, RunningOutOfMemoryEndsTheLoadWithASentence) {
    if (kivoro::testing::kMemoryFailureIsFatal) GTEST_SKIP() << kivoro::testing::kNoMemoryFailureHere;
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    TempDir dir;
    const fs::path p = dir.path / "doubling.skp";
    std::ofstream(p) << doubling_model(40);
    const rlim_t limit = kivoro::testing::address_space_in_use() + (rlim_t{200} << 20);
    const int code = kivoro::testing::run_limited_child(RLIMIT_AS, limit, [&] {
        auto r = load_model_file(p, LoadProgress{});
        return !r.ok() && r.error().message == kNeedsMore ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: another outcome, 134: the process ended";
#endif
}

// A description too large for the memory there is runs out while it is
// parsed: the open fails with the SDK's result, not the process (the JSON
// library's destructor, which needs memory of its own, then finds room).
TEST(LoadModelFile, ADescriptionTooLargeForTheMemoryEndsWithTheSDKsResult) {
    if (kivoro::testing::kMemoryFailureIsFatal) GTEST_SKIP() << kivoro::testing::kNoMemoryFailureHere;
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    TempDir dir;
    const fs::path p = dir.path / "large.skp";
    {
        std::ofstream out(p);
        out << R"({"kivoro_sketchup_model": 1, "entities": {"faces": [{"mesh": {"vertices": [)";
        for (int i = 0; i < 5'000'000; ++i) out << (i ? ",[1,2,3]" : "[1,2,3]");
        out << R"(], "triangles": [[0,1,2]]}}]}})";
    }
    const rlim_t limit = kivoro::testing::address_space_in_use() + (rlim_t{160} << 20);
    const int code = kivoro::testing::run_limited_child(RLIMIT_AS, limit, [&] {
        auto r = load_model_file(p, LoadProgress{});
        if (!!r.ok()) return 2;
        // The SDK's own shortfall is its result 14, told as any other result.
        return r.error().message == "SketchUp could not open the file (SUResult 14)." ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "1: another outcome, 2: it loaded, 134: the process ended";
#endif
}

// A face's outline of 200,000 points is triangulated in steps a corner when
// convex; a comb of as many teeth, where every other corner is concave, is
// refused once it has cost its budget of steps, rather than searched for
// minutes.
TEST(LoadModelFile, FacesWithHugeOutlinesEndInBoundedWork) {
    TempDir dir;
    auto face = [&](const std::vector<std::array<double, 2>>& outline) {
        std::string text = R"({"kivoro_sketchup_model": 1, "entities": {"faces": [{"outer": [)";
        for (size_t i = 0; i < outline.size(); ++i)
            text += (i ? ",[" : "[") + std::to_string(outline[i][0]) + "," + std::to_string(outline[i][1]) + ",0]";
        const fs::path p = dir.path / "face.skp";
        std::ofstream(p) << text + "]}]}}";
        return load_model_file(p, LoadProgress{});
    };
    constexpr int kPoints = 200'000;
    std::vector<std::array<double, 2>> circle;
    for (int i = 0; i < kPoints; ++i)
        circle.push_back(
            {1e6 * std::cos(2 * std::numbers::pi * i / kPoints), 1e6 * std::sin(2 * std::numbers::pi * i / kPoints)});
    auto round = face(circle);
    ASSERT_TRUE(round.ok()) << round.error().message;
    EXPECT_GE(round.value().indices.size(), 3u * (kPoints - 2));

    std::vector<std::array<double, 2>> comb;
    for (int i = 0; i < kPoints / 2 - 1; ++i) { comb.push_back({double(i), i % 2 ? 10.0 : 1.0}); }
    comb.push_back({double(kPoints / 2), 0});
    comb.push_back({0, 0});
    auto teeth = face(comb);
    ASSERT_FALSE(teeth.ok());
    EXPECT_EQ(teeth.error().message, "SketchUp could not open the file (SUResult 8).");
}

}  // namespace
}  // namespace kivoro::core
