// A company server laid out in a temporary folder (TempFolder's) and served by a FolderStore
// in the StoreCache's folder slot: ROOT/Server/server_config.json with the
// staff login, a hashed login, an environment-variable login, model codes and
// a member the publisher does not know; an empty models folder; a sources and
// an archive folder beside it. FailingStore wraps a store and fails the calls
// a test names, so each step's failure can be shown.
// Set up on the test's thread; the stores then serve any thread, as every store
// does.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/remote/folder_store.hpp"
#include "kivoro/remote/store_cache.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/service_path.hpp"

namespace kivoro::testing {

inline constexpr const char* kServerRoot = "/srv/calvorin-kivoro";

inline const char* fixture_server_config() {
    return R"({
  "serverName": "Calvorin test server",
  "clients": {
    "calvorin": {
      "displayName": "Calvorin",
      "password": "staff-secret",
      "allBundles": true
    },
    "hashed": {
      "displayName": "Hashed login",
      "passwordHash": "pbkdf2$1$abc",
      "bundleIds": [12345678901234567890, "b"]
    },
    "fromenv": {
      "passwordEnvironmentVariable": "KIVORO_FROMENV_PASSWORD",
      "modelCodes": ["11111AA", 42, "junk"]
    }
  },
  "modelCodes": {
    "11111AA": {
      "displayName": "Harbour shed",
      "bundleIds": [12345678901234567890]
    },
    "22222BB": {
      "bundleIds": [],
      "kskp": true,
      "futureFlag": 1.50
    }
  },
  "unknownMember": {"keep": [1, 2.0, "three", null]}
})";
}

// The sample model of the SketchUp stand-in, below $KIVORO_SOURCE_DIR (else the current folder).
inline std::filesystem::path sample_model() {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "platform/sketchup-sdk/samples/sample-frame.kskp";
}

class PublishServerFixture {
public:
    PublishServerFixture() {
        std::filesystem::create_directories(local(kServerRoot) / "Server");
        std::filesystem::create_directories(sources());
        write_config(fixture_server_config());
        store_ = std::make_shared<remote::FolderStore>(base_ / "server");
        cache_ = std::make_unique<remote::StoreCache>(remote::SshOptions{}, store_);
    }
    ~PublishServerFixture() {
        std::error_code ec;
        std::filesystem::permissions(base_, std::filesystem::perms::owner_all, ec);
    }
    PublishServerFixture(const PublishServerFixture&) = delete;

    // The local path of a store path.
    std::filesystem::path local(const std::string& store_path) const {
        return remote::folder_path(base_ / "server", store_path);
    }
    std::filesystem::path models() const { return local(std::string(kServerRoot) + "/Calvorin Models"); }
    std::filesystem::path config_file() const { return local(std::string(kServerRoot) + "/Server/server_config.json"); }
    std::filesystem::path sources() const { return base_ / "sources"; }
    std::filesystem::path archive() const { return base_ / "archive"; }
    const std::filesystem::path& base() const { return base_; }
    const std::shared_ptr<remote::FolderStore>& store() const { return store_; }
    remote::StoreCache& cache() { return *cache_; }

    // Gives the tree to the local user `user` a service (the loopback sshd)
    // runs as; under Wine, which cannot give a Linux user files, every user
    // may change it (an access list granting Everyone, kept as the Unix mode
    // 0777). Call again after writing into the tree.
    void give_to([[maybe_unused]] const std::string& user) const {
#ifdef _WIN32
        open_to_every_user(base_);
        for (const auto& e : std::filesystem::recursive_directory_iterator(base_)) open_to_every_user(e.path());
#else
        if (const passwd* pw = ::getpwnam(user.c_str())) {
            [[maybe_unused]] int rc = ::chown(base_.c_str(), pw->pw_uid, pw->pw_gid);
            for (const auto& e : std::filesystem::recursive_directory_iterator(base_))
                rc = ::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
        }
#endif
    }

    void write_config(const std::string& text) const { write(config_file(), text); }
    std::string config_text() const { return read(config_file()); }

    static void write(const std::filesystem::path& path, const std::string& bytes) { write_text(path, bytes); }
    static std::string read(const std::filesystem::path& path) { return read_text(path); }

private:
#ifdef _WIN32
    static bool open_to_every_user(const std::filesystem::path& path) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                    nullptr))
            return false;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        const bool ok = ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
                        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                                DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
        ::LocalFree(sd);
        return ok;
    }
#endif
    TempFolder folder_;  // removed last, after the stores let go of it
    std::filesystem::path base_ = folder_.path;
    std::shared_ptr<remote::FolderStore> store_;
    std::unique_ptr<remote::StoreCache> cache_;
};

// Fails the named operations ("read" (read_part too), "write", "look_at", "list", "make_folder",
// "rename", "remove", "copy", "upload", "download", "sha256", "run",
// "remove_leftovers", "set_modified", "lock_for_writing") with
// "Could not {op}: injected failure"; `fail_after` lets that many calls pass
// first. `on_call` sees every call before it runs.
class FailingStore final : public remote::FileStore {
public:
    explicit FailingStore(std::shared_ptr<remote::FileStore> inner) : inner_(std::move(inner)) {}

    void fail(const std::string& op, int pass_first = 0) {
        std::lock_guard l(lock_);
        failing_[op] = pass_first;
    }
    void heal() {
        std::lock_guard l(lock_);
        failing_.clear();
    }
    std::function<void(const std::string& op, const std::string& path)> on_call;
    // A cut transfer: uploads stop half-way, leaving the partial temporary file.
    bool cut_uploads = false;

    std::string label() const override { return inner_->label(); }
    bool is_usable() const override { return true; }
    remote::Result<remote::Bytes> read(const std::string& p) override {
        if (auto e = check("read", p)) return *e;
        auto r = inner_->read(p);
        if (r) read_bytes += r.value().size();
        return r;
    }
    // Bytes fetched by read and read_part, and the longest piece read_part asked for.
    std::atomic<std::uint64_t> read_bytes{0}, longest_part{0};
    remote::Result<remote::Bytes> read_part(const std::string& p, std::uint64_t offset, std::size_t length) override {
        if (auto e = check("read", p)) return *e;
        auto r = inner_->read_part(p, offset, length);
        if (r) read_bytes += r.value().size();
        for (std::uint64_t l = longest_part; length > l && !longest_part.compare_exchange_weak(l, length);) {}
        return r;
    }
    remote::Status write(const std::string& p, const remote::Bytes& b) override {
        if (auto e = check("write", p)) return *e;
        return inner_->write(p, b);
    }
    remote::Result<std::optional<remote::StoreEntry>> look_at(const std::string& p) override {
        if (auto e = check("look_at", p)) return *e;
        return inner_->look_at(p);
    }
    remote::Result<std::vector<remote::StoreEntry>> list(const std::string& p) override {
        if (auto e = check("list", p)) return *e;
        return inner_->list(p);
    }
    remote::Status make_folder(const std::string& p) override {
        if (auto e = check("make_folder", p)) return *e;
        return inner_->make_folder(p);
    }
    remote::Status rename(const std::string& a, const std::string& b) override {
        if (auto e = check("rename", a)) return *e;
        return inner_->rename(a, b);
    }
    remote::Status remove(const std::string& p) override {
        if (auto e = check("remove", p)) return *e;
        return inner_->remove(p);
    }
    remote::Status copy(const std::string& a, const std::string& b) override {
        if (auto e = check("copy", a)) return *e;
        return inner_->copy(a, b);
    }
    remote::Status upload(const std::filesystem::path& l, const std::string& p,
                          const remote::TransferProgress& t) override {
        if (auto e = check("upload", p)) return *e;
        if (cut_uploads) {
            remote::TransferProgress half;
            half.stop = t.stop;
            half.progress = [&](std::uint64_t done, std::uint64_t total) {
                if (t.progress) t.progress(done, total);
                if (done * 2 >= total) half.stop->store(true);
            };
            auto r = inner_->upload(l, p, half);
            half.stop->store(false);
            if (r.ok()) return remote::StoreError{remote::ErrorKind::ConnectionReset, "Could not upload: cut"};
            return r;
        }
        return inner_->upload(l, p, t);
    }
    remote::Status download(const std::string& p, const std::filesystem::path& l,
                            const remote::TransferProgress& t) override {
        if (auto e = check("download", p)) return *e;
        return inner_->download(p, l, t);
    }
    remote::Result<std::string> sha256(const std::string& p) override {
        if (auto e = check("sha256", p)) return *e;
        return inner_->sha256(p);
    }
    remote::Result<remote::CommandOutput> run(const std::string& c, std::chrono::milliseconds limit) override {
        if (auto e = check("run", c)) return *e;
        return inner_->run(c, limit);
    }
    remote::Status write_if_unchanged(const std::string& p, const remote::Bytes& b,
                                      const std::string& expected) override {
        if (auto e = check("write", p)) return *e;
        return inner_->write_if_unchanged(p, b, expected);
    }
    remote::Result<std::shared_ptr<void>> lock_for_writing(const std::string& p) override {
        if (auto e = check("lock_for_writing", p)) return *e;
        return inner_->lock_for_writing(p);
    }
    remote::Status remove_leftovers(const std::string& p) override {
        if (auto e = check("remove_leftovers", p)) return *e;
        return inner_->remove_leftovers(p);
    }
    remote::Status set_modified(const std::string& p, std::uint64_t secs) override {
        if (auto e = check("set_modified", p)) return *e;
        return inner_->set_modified(p, secs);
    }

private:
    std::optional<remote::StoreError> check(const std::string& op, const std::string& path) {
        if (on_call) on_call(op, path);
        std::lock_guard l(lock_);
        auto it = failing_.find(op);
        if (it == failing_.end()) return std::nullopt;
        if (it->second > 0) {
            --it->second;
            return std::nullopt;
        }
        return remote::StoreError{remote::ErrorKind::Other, "Could not " + op + ": injected failure"};
    }

    std::shared_ptr<remote::FileStore> inner_;
    std::mutex lock_;
    std::map<std::string, int> failing_;
};

}  // namespace kivoro::testing
