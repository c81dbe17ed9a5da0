/*
 * Chooses, creates and checks the folder where the program keeps its own files. local_folder takes
 * the base from local_folder_base, makes what is missing and then puts the result through
 * private_folder_problem, whether the folder is new or was there before. Paths and error sentences
 * travel in one variant, so a caller must look at which one it holds.
 */
#include "kivoro/os/local_folder.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::os {
namespace fs = std::filesystem;

namespace {
// An empty variable counts as unset, so the caller goes on to its next choice.
std::optional<fs::path> env_path(const char* name) {
#ifdef _WIN32
    // The wide environment: the narrow one is in the ANSI code page, which
    // cannot hold every user name.
    const std::wstring wide_name(name, name + std::strlen(name));
    const wchar_t* v = _wgetenv(wide_name.c_str());
#else
    const char* v = std::getenv(name);
#endif
    if (!v || !*v) return std::nullopt;
    return fs::path(v);
}
}  // namespace

std::variant<fs::path, std::string> local_folder_base() {
    if (auto local = env_path("LOCALAPPDATA")) return *local;
#ifdef _WIN32
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec) return std::string("No local application-data folder is known on this system.");
    return tmp;
#else
    // A relative value is passed over, as it would name a different folder for each working
    // directory.
    if (auto state = env_path("XDG_STATE_HOME"); state && state->is_absolute()) return *state;
    if (auto home = env_path("HOME"); home && home->is_absolute()) return *home / ".local" / "state";
    return std::string(
        "No local folder is known for this user (neither LOCALAPPDATA, XDG_STATE_HOME nor HOME is set).");
#endif
}

std::optional<std::string> private_folder_problem(const fs::path& folder) {
#ifdef _WIN32
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return folder.u8string().empty() ? std::string("The local folder is missing.")
                                         : std::string("The local folder is not a folder.");
    return std::nullopt;
#else
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link standing in for the folder fails the
    // next test even when it points to a folder.
    if (::lstat(folder.c_str(), &st) != 0) return folder.string() + " cannot be read: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder.";
    if (st.st_uid != ::geteuid())
        return folder.string() + " belongs to another user, so Calvorin Kivoro keeps nothing there.";
    // Only the write bits matter: 0755 passes, while 0775 and 0777 are refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "Other users may write to " + folder.string() + ", so Calvorin Kivoro keeps nothing there.";
    return std::nullopt;
#endif
}

std::variant<fs::path, std::string> local_folder() {
    auto base = local_folder_base();
    if (auto* err = std::get_if<std::string>(&base)) return *err;
    const fs::path folder = std::get<fs::path>(base) / kLocalFolderName;
    std::error_code ec;
#ifdef _WIN32
    fs::create_directories(std::get<fs::path>(base), ec);
    fs::create_directory(folder, ec);
#else
    // The base's missing folders (~/.local, ~/.local/state) are the user's
    // own: others may read but never write them, whatever the umask.
    std::vector<fs::path> missing;
    // Climbs from the base to the nearest entry that exists. With only the home folder there,
    // missing becomes ~/.local/state, then ~/.local, and is made in reverse so that each parent
    // comes first. A dangling link counts as existing, since symlink_status does not follow it.
    for (fs::path p = std::get<fs::path>(base); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent; without this the climb could go on for ever.
        if (p == p.parent_path()) break;
    }
    // EEXIST is fine, as another process may have made the folder meanwhile. Any other failure
    // ends the loop, and the mkdir below reports it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) break;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return folder.string() + " could not be made: " + std::strerror(errno);
#endif
    // Needed after EEXIST above: mkdir leaves an existing entry's type, owner and mode as they
    // were.
    if (auto problem = private_folder_problem(folder)) return *problem;
    return folder;
}

bool owned_by_current_user(const fs::path& file) {
#ifdef _WIN32
    (void)file;
    return true;
#else
    struct stat st {};
    // A file that cannot be examined counts as not owned.
    if (::lstat(file.c_str(), &st) != 0) return false;
    return st.st_uid == ::geteuid();
#endif
}

}  // namespace kivoro::os
