/*
 * Answers questions about processes and paths, with one set of functions for Windows and one for
 * POSIX. Failures come back as false, an empty path or nullopt, and each function stands alone
 * with no shared state.
 */
#include "kivoro/os/process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <unistd.h>
#endif

#include <string>
#include <vector>

namespace kivoro::os {

#ifdef _WIN32

uint32_t current_process_id() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool process_alive(uint32_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Being denied access proves that the process exists.
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A result as long as the buffer means the path was cut, so it is not used.
    if (n == 0 || n >= buf.size()) return {};
    return std::filesystem::path(std::wstring(buf.data(), n));
}

std::optional<std::filesystem::path> full_path(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    const std::wstring in = path.wstring();
    // Asked without a buffer, the call returns the length with the closing null; the second call
    // returns it without. For a four-character result need is 5 and got is 4, so got >= need means
    // the text no longer fits.
    const DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (need == 0) return std::nullopt;
    std::wstring out(need, L'\0');
    const DWORD got = GetFullPathNameW(in.c_str(), need, out.data(), nullptr);
    if (got == 0 || got >= need) return std::nullopt;
    out.resize(got);
    return std::filesystem::path(out);
}

#else

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

bool process_alive(uint32_t pid) {
    // kill treats 0 and negative ids as process groups or as every process, and larger values
    // would turn negative as pid_t.
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;  // it exists, under another user
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> full_path(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return std::nullopt;
    // Works on the text alone: a/../b becomes b under the working directory, even if a does not
    // exist.
    return abs.lexically_normal();
}

#endif

}  // namespace kivoro::os
