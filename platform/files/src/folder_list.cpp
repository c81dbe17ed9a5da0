#include "kivoro/files/folder_list.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include "kivoro/text/utf16.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace kivoro::files {

std::int64_t unix_seconds_from_file_time(std::uint64_t file_time) {
    constexpr std::uint64_t epoch = 116444736000000000ull;
    if (file_time < epoch) return 0;
    return static_cast<std::int64_t>((file_time - epoch) / 10000000ull);
}

#ifdef _WIN32

FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) return file_error("list", folder, static_cast<int>(GetLastError()));
    do {
        std::wstring_view w(found.cFileName);
        if (w == L"." || w == L"..") continue;
        FolderEntry e;
        e.name = text::from_wide_lossy(w);
        const DWORD attrs = found.dwFileAttributes;
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && (found.dwReserved0 & 0x20000000))  // a name-surrogate tag
            e.kind = FolderEntry::Kind::Link;
        else if (attrs & FILE_ATTRIBUTE_DIRECTORY)
            e.kind = FolderEntry::Kind::Folder;
        else
            e.kind = FolderEntry::Kind::File;
        e.modified = unix_seconds_from_file_time((static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                                 found.ftLastWriteTime.dwLowDateTime);
        entries.push_back(std::move(e));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return entries;
}

#else

FileResult<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, bool file_times) {
    std::vector<FolderEntry> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return file_error("list", folder, errno);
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
        const bool need_stat = type == DT_UNKNOWN || (type == DT_REG && file_times);
        struct stat st {};
        if (need_stat) {
            if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                e.kind = FolderEntry::Kind::Unreadable;
                entries.push_back(std::move(e));
                continue;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        e.kind = type == DT_DIR   ? FolderEntry::Kind::Folder
                 : type == DT_LNK ? FolderEntry::Kind::Link
                 : type == DT_REG ? FolderEntry::Kind::File
                                  : FolderEntry::Kind::Other;
        if (e.kind == FolderEntry::Kind::File && file_times && need_stat)
            e.modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
        entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return entries;
}

#endif

}  // namespace kivoro::files
