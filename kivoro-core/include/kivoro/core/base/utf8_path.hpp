// Paths from and to UTF-8 text, the same on every system (the server's file
// names and our messages are UTF-8).
// Pure functions; any thread. Nothing throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivoro/core/base/text.hpp"

namespace kivoro::core {

// Never throws. Windows names files in UTF-16, where bytes that are not
// UTF-8 cannot stand: there they are replaced (U+FFFD); elsewhere a name's
// bytes are kept as they are.
inline std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
    const std::string valid = utf8_lossy(text);
    return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
#else
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#endif
}

inline std::string path_text(const std::filesystem::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace kivoro::core
