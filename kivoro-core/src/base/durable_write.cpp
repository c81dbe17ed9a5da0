#include "kivoro/core/base/durable_write.hpp"

#include "kivoro/core/base/utf8_path.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& p, const std::string& what) {
    return "Could not write " + path_text(p) + ": " + what + ".";
}

std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

#ifndef _WIN32
std::string errno_text() { return std::strerror(errno); }
#endif

std::atomic<std::uint64_t> temporary_counter{0};

unsigned long process_number() {
#ifdef _WIN32
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// Names are tried until one is free; a folder full of our own leftovers is
// the only way to use them all up.
constexpr int kNameAttempts = 1000;

}  // namespace

TemporarySibling create_temporary_sibling(const fs::path& base, std::string_view suffix, FileAccess access) {
    TemporarySibling temp;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temp.path = base;
        temp.path += "." + std::to_string(process_number()) + "-" + std::to_string(temporary_counter.fetch_add(1)) +
                     std::string(suffix);
        errno = 0;
#ifdef _WIN32
        (void)access;  // files below the user's profile are the user's alone already
        // CREATE_NEW itself: older C runtimes ignore fopen's "x".
        HANDLE h = CreateFileW(temp.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;
            temp.error = std::error_code(static_cast<int>(e), std::system_category());
            return temp;
        }
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
        if (fd < 0) CloseHandle(h);
        temp.file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
        if (temp.file) return temp;
        if (fd >= 0) _close(fd);
        temp.error = std::make_error_code(std::errc::io_error);
        std::error_code ignored;
        fs::remove(temp.path, ignored);
        return temp;
#else
        const int fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                              access == FileAccess::Private ? 0600 : 0666);
        if (fd >= 0) {
            if (access == FileAccess::Private && ::fchmod(fd, 0600) != 0) {
                temp.error = last_error();
                ::close(fd);
                std::error_code ignored;
                fs::remove(temp.path, ignored);
                return temp;
            }
            temp.file = ::fdopen(fd, "wb");
            if (temp.file) return temp;
            temp.error = last_error();
            ::close(fd);
            std::error_code ignored;
            fs::remove(temp.path, ignored);
            return temp;
        }
        if (errno != EEXIST) {
            temp.error = last_error();
            return temp;
        }
#endif
    }
    temp.error = std::make_error_code(std::errc::file_exists);
    return temp;
}

void discard_temporary(TemporarySibling& temp) {
    if (temp.file) std::fclose(temp.file);
    temp.file = nullptr;
    std::error_code ignored;
    if (!temp.path.empty()) fs::remove(temp.path, ignored);
}

std::error_code finish_temporary(TemporarySibling& temp) {
    errno = 0;
    bool ok = std::fflush(temp.file) == 0;
    std::error_code error = ok ? std::error_code() : last_error();
#ifdef _WIN32
    if (ok && !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(temp.file))))) {
        ok = false;
        error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
#else
    if (ok && ::fsync(::fileno(temp.file)) != 0) {
        ok = false;
        error = last_error();
    }
#endif
    errno = 0;
    if (std::fclose(temp.file) != 0 && ok) {
        ok = false;
        error = last_error();
    }
    temp.file = nullptr;
    if (!ok) discard_temporary(temp);
    return error;
}

namespace {

bool process_is_gone(unsigned long pid) {
#ifdef _WIN32
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    const bool gone = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return gone;
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

// The process id of a name "{stem}.{pid}-{n}{suffix}", or 0 when it is not one.
unsigned long temporary_pid(std::string_view name, std::string_view stem, std::string_view suffix) {
    if (name.size() <= stem.size() + suffix.size() + 3 || !name.starts_with(stem) || !name.ends_with(suffix) ||
        name[stem.size()] != '.')
        return 0;
    const std::string_view middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) return 0;
    unsigned long pid = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i == dash) continue;
        if (middle[i] < '0' || middle[i] > '9') return 0;
        if (i < dash) {
            if (pid > 100000000) return 0;
            pid = pid * 10 + static_cast<unsigned long>(middle[i] - '0');
        }
    }
    return pid;
}

}  // namespace

void remove_stale_temporaries(const fs::path& base, std::string_view suffix) {
    std::error_code ec;
    const fs::path folder = base.parent_path().empty() ? fs::path(".") : base.parent_path();
    const std::string stem = path_text(base.filename());
    const auto old_enough = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        const unsigned long pid = temporary_pid(name, stem, suffix);
        if (pid == 0 || pid == process_number() || !process_is_gone(pid)) continue;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec) || it->last_write_time(file_ec) > old_enough || file_ec) continue;
        fs::remove(it->path(), file_ec);
    }
}

std::error_code create_folders(const fs::path& folder, FileAccess access) {
    std::error_code ec;
    if (folder.empty()) return {};
#ifndef _WIN32
    if (access == FileAccess::Private) {
        // The missing folders, outermost first, each made 0700 explicitly.
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0700) != 0) {
                if (errno == EEXIST && fs::is_directory(*it, ec)) continue;  // made meanwhile by someone else
                return last_error();
            }
            if (::chmod(it->c_str(), 0700) != 0) return last_error();
        }
        if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
        return {};
    }
#else
    (void)access;
#endif
    fs::create_directories(folder, ec);
    return ec;
}

std::string flush_file(const fs::path& path) {
#ifdef _WIN32
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return describe(path, "cannot open it to flush");
    BOOL ok = FlushFileBuffers(h);
    CloseHandle(h);
    return ok ? std::string() : describe(path, "flushing it to the disk failed");
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return describe(path, errno_text());
    int rc = ::fsync(fd);
    std::string err = rc == 0 ? std::string() : describe(path, errno_text());
    ::close(fd);
    return err;
#endif
}

std::string flush_folder(const fs::path& folder) {
#ifdef _WIN32
    (void)folder;
    return {};
#else
    fs::path dir = folder.empty() ? fs::path(".") : folder;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return describe(dir, errno_text());
    ::fsync(fd);  // some file systems refuse fsync on folders; the rename stands regardless
    ::close(fd);
    return {};
#endif
}

std::string rename_durably(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return "Could not move " + path_text(from) + " to " + path_text(to) + ": " + ec.message() + ".";
    return flush_folder(to.parent_path());
}

std::string write_file_durably(const fs::path& target, std::span<const std::byte> bytes, std::string_view temp_suffix,
                               FileAccess access) {
    const fs::path parent = target.parent_path();
    if (std::error_code ec = create_folders(parent, access)) return describe(target, ec.message());
    TemporarySibling temp = create_temporary_sibling(target, temp_suffix, access);
    if (!temp.file) return describe(target, temp.error.message());
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, temp.file);
        if (n == 0) {
            const std::error_code error = last_error();
            discard_temporary(temp);
            return describe(target, error.message());
        }
        done += n;
    }
    if (std::error_code error = finish_temporary(temp)) return describe(target, error.message());
    std::error_code ec;
    fs::rename(temp.path, target, ec);
    if (ec) {
        discard_temporary(temp);
        return describe(target, ec.message());
    }
    flush_folder(parent);
    remove_stale_temporaries(target, temp_suffix);
    return {};
}

std::string write_file_durably(const fs::path& target, std::string_view text, std::string_view temp_suffix,
                               FileAccess access) {
    return write_file_durably(
        target, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()), temp_suffix,
        access);
}

}  // namespace kivoro::core
