// Small helpers of the store tests for files of this computer.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kivoro/remote/store.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::remote::test {

using kivoro::testing::read_text;

inline void spit(const std::filesystem::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// The names in a local folder, sorted (left-over temporary files show here).
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// read_part of a store on `file` (holding "0123456789") and `folder`: the
// ranges within, across and past the end, and the failures of a missing
// file and of a folder.
inline void expect_ranged_reads(FileStore& store, const std::string& file, const std::string& folder) {
    const std::tuple<std::uint64_t, std::size_t, const char*> cases[] = {
        {0, 4, "0123"}, {3, 4, "3456"}, {8, 5, "89"}, {10, 3, ""}, {40, 3, ""}, {0, 100, "0123456789"}};
    for (auto [offset, length, text] : cases) {
        auto r = store.read_part(file, offset, length);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r.value(), bytes(text)) << offset << "+" << length;
    }
    auto missing = store.read_part(file + ".none", 0, 4);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_FALSE(store.read_part(folder, 0, 4));
}

}  // namespace kivoro::remote::test
