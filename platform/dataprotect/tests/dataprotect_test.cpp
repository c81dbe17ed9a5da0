/*
 * Checks protecting and unprotecting through real vaults, including refusal of altered text, wrong
 * entropy and foreign keys, and the hexadecimal helpers. Each fixture test works in its own
 * temporary folder, where off Windows the first protect call makes the key that later calls read.
 * The key file checks are compiled only off Windows, where such a file is used.
 */
#include "kivoro/dataprotect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using kivoro::dataprotect::Error;
using kivoro::dataprotect::Vault;

namespace {

class DataProtect : public ::testing::Test {
protected:
    fs::path folder;
    void SetUp() override {
        // The random number and the test name keep runs apart. The folder is not created here, so
        // protecting must also cope with a missing one.
        folder = fs::temp_directory_path() / ("kivoro-dataprotect-" + std::to_string(std::random_device{}()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
    }
    void TearDown() override { fs::remove_all(folder); }
};

// A failure is recorded but does not stop the test; the caller then gets an empty string.
std::string protect_ok(const Vault& v, std::string_view secret) {
    auto r = v.protect(secret);
    EXPECT_TRUE(r.ok()) << r.error().text;
    return r.ok() ? r.value() : std::string();
}

}  // namespace

TEST_F(DataProtect, RoundTripsSecretsAndHidesThem) {
    Vault vault(folder);
    // Covers an empty secret, a zero byte in the middle and a long text. The length 6 is given
    // because the literal alone would end at the zero byte.
    for (std::string secret :
         {std::string(), std::string("hunter2"), std::string("p\0ss\xC3\xA9", 6), std::string(5000, 'x')}) {
        std::string hex = protect_ok(vault, secret);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        // The empty secret is left out because empty text is found in any string.
        if (secret.size() > 3) { EXPECT_EQ(hex.find(kivoro::dataprotect::to_hex(secret)), std::string::npos); }
        auto back = vault.unprotect(hex);
        ASSERT_TRUE(back.ok()) << back.error().text;
        EXPECT_EQ(back.value(), secret);
    }
    // A fresh nonce each time: the same secret never gives the same text.
    EXPECT_NE(protect_ok(vault, "same"), protect_ok(vault, "same"));
}

TEST_F(DataProtect, DetectsTamperingAndForeignKeys) {
    Vault vault(folder);
    std::string hex = protect_ok(vault, "secret token");
    // Off Windows the text has 88 digits, and these places hit each part in turn: the magic (0 to
    // 7), the nonce (8 to 31), the ciphertext (32 to 55) and the tag.
    for (size_t at : {size_t(0), size_t(9), size_t(40), hex.size() - 1}) {
        std::string bad = hex;
        // The new digit always differs and is still hexadecimal, so the refusal comes from the
        // content and not from from_hex.
        bad[at] = bad[at] == '0' ? '1' : '0';
        EXPECT_TRUE(!vault.unprotect(bad).ok()) << "flipped digit " << at;
    }
    // Two digits are one whole byte, so the length stays even and the cut text still decodes.
    EXPECT_TRUE(!vault.unprotect(hex.substr(0, hex.size() - 2)).ok());
    EXPECT_TRUE(!vault.unprotect("not hex").ok());
    EXPECT_TRUE(!vault.unprotect("").ok());

#ifndef _WIN32
    // Another user's (or computer's) key cannot unlock it.
    Vault other(folder / "other");
    // Makes the second vault's key; without it the next call would fail for a missing key instead
    // of a wrong one.
    protect_ok(other, "x");
    auto foreign = other.unprotect(hex);
    ASSERT_TRUE(!foreign.ok());
    // The message must not repeat any of the protected text, which begins with this word.
    EXPECT_EQ(foreign.error().text.find("secret"), std::string::npos);
#endif
}

TEST_F(DataProtect, EntropyMustBeGivenAgain) {
    Vault vault(folder);
    const std::string entropy = "Nimbletoad.Courier.cred.key.k9a";
    auto protected_hex = vault.protect("hunter2", entropy);
    ASSERT_TRUE(protected_hex.ok()) << protected_hex.error().text;
    const std::string hex = protected_hex.value();
    auto back = vault.unprotect(hex, entropy);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_EQ(back.value(), "hunter2");
    // Tries no entropy at all, then one that differs only in its last character.
    for (std::string_view other : {std::string_view(), std::string_view("Nimbletoad.Courier.cred.key.k9b")})
        EXPECT_TRUE(!vault.unprotect(hex, other).ok()) << "entropy '" << other << "'";
    // A secret protected without entropy needs none, and other entropy does not open it.
    const std::string plain = protect_ok(vault, "token");
    EXPECT_TRUE(vault.unprotect(plain).ok());
    EXPECT_TRUE(!vault.unprotect(plain, entropy).ok());
}

#ifndef _WIN32
TEST_F(DataProtect, KeyFileIsPrivateAndRefusedWhenOthersCanReadIt) {
    Vault vault(folder);
    EXPECT_TRUE(!vault.unprotect(std::string(80, 'a')).ok());  // no key yet: nothing made
    // Only protecting makes a key file.
    EXPECT_FALSE(fs::exists(vault.key_path()));

    std::string hex = protect_ok(vault, "secret");
    struct stat st {};
    ASSERT_EQ(::stat(vault.key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    for (const auto& entry : fs::directory_iterator(folder))  // no temporary key left behind
        EXPECT_EQ(entry.path().filename(), "protect.key");

    ::chmod(vault.key_path().c_str(), 0644);
    // Protecting must fail too: it may not replace a refused key with a new one.
    for (auto result : {vault.unprotect(hex), vault.protect("again")}) {
        ASSERT_TRUE(!result.ok());
        EXPECT_NE(result.error().text.find("can be read by other users"), std::string::npos);
    }
    ::chmod(vault.key_path().c_str(), 0600);
    // With the mode restored the old text opens, so the refusals left the key unchanged.
    EXPECT_TRUE(vault.unprotect(hex).ok());

    // A link in place of the key file is not followed.
    fs::rename(vault.key_path(), folder / "elsewhere.key");
    // The link leads to the right key with the right owner and mode, so being a link is the only
    // reason to refuse it.
    fs::create_symlink(folder / "elsewhere.key", vault.key_path());
    EXPECT_TRUE(!vault.unprotect(hex).ok());
}
#endif

TEST(DataProtectVault, WithoutFolderIsUnavailable) {
    Vault vault(std::nullopt);
#ifndef _WIN32
    // Left out on Windows, where a vault needs no folder.
    EXPECT_FALSE(vault.available());
    EXPECT_TRUE(!vault.protect("x").ok());
#endif
}

TEST(DataProtectHex, RoundTripsAndRejectsMalformed) {
    EXPECT_EQ(kivoro::dataprotect::to_hex("\x01\xab"), "01ab");
    EXPECT_EQ(kivoro::dataprotect::from_hex("01AB"), std::string("\x01\xab"));
    // An odd number of digits fails on length; the next text has an even length but no valid
    // digits.
    EXPECT_FALSE(kivoro::dataprotect::from_hex("abc"));
    EXPECT_FALSE(kivoro::dataprotect::from_hex("zz"));
}
