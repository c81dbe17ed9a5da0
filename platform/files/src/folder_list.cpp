/*
 * Lists the direct children of a folder through the Win32 find calls or POSIX readdir, and
 * converts between Unix time and Windows file time, which counts 100 ns ticks from 1601. The plain
 * listing reports modification times in whole Unix seconds, while the timed one reports file-time
 * ticks and an ownership flag on both platforms. Links are reported as links and not followed.
 * Failure to open the folder returns a FileError; on POSIX, an entry that cannot be examined stays
 * in the list, marked Unreadable.
 */
#include "kivoro/files/folder_list.hpp"

#include <cerrno>
#include <optional>

#ifdef _WIN32
#include <windows.h>

#include "kivoro/text/utf16.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::files {

// Times before 1970 become 0 and fractions of a second are dropped: 116444736019999999 gives 1.
std::int64_t unix_seconds_from_file_time(std::uint64_t file_time) {
    constexpr std::uint64_t epoch = 116444736000000000ull;
    if (file_time < epoch) return 0;
    return static_cast<std::int64_t>((file_time - epoch) / 10000000ull);
}

std::uint64_t file_time_from_unix(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t epoch_seconds = 11644473600;  // 1601 to 1970
    // Floor division keeps times before 1970 on the right side of a tick.
    std::int64_t ticks = nanoseconds / 100;
    // C++ division rounds toward zero, so a negative remainder needs one more step down: -150 ns
    // gives -1, then -2 ticks.
    if (nanoseconds % 100 < 0) --ticks;
    // Must precede the cast below, because a negative sum would turn into a huge unsigned value.
    if (seconds < -epoch_seconds) return 0;
    const std::uint64_t whole = static_cast<std::uint64_t>(seconds + epoch_seconds) * 10000000ull;
    if (ticks < 0 && whole < static_cast<std::uint64_t>(-ticks)) return 0;
    // Negative ticks wrap when cast, so the unsigned sum subtracts them; the check above keeps the
    // result from passing below 0.
    return whole + static_cast<std::uint64_t>(ticks);
}

#ifdef _WIN32

namespace {

FolderEntry::Kind kind_of(const WIN32_FIND_DATAW& found) {
    const DWORD attrs = found.dwFileAttributes;
    // Tested before the directory bit because a link to a folder carries both attributes.
    // dwReserved0 holds a reparse tag only when the reparse attribute is set; other reparse points
    // are classed as ordinary folders or files.
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (found.dwReserved0 & 0x20000000))  // a name-surrogate tag
        return FolderEntry::Kind::Link;
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FolderEntry::Kind::Folder;
    return FolderEntry::Kind::File;
}

// Calls `take` for each entry but "." and "..".
template <class Take>
std::optional<FileError> each_entry(const std::filesystem::path& folder, Take take) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return file_error("list", folder, static_cast<int>(GetLastError()));
    do {
        std::wstring_view w(found.cFileName);
        // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
        if (w == L"." || w == L"..") continue;
        take(found);
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return std::nullopt;
}

// Joins the two 32-bit halves; the high one is widened first, since shifting a 32-bit value by 32
// is undefined.
std::uint64_t written_of(const WIN32_FIND_DATAW& found) {
    return (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
           found.ftLastWriteTime.dwLowDateTime;
}

}  // namespace

// The flag is ignored here: the find data already carries the write time, so it is filled in for
// folders and links too.
FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool) {
    std::vector<FolderEntry> entries;
    auto failed = each_entry(folder, [&](const WIN32_FIND_DATAW& found) {
        FolderEntry e;
        e.name = text::from_wide_lossy(found.cFileName);
        e.kind = kind_of(found);
        e.modified = unix_seconds_from_file_time(written_of(found));
        entries.push_back(std::move(e));
    });
    if (failed) return *failed;
    return entries;
}

FileResult<std::vector<TimedEntry>> list_folder_timed(const std::filesystem::path& folder) {
    std::vector<TimedEntry> entries;
    auto failed = each_entry(folder, [&](const WIN32_FIND_DATAW& found) {
        // No owner is looked up here, so own is true for each entry.
        entries.push_back({text::from_wide_lossy(found.cFileName), kind_of(found), written_of(found), true});
    });
    if (failed) return *failed;
    return entries;
}

#else

FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool file_times) {
    std::vector<FolderEntry> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return file_error("list", folder, errno);
    // The descriptor belongs to dir and closedir releases it, so it must not be closed separately.
    const int dfd = ::dirfd(dir);
    for (;;) {
        errno = 0;
        dirent* d = ::readdir(dir);
        if (!d) break;  // the end, or an entry that cannot be read ends the listing
        std::string_view n(d->d_name);
        if (n == "." || n == "..") continue;
        FolderEntry e;
        e.name = std::string(n);
        unsigned char type = d->d_type;
        // Saves a stat call per entry where readdir already gives the type; only an unknown type,
        // or a regular file whose time is wanted, needs one.
        const bool need_stat = type == DT_UNKNOWN || (type == DT_REG && file_times);
        struct stat st {};
        if (need_stat) {
            // Resolving the name against the open directory avoids rebuilding the path, and
            // AT_SYMLINK_NOFOLLOW describes the link itself, not its target.
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                e.kind = FolderEntry::Kind::Unreadable;
                entries.push_back(std::move(e));
                continue;
            }
            type = S_ISDIR(st.st_mode)   ? DT_DIR
                   : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG
                                         : DT_UNKNOWN;
        }
        e.kind = type == DT_DIR   ? FolderEntry::Kind::Folder
                 : type == DT_LNK ? FolderEntry::Kind::Link
                 : type == DT_REG ? FolderEntry::Kind::File
                                  : FolderEntry::Kind::Other;
        // st holds real data only after a stat. Times before 1970 become 0, matching
        // unix_seconds_from_file_time.
        if (e.kind == FolderEntry::Kind::File && file_times && need_stat)
            e.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return entries;
}

// Unlike list_folder, this stats each entry, since readdir supplies neither owner nor time.
FileResult<std::vector<TimedEntry>> list_folder_timed(const std::filesystem::path& folder) {
    std::vector<TimedEntry> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return file_error("list", folder, errno);
    const int dfd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    while (dirent* d = ::readdir(dir)) {
        std::string_view n(d->d_name);
        if (n == "." || n == "..") continue;
        TimedEntry e;
        e.name = std::string(n);
        struct stat st {};
        if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e.kind = FolderEntry::Kind::Unreadable;
            // With the owner unknown, the entry is not claimed as the user's own.
            e.own = false;
        } else {
            e.kind = S_ISDIR(st.st_mode)   ? FolderEntry::Kind::Folder
                     : S_ISLNK(st.st_mode) ? FolderEntry::Kind::Link
                     : S_ISREG(st.st_mode) ? FolderEntry::Kind::File
                                           : FolderEntry::Kind::Other;
            e.written = file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            // Compares with the effective user id, which is the one used for file access checks.
            e.own = st.st_uid == me;
        }
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return entries;
}

#endif

}  // namespace kivoro::files
