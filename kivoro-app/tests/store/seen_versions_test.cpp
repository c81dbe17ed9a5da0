/*
 * Checks the record of which version of each key was last opened. record_opened_version changes
 * the store in memory and writes seen_versions.json, and a fresh open reads that file back. The
 * tests compare the exact file text, remove the file to see whether a write happens, and start
 * from a damaged file.
 */
#include "kivoro/app/store/seen_versions.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

class SeenVersionsTest : public StoreTest {
protected:
    fs::path file() const { return app / "seen_versions.json"; }
};

// Keys sort by bytes, not as numbers or without regard to case: "10" comes before "9", and "B"
// before "a". Recording "a" again replaces its version instead of adding a second entry.
TEST_F(SeenVersionsTest, RecordsSurviveARestartInByteOrder) {
    auto store = SeenVersions::open(roaming);
    for (auto key : {"b", "a", "B", "9", "10"})
        ASSERT_EQ(core::failure_text(record_opened_version(store, key, "1:2")), std::nullopt);
    ASSERT_EQ(core::failure_text(record_opened_version(store, "a", "-5:18446744073709551615")), std::nullopt);
    EXPECT_EQ(read_file(file()),
              "{\n  \"version\": 1,\n  \"opened\": {\n    \"10\": \"1:2\",\n    \"9\": \"1:2\",\n    \"B\": \"1:2\",\n"
              "    \"a\": \"-5:18446744073709551615\",\n    \"b\": \"1:2\"\n  }\n}");
    auto again = SeenVersions::open(roaming);
    EXPECT_EQ(again.opened, store.opened);
    EXPECT_EQ(again.lookup("a"), "-5:18446744073709551615");
    EXPECT_EQ(again.lookup("zz"), std::nullopt);
}

TEST_F(SeenVersionsTest, RecordingTheSameVersionWritesNothing) {
    auto store = SeenVersions::open(roaming);
    ASSERT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    // The removed file reveals writes: the same version leaves it missing, and the changed 1:3
    // brings it back.
    fs::remove(file());
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:3")), std::nullopt);
    EXPECT_TRUE(fs::exists(file()));
}

TEST_F(SeenVersionsTest, VersionTextOfAnEntry) {
    core::ManifestEntry e;
    e.publishedAtUnix = -12;
    // The largest 64-bit unsigned value must print in full. The time before the colon is signed
    // and may be negative.
    e.bytes = 18446744073709551615ull;
    EXPECT_EQ(version_text(e), "-12:18446744073709551615");
}

TEST_F(SeenVersionsTest, ParseFailureStartsEmptyAndKeepsTheOldText) {
    LogCapture log{{seen_versions_log_target}};
    // The closing braces are missing, so the text does not parse. Even the complete-looking entry
    // "old" is not salvaged.
    write_file(file(), "{\"opened\":{\"old\":\"1:1\"");
    auto store = SeenVersions::open(roaming);
    EXPECT_TRUE(store.opened.empty());
    ASSERT_EQ(log.warnings().size(), 1u);
    ASSERT_EQ(core::failure_text(record_opened_version(store, "new", "2:2")), std::nullopt);
    EXPECT_EQ(SeenVersions::open(roaming).opened, (std::map<std::string, std::string>{{"new", "2:2"}}));
    // The new record was written to seen_versions.json, and the damaged text still lies unchanged
    // beside it.
    EXPECT_EQ(read_file(app / "seen_versions.json.unreadable"), "{\"opened\":{\"old\":\"1:1\"");
}

}  // namespace
}  // namespace kivoro::app
