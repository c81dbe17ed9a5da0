// Protects small secrets for the current user so that another user, or a copy
// of the data on another computer, cannot read them.
// Windows: CryptProtectData / CryptUnprotectData for the current user, no UI.
// Elsewhere: AES-256-GCM under a random 32-byte key kept in a file that only
// the user can read ("protect.key" in the folder given to the vault; created
// exclusively with mode 0600 on first use; a key file others can read, or that
// another user owns, is refused). No key is built into the program.
// Failures come back as finished sentences that never contain the secret.
// Any thread once the key file exists; calls block on it. The first use makes
// the key under a process-named temporary, so two threads of one process must
// not make it at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/platform_result.hpp"

namespace kivoro::dataprotect {

struct Error {
    std::string text;
};

template <class T>
using Result = PlatformResult<T, Error, "protection">;

class Vault {
public:
    // `key_folder`: the user's own data folder, where the key file lives (not
    // used on Windows). No folder: the vault is not available.
    explicit Vault(std::optional<std::filesystem::path> key_folder);

    // Whether secrets can be protected on this system at all.
    bool available() const;

    // The protected form of `secret` as lower-case hexadecimal text.
    // `entropy`: extra bytes that unprotecting must give again (Windows: the
    // optional entropy; elsewhere: authenticated with the secret). Empty: none.
    Result<std::string> protect(std::string_view secret, std::string_view entropy = {}) const;
    // The secret back from its protected hexadecimal text. Fails for text that
    // was damaged, protected for another user, with another key or with
    // other entropy.
    Result<std::string> unprotect(std::string_view protected_hex, std::string_view entropy = {}) const;

    // Path of the key file (empty on Windows or without a folder).
    std::filesystem::path key_path() const;

private:
    std::optional<std::filesystem::path> key_folder_;
};

// Lower-case hexadecimal text of bytes, and back (none for text that is not
// an even number of hexadecimal digits).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace kivoro::dataprotect
