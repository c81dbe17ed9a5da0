// Install roots, release folders and a signing key made by the test: an
// Ed25519 key pair generated here, packages signed with it, and feed.json
// written the way a release is published.
// The test's own thread. Folders are made by std::filesystem, which throws on
// a fault.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "kivoro/app/install/update_framework.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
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
        std::string tmpl = (fs::temp_directory_path() / ("kivoro-" + std::string(tag) + "-XXXXXX")).string();
        path = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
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
