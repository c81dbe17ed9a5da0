// One folder's entries as the system lists them, in its order, without
// following links: FindFirstFileExW on Windows (every entry's time comes
// with the listing), readdir with fstatat only where needed here.
// Any thread; blocks on the file system. Failures are FileErrors; nothing
// throws.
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

// An entry with its last write at full precision, for age rules that must
// match on both systems.
struct TimedEntry {
    std::string name;  // as in FolderEntry
    FolderEntry::Kind kind = FolderEntry::Kind::Other;
    std::uint64_t written = 0;  // last write, 100 ns units since 1601 (a Windows file time)
    bool own = true;            // POSIX: the effective user owns it; always true on Windows
};

// Every entry with its time and owner ("." and ".." left out); an entry that
// cannot be looked at comes back as Unreadable with no time.
FileResult<std::vector<TimedEntry>> list_folder_timed(const std::filesystem::path& folder);

// The Windows file time (100 ns units since 1601) of a Unix time given as
// seconds and nanoseconds; 0 before 1601.
std::uint64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// Whole Unix seconds of a Windows FILETIME (100 ns since 1601); 0 before 1970.
std::int64_t unix_seconds_from_file_time(std::uint64_t file_time);

}  // namespace kivoro::files
