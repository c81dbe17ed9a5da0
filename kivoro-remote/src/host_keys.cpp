/*
 * Compares a server's host key with the lines already trusted for that host, and records why a key
 * was turned down. A key is reduced to one text line, its algorithm name and its SHA-256
 * fingerprint, and only an exact match passes. On a refusal the check returns just false, so the
 * reason travels through a mutex-guarded cell that another thread can empty. An untrusted-key
 * outcome can then be given to trust_host_key, which updates the stored lines so that the next
 * check matches.
 */
#include "kivoro/remote/host_keys.hpp"

#include <algorithm>
#include <openssl/sha.h>

#include "kivoro/core/base/crypto_init.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::remote {

// The port is left out only when it is 22: "Example.com" gives "example.com" on port 22 and
// "[example.com]:2222" on port 2222.
std::string known_host_label(std::string_view host, std::uint16_t port) {
    std::string lower = core::unicode::to_lower(host);
    if (port == 22) return lower;
    return "[" + lower + "]:" + std::to_string(port);
}

// A line without a space is returned whole, as if it were all algorithm name.
std::string line_algorithm(std::string_view line) {
    std::size_t space = line.find(' ');
    return std::string(space == std::string_view::npos ? line : line.substr(0, space));
}

// The rsa-sha2 names tell how a signature is hashed, not a different kind of key, so all three
// share one stored name. Without this the same RSA key would miss its trusted line whenever
// another hash was agreed.
std::string host_key_algorithm_name(std::string_view algorithm) {
    if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256" || algorithm == "ssh-rsa") return "ssh-rsa";
    return std::string(algorithm);
}

std::vector<std::string> lines_with_algorithm(const std::vector<std::string>& lines, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (line_algorithm(l) == name) out.push_back(l);
    return out;
}

std::string key_fingerprint(std::span<const std::uint8_t> blob) {
    core::keep_crypto_through_exit();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(blob.data(), blob.size(), digest);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "SHA256:";
    // Ten full groups use 30 of the 32 bytes and give 40 characters, leaving i at 30 for the tail.
    std::size_t i = 0;
    for (; i + 3 <= sizeof digest; i += 3) {
        std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // 32 bytes: two left over, giving three characters without padding.
    std::uint32_t v = (digest[i] << 16) | (digest[i + 1] << 8);
    // The 16 leftover bits sit at the top of a 24-bit group, so the third character carries four
    // of them and two zero bits. The text after the prefix is 43 characters long.
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    return out;
}

const std::vector<std::string>& client_host_key_algorithms() {
    static const std::vector<std::string> list = {"ssh-ed25519",
                                                  "ecdsa-sha2-nistp256",
                                                  "ecdsa-sha2-nistp384",
                                                  "ecdsa-sha2-nistp521",
                                                  "rsa-sha2-512",
                                                  "rsa-sha2-256",
                                                  "ssh-rsa"};
    return list;
}

// Moves algorithms with a trusted key to the front and keeps the given order within both groups.
// With "ssh-rsa" trusted, both rsa-sha2 entries move ahead of ssh-ed25519.
std::vector<std::string> order_host_key_algorithms(const std::vector<std::string>& algorithms,
                                                   const std::vector<std::string>& trusted_names) {
    std::vector<std::string> first, second;
    for (const auto& a : algorithms) {
        const std::string name = host_key_algorithm_name(a);
        if (std::find(trusted_names.begin(), trusted_names.end(), name) != trusted_names.end()) first.push_back(a);
        else second.push_back(a);
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void HostKeyOutcomeCell::record(HostKeyOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
}

std::optional<HostKeyOutcome> HostKeyOutcomeCell::take() {
    std::lock_guard lock(mutex_);
    std::optional<HostKeyOutcome> out = std::move(outcome_);
    // A moved-from optional still holds a value, so without the reset a second take would return a
    // hollow outcome.
    outcome_.reset();
    return out;
}

bool check_server_key(const HostKeyChecker& checker, const ServerKey& key) {
    if (key.is_certificate) {
        checker.cell->record(
            HostKeyRefused{"The server identified itself with a certificate, which this app does not check."});
        return false;
    }
    const std::string algorithm = host_key_algorithm_name(key.algorithm);
    const std::string fingerprint = key_fingerprint(key.blob);
    const std::string line = algorithm + " " + fingerprint;
    if (std::find(checker.trusted_lines.begin(), checker.trusted_lines.end(), line) != checker.trusted_lines.end())
        return true;
    // The lines of the same algorithm go along with the outcome: an empty list means no such key
    // was trusted yet, a filled one that the key differs from those known.
    checker.cell->record(UntrustedHostKey{checker.label, algorithm, fingerprint,
                                          lines_with_algorithm(checker.trusted_lines, algorithm)});
    return false;
}

// Removes just the lines the outcome listed, so a line stored since the check, or one of another
// algorithm, stays.
void trust_host_key(const UntrustedHostKey& key, TrustedKeys& trusted) {
    std::vector<std::string>& lines = trusted[key.label];
    if (!lines.empty() && !key.same_algorithm_lines.empty()) {
        std::erase_if(lines, [&](const std::string& l) {
            return std::find(key.same_algorithm_lines.begin(), key.same_algorithm_lines.end(), l) !=
                   key.same_algorithm_lines.end();
        });
    }
    const std::string line = key.algorithm + " " + key.fingerprint;
    // Trusting the same key twice leaves a single line.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
}

}  // namespace kivoro::remote
