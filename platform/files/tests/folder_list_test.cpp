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
    { std::ofstream(folder / std::get<sfs::path>(kivoro::text::path_from_utf8(name))) << "x"; }
    const auto now = std::chrono::system_clock::now();
    auto listed = list_folder(folder, true);
    ASSERT_TRUE(std::holds_alternative<std::vector<FolderEntry>>(listed)) << std::get<FileError>(listed).text;
    auto entries = std::get<std::vector<FolderEntry>>(listed);
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "3 Main Model");
    EXPECT_EQ(entries[0].kind, FolderEntry::Kind::Folder);
    EXPECT_EQ(entries[1].name, name);
    EXPECT_EQ(entries[1].kind, FolderEntry::Kind::File);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    EXPECT_LE(std::abs(entries[1].modified - seconds), 120) << entries[1].modified;

    auto missing = list_folder(folder / "missing", false);
    ASSERT_TRUE(std::holds_alternative<FileError>(missing));
    EXPECT_TRUE(std::get<FileError>(missing).not_found);
    sfs::remove_all(folder);

    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull), 0);
    EXPECT_EQ(unix_seconds_from_file_time(116444736000000000ull + 15'000'000ull), 1);  // 1.5 s: whole seconds
    EXPECT_EQ(unix_seconds_from_file_time(1), 0);  // before 1970
}
