// Scratch files for tests: a private folder removed with everything in it,
// whole-file writes (parents made) and reads, a file's time set without
// following links, a FIFO, environment variables set for a scope, and a thread-safe
// collector of reported lines. Portable (Windows forms beside the POSIX ones).
// Any thread for the collector (it takes a lock); the files and the
// environment on the test's thread. A scratch folder that cannot be made
// aborts.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/testing/text_files.hpp"
#include "kivoro/env/environment.hpp"
#include "kivoro/text/utf16.hpp"

namespace kivoro::testing {

// A fresh folder from mkdtemp (on Windows one named by the process and a
// count), removed with everything in it on scope exit.
struct TempFolder {
    std::filesystem::path path;
#ifdef _WIN32
    TempFolder() {
        static int made = 0;
        const std::string base = "kivoro-sources-" + std::to_string(::_getpid()) + "-";
        do path = std::filesystem::temp_directory_path() / (base + std::to_string(made++));
        while (!std::filesystem::create_directory(path));
    }
#else
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivoro-sources-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
#endif
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

// Sets the last access and change of `p` itself (a link is not followed)
// to whole Unix seconds; whether it could.
#ifdef _WIN32
inline bool set_mtime(const std::filesystem::path& p, std::int64_t unix_seconds) {
    const HANDLE h = ::CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // FILETIME counts 100 ns from 1601-01-01, 11644473600 s before 1970.
    const auto ticks = static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
    FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool ok = ::SetFileTime(h, nullptr, &t, &t) != 0;
    ::CloseHandle(h);
    return ok;
}
#else
inline bool set_mtime(const std::filesystem::path& p, std::int64_t unix_seconds) {
    struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
#endif

// Makes a FIFO (mode 0600) at `p`; whether it could. Never on Windows, whose
// named pipes live apart from the folders.
inline bool make_fifo([[maybe_unused]] const std::filesystem::path& p) {
#ifdef _WIN32
    return false;
#else
    return ::mkfifo(p.c_str(), 0600) == 0;
#endif
}

// Sets an environment variable of this process to UTF-8 `value`, or removes
// it when there is none. On Windows the wide environment is set, and a
// variable set to "" is removed (the C runtime keeps no empty values).
inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    auto wide_name = text::to_wide(name);
    auto wide_value = text::to_wide(value ? *value : std::string());
    if (!wide_name.ok() || !wide_value.ok()) std::abort();  // a test's own names and values are text
    ::_wputenv_s(wide_name.value().c_str(), wide_value.value().c_str());
#else
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
#endif
}

// Local time is UTC from here on (TZ=UTC, read again by the C runtime), for
// tests of local-time texts.
inline void use_utc_as_local_time() {
    set_env("TZ", "UTC");
#ifdef _WIN32
    ::_tzset();
#else
    ::tzset();
#endif
}

// Environment variables set for one scope: each keeps the value it had
// before its first `set` and gets it back when the object goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) set(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_env(it->first.c_str(), it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const char* name, const std::optional<std::string>& value) {
        if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; }))
            saved_.emplace_back(name, current(name));
        set_env(name, value);
    }
    void set(const char* name, const std::string& value) { set(name, std::optional<std::string>(value)); }
    // Null removes the variable.
    void set(const char* name, const char* value) {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    // A folder or file as the variable's UTF-8 text.
    void set(const char* name, const std::filesystem::path& value) {
        auto text = text::path_to_utf8(value);
        if (!text.ok()) std::abort();  // a test's own paths are text
        set(name, text.value());
    }

private:
    static std::optional<std::string> current(const char* name) {
#ifdef _WIN32
        return env::environment_text(name);
#else
        const char* v = std::getenv(name);  // any bytes, to be put back as they were
        return v ? std::optional<std::string>(v) : std::nullopt;
#endif
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lines reported from any thread, in the order they came.
struct Lines {
    std::mutex m;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(m);
            lines.push_back(l);
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
    bool has(const std::string& line) {
        auto all = get();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

}  // namespace kivoro::testing
