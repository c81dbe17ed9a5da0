#include "kivoro/app/store/locations.hpp"

#include "kivoro/os/local_folder.hpp"

#include <cstdlib>
#include <fstream>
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

// ---- Folders the application writes into ----------------------------------

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

#ifndef _WIN32
// XDG_PICTURES_DIR from $XDG_CONFIG_HOME/user-dirs.dirs ("$HOME/..." or an absolute path).
std::optional<std::filesystem::path> xdg_pictures_dir() {
    const auto home = env_path("HOME");
    auto config = env_path("XDG_CONFIG_HOME");
    if (!config && home) config = *home / ".config";
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    constexpr std::string_view kKey = "XDG_PICTURES_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(kKey, 0) != 0) continue;
        std::string value = line.substr(kKey.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) {
            if (!home) return std::nullopt;
            std::string rest = value.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            return rest.empty() ? *home : *home / rest;
        }
        if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
        return std::nullopt;
    }
    return std::nullopt;
}
#endif

}  // namespace

std::variant<std::filesystem::path, std::string> local_folder() { return os::local_folder(); }

std::filesystem::path models_dir() {
    auto local = local_folder();
    if (auto* folder = std::get_if<std::filesystem::path>(&local)) return *folder / "models";
    return {};
}

std::filesystem::path job_log_path() {
    auto local = local_folder();
    if (auto* folder = std::get_if<std::filesystem::path>(&local)) return *folder / "logs" / "jobs-drive.log";
    return {};
}

std::optional<std::filesystem::path> pictures_known_folder() {
#ifdef _WIN32
    PWSTR path = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &path))) out = std::filesystem::path(path);
    CoTaskMemFree(path);
    return out;
#else
    return xdg_pictures_dir();
#endif
}

std::optional<std::filesystem::path> durable_path(std::string_view file_name, const std::optional<std::filesystem::path>& roaming) {
    auto folder = app_data_folder(roaming);
    if (!folder) return std::nullopt;
    return *folder / std::string(file_name);
}

}  // namespace kivoro::app
