#include "kivoro/core/base/durable_write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kivoro/os/process.hpp"
#include "kivoro/testing/file_faults.hpp"
#include "kivoro/testing/small_filesystem.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace testing = kivoro::testing;
namespace fs = std::filesystem;

using kivoro::testing::read_text;

class DurableWrite : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("kivoro-durable-" + std::to_string(reinterpret_cast<uintptr_t>(this)) +
                                                "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(DurableWrite, CreatesFoldersAndReplacesWithoutLeavingTheSibling) {
    fs::path target = dir / "a" / "b" / "settings.json";
    EXPECT_EQ(failure_text(write_file_durably(target, std::string_view("first"), ".json.tmp")), std::nullopt);
    EXPECT_EQ(read_text(target), "first");
    EXPECT_EQ(failure_text(write_file_durably(target, std::string_view("second, longer"), ".json.tmp")), std::nullopt);
    EXPECT_EQ(read_text(target), "second, longer");
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "settings.json.json.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DurableWrite, BinaryAndEmptyContents) {
    const std::byte bytes[] = {std::byte{0}, std::byte{0xFF}, std::byte{'\n'}, std::byte{0}};
    EXPECT_EQ(failure_text(write_file_durably(dir / "x.bin", std::span<const std::byte>(bytes))), std::nullopt);
    EXPECT_EQ(read_text(dir / "x.bin"), std::string("\0\xFF\n\0", 4));
    EXPECT_EQ(failure_text(write_file_durably(dir / "x.bin", std::string_view())), std::nullopt);
    EXPECT_EQ(fs::file_size(dir / "x.bin"), 0u);
}

TEST_F(DurableWrite, FailureNamesTheFileAndKeepsTheOldOne) {
    std::ofstream(dir / "blocker") << "a file, not a folder";
    const Done blocked = write_file_durably(dir / "blocker" / "out.txt", std::string_view("x"));
    ASSERT_FALSE(blocked);
    const std::string& err = blocked.error().message;
    EXPECT_NE(err.find("out.txt"), std::string::npos) << err;
    EXPECT_EQ(err.back(), '.');

    // A target that is a non-empty folder cannot be replaced; the folder survives and no sibling is left.
    fs::create_directories(dir / "taken" / "inside");
    EXPECT_FALSE(write_file_durably(dir / "taken", std::string_view("x")));
    EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // blocker, taken
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The failed step, its file and the system's error reach callers that word
// the failure themselves; a kept temporary after a failed rename is theirs.
TEST_F(DurableWrite, FailureRecordNamesTheStepAndItsFile) {
    std::ofstream(dir / "blocker") << "a file, not a folder";
    auto failed = write_durably(dir / "blocker" / "sub" / "out.txt", std::string_view("x"));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, DurableStep::CreateFolders);
    EXPECT_EQ(failed->path, dir / "blocker" / "sub");
    EXPECT_EQ(failed->error, std::errc::not_a_directory);
    EXPECT_EQ(failed->reason, "Not a directory");

    fs::create_directories(dir / "taken" / "inside");
    failed = write_durably(dir / "taken", std::string_view("x"), {".part", FileAccess::Private, {}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, DurableStep::Replace);
    EXPECT_EQ(failed->path, dir / "taken");
    EXPECT_EQ(failed->reason, failed->error.message());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"blocker", "taken"}));

    TemporarySibling kept = create_temporary_sibling(dir / "taken", ".part");
    ASSERT_TRUE(kept.file);
    failed = replace_with_temporary(kept, dir / "taken", true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->step, DurableStep::Replace);
    EXPECT_EQ(kept.file, nullptr);
    EXPECT_TRUE(fs::exists(kept.path));
}

// Each step of a replace failing on its own: the step and its file are
// named, the target still holds the old text, and nothing is left beside it;
// a temporary whose rename failed is kept only for a caller that asked, and
// holds the new text. A failed folder sync comes after the rename stood.
TEST_F(DurableWrite, EachFailingStepIsNamedAndLeavesTheOldFileWhole) {
    using files::FaultPoint;
    struct Case {
        FaultPoint point;
        DurableStep step;
        bool keep;
        const char* after;  // what the target holds
        int left;           // temporaries beside it
    };
    const Case cases[] = {
        {FaultPoint::Flush, DurableStep::Flush, true, "old", 0},
        {FaultPoint::Sync, DurableStep::Sync, true, "old", 0},
        {FaultPoint::Rename, DurableStep::Replace, false, "old", 0},
        {FaultPoint::Rename, DurableStep::Replace, true, "old", 1},
#ifndef _WIN32  // renames are written through there: no folder sync of its own
        {FaultPoint::SyncFolder, DurableStep::SyncFolder, true, "new", 0},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.point));
        fs::remove_all(dir);
        const fs::path target = dir / "storage.json";
        ASSERT_EQ(failure_text(write_file_durably(target, std::string_view("old"))), std::nullopt);
        std::optional<DurableFailure> failed;
        {
            testing::FailingStep fail(c.point);
            failed = write_durably(target, std::string_view("new"), {".tmp", FileAccess::Private, {}, c.keep});
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step, c.step);
        if (c.step == DurableStep::Replace) EXPECT_EQ(failed->path, target);
        else if (c.step == DurableStep::SyncFolder) EXPECT_EQ(failed->path, dir);
        else
            EXPECT_TRUE(failed->path.filename().string().starts_with("storage.json."))
                << failed->path;  // the temporary
        EXPECT_FALSE(failed->reason.empty());
        EXPECT_EQ(read_text(target), c.after);
        const auto names = names_in(dir);
        ASSERT_EQ(names.size(), 1u + static_cast<std::size_t>(c.left)) << ::testing::PrintToString(names);
        if (c.left) { EXPECT_EQ(read_text(dir / (names[0] == "storage.json" ? names[1] : names[0])), "new"); }
    }
}

TEST_F(DurableWrite, TemporarySiblingsAreExclusiveAndUniquelyNamed) {
    const fs::path base = dir / "model";
    TemporarySibling a = create_temporary_sibling(base, ".kmodel.part");
    TemporarySibling b = create_temporary_sibling(base, ".kmodel.part");
    ASSERT_TRUE(a.file && b.file);
    EXPECT_NE(a.path, b.path);
    const std::string prefix = "model." + std::to_string(os::current_process_id()) + "-";
    EXPECT_TRUE(a.path.filename().string().starts_with(prefix)) << a.path;
    EXPECT_TRUE(a.path.filename().string().ends_with(".kmodel.part")) << a.path;
    discard_temporary(a);
    EXPECT_FALSE(fs::exists(a.path));
    EXPECT_EQ(replace_with_temporary(b, dir / "model.kmodel"), std::nullopt);
    EXPECT_FALSE(fs::exists(b.path));
    EXPECT_TRUE(fs::exists(dir / "model.kmodel"));

    TemporarySibling none = create_temporary_sibling(dir / "missing" / "x", ".tmp");
    EXPECT_EQ(none.file, nullptr);
    EXPECT_EQ(none.error, std::errc::no_such_file_or_directory);
}

// Two processes replacing one file over and over: every write succeeds and the
// file always holds one writer's whole text, never a mix or a cut.
TEST_F(DurableWrite, ConcurrentWritersNeverShareATemporary) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    const fs::path target = dir / "shared.json";
    const std::string texts[2] = {std::string(200000, 'a'), std::string(150000, 'b')};
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            int failures = 0;
            for (int round = 0; round < 40; ++round) failures += !write_file_durably(target, texts[k], ".json.tmp");
            ::_exit(failures == 0 ? 0 : 1);
        }
    }
    for (int round = 0; round < 200; ++round) {
        const std::string now = read_text(target);
        if (!now.empty()) { EXPECT_TRUE(now == texts[0] || now == texts[1]) << "a torn file of " << now.size(); }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failure";
    }
    const std::string last = read_text(target);
    EXPECT_TRUE(last == texts[0] || last == texts[1]);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"shared.json"});
#endif
}

TEST_F(DurableWrite, ThreadsOfOneProcessWritingOneFile) {
    const fs::path target = dir / "storage.json";
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int k = 0; k < 4; ++k)
        writers.emplace_back([&, k] {
            for (int round = 0; round < 50; ++round)
                failures += !write_file_durably(target, std::string(1000 + k, char('a' + k)));
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string last = read_text(target);
    ASSERT_GE(last.size(), 1000u);
    EXPECT_EQ(last, std::string(last.size(), last[0]));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"storage.json"});
}

// A writer that died before its rename leaves its temporary; the next write
// of the same target removes it once its process is gone and it is an hour old.
TEST_F(DurableWrite, LeftoversOfDeadWritersAreRemovedByTheNextWrite) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const std::string gone = std::to_string(dead), alive = "1";  // init, which always runs
    const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    auto leftover = [&](const std::string& name, bool old) {
        std::ofstream(dir / name) << "half a file";
        if (old) fs::last_write_time(dir / name, two_hours_ago);
    };
    leftover("storage.json." + gone + "-3.tmp", true);   // removed
    leftover("storage.json." + gone + "-4.tmp", false);  // too fresh: another computer may be writing it
    leftover("storage.json." + alive + "-5.tmp", true);  // its writer still runs
    leftover("storage.json.x" + gone + "-6.tmp", true);  // not one of our names
    leftover("other.json." + gone + "-7.tmp", true);     // another target's
    ASSERT_EQ(failure_text(write_file_durably(dir / "storage.json", std::string_view("{}"))), std::nullopt);
    std::vector<std::string> kept{"other.json." + gone + "-7.tmp", "storage.json", "storage.json." + gone + "-4.tmp",
                                  "storage.json." + alive + "-5.tmp", "storage.json.x" + gone + "-6.tmp"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir), kept);
#endif
}

// A stored file is the owner's alone whatever the umask; a shared one, and
// the folders made for it, others may read but not write.
TEST_F(DurableWrite, PrivateFilesAndFoldersIgnoreThePermissiveUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no umask and no POSIX file modes";
#else
    const mode_t old = ::umask(0);
    const fs::path target = dir / "CalvorinKivoro" / "inner" / "storage.json";
    const Done written = write_file_durably(target, std::string_view("{}"), ".json.tmp", FileAccess::Private);
    const Done shared = write_file_durably(dir / "share" / "export.png", std::string_view("png"));
    ::umask(old);
    ASSERT_EQ(failure_text(written), std::nullopt);
    ASSERT_EQ(failure_text(shared), std::nullopt);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(mode(target.parent_path()), 0700u);
    EXPECT_EQ(mode(dir / "CalvorinKivoro"), 0700u);
    // Nor may others write to a shared file or the folders made for it.
    EXPECT_EQ(mode(dir / "share" / "export.png"), 0644u);
    EXPECT_EQ(mode(dir / "share"), 0755u);
#endif
}

// A full disk: the write fails with the system's text, the old file stays and
// the temporary is gone, so the room is there for whatever comes next.
TEST_F(DurableWrite, FullDiskLeavesTheOldFileAndNoTemporary) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    auto check = [](const fs::path& folder) {
        const fs::path target = folder / "storage.json";
        if (!write_file_durably(target, std::string_view("old"))) return 10;
        const std::string big(4 << 20, 'x');
        if (write_file_durably(target, big)) return 11;
        if (read_text(target) != "old") return 12;
        if (std::distance(fs::directory_iterator(folder), fs::directory_iterator()) != 1) return 13;
        // The room is back: a small report still fits.
        if (!write_file_durably(folder / "report.txt", std::string_view("why"))) return 14;
        return 0;
    };
    EXPECT_EQ(kivoro::testing::run_with_little_room(1 << 20, dir, check), 0);
#endif
}

TEST_F(DurableWrite, RenameAndFlush) {
    std::ofstream(dir / "from.part") << "payload";
    EXPECT_EQ(failure_text(flush_file(dir / "from.part")), std::nullopt);
    EXPECT_EQ(failure_text(rename_durably(dir / "from.part", dir / "to.kskp")), std::nullopt);
    EXPECT_EQ(read_text(dir / "to.kskp"), "payload");
    EXPECT_FALSE(fs::exists(dir / "from.part"));
    const Done moved = rename_durably(dir / "from.part", dir / "to.kskp");
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().message.find("from.part"), std::string::npos) << moved.error().message;
    EXPECT_EQ(read_text(dir / "to.kskp"), "payload");
    EXPECT_FALSE(flush_file(dir / "missing"));
    EXPECT_EQ(failure_text(flush_folder(dir)), std::nullopt);
}

}  // namespace
}  // namespace kivoro::core
