// The publishing tests against the real loopback OpenSSH server: a fresh
// server folder with the fixture's access list, settings that log in to it,
// and the server side of the tests' files. The server's files must be its
// user's: here they are written where they are and handed to that user; under
// Wine (which can neither chown nor write as that user) the server's user
// makes them through the kept sshd connection. Reads go through the local
// path on both (under Wine the server's Unix paths are reached through Z:).
// The test's own thread.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::core::over_ssh {

namespace fs = std::filesystem;
namespace rt = remote::test;

// The server's text of a path to its files: "/" between the names (under
// Wine a path joined here has "\\" where the names were joined).
inline std::string server_text(const fs::path& path) {
    std::u8string s = path.generic_u8string();
    return std::string(s.begin(), s.end());
}

// Everything below `root` made the sshd user's (nothing to do under Wine,
// where the server's user made it all).
inline void give_to_test_user([[maybe_unused]] const fs::path& root) {
#ifndef _WIN32
    for (auto& e : fs::recursive_directory_iterator(root))
        rt::give_to_server_user(path_text(e.path()), rt::sshd().user);
#endif
}

// A folder (and the ones above it) on the server, its user's.
inline void make_on_server(const fs::path& folder) {
#ifdef _WIN32
    EXPECT_TRUE(rt::on_sshd("mkdir -p " + remote::shell_quote(server_text(folder)))) << server_text(folder);
#else
    fs::create_directories(folder);
#endif
}

// A file with `bytes` on the server (its folders made), its user's.
inline void put_on_server(const fs::path& path, const std::string& bytes) {
#ifdef _WIN32
    make_on_server(path.parent_path());
    remote::SshStore* sshd = rt::kept_sshd_connection();
    ASSERT_TRUE(sshd);
    auto written = sshd->write(server_text(path), remote::Bytes(bytes.begin(), bytes.end()));
    ASSERT_TRUE(written.ok()) << written.error().message;
#else
    testing::PublishServerFixture::write(path, bytes);
#endif
}

// Sets a server file's times to `age` before now.
inline void age_on_server(const fs::path& path, std::chrono::seconds age) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_TRUE(rt::set_server_time(server_text(path), (now - age).count(), 0)) << server_text(path);
}

// An exclusive lock on the file at `path` (made when missing), held by this
// process while the object lives; test programs take turns with it.
class FileLock {
public:
    explicit FileLock(const fs::path& path) {
#ifdef _WIN32
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED whole{};
        if (handle_ != INVALID_HANDLE_VALUE) ::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole);
#else
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
#endif
    }
    ~FileLock() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
#else
        if (fd_ >= 0) ::close(fd_);
#endif
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

struct OverSsh : ::testing::Test {
    rt::RemoteFolder root{rt::sshd()};
    testing::PublishServerFixture local;  // its sources folder; the server is `root`
    remote::StoreCache cache{rt::options()};
    PublisherSettings settings;

    void SetUp() override {
        KIVORO_REQUIRE_SSHD();
        ASSERT_FALSE(root.path().empty());
        put_on_server(root.path() / "Server/server_config.json", testing::fixture_server_config());
        give_to_test_user(root.path());
        settings = settings_for(rt::sshd().port);
        settings.sources_root = path_text(local.sources());
        settings.archive_root = path_text(local.archive());
    }
    PublisherSettings settings_for(std::uint16_t port) const {
        PublisherSettings s;
        s.ssh_host = "127.0.0.1:" + std::to_string(port);
        s.ssh_user = rt::sshd().user;
        s.ssh_password = rt::target(port).password;
        s.ssh_known_hosts = rt::trusted_keys(port);
        s.remote_root = path_text(root.path());
        return s;
    }
    PublishServer open(const PublisherSettings& s) {
        auto opened = open_publish_server(s, cache);
        if (!opened.ok()) ADD_FAILURE() << opened.error().message;
        return opened.ok() ? opened.value() : PublishServer{};
    }
    fs::path models() const { return root.path() / "Calvorin Models"; }
};

}  // namespace kivoro::core::over_ssh
