// Paths from and to UTF-8 text, the same on every system (the server's file
// names and our messages are UTF-8).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivoro::core {

inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace kivoro::core
