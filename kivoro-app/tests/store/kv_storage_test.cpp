#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/logging.hpp"

#include <gtest/gtest.h>

#include "store_test_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

class KvStorageTest : public StoreTest {};

TEST_F(KvStorageTest, TextsSurviveAReopen) {
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->get("settings"), std::nullopt);
    EXPECT_EQ(storage->set("settings", "(a:\"é\\n\")"), "");
    EXPECT_EQ(storage->set("other", ""), "");
    auto again = KvStorage::open(roaming);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get("settings"), "(a:\"é\\n\")");
    EXPECT_EQ(again->get("other"), "");
    EXPECT_EQ(file_names(app), std::vector<std::string>{"storage.json"});
}

TEST_F(KvStorageTest, SettingTheSameTextDoesNotRewrite) {
    auto storage = KvStorage::open(roaming);
    ASSERT_EQ(storage->set("k", "v"), "");
    fs::remove(app / "storage.json");
    EXPECT_EQ(storage->set("k", "v"), "");
    EXPECT_FALSE(fs::exists(app / "storage.json"));
}

TEST_F(KvStorageTest, NoDataFolderOffersNoStorage) {
    LogCapture log{{durable_log_target}};
    EXPECT_FALSE(KvStorage::open(std::nullopt));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"No place to keep settings between sessions on this system."});
}

TEST_F(KvStorageTest, UnparsableFileIsKeptAside) {
    LogCapture log{{durable_log_target}};
    write_file(app / "storage.json", "{\"entries\":{\"settings\":1}}");
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    EXPECT_EQ(storage->get("settings"), std::nullopt);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("The saved settings could not be read (")) << log.warnings()[0];
    EXPECT_EQ(read_file(app / "storage.json.unreadable"), "{\"entries\":{\"settings\":1}}");
}

}  // namespace
}  // namespace kivoro::app
