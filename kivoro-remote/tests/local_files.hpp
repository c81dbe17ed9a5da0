// Small helpers of the store tests for files of this computer.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace kivoro::remote::test
