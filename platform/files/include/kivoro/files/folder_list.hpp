// One folder's entries as the system lists them, in its order, without
// following links: FindFirstFileExW on Windows (every entry's time comes
// with the listing), readdir with fstatat only where needed here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kivoro/files/files.hpp"

namespace kivoro::files {

struct FolderEntry {
    enum class Kind { File, Folder, Link, Other, Unreadable };
    // The name: bytes as they are on POSIX; UTF-8 on Windows (an unpaired
    // surrogate becomes U+FFFD).
    std::string name;
    Kind kind = Kind::Other;
    std::int64_t modified = 0;  // Unix seconds of a file's last change, when asked for
};

// "." and ".." left out. `file_times`: fill `modified` for files.
FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool file_times);

// Whole Unix seconds of a Windows FILETIME (100 ns since 1601); 0 before 1970.
std::int64_t unix_seconds_from_file_time(std::uint64_t file_time);

}  // namespace kivoro::files
