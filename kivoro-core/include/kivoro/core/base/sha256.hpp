// SHA-256 over OpenSSL's EVP interface, as 64 lower-case hexadecimal digits.
// Any thread; one thread at a time per Sha256. Hashing text never fails;
// hashing a file gives none and the reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivoro/core/base/result.hpp"

namespace kivoro::core {

// Incremental hasher for streams (downloads check as they go).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    std::string hex_digest();  // finishes; call once
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);
// SHA-256 of a file of this computer, or the sentence saying why it could not
// be read.
Outcome<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace kivoro::core
