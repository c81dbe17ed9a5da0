// Install roots, release folders and a signing key made by the test: an
// Ed25519 key pair generated here, packages signed with it, and feed.json
// written the way a release is published.
// The test's own thread. Folders are made by std::filesystem, which throws on
// a fault.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "kivoro/app/install/update_framework.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::test {

namespace fs = std::filesystem;

using app::testing::read_file;
using app::testing::write_file;

// An Ed25519 key pair: the public half as PEM, and signing.
class SigningKey {
public:
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key_.get());
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(n));
    }
    std::string sign_hex(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        unsigned char sig[64];
        size_t len = sizeof sig;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        return core::hex_lower(std::span<const uint8_t>(sig, len));
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// A check's answer as "found <version>", "up to date" or "failed: <sentence>".
inline std::string answer_text(const app::UpdateCheck& c) {
    return !c ? "failed: " + c.error().message : c.value() ? "found " + *c.value() : "up to date";
}

// The feed address of a local release folder.
inline std::string file_feed(const fs::path& folder) { return "file://" + core::path_text(folder); }

// Standard base64 of `data` (the HTTPS server's "body_b64").
inline std::string base64(std::string_view data) {
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == data.size()) {
        const uint32_t v = uint8_t(data[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

// Clears the umask while it lives (POSIX; nothing on Windows), so the modes
// a test sees are the ones the code chose.
struct NoUmask {
#ifndef _WIN32
    mode_t saved = ::umask(0);
    ~NoUmask() { ::umask(saved); }
#else
    ~NoUmask() {}  // a scope the caller names, as on POSIX
#endif
};

// A release of `contents` named `package`, signed with `key`.
inline app::selfupdate::Release signed_release(const SigningKey& key, std::string version, std::string package,
                                               std::string_view contents) {
    app::selfupdate::Release r{std::move(version), std::move(package), contents.size(), core::sha256_hex(contents), ""};
    r.signature = key.sign_hex(app::selfupdate::signed_text(r));
    return r;
}

inline std::string feed_json(const std::vector<app::selfupdate::Release>& releases) {
    std::string s = "{\"releases\":[";
    for (size_t i = 0; i < releases.size(); ++i) {
        const auto& r = releases[i];
        if (i) s += ",";
        s += app::selfupdate::release_record_text(r);
    }
    return s + "]}";
}

// A temporary folder removed at the end of the test.
struct TempFolder {
    fs::path path;
    explicit TempFolder(std::string_view tag) {
        auto made = files::create_unique_folder(fs::temp_directory_path(), "kivoro-" + std::string(tag) + "-");
        if (auto* folder = made ? &made.value() : nullptr) path = *folder;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// A release folder: feed.json and the packages it lists.
inline void publish(const fs::path& folder, const std::vector<app::selfupdate::Release>& releases,
                    const std::vector<std::pair<std::string, std::string>>& packages) {
    for (const auto& [name, contents] : packages) write_file(folder / name, contents);
    write_file(folder / "feed.json", feed_json(releases));
}

// A ustar archive of a program folder, as scripts/build-windows-update-package
// packs one: each entry a path ("a/b" a file; "a/" a folder) and its bytes,
// with `kind` '0' a file, '5' a folder, '2' a symbolic link to `bytes`.
struct ArchiveEntry {
    std::string name;
    std::string bytes;
    char kind = '0';
    unsigned mode = 0644;
};
inline std::string program_archive(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    auto octal = [](char* at, size_t width, uint64_t value) {
        std::string digits(width - 1, '0');
        for (size_t i = width - 1; i-- > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
        std::memcpy(at, digits.data(), width - 1);
    };
    for (const auto& e : entries) {
        char h[512] = {};
        std::memcpy(h, e.name.data(), std::min<size_t>(e.name.size(), 100));
        octal(h + 100, 8, e.mode);
        octal(h + 108, 8, 0);
        octal(h + 116, 8, 0);
        octal(h + 124, 12, e.kind == '0' ? e.bytes.size() : 0);
        octal(h + 136, 12, 0);
        h[156] = e.kind;
        if (e.kind == '2') std::memcpy(h + 157, e.bytes.data(), std::min<size_t>(e.bytes.size(), 100));
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        octal(h + 148, 7, sum);
        out.append(h, sizeof h);
        if (e.kind != '0') continue;
        out += e.bytes;
        out.append((512 - e.bytes.size() % 512) % 512, '\0');
    }
    return out + std::string(1024, '\0');
}

// An install root made by hand: root/<name> (a launcher stand-in),
// root/current/<name>, update-key.pem and update-settings.json.
inline fs::path make_install_root(const fs::path& root, const std::string& name, const std::string& key_pem,
                                  const std::string& feed, std::string_view program = "#!/bin/sh\necho 0.1.0\n") {
    write_file(root / name, "launcher");
    write_file(root / "current" / name, program);
    write_file(root / "current" / "update-key.pem", key_pem);
    write_file(root / "current" / "update-settings.json", "{\"FeedUrl\":\"" + feed + "\"}");
    return root / "current" / name;
}

}  // namespace kivoro::test
