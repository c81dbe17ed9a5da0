/*
 * Runs KvStorage against a scratch data folder and looks at both what it returns and what it
 * leaves on disk. Texts set under a key go to storage.json in the app folder, and a second open of
 * the same folder has to find them there. The other cases cover a missing folder, a file that
 * cannot be read, file modes and a disk that runs full.
 */
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/logging.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/small_filesystem.hpp"
#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

class KvStorageTest : public StoreTest {};

TEST_F(KvStorageTest, TextsSurviveAReopen) {
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->get("settings"), std::nullopt);
    EXPECT_EQ(core::failure_text(storage->set("settings", "(a:\"é\\n\")")), std::nullopt);
    // An empty text is a stored value: after the reopen it comes back as "", not as the nullopt of
    // a key that was not set.
    EXPECT_EQ(core::failure_text(storage->set("other", "")), std::nullopt);
    auto again = KvStorage::open(roaming);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get("settings"), "(a:\"é\\n\")");
    EXPECT_EQ(again->get("other"), "");
    // The exact list also shows that no temporary file stays behind after two writes.
    EXPECT_EQ(file_names(app), std::vector<std::string>{"storage.json"});
}

TEST_F(KvStorageTest, SettingTheSameTextDoesNotRewrite) {
    auto storage = KvStorage::open(roaming);
    ASSERT_EQ(core::failure_text(storage->set("k", "v")), std::nullopt);
    // With the file gone, a write would show by bringing it back. The second set succeeds from the
    // text held in memory and leaves the disk alone.
    fs::remove(app / "storage.json");
    EXPECT_EQ(core::failure_text(storage->set("k", "v")), std::nullopt);
    EXPECT_FALSE(fs::exists(app / "storage.json"));
}

TEST_F(KvStorageTest, NoDataFolderOffersNoStorage) {
    LogCapture log{{durable_log_target}};
    EXPECT_FALSE(KvStorage::open(std::nullopt));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"No place to keep settings between sessions on this system."});
}

TEST_F(KvStorageTest, UnparsableFileIsKeptAside) {
    LogCapture log{{durable_log_target}};
    // This is valid JSON, but an entry must be text and 1 is a number. The whole file then counts
    // as unreadable: storage opens empty, warns once and keeps the old bytes under another name.
    write_file(app / "storage.json", "{\"entries\":{\"settings\":1}}");
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->get("settings"), std::nullopt);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("The saved settings could not be read (")) << log.warnings()[0];
    EXPECT_EQ(read_file(app / "storage.json.unreadable"), "{\"entries\":{\"settings\":1}}");
}

#ifndef _WIN32
// Masks off the file type and keeps the permission and special bits. A failed stat gives 0, which
// cannot pass for the expected 0700 or 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
#endif

// With a umask that lets everyone write, the data folder and the stored files
// are still the user's alone.
TEST_F(KvStorageTest, StoredFilesAndTheDataFolderAreTheOwnersAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no umask and no POSIX file modes";
#else
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test early.
    const mode_t old = ::umask(0);
    auto storage = KvStorage::open(roaming);
    const core::Done written = storage ? storage->set("known_hosts", "server key") : core::failed("no storage");
    ::umask(old);
    ASSERT_EQ(core::failure_text(written), std::nullopt);
    EXPECT_EQ(mode_of(app), 0700u);
    EXPECT_EQ(mode_of(app / "storage.json"), 0600u);
#endif
}

// A full disk: the write fails, the file keeps its old text and the
// temporary is gone, so the room it took is free again.
TEST_F(KvStorageTest, FullDiskKeepsTheOldFileAndLeavesNoTemporary) {
#ifdef _WIN32
    GTEST_SKIP() << kivoro::testing::kNoLittleRoomHere;
#else
    // The number returned names the step that failed, 10 to 14, and 0 means that all of them held.
    // ASSERT macros cannot be used in a function that returns a value.
    auto check = [](const fs::path& folder) {
        auto storage = KvStorage::open(folder);
        if (!storage || !storage->set("settings", "old")) return 10;
        const fs::path file = folder / "CalvorinKivoro" / "storage.json";
        const std::string before = read_file(file);
        // 3 << 20 is 3 MiB, which cannot fit in the 1 MiB (1 << 20) of room given below, so this
        // set has to fail.
        if (storage->set("settings", std::string(3 << 20, 'x'))) return 11;
        if (read_file(file) != before) return 12;
        if (file_names(file.parent_path()) != std::vector<std::string>{"storage.json"}) return 13;
        if (!storage->set("settings", "small again")) return 14;
        return 0;
    };
    EXPECT_EQ(kivoro::testing::run_with_little_room(1 << 20, roaming, check), 0);
#endif
}

}  // namespace
}  // namespace kivoro::app
