/*
 * Tests the copying of models from the jobs folder to this PC before an upload, from the small
 * text and path helpers up to the copier. plan_copies picks the models to copy; copy_to_local
 * works through that plan, usually on its own thread, and shares a CopyBoard with the upload loop,
 * which the test plays. The loop takes each copy with take_copy, erases it when done and moves on
 * with mark_current, and finish_copies clears the run folder once the copier has been joined. One
 * shared stop flag ends the copier and the waiting loop alike.
 */
#include "kivoro/publishing/localcopy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;
using kivoro::testing::Lines;
using kivoro::testing::read_text;
using kivoro::testing::set_mtime;
using kivoro::testing::TempFolder;
using kivoro::testing::write_text;

// Kilobytes are rounded up, so 1025 bytes give 2 KB and a single byte never shows as 0. The unit
// is chosen from the bytes before rounding, which is why one byte below 1 GB reads "1024.0 MB".
TEST(SizeText, Table) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 KB"},
        {1, "1 KB"},
        {1024, "1 KB"},
        {1025, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.0 GB"},
        {UINT64_MAX, "17179869184.0 GB"},
    };
    for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// From one hour on the seconds are dropped: 3725 s are 1 h 2 m 5 s and give "1 h 02 m". The
// smaller unit is padded to two digits.
TEST(DurationText, Table) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 s"},         {59, "59 s"},       {60, "1 m 00 s"},    {3599, "59 m 59 s"},
        {3600, "1 h 00 m"}, {3725, "1 h 02 m"}, {2700, "45 m 00 s"},
    };
    for (auto [s, text] : cases) EXPECT_EQ(duration_text(s), text) << s;
}

struct Progress {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    // The returned function holds a pointer to this object, so the object must outlive the copy
    // that reports to it.
    std::function<void(uint64_t, uint64_t)> fn() {
        return [this](uint64_t a, uint64_t b) { calls.emplace_back(a, b); };
    }
};

auto never = [] { return false; };

TEST(CopyFile, CopiesReplacesAndReportsEveryPiece) {
    TempFolder tmp;
    // Two full pieces of 4 MiB and a rest of 1 MiB and 17 bytes, which makes the three progress
    // calls expected below.
    std::string data(9 * 1024 * 1024 + 17, 'x');
    // Marks scattered bytes with the low byte of their position, so pieces that were swapped or
    // written twice would not compare equal.
    for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i);
#ifdef _WIN32  // a Windows name cannot hold a double quote
    const fs::path src = tmp.path / "src dir" / utf8_path("-odd 'name é.skp");
#else
    const fs::path src = tmp.path / "src dir" / "-odd 'name\" é.skp";
#endif
    write_text(src, data);
    const fs::path dst = tmp.path / "new" / "deeper" / "copy.skp";
    // This is dst itself, filled with old content that the copy has to replace.
    write_text(dst.parent_path() / "copy.skp", "old");
    Progress p;
    auto err = copy_file_with_progress(src, dst, never, p.fn(), false, 0);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(read_text(dst), data);
    // The copy is written to a ".part" file beside the target and renamed at the end, so that name
    // must be gone after success.
    EXPECT_FALSE(fs::exists(dst.string() + ".part"));
    ASSERT_EQ(p.calls.size(), 3u);
    EXPECT_EQ(p.calls[0].first, 4194304u);
    EXPECT_EQ(p.calls[0].second, data.size());
    // Progress counts all bytes so far, not the size of the last piece, so the last call equals
    // the total.
    EXPECT_EQ(p.calls[2].first, data.size());

    // durable finish, non-UTF-8 names
    const fs::path odd = tmp.path / std::string("bad\xff\xfe name");
    // The target's folder does not exist yet, and the empty progress function must not be called.
    auto err2 = copy_file_with_progress(src, odd / "x.skp", never, {}, false, 0, CopyFinish::Durable);
    ASSERT_FALSE(err2) << err2->text;
    EXPECT_EQ(fs::file_size(odd / "x.skp"), data.size());
}

TEST(CopyFile, EmptySourceMakesEmptyTargetWithoutProgress) {
    TempFolder tmp;
    write_text(tmp.path / "empty", "");
    Progress p;
    ASSERT_FALSE(copy_file_with_progress(tmp.path / "empty", tmp.path / "out", never, p.fn(), true, 100));
    EXPECT_TRUE(fs::exists(tmp.path / "out"));
    EXPECT_EQ(fs::file_size(tmp.path / "out"), 0u);
    // With nothing to read there is no call at all, so a callback that works out a percentage
    // never gets a total of 0.
    EXPECT_TRUE(p.calls.empty());
}

TEST(CopyFile, FailureTexts) {
    TempFolder tmp;
    auto err = copy_file_with_progress(tmp.path / "missing", tmp.path / "t", never, {}, false, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, path_text(tmp.path / "missing") + " could not be opened: " + os_error_text(ENOENT));
    // Tells a real failure from a stop the caller asked for; the text alone should not have to.
    EXPECT_FALSE(err->stopped);

    write_text(tmp.path / "s", "abc");
    write_text(tmp.path / "file", "in the way");
    err = copy_file_with_progress(tmp.path / "s", tmp.path / "file" / "t", never, {}, false, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, (tmp.path / "file").string() + " could not be made: Not a directory (os error 20)");

    // a folder where the target goes: the rename fails, nothing is left behind
    fs::create_directories(tmp.path / "dir" / "sub");
    err = copy_file_with_progress(tmp.path / "s", tmp.path / "dir", never, {}, false, 0);
    ASSERT_TRUE(err);
    // The data was already copied when the rename failed, so the ".part" file has to be removed on
    // this path too.
    EXPECT_TRUE(err->text.starts_with((tmp.path / "dir").string() + " could not be named: ")) << err->text;
    EXPECT_FALSE(fs::exists(tmp.path / "dir.part"));
}

TEST(CopyFile, SourceThatShrinksOrGrowsFails) {
    TempFolder tmp;
    for (bool grow : {false, true}) {
        const fs::path src = tmp.path / "changing";
        write_text(src, std::string(6 * 1024 * 1024, 'a'));
        const fs::path dst = tmp.path / "target";
        write_text(dst, "keep");
        // Changes the source just once, at the first progress call, when 4 of the 6 MiB are read.
        // The size noted at the start is then wrong.
        bool changed = false;
        auto on_progress = [&](uint64_t, uint64_t) {
            if (changed) return;
            changed = true;
            // Growing gives 6 + 3 = 9 MiB and shrinking leaves 5 MiB; the same message serves
            // both, hence "only 9.0 MB of 6.0 MB".
            if (grow) std::ofstream(src, std::ios::app) << std::string(3 * 1024 * 1024, 'b');
            else fs::resize_file(src, 5 * 1024 * 1024);
        };
        auto err = copy_file_with_progress(src, dst, never, on_progress, false, 0);
        ASSERT_TRUE(err);
        EXPECT_EQ(err->text, grow ? "only 9.0 MB of 6.0 MB were read (the file changed while it was copied)"
                                  : "only 5.0 MB of 6.0 MB were read (the file changed while it was copied)");
        // The old target survives because a copy of the wrong length is never renamed over it.
        EXPECT_EQ(read_text(dst), "keep");
        EXPECT_FALSE(fs::exists(tmp.path / "target.part"));
    }
}

TEST(CopyFile, StopDuringPacedCopyEndsPromptlyWithoutPartial) {
    TempFolder tmp;
    // At 1 MiB/s this would take 12 s if the stop were noticed only at the end.
    write_text(tmp.path / "big", std::string(12 * 1024 * 1024, 'z'));
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    // 1 MiB/s: the first piece alone is due after 4 s, so only a stop ends it
    auto err = copy_file_with_progress(
        tmp.path / "big", tmp.path / "out", [&] { return stop.load(); }, {}, true, 1024 * 1024);
    setter.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->stopped);
    // The fixed text comes with the stopped flag, and the target was never created.
    EXPECT_EQ(err->text, "stopped");
    EXPECT_FALSE(fs::exists(tmp.path / "out"));
    EXPECT_FALSE(fs::exists(tmp.path / "out.part"));
}

TEST(InsideFolder, Rules) {
    // Separators and case are treated alike on both sides, and the separator at the end of the
    // folder does not matter.
    EXPECT_TRUE(is_inside_folder("P:/Jobs/4711 Hall/main.skp", "p:\\jobs\\"));
    EXPECT_TRUE(is_inside_folder("P:\\JÖBS\\x.skp", "p:\\jöbs"));
    // The match has to end at a separator; a plain prefix test would take JobsOld for Jobs.
    EXPECT_FALSE(is_inside_folder("P:\\JobsOld\\x.skp", "P:\\Jobs"));
    EXPECT_FALSE(is_inside_folder("P:\\Jobs", "P:\\Jobs"));
    // A folder made only of separators shrinks to an empty text. It must contain nothing, or each
    // path would be inside it.
    EXPECT_FALSE(is_inside_folder("\\\\x", "\\//\\"));
    EXPECT_TRUE(is_inside_folder("/srv/jobs/a/b.skp", "/srv/jobs"));
}

TEST(PlanCopies, InsideJobsFolderUnlessOpenInPlace) {
    std::vector<UploadModel> models = {{"A", "P:/Jobs/a/main.skp"}, {"B", "C:\\Users\\me\\b main.skp"}};
    PublisherSettings s;
    CopyPlan plan = plan_copies(models, s, "P:\\Jobs");
    // The plan has one entry for each model in the same order, and an empty entry means the model
    // is used where it is. The copier and the loop rely on this shared index.
    ASSERT_EQ(plan.size(), 2u);
    ASSERT_TRUE(plan[0]);
    EXPECT_EQ(plan[0]->name, "A");
    EXPECT_FALSE(plan[1]);
    s.open_in_place = true;
    for (const auto& e : plan_copies(models, s, "P:\\Jobs")) EXPECT_FALSE(e);
}

TEST(ClearOldCopies, AgesKindsAndLinks) {
#ifdef _WIN32
    GTEST_SKIP() << "the C++ library makes no symbolic links on Windows";
#endif
    TempFolder tmp;
    const fs::path copies = tmp.path / "upload-copies";
    // A made-up present makes the ages exact, whatever the real clock says.
    const int64_t now_s = 2000000000;
    // In nanoseconds this is 2 * 10^18, which still fits a signed 64-bit number.
    const uint64_t now = file_time_from_unix_ns(now_s * 1000000000);
    auto folder = [&](const std::string& name, int64_t age_s) {
        fs::create_directories(copies / name / "0");
        write_text(copies / name / "0" / "m.skp", "x");
        // Set last, because creating the entries inside changes the folder's own time.
        EXPECT_TRUE(set_mtime(copies / name, now_s - age_s));
    };
    // Exactly 12 hours already counts as old; the third folder, one minute younger, is kept.
    folder("upload-1-exactly12h", 12 * 3600);
    folder("upload-2-older", 40 * 3600);
    folder("upload-3-almost", 12 * 3600 - 60);
    // The age is negative here. An unsigned difference would wrap to a huge age and remove the
    // folder.
    folder("upload-4-future", -3600);
    // Old enough, but without the "upload-" prefix; the file below has the prefix but is no
    // folder. Both must stay.
    folder("other-old", 40 * 3600);
    write_text(copies / "upload-file", "f");
    EXPECT_TRUE(set_mtime(copies / "upload-file", now_s - 40 * 3600));
    // a link to an old folder elsewhere is neither followed nor removed
    fs::create_directories(tmp.path / "elsewhere");
    write_text(tmp.path / "elsewhere" / "keep", "k");
    fs::create_directory_symlink(tmp.path / "elsewhere", copies / "upload-link");
    EXPECT_TRUE(set_mtime(copies / "upload-link", now_s - 40 * 3600));

    EXPECT_EQ(clear_old_copies(copies, now), 2u);
    EXPECT_FALSE(fs::exists(copies / "upload-1-exactly12h"));
    EXPECT_FALSE(fs::exists(copies / "upload-2-older"));
    for (const char* kept : {"upload-3-almost", "upload-4-future", "other-old", "upload-file"})
        EXPECT_TRUE(fs::exists(copies / kept)) << kept;
    EXPECT_TRUE(fs::is_symlink(copies / "upload-link"));
    EXPECT_TRUE(fs::exists(tmp.path / "elsewhere" / "keep"));
    EXPECT_EQ(clear_old_copies(tmp.path / "nothing here", now), 0u);
}

TEST(EraseFolder, GoneIsErasedAndLinksAreNotFollowed) {
#ifdef _WIN32
    GTEST_SKIP() << "the C++ library makes no symbolic links on Windows";
#endif
    TempFolder tmp;
    // The goal is that the folder is gone, so one that never existed counts as erased.
    EXPECT_TRUE(erase_folder(tmp.path / "never was"));
    fs::create_directories(tmp.path / "target");
    write_text(tmp.path / "target" / "keep", "k");
    fs::create_directories(tmp.path / "run" / "0");
    // Erasing must remove the link itself; going through it would delete files outside the run
    // folder.
    fs::create_directory_symlink(tmp.path / "target", tmp.path / "run" / "0" / "link");
    EXPECT_TRUE(erase_folder(tmp.path / "run"));
    EXPECT_FALSE(fs::exists(tmp.path / "run"));
    EXPECT_TRUE(fs::exists(tmp.path / "target" / "keep"));
}

TEST(RunFolder, PrivateAndUnique) {
    TempFolder tmp;
    // The first call also has to make the parent folder, the second finds it there; both must
    // work.
    auto a = make_run_folder(tmp.path / "upload-copies");
    auto b = make_run_folder(tmp.path / "upload-copies");
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_NE(a.value(), b.value());
    const std::string name = path_text(a.value().filename());
    // The process id keeps programs running at the same time apart, and what follows it separates
    // runs of one process.
    EXPECT_TRUE(name.starts_with("upload-" + std::to_string(os::current_process_id()) + "-")) << name;
#ifndef _WIN32  // Windows folders have no POSIX modes
    EXPECT_EQ(fs::status(a.value()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(tmp.path / "upload-copies").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// ---- the board and the copier ----

TEST(Copier, ThirdCopyWaitsForTheLoopAndProgressQuarters) {
    TempFolder tmp;
    std::vector<UploadModel> models;
    for (int i = 0; i < 3; ++i) {
        fs::path p = tmp.path / "jobs" / ("J" + std::to_string(i)) / "main.skp";
        // Sizes of 1, 2 and 3 MiB let the test tell the copies apart, as the file names are all
        // the same.
        write_text(p, std::string(1024 * 1024 * (i + 1), 'm'));
        models.push_back({"M" + std::to_string(i), p.string()});
    }
    // Lies outside the jobs folder, so its entry in the plan stays empty. The file is never
    // written, which shows that it is not opened.
    models.push_back({"Local", (tmp.path / "elsewhere.skp").string()});
    PublisherSettings settings;
    CopyPlan plan = plan_copies(models, settings, (tmp.path / "jobs").string());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CopyBoard board(tmp.path / "run", stop, models.size());
    Lines lines;
    std::thread copier([&] { copy_to_local(board, plan, lines.sink()); });

    bool waited = false;
    CopyTake t0 = take_copy(board, 0, [&] { waited = true; });
    ASSERT_EQ(t0.kind, CopyTake::Kind::Copy);
    // The model's index is its subfolder, which keeps files with equal names from overwriting each
    // other.
    EXPECT_EQ(t0.path, tmp.path / "run" / "0" / "main.skp");
    // the second is copied without the loop moving on; the third must wait
    CopyTake t1 = take_copy(board, 1, {});
    ASSERT_EQ(t1.kind, CopyTake::Kind::Copy);
    // Gives the copier time to start the third copy too early; without the pause the next check
    // would prove little.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    {
        // The copier thread changes the slots, so they may be read only while holding the board's
        // lock.
        std::lock_guard<std::mutex> l(board.lock);
        EXPECT_EQ(board.slots[2].kind, CopySlot::Kind::Waiting);
    }
    EXPECT_TRUE(erase_model_copy(board, 0));
    EXPECT_FALSE(fs::exists(tmp.path / "run" / "0"));
    // Moving the loop on to model 1 lets the copier start model 2, as it keeps just one copy
    // ahead. Without this the next take_copy would go on waiting.
    mark_current(board, 1);
    CopyTake t2 = take_copy(board, 2, {});
    ASSERT_EQ(t2.kind, CopyTake::Kind::Copy);
    EXPECT_EQ(read_text(t2.path).size(), 3u * 1024 * 1024);
    EXPECT_EQ(take_copy(board, 3, {}).kind, CopyTake::Kind::InPlace);
    // Join first: finish_copies removes the run folder, and the copier must no longer be writing
    // there.
    copier.join();
    finish_copies(board, lines.sink());
    EXPECT_FALSE(fs::exists(tmp.path / "run"));

    auto got = lines.get();
    // Three copies with a line at the start and one at the end of each; the model used in place
    // adds none.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got[0], "      Copying M0 (1.0 MB) to this PC, so SketchUp does not have to open it over the network…");
    EXPECT_EQ(got[1].rfind("      Copied M0 (", 0), 0u);
    // 3 MiB in 4 MiB pieces: one piece from nothing to all, no progress line
    for (const std::string& l : got) EXPECT_EQ(l.find("% copied"), std::string::npos) << l;
}

TEST(Copier, ProgressLinesOnlyForQuartersReached) {
    TempFolder tmp;
    // 10 MiB: pieces end at 40 % and 80 % -> lines for 25 and 75 only
    write_text(tmp.path / "jobs" / "a" / "main.skp", std::string(10 * 1024 * 1024, 'q'));
    std::vector<UploadModel> models = {{"Big", (tmp.path / "jobs" / "a" / "main.skp").string()}};
    CopyPlan plan = plan_copies(models, {}, (tmp.path / "jobs").string());
    CopyBoard board(tmp.path / "run", std::make_shared<std::atomic<bool>>(false), 1);
    Lines lines;
    // Runs on this thread; with a single model the copier never has to wait for the loop.
    copy_to_local(board, plan, lines.sink());
    auto got = lines.get();
    // The start line, two progress lines and the end line. The second piece passes both 50 % and
    // 75 % and reports only the higher; the end at 100 % has no progress line.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1], "      …Big: 25% copied");
    EXPECT_EQ(got[2], "      …Big: 75% copied");
}

TEST(Copier, FailedCopyAndStop) {
    TempFolder tmp;
    // Never written. The plan goes by the path text alone, so the missing file shows up only when
    // the copier opens it.
    std::vector<UploadModel> models = {{"Gone", (tmp.path / "jobs" / "gone main.skp").string()},
                                       {"Two", (tmp.path / "jobs" / "two main.skp").string()}};
    write_text(tmp.path / "jobs" / "two main.skp", std::string(64 * 1024 * 1024, 't'));
    CopyPlan plan = plan_copies(models, {}, (tmp.path / "jobs").string());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CopyBoard board(tmp.path / "run", stop, 2);
    Lines lines;
    std::thread copier([&] { copy_to_local(board, plan, lines.sink()); });
    CopyTake t0 = take_copy(board, 0, {});
    // A failed model does not end the copier: it goes on to the second, which is what the stop
    // below interrupts.
    ASSERT_EQ(t0.kind, CopyTake::Kind::Failed);
    EXPECT_TRUE(t0.error.find(" could not be opened: ") != std::string::npos) << t0.error;
    // the 64 MiB copy is paced over 4 s: stop it in the middle
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The loop and the copier look at the same flag, so take_copy returns Stopped instead of
    // waiting for the rest of the 64 MiB.
    stop->store(true);
    CopyTake t1 = take_copy(board, 1, {});
    EXPECT_EQ(t1.kind, CopyTake::Kind::Stopped);
    copier.join();
    finish_copies(board, lines.sink());
    auto got = lines.get();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].rfind("      Could not copy Gone: ", 0), 0u);
    // A copy that was stopped is not reported as one that failed.
    for (const std::string& l : got) EXPECT_EQ(l.find("Could not copy Two"), std::string::npos);
    // The half-written copy of Two must go along with the run folder.
    EXPECT_FALSE(fs::exists(tmp.path / "run"));
}

}  // namespace
}  // namespace kivoro::core
