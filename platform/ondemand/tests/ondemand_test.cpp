// The stubs open their library at its first call, from any thread, and the
// calls then run as direct ones would: arguments in registers and on the
// stack, results, and the library's own set-up.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool mapped(const std::string& soname) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(soname) != std::string::npos;
}

// ctest runs each test alone in a process of its own; in a run of the whole
// program an earlier test may have opened the library already.
bool alone() {
    const auto* me = ::testing::UnitTest::GetInstance()->current_test_info();
    return GTEST_FLAG_GET(filter) == std::string(me->test_suite_name()) + "." + me->name();
}

TEST(OnDemand, ALibraryOpensAtItsFirstCallAndTheCallRuns) {
    if (!alone() && mapped("libssh.so")) GTEST_SKIP() << "an earlier test of this process opened libssh";
    EXPECT_FALSE(mapped("libssh.so"));
    EXPECT_STREQ(ssh_key_type_to_char(SSH_KEYTYPE_ED25519), "ssh-ed25519");
    EXPECT_TRUE(mapped("libssh.so"));
    EXPECT_STREQ(ssh_key_type_to_char(SSH_KEYTYPE_RSA), "ssh-rsa");
}

TEST(OnDemand, ManyThreadsCallingFirstAllGetTheRealFunction) {
    if (!alone() && mapped("libicuuc.so")) GTEST_SKIP() << "an earlier test of this process opened ICU";
    std::vector<int> types(16, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < types.size(); ++i)
        threads.emplace_back([&types, i] { types[i] = u_charType(i % 2 ? U'A' : U'7'); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < types.size(); ++i) EXPECT_EQ(types[i], i % 2 ? U_UPPERCASE_LETTER : U_DECIMAL_DIGIT_NUMBER);
}

TEST(OnDemand, ArgumentsPastTheRegistersAndResultsPassThrough) {
    // Seven arguments: the last goes on the stack, which the loader leaves as the caller made it.
    const std::u16string text = u"\u00E9t\u00E9";
    char out[16] = {};
    int32_t length = -1, substitutions = -1;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out, sizeof out, &length, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, &substitutions,
                       &status);
    ASSERT_TRUE(U_SUCCESS(status)) << status;
    EXPECT_EQ(std::string(out, static_cast<size_t>(length)), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(substitutions, 0);
}

TEST(OnDemand, OpenSslIsSetUpOnOpeningAndHashes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const unsigned char abc[] = {'a', 'b', 'c'};
    SHA256(abc, sizeof abc, digest);
    EXPECT_EQ(digest[0], 0xBA);
    EXPECT_EQ(digest[31], 0xAD);
    // Set up on opening (a later call with other options changes nothing).
    EXPECT_EQ(OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr), 1);
}

}  // namespace
