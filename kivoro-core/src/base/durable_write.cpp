#include "kivoro/core/base/durable_write.hpp"

#include "kivoro/core/base/utf8_path.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& p, const std::string& what) {
    return "Could not write " + path_text(p) + ": " + what + ".";
}

#ifndef _WIN32
std::string errno_text() { return std::strerror(errno); }
#endif

}  // namespace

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

std::string write_file_durably(const fs::path& target, std::span<const std::byte> bytes,
                               std::string_view temp_suffix) {
    std::error_code ec;
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return describe(target, ec.message());
    }
    fs::path temp = target;
    temp += std::string(temp_suffix);
#ifdef _WIN32
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return describe(target, "cannot create the temporary file");
    size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        ok = WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    ok = ok && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok) {
        fs::remove(temp, ec);
        return describe(target, "writing the temporary file failed");
    }
#else
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return describe(target, errno_text());
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = describe(target, errno_text());
            ::close(fd);
            fs::remove(temp, ec);
            return err;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        std::string err = describe(target, errno_text());
        ::close(fd);
        fs::remove(temp, ec);
        return err;
    }
    if (::close(fd) != 0) {
        std::string err = describe(target, errno_text());
        fs::remove(temp, ec);
        return err;
    }
#endif
    fs::rename(temp, target, ec);
    if (ec) {
        std::string err = describe(target, ec.message());
        fs::remove(temp, ec);
        return err;
    }
    flush_folder(parent);
    return {};
}

std::string write_file_durably(const fs::path& target, std::string_view text, std::string_view temp_suffix) {
    return write_file_durably(
        target, std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()),
        temp_suffix);
}

}  // namespace kivoro::core
