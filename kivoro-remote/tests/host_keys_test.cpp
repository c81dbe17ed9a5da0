// Known-host labels, trusted lines, algorithm order and trusting keys.
#include <gtest/gtest.h>

#include "kivoro/remote/host_keys.hpp"

namespace kivoro::remote {
namespace {

TEST(HostKeys, LabelsLowerTheHostAndBracketOtherPorts) {
    // Port 22 is the SSH default and gives the bare host; another port adds brackets and the
    // number, as in OpenSSH's known_hosts.
    EXPECT_EQ(known_host_label("Srv.Example", 22), "srv.example");
    EXPECT_EQ(known_host_label("Srv.Example", 2222), "[srv.example]:2222");
    // Lowering has to cover letters beyond ASCII too.
    EXPECT_EQ(known_host_label("ÄRGER", 22), "ärger");
}

TEST(HostKeys, AlgorithmNamesAndLineAlgorithms) {
    // The rsa-sha2 names stand for signature methods used with the same ssh-rsa key, so all three
    // must lead to one key type.
    EXPECT_EQ(host_key_algorithm_name("rsa-sha2-512"), "ssh-rsa");
    EXPECT_EQ(host_key_algorithm_name("rsa-sha2-256"), "ssh-rsa");
    EXPECT_EQ(host_key_algorithm_name("ssh-rsa"), "ssh-rsa");
    EXPECT_EQ(host_key_algorithm_name("sk-ssh-ed25519@openssh.com"), "sk-ssh-ed25519@openssh.com");
    EXPECT_EQ(line_algorithm("ssh-ed25519 SHA256:abc"), "ssh-ed25519");
    // Without a space, the whole line counts as the algorithm.
    EXPECT_EQ(line_algorithm("nospace"), "nospace");
    // The first word has to match in full, the order is kept, and a bare "a" counts as well.
    EXPECT_EQ(lines_with_algorithm({"a x", "b y", "a z", "a"}, "a"), (std::vector<std::string>{"a x", "a z", "a"}));
}

TEST(HostKeys, FingerprintIsUnpaddedBase64OfTheDigest) {
    const std::vector<std::uint8_t> empty;
    // SHA-256 of no bytes, in Base64 without "=".
    EXPECT_EQ(key_fingerprint(empty), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    // "SHA256:" has 7 characters. A digest of 32 bytes takes 44 in Base64, the last of them "="
    // padding, which leaves 43.
    EXPECT_EQ(key_fingerprint(empty).size(), 7u + 43u);
}

TEST(HostKeys, TrustedAlgorithmsComeFirst) {
    const auto& base = client_host_key_algorithms();
    EXPECT_EQ(order_host_key_algorithms(base, {}), base);
    // ssh-ed25519 already leads the base list, so trusting it changes nothing.
    EXPECT_EQ(order_host_key_algorithms(base, {"ssh-ed25519"}), base);
    // One trusted RSA key moves up all three names it can be used under; the others follow in
    // their base order.
    EXPECT_EQ(order_host_key_algorithms(base, {"ssh-rsa"}),
              (std::vector<std::string>{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
                                        "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}));
    // An algorithm the client does not know is passed over and does not disturb the order.
    EXPECT_EQ(order_host_key_algorithms(base, {"ecdsa-sha2-nistp384", "junk"}).front(), "ecdsa-sha2-nistp384");
}

// Holds a server key, the one line that trusts it and a checker that starts with no trusted lines.
// `line` is computed from `key`, so it must stay declared after it.
class CheckServerKey : public ::testing::Test {
protected:
    ServerKey key{"ssh-ed25519", {1, 2, 3}, false};
    std::string line = "ssh-ed25519 " + key_fingerprint(key.blob);
    HostKeyChecker checker{"[srv]:2222", {}, std::make_shared<HostKeyOutcomeCell>()};
};

TEST_F(CheckServerKey, AcceptsOnlyTheExactLine) {
    checker.trusted_lines = {line};
    EXPECT_TRUE(check_server_key(checker, key));
    // An accepted key leaves no outcome in the cell.
    EXPECT_FALSE(checker.cell->take());
    std::string upper = line;
    // Flips the case of the last fingerprint character, since Base64 tells upper from lower case
    // and the comparison must too.
    upper.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(upper.back())) == upper.back()
                                         ? std::tolower(static_cast<unsigned char>(upper.back()))
                                         : std::toupper(static_cast<unsigned char>(upper.back())));
    // Three near misses: a trailing space, the line without "SHA256:" (the 7 characters after the
    // 12 of "ssh-ed25519 "), and the flipped case.
    for (const std::string& near : {line + " ", line.substr(0, 12) + line.substr(19), upper}) {
        checker.trusted_lines = {near};
        EXPECT_FALSE(check_server_key(checker, key)) << near;
        auto outcome = checker.cell->take();
        ASSERT_TRUE(outcome);
        const auto& untrusted = std::get<UntrustedHostKey>(*outcome);
        EXPECT_EQ(untrusted.label, "[srv]:2222");
        // The outcome describes the key the server showed, not the near miss, so trusting it would
        // add the exact line.
        EXPECT_EQ(untrusted.algorithm + " " + untrusted.fingerprint, line);
    }
}

TEST_F(CheckServerKey, RsaKeysMatchWhateverSignatureWasNegotiated) {
    ServerKey rsa{"rsa-sha2-512", {9, 9}, false};
    // The trusted line names the key type ssh-rsa, while the server's key arrives under the name
    // of a signature method.
    checker.trusted_lines = {"ssh-rsa " + key_fingerprint(rsa.blob)};
    EXPECT_TRUE(check_server_key(checker, rsa));
    rsa.algorithm = "ssh-rsa";
    EXPECT_TRUE(check_server_key(checker, rsa));
}

TEST_F(CheckServerKey, CertificatesAreRefused) {
    key.algorithm = "ssh-ed25519-cert-v01@openssh.com";
    key.is_certificate = true;
    // The line of the plain key with the same bytes is trusted, yet the certificate must still be
    // refused, and with HostKeyRefused instead of an untrusted key.
    checker.trusted_lines = {line};
    EXPECT_FALSE(check_server_key(checker, key));
    auto outcome = checker.cell->take();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<HostKeyRefused>(*outcome).message,
              "The server identified itself with a certificate, which this app does not check.");
}

TEST(TrustHostKey, ReplacesChangedLinesOfItsAlgorithmOnly) {
    const std::string old_ed = "ssh-ed25519 SHA256:old", ecdsa = "ecdsa-sha2-nistp256 SHA256:ec";
    // The old line is there twice, and both copies have to go. The ECDSA line stays, and the new
    // line joins at the end.
    TrustedKeys keys{{"srv", {old_ed, ecdsa, old_ed}}};
    UntrustedHostKey changed{"srv", "ssh-ed25519", "SHA256:new", {old_ed}};
    trust_host_key(changed, keys);
    EXPECT_EQ(keys["srv"], (std::vector<std::string>{ecdsa, "ssh-ed25519 SHA256:new"}));
    // Trusting the same key again must not add its line a second time.
    trust_host_key(changed, keys);
    EXPECT_EQ(keys["srv"].size(), 2u);

    // This label has no entry yet and no old lines to replace; trusting creates the entry, and a
    // repeat leaves it at one line.
    UntrustedHostKey first{"[new]:2222", "ssh-ed25519", "SHA256:k", {}};
    trust_host_key(first, keys);
    trust_host_key(first, keys);
    EXPECT_EQ(keys["[new]:2222"], (std::vector<std::string>{"ssh-ed25519 SHA256:k"}));
}

}  // namespace
}  // namespace kivoro::remote
