// Trust in server keys. A key is trusted only when the user trusted that very
// key before for the same host and port. Trusted keys are kept as lines
// "{algorithm} SHA256:{43 Base64 characters}" per known-host label ("host" at
// port 22, else "[host]:port", the host in lower case).
// Pure functions, any thread; a HostKeyOutcomeCell is thread-safe. A refusal is
// a recorded HostKeyRefused; nothing throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>


namespace kivoro::remote {

// Trusted server keys: known-host label -> trusted key lines ("<algorithm>
// SHA256:<43 base64 characters>"), compared byte for byte. std::map keeps the
// labels in ascending byte order, the order in which they are written.
using KnownHosts = std::map<std::string, std::vector<std::string>>;

// Known-host label to trusted lines: the publisher settings' `ssh_known_hosts`.
using TrustedKeys = KnownHosts;

std::string known_host_label(std::string_view host, std::uint16_t port);
// The text of a line up to its first space (the whole line without one).
std::string line_algorithm(std::string_view line);
// "ssh-rsa" for every RSA signature variant, else the algorithm's own name.
std::string host_key_algorithm_name(std::string_view algorithm);
std::vector<std::string> lines_with_algorithm(const std::vector<std::string>& lines, std::string_view name);
// "SHA256:" and the unpadded standard Base64 of the SHA-256 of the key blob.
std::string key_fingerprint(std::span<const std::uint8_t> key_blob);

// The host-key algorithms this client offers, before reordering.
const std::vector<std::string>& client_host_key_algorithms();
// Algorithms whose names are among `trusted_names` first, each group in order.
std::vector<std::string> order_host_key_algorithms(const std::vector<std::string>& algorithms,
                                                   const std::vector<std::string>& trusted_names);

struct UntrustedHostKey {
    std::string label;
    std::string algorithm;
    std::string fingerprint;
    std::vector<std::string> same_algorithm_lines;  // empty: first meeting; else the key changed
    bool operator==(const UntrustedHostKey&) const = default;
};

struct HostKeyRefused {
    std::string message;
    bool operator==(const HostKeyRefused&) const = default;
};
using HostKeyOutcome = std::variant<HostKeyRefused, UntrustedHostKey>;

// Shared between a connection's checker and whoever asks after the attempt.
class HostKeyOutcomeCell {
public:
    void record(HostKeyOutcome outcome);
    std::optional<HostKeyOutcome> take();

private:
    std::mutex mutex_;
    std::optional<HostKeyOutcome> outcome_;
};

// What the server showed during the key exchange.
struct ServerKey {
    std::string algorithm;           // the key type's SSH name as the server sent it
    std::vector<std::uint8_t> blob;  // public key in SSH wire encoding
    bool is_certificate = false;
};

struct HostKeyChecker {
    std::string label;
    std::vector<std::string> trusted_lines;
    std::shared_ptr<HostKeyOutcomeCell> cell;
};

// True to accept. A refusal records why in the checker's cell.
bool check_server_key(const HostKeyChecker& checker, const ServerKey& key);

// Trusts the key under its label, replacing the changed lines of its algorithm.
void trust_host_key(const UntrustedHostKey& key, TrustedKeys& trusted);

}  // namespace kivoro::remote
