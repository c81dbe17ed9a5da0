/*
 * Checks SHA-256 over text, over data fed in pieces and over files. Published digests anchor the
 * one-shot function, which then serves as the reference for the other two ways. File hashing
 * reports trouble as a failed result with a message, not as a digest.
 */
#include "kivoro/core/base/sha256.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), kEmpty);
    EXPECT_EQ(sha256_hex("abc"), kAbc);
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, IncrementalEqualsOneShot) {
    std::string data(3 * 1000 * 1000 + 17, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
    Sha256 h;
    // A piece of 65521 bytes is 1023 blocks of 64 and 49 bytes more, so pieces end inside a block
    // and the hasher must carry the rest over. The last of the 46 pieces has 51572 bytes.
    for (std::size_t at = 0; at < data.size(); at += 65521)
        h.update(data.data() + at, std::min<std::size_t>(65521, data.size() - at));
    EXPECT_EQ(h.hex_digest(), sha256_hex(data));
}

// A folder of each test's own: tests run as parallel processes, where an
// object's address alone (the same in each under AddressSanitizer) names none.
class Sha256File : public ::testing::Test {
protected:
    // Must stay ahead of dir, which is initialised from its path.
    kivoro::testing::TempFolder folder;
    const std::filesystem::path dir = folder.path;
};

TEST_F(Sha256File, HashesFilesLargerThanOneBuffer) {
    std::string data(2 * 1024 * 1024 + 3, 'a');
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // the file is hashed.
    std::ofstream(dir / "big.bin", std::ios::binary) << data;
    std::ofstream(dir / "empty.bin", std::ios::binary);
    EXPECT_EQ(sha256_file(dir / "big.bin").value(), sha256_hex(data));
    EXPECT_EQ(sha256_file(dir / "empty.bin").value(), kEmpty);
}

TEST_F(Sha256File, MissingFileGivesASentence) {
    const auto hashed = sha256_file(dir / "missing.kskp");
    ASSERT_FALSE(hashed);
    const std::string& error = hashed.error().message;
    EXPECT_NE(error.find("missing.kskp"), std::string::npos) << error;
    EXPECT_EQ(error.back(), '.');
}

TEST_F(Sha256File, FolderIsNotAFile) {
    const auto hashed = sha256_file(dir);
    ASSERT_FALSE(hashed);
    EXPECT_FALSE(hashed.error().message.empty());
}

}  // namespace
}  // namespace kivoro::core
