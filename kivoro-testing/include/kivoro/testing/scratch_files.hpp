// Scratch files for tests: a private folder removed with everything in it,
// whole-file writes (parents made) and reads, a file's time set without
// following links (not on Windows), and a thread-safe collector of reported
// lines.
// Any thread for the collector (it takes a lock); the files on the test's
// thread. A scratch folder that cannot be made aborts.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/testing/text_files.hpp"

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

#ifndef _WIN32
// Sets the last access and change of `p` itself (a link is not followed)
// to whole Unix seconds; whether it could.
inline bool set_mtime(const std::filesystem::path& p, std::int64_t unix_seconds) {
    struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}
#endif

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
