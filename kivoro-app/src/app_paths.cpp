/*
 * Works out two folders from the environment: one for models, under the local application data or
 * temporary folder, and the user's pictures folder. The Windows build asks the shell for the
 * pictures folder, other builds read the XDG user-dirs file. Nothing is created here.
 */
#include "kivoro/app/app_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#endif

namespace kivoro::app {
namespace {

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME still falls back to
// $HOME/.config.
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
            // The slashes must go, since joining an absolute path would replace `home`: with
            // HOME=/home/u, "$HOME/Pictures" leaves "/Pictures", then "Pictures", giving
            // /home/u/Pictures.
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

std::filesystem::path models_dir() {
    std::filesystem::path base;
    if (auto local = env_path("LOCALAPPDATA")) {
        base = *local;
    } else {
        std::error_code ec;
        base = std::filesystem::temp_directory_path(ec);
        if (ec) base = std::filesystem::path("/tmp");
    }
    return base / "CalvorinKivoro" / "models";
}

std::optional<std::filesystem::path> pictures_known_folder() {
#ifdef _WIN32
    PWSTR path = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &path))) out = std::filesystem::path(path);
    // The shell's buffer is the caller's to free, even when the call failed; a null pointer is
    // accepted.
    CoTaskMemFree(path);
    return out;
#else
    return xdg_pictures_dir();
#endif
}

}  // namespace kivoro::app
