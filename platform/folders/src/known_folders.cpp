/*
 * Finds the user's data, state and picture folders, with one implementation for Windows and one
 * for other systems. Outside Windows the first two are built from an environment variable, tidied
 * and tested for fitness; if the XDG variable gives nothing usable, the folder below HOME is tried
 * the same way. Pictures is read from the user's user-dirs.dirs instead.
 */
#include "kivoro/folders/known_folders.hpp"

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::folders {
namespace sfs = std::filesystem;

#ifdef _WIN32

std::optional<sfs::path> known_folder(KnownFolder which) {
    const KNOWNFOLDERID& id = which == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData
                              : which == KnownFolder::LocalAppData ? FOLDERID_LocalAppData
                                                                   : FOLDERID_Pictures;
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
    std::optional<sfs::path> folder;
    if (SUCCEEDED(hr) && raw && *raw) folder = sfs::path(raw);
    // The caller owns the string and must free it even when the call failed; a null pointer is
    // accepted. The path above holds its own copy.
    CoTaskMemFree(raw);
    return folder;
}

#else

namespace {

// Absolute and, where it already exists, a folder of this user's that no
// other user may write to (a missing one is made later with our own rights).
bool usable(const sfs::path& folder) {
    // A relative path would change its meaning with the working directory.
    if (folder.empty() || !folder.is_absolute()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

std::optional<sfs::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so the caller goes on to its fallback.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return sfs::path(value);
}

std::optional<sfs::path> from_env(const char* name, const char* below) {
    auto base = env_path(name);
    if (!base) return std::nullopt;
    sfs::path folder = (*base / below).lexically_normal();
    // Appending an empty `below` leaves a trailing slash: "/h/data" becomes "/h/data/", whose
    // filename is empty, and parent_path turns it back into "/h/data". The root stays "/".
    if (!folder.empty() && folder.filename().empty()) folder = folder.parent_path();
    return usable(folder) ? std::optional(folder) : std::nullopt;
}

// XDG_PICTURES_DIR from $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<sfs::path> xdg_pictures_dir() {
    const auto home = env_path("HOME");
    auto config = env_path("XDG_CONFIG_HOME");
    if (!config && home) config = *home / ".config";
    if (!config) return std::nullopt;
    // A file that cannot be opened ends the loop at once, which gives none.
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
    while (std::getline(in, line)) {
        // The key must start the line, which also skips comments. The first match decides, even if
        // its value is unfit.
        if (line.rfind(kKey, 0) != 0) continue;
        std::string value = line.substr(kKey.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (!home) return std::nullopt;
            // "$HOME/Bilder" leaves "/Bilder". Its slashes must go, because joining an absolute
            // path to home would discard home.
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            return rest.empty() ? *home : *home / rest;
        }
        if (!value.empty() && value.front() == '/') return sfs::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<sfs::path> known_folder(KnownFolder which) {
    switch (which) {
    case KnownFolder::RoamingAppData:
        if (auto xdg = from_env("XDG_DATA_HOME", "")) return xdg;
        return from_env("HOME", ".local/share");
    case KnownFolder::LocalAppData:
        if (auto xdg = from_env("XDG_STATE_HOME", "")) return xdg;
        return from_env("HOME", ".local/state");
    case KnownFolder::Pictures: return xdg_pictures_dir();
    }
    return std::nullopt;
}

#endif

}  // namespace kivoro::folders
