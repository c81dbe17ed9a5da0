/*
 * Computes SHA-256 digests as lower-case hex, for data in memory or for a file read in pieces.
 * Both helpers feed a Sha256 object, which owns one OpenSSL context from construction to
 * destruction.
 */
#include "kivoro/core/base/sha256.hpp"

#include "kivoro/core/base/crypto_init.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"

#include <openssl/evp.h>

#include <vector>

namespace kivoro::core {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // Must come before the other OpenSSL calls here, since they may initialize the library with
    // its exit handler.
    keep_crypto_through_exit();
    impl_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

// Finishes the context, so call it once, after the last update. The 32 digest bytes become 64
// characters.
std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &len);
    return hex_lower(std::span<const uint8_t>(digest, len));
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data.data(), data.size());
    return h.hex_digest();
}

Outcome<std::string> sha256_file(const std::filesystem::path& path) {
    // A FIFO or a device in a file's place is refused, not waited on.
    auto opened = files::File::open_read(path);
    if (!opened.ok()) return failed("Could not open " + path_text(path) + " to hash it.");
    files::File& in = opened.value();
    Sha256 h;
    // One mebibyte on the heap, so memory use does not grow with the file.
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto got = in.read(buf.data(), buf.size());
        if (!got.ok()) return failed("Could not read " + path_text(path) + " to hash it.");
        const std::size_t n = got.value();
        // A read of zero bytes marks the end of the file.
        if (n == 0) break;
        h.update(buf.data(), n);
    }
    return h.hex_digest();
}

}  // namespace kivoro::core
