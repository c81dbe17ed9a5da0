// The folder store on a temporary folder of this computer.
#include <gtest/gtest.h>

#include <fstream>

#include "kivoro/remote/folder_store.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "local_files.hpp"

namespace kivoro::remote {
namespace {

namespace fs = std::filesystem;

using kivoro::testing::read_text;
// Binary mode keeps Windows from rewriting line ends, so sizes match the text. The temporary
// stream closes at the end of the statement, before a test reads the file.
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// Sorted because a directory iterator promises no order. Tests compare the whole list, so a
// left-over temporary file makes them fail.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test a fresh scratch folder with two folders side by side: `root` is what the store
// serves, `local` stands for the user's own files.
class FolderStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(root);
        fs::create_directory(local);
    }
    kivoro::testing::TempFolder scratch;
    // Both paths are built from scratch.path, so `scratch` has to stay declared above them.
    fs::path root = scratch.path / "store", local = scratch.path / "local";
    std::unique_ptr<FolderStore> store;
    // The store is made on first use, which is after SetUp has created `root`, and later calls in
    // the same test share it.
    FolderStore& s() {
        if (!store) store = std::make_unique<FolderStore>(root);
        return *store;
    }
};

TEST_F(FolderStoreTest, LabelAndUsable) {
    // The label repeats the path as given, and the folder need not exist for it.
    EXPECT_EQ(FolderStore("C:\\Models").label(), "the folder C:\\Models");
    EXPECT_TRUE(s().is_usable());
}

TEST_F(FolderStoreTest, WriteMakesFoldersAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(s().write("a/b/model.kskp", Bytes{'x', 'y'}));
    // A leading slash still means the store's root, so this replaces the file written just before.
    ASSERT_TRUE(s().write("/a/b/model.kskp", Bytes{'z'}));
    EXPECT_EQ(read_text(root / "a/b/model.kskp"), "z");
    EXPECT_EQ(names_in(root / "a/b"), (std::vector<std::string>{"model.kskp"}));
    auto r = s().read("a/b/model.kskp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), (Bytes{'z'}));
    auto missing = s().read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(FolderStoreTest, ReadsAPartOfAFile) {
    fs::create_directories(root / "d");
    // Each digit equals its own offset, which makes a wrong range easy to see; the shared helper
    // expects exactly this content.
    spit(root / "d/f.txt", "0123456789");
    test::expect_ranged_reads(s(), "/d/f.txt", "/d");
}

TEST_F(FolderStoreTest, LookAtAndList) {
    ASSERT_TRUE(s().make_folder("d/e"));
    spit(root / "d/f.txt", "hello");
    auto file = s().look_at("d/f.txt");
    ASSERT_TRUE(file && file.value());
    // The time is copied from the answer itself, so this compares only the name, size and folder
    // flag. The next check covers the time, allowing 60 seconds either way.
    EXPECT_EQ(*file.value(), (StoreEntry{"f.txt", 5, file.value()->modified, false}));
    EXPECT_NEAR(static_cast<double>(file.value()->modified), static_cast<double>(std::time(nullptr)), 60);
    auto top = s().look_at("/");
    ASSERT_TRUE(top && top.value());
    // The root has no last name, so its entry has an empty one.
    EXPECT_EQ(top.value()->name, "");
    EXPECT_TRUE(top.value()->is_dir);
    // A trailing slash must not leave the name empty.
    auto dir = s().look_at("d/e/");
    ASSERT_TRUE(dir && dir.value());
    EXPECT_EQ(dir.value()->name, "e");
    // For look_at, a missing path is a successful answer without an entry; list, further down,
    // reports NotFound instead.
    auto none = s().look_at("d/none");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none.value());

    auto list = s().list("d");
    ASSERT_TRUE(list);
    ASSERT_EQ(list.value().size(), 2u);
    auto empty = s().list("d/e");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value().empty());
    auto missing = s().list("zzz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    // A plain file already has this name, so making the folder must fail.
    spit(root / "file", "x");
    EXPECT_FALSE(s().make_folder("file"));

#ifndef _WIN32  // MinGW's C++ library makes no symbolic links
    // look_at follows links; a listing shows the link itself, never as a folder.
    fs::create_directory_symlink(root / "d", root / "to-d");
    auto linked = s().look_at("to-d");
    ASSERT_TRUE(linked && linked.value());
    EXPECT_TRUE(linked.value()->is_dir);
    auto top_list = s().list("/");
    ASSERT_TRUE(top_list);
    for (const auto& e : top_list.value()) {
        if (e.name == "to-d") {
            EXPECT_FALSE(e.is_dir);
            EXPECT_EQ(e.size, (root / "d").string().size());  // the link's own size: its target text
        }
    }
    fs::create_symlink(root / "nothing", root / "to-nothing");
    // Following a link whose target is missing ends at nothing, so it counts as absent and not as
    // an error.
    ASSERT_TRUE(s().look_at("to-nothing"));
    EXPECT_FALSE(s().look_at("to-nothing").value());
#endif
    // A folder is not a file to read: a failure, not an exception or empty bytes.
    auto folder_read = s().read("d");
    ASSERT_FALSE(folder_read);
    // The platform's own reasons, unchanged: Windows refuses to open a
    // folder as a file (ERROR_ACCESS_DENIED) and finds no path below one
    // (ERROR_PATH_NOT_FOUND).
#ifdef _WIN32
    const std::string folder_reason = std::system_category().message(5),
                      below_a_file = std::system_category().message(3),
                      missing_reason = std::system_category().message(2);
#else
    // The texts come from the library because their wording differs between systems; writing them
    // out here would tie the test to one of them.
    const std::string folder_reason = std::make_error_code(std::errc::is_a_directory).message(),
                      below_a_file = std::make_error_code(std::errc::not_a_directory).message(),
                      missing_reason = std::make_error_code(std::errc::no_such_file_or_directory).message();
#endif
    EXPECT_EQ(folder_read.error().message, folder_reason);
    ASSERT_TRUE(s().write("d/plain", {'x'}));
    // A path that goes on below a plain file has its own reason, different from that of a missing
    // file.
    auto under_a_file = s().read("d/plain/y");
    ASSERT_FALSE(under_a_file);
    EXPECT_EQ(under_a_file.error().message, below_a_file);
    // A missing file: the platform's reason alone ("No such file or directory").
    auto missing_file = s().read("none");
    ASSERT_FALSE(missing_file);
    EXPECT_EQ(missing_file.error(), (StoreError{ErrorKind::NotFound, missing_reason}));
}

TEST_F(FolderStoreTest, RenameCopyAndDelete) {
    spit(root / "a", "A");
    EXPECT_FALSE(s().rename("a", "new/a"));  // rename makes no folders
    EXPECT_TRUE(fs::exists(root / "a"));
    ASSERT_TRUE(s().copy("a", "new/b"));  // copy does
    EXPECT_EQ(read_text(root / "new/b"), "A");
    // A copy keeps the source's modification time as well as its content.
    EXPECT_EQ(fs::last_write_time(root / "new/b"), fs::last_write_time(root / "a"));
    spit(root / "c", "C");
    ASSERT_TRUE(s().copy("a", "c"));
    EXPECT_EQ(read_text(root / "c"), "A");
    // The target already exists, so this rename has to replace it. Both files hold "A", so the
    // proof is that "c" is gone and "b" is the only name left.
    ASSERT_TRUE(s().rename("c", "new/b"));
    EXPECT_FALSE(fs::exists(root / "c"));
    EXPECT_EQ(names_in(root / "new"), (std::vector<std::string>{"b"}));
    EXPECT_FALSE(s().copy("missing", "x"));
    // The failed copy must not leave an "x" behind, not even an empty one.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"a", "new"}));

    // "new" is a folder that still holds "b", so remove must fail and leave it in place.
    EXPECT_FALSE(s().remove("new"));
    EXPECT_TRUE(fs::is_directory(root / "new"));
    ASSERT_TRUE(s().remove("a"));
    EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(FolderStoreTest, UploadKeepsTheSourceTimeAndStopsCleanly) {
    spit(local / "src.kskp", std::string(600000, 'u'));
    // A time 100 hours back cannot be confused with the moment of the upload, so the check below
    // passes only if the source's time was carried over.
    const auto t = fs::last_write_time(local / "src.kskp") - std::chrono::hours(100);
    fs::last_write_time(local / "src.kskp", t);
    std::vector<std::uint64_t> done;
    TransferProgress p;
    p.progress = [&](std::uint64_t d, std::uint64_t total) {
        done.push_back(d);
        EXPECT_EQ(total, 600000u);
    };
    ASSERT_TRUE(s().upload(local / "src.kskp", "m/model.kskp", p));
    // Progress reports running totals, one for each block of 262144 bytes and one for the rest:
    // 262144 + 262144 + 75712 = 600000.
    EXPECT_EQ(done, (std::vector<std::uint64_t>{262144, 524288, 600000}));
    // The store gives whole seconds since the Unix epoch, so the file clock's time is converted to
    // the system clock and its fraction cut off.
    EXPECT_EQ(s().look_at("m/model.kskp").value()->modified,
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::file_clock::to_sys(t).time_since_epoch())
                                             .count()));

    spit(local / "other", "other");
    TransferProgress stop;
    // The flag is raised before the upload starts, so the call must end as stopped and not replace
    // the model.
    stop.stop->store(true);
    auto r = s().upload(local / "other", "m/model.kskp", stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (StoreError{ErrorKind::Interrupted, "Stopped."}));
    // Still the size of the first upload; "other" would have made it 5 bytes.
    EXPECT_EQ(fs::file_size(root / "m/model.kskp"), 600000u);
    EXPECT_EQ(names_in(root / "m"), (std::vector<std::string>{"model.kskp"}));
}

TEST_F(FolderStoreTest, FailedOrStoppedDownloadKeepsTheFileTheUserHad) {
    spit(root / "served", "new version");
    spit(local / "mine", "what I had");
    TransferProgress stop;
    // Raised in advance, so the download stops before it can replace the user's file.
    stop.stop->store(true);
    auto stopped = s().download("served", local / "mine", stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Stopped.");
    EXPECT_EQ(read_text(local / "mine"), "what I had");
    auto missing = s().download("absent", local / "mine", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(read_text(local / "mine"), "what I had");
    // Neither the stopped nor the failed download may leave a partial file beside the user's own.
    EXPECT_EQ(names_in(local), (std::vector<std::string>{"mine"}));

    ASSERT_TRUE(s().download("served", local / "mine", {}));
    EXPECT_EQ(read_text(local / "mine"), "new version");
    EXPECT_EQ(names_in(local), (std::vector<std::string>{"mine"}));
    // No folders are made for a download.
    EXPECT_FALSE(s().download("served", local / "no/such/dir/x", {}));
}

TEST_F(FolderStoreTest, ShaOfFilesAndNoCommands) {
    spit(root / "empty", "");
    auto h = s().sha256("empty");
    ASSERT_TRUE(h);
    // The SHA-256 of no bytes: an empty file has a hash like any other and is not an error.
    EXPECT_EQ(h.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = s().sha256("none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    fs::create_directory(root / "folder");
    EXPECT_FALSE(s().sha256("folder"));
    // The command must be refused with Unsupported and not run on this computer instead.
    auto run = s().run("echo hi", std::chrono::seconds(1));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(),
              (StoreError{ErrorKind::Unsupported, "a folder on this computer has no server to run a command on"}));
}

}  // namespace
}  // namespace kivoro::remote
