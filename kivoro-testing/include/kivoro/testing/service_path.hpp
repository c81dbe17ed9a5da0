// The path by which the loopback services (Linux programs: sshd, ProFTPD, the
// HTTPS stand-in, a Unix child under Wine) reach a local path. Pure; any thread.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <filesystem>
#include <string>

#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::testing {

// The same path as UTF-8 text, or under Wine the Unix path Wine maps it to.
inline std::string service_side_path(const std::filesystem::path& path) {
#ifdef _WIN32
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    static const auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    const std::wstring full = std::filesystem::absolute(path).wstring();
    char* unix_path = to_unix ? to_unix(full.c_str()) : nullptr;
    if (!unix_path) return core::path_text(path);
    std::string out = unix_path;
    ::HeapFree(::GetProcessHeap(), 0, unix_path);
    return out;
#else
    return core::path_text(path);
#endif
}

}  // namespace kivoro::testing
