#include "kivoro/app/data_folders.hpp"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::app {
namespace fs = std::filesystem;

#ifdef _WIN32

std::optional<fs::path> roaming_data_folder() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    std::optional<fs::path> folder;
    if (SUCCEEDED(hr) && raw && *raw) folder = fs::path(raw);
    CoTaskMemFree(raw);
    return folder;
}

#else

namespace {

// An absolute path that, where it already exists, is a folder of this user's
// that no other user may write to.
bool usable(const fs::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;  // made on the first write, with our own rights
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & S_IWOTH) == 0;
}

std::optional<fs::path> from_env(const char* name, const char* below) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path folder = fs::path(value) / below;
    folder = folder.lexically_normal();
    if (!folder.empty() && folder.filename().empty()) folder = folder.parent_path();
    return usable(folder) ? std::optional(folder) : std::nullopt;
}

}  // namespace

std::optional<fs::path> roaming_data_folder() {
    if (auto xdg = from_env("XDG_DATA_HOME", "")) return xdg;
    return from_env("HOME", ".local/share");
}

#endif

std::optional<fs::path> app_data_folder(const std::optional<fs::path>& roaming) {
    if (!roaming) return std::nullopt;
    return *roaming / std::string(app_folder_name);
}

}  // namespace kivoro::app
