// Paths from and to UTF-8 text, the same on every system (the server's file
// names and our messages are UTF-8).
// Pure functions; any thread. Nothing throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivoro/core/base/text.hpp"
#include "kivoro/text/utf16.hpp"

namespace kivoro::core {

// Never throws. Windows names files in UTF-16, where bytes that are not
// UTF-8 cannot stand: there they are replaced (U+FFFD); elsewhere a name's
// bytes are kept as they are.
using text::utf8_path;

// The path as UTF-8 text; never throws. On Windows an unpaired surrogate in
// a name (a folder listing may hold one) becomes U+FFFD, where u8string()
// would throw; elsewhere the name's bytes are kept as they are.
inline std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    return text::from_wide_lossy(path.native());
#else
    return path.native();
#endif
}

// The file name without its last extension, as UTF-8 (U+FFFD for bytes that
// are not): "Main" for "/j/Main.kskp", "a.b" for "a.b.c"; a leading "."
// starts none (".hidden"), and "." and ".." stay whole.
inline std::string file_stem_text(const std::filesystem::path& path) {
    const std::string name = utf8_lossy(path_text(path.filename()));
    const auto dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace kivoro::core
