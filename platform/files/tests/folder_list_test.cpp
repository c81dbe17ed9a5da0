/*
 * Checks the two folder listings and the conversions between Unix time and Windows file time,
 * which counts 100 ns units from 1601. The listing tests build a small folder under a random name,
 * list it, sort the entries by name and compare them by position, then list a missing folder to
 * see not_found. The conversion checks need no disk and use fixed numbers.
 */
#include "kivoro/files/folder_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "kivoro/text/utf16.hpp"

namespace sfs = std::filesystem;
using namespace kivoro::files;

TEST(FolderList, KindsNamesAndTimes) {
    const sfs::path folder = sfs::temp_directory_path() / ("kivoro-list-" + std::to_string(std::random_device{}()));
    sfs::create_directories(folder / "3 Main Model");
    const std::string name = "Halle \xC3\xBC main.skp";
    { std::ofstream(folder / kivoro::text::path_from_utf8(name).value()) << "x"; }
    const auto now = std::chrono::system_clock::now();
    auto listed = list_folder(folder, true);
    ASSERT_TRUE(listed.ok()) << listed.error().text;
    auto entries = listed.value();
    // The order of a listing is not relied on. Sorted by bytes, "3" comes before "H", so the
    // folder is entry 0 and the file entry 1.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "3 Main Model");
    EXPECT_EQ(entries[0].kind, FolderEntry::Kind::Folder);
    EXPECT_EQ(entries[1].name, name);
    EXPECT_EQ(entries[1].kind, FolderEntry::Kind::File);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Two minutes of slack absorb a coarse file system clock or a slow run.
    EXPECT_LE(std::abs(entries[1].modified - seconds), 120) << entries[1].modified;

    auto missing = list_folder(folder / "missing", false);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found);
    sfs::remove_all(folder);

    // 116444736000000000 is the number of 100 ns units from 1601 to 1970, so it must give Unix
    // time 0. One second is 10000000 units.
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull), 0);
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull + 15'000'000ull), 1);  // 1.5 s: whole seconds
    EXPECT_EQ(unix_seconds_from_file_time(1), 0);                                      // before 1970
}

TEST(FolderList, TimedEntriesCarryFullTimesKindsAndOwner) {
    const sfs::path folder = sfs::temp_directory_path() / ("kivoro-timed-" + std::to_string(std::random_device{}()));
    sfs::create_directories(folder / "upload-1");
    { std::ofstream(folder / "upload-file") << "x"; }
#ifndef _WIN32
    sfs::create_directory_symlink(folder / "upload-1", folder / "upload-link");
#endif
    // Thirty hours back is far from the time of creation, so a listing that reported the wrong
    // time would miss the window below.
    const auto set = sfs::file_time_type::clock::now() - std::chrono::hours(30);
    sfs::last_write_time(folder / "upload-file", set);
    const auto before = std::chrono::system_clock::now();

    auto listed = list_folder_timed(folder);
    ASSERT_TRUE(listed.ok()) << listed.error().text;
    auto entries = listed.value();
    // The names differ first after "upload-", where "1" sorts before "f" and "f" before "l". That
    // gives folder, file, link.
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
#ifndef _WIN32
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].name, "upload-link");
    EXPECT_EQ(entries[2].kind, FolderEntry::Kind::Link);  // not followed
#else
    ASSERT_EQ(entries.size(), 2u);
#endif
    EXPECT_EQ(entries[0].name, "upload-1");
    EXPECT_EQ(entries[0].kind, FolderEntry::Kind::Folder);
    EXPECT_EQ(entries[1].kind, FolderEntry::Kind::File);
    for (const auto& e : entries) EXPECT_TRUE(e.own) << e.name;
    // The file's time is the one set, in the system clock's terms.
    const std::int64_t now_ticks =
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count() / 100 +
        116444736000000000ll;
    // The age in 100 ns units: 30 hours are 108000 s or 1080000000000 units, and ten minutes
    // either way are accepted.
    const std::int64_t age = now_ticks - static_cast<std::int64_t>(entries[1].written);
    EXPECT_GT(age, 30ll * 3600 * 10000000 - 600ll * 10000000) << entries[1].written;
    EXPECT_LT(age, 30ll * 3600 * 10000000 + 600ll * 10000000) << entries[1].written;
    // The folder was only just made, so its time must lie within ten minutes of now. The absolute
    // value allows for clocks that differ slightly in either direction.
    const std::int64_t folder_age = now_ticks - static_cast<std::int64_t>(entries[0].written);
    EXPECT_LT(std::abs(folder_age), 600ll * 10000000) << entries[0].written;

    auto missing = list_folder_timed(folder / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found);
    sfs::remove_all(folder);
}

TEST(FolderList, FileTimesFromUnixTimes) {
    const struct {
        std::int64_t seconds, nanoseconds;
        std::uint64_t file_time;
    } cases[] = {
        {0, 0, 116444736000000000ull},
        {1, 999999999, 116444736000000000ull + 19999999ull},  // cut to the 100 ns unit
        {0, -1, 116444736000000000ull - 1},                   // floor, not toward zero
        {-11644473600, 0, 0},                                 // 1601 itself
        {-11644473601, 0, 0},                                 // before 1601
        {2000000000, 500, 116444736000000000ull + 20000000000000005ull},
    };
    // For example, -11644473600 s is -116444736000000000 units, which cancels the offset to 0;
    // earlier times also give 0, as the unsigned result cannot go below it. In the last case 500
    // ns add 5 units.
    for (const auto& c : cases)
        EXPECT_EQ(file_time_from_unix(c.seconds, c.nanoseconds), c.file_time) << c.seconds << " s " << c.nanoseconds;
}
