/*
 * Turns small secrets into hexadecimal text and back, through the Windows data protection calls
 * or, elsewhere, through OpenSSL under a key file. A vault holds only its folder; off Windows the
 * key is read from disk again for each call that needs it. Protecting makes a missing key file,
 * while unprotecting only reads one. There the two methods share one byte layout and one order of
 * cipher calls, so a change to either must be matched in the other.
 */
#include "kivoro/dataprotect.hpp"

#include <array>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivoro::dataprotect {
namespace fs = std::filesystem;

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned so that both halves index the table: 0xAB gives 10 and 11,
    // hence "ab". A negative char would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Upper-case digits are accepted too, although to_hex writes lower case. Empty text gives an empty
// string, not none.
std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "4f" gives 4 * 16 + 15 = 79.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

Vault::Vault(std::optional<fs::path> key_folder) : key_folder_(std::move(key_folder)) {}

#ifdef _WIN32

// The system keeps the keys here, so a vault without a folder works as well.
bool Vault::available() const { return true; }
fs::path Vault::key_path() const { return {}; }

namespace {

// The blob only borrows the bytes, so they must outlive the call it is passed to. The const is
// cast away because DATA_BLOB has no read-only form; use it for input only.
DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

}  // namespace

Result<std::string> Vault::protect(std::string_view secret, std::string_view entropy) const {
    DATA_BLOB in = blob_of(secret);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    // Empty entropy is passed as a null pointer here and in unprotect, so both agree on what
    // "none" means. The flag makes the call fail where it would otherwise show a prompt.
    if (!CryptProtectData(&in, L"Calvorin Kivoro", entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
        return Error{"Windows could not protect the secret (error " + std::to_string(GetLastError()) + ")."};
    // The system allocates the result; it is copied first and then released with LocalFree.
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return to_hex(bytes);
}

Result<std::string> Vault::unprotect(std::string_view protected_hex, std::string_view entropy) const {
    auto bytes = from_hex(protected_hex);
    if (!bytes) return Error{"The protected text is damaged."};
    DATA_BLOB in = blob_of(*bytes);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out))
        return Error{"The protected text could not be unlocked for this Windows user."};
    std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // Wipes the system's plain copy before its memory is given back; SecureZeroMemory is not
    // optimised away. The returned string is the caller's to look after.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return secret;
}

#else

namespace {

// Starts each protected form and is authenticated with it. Changing it makes text already stored
// unreadable.
constexpr unsigned char kMagic[4] = {'K', 'D', 'P', '1'};
// These sizes fix both the key file's length and the layout that protect writes and unprotect cuts
// apart, so they cannot change without losing existing keys and texts.
constexpr size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;
constexpr std::string_view kKeyFileName = "protect.key";

using Key = std::array<unsigned char, kKeyBytes>;

std::string errno_text() { return std::strerror(errno); }

// Reads the key file; refuses one that is not a plain file of ours readable by us alone.
Result<Key> read_key(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the open descriptor, so they concern the very file that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return Error{"No protection key has been made for this user yet."};
        return Error{"Could not open the protection key " + path.string() + ": " + errno_text() + "."};
    }
    struct stat st {};
    Key key{};
    // Problems are collected here instead of returned at once, so that the single close below
    // serves every outcome.
    std::string error;
    if (::fstat(fd, &st) != 0) {
        error = "Could not look at the protection key " + path.string() + ": " + errno_text() + ".";
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error = "The protection key " + path.string() + " does not belong to this user; it is not used.";
    } else if ((st.st_mode & 077) != 0) {
        // Any permission bit for group or others is enough to refuse: 0640 & 077 leaves 040, while
        // 0600 leaves 0.
        error = "The protection key " + path.string() + " can be read by other users; it is not used.";
    } else if (st.st_size != static_cast<off_t>(kKeyBytes) ||
               ::read(fd, key.data(), kKeyBytes) != static_cast<ssize_t>(kKeyBytes)) {
        // A wrong length and a short read both end here, so a partly filled key is never returned.
        error = "The protection key " + path.string() + " is damaged.";
    }
    ::close(fd);
    if (!error.empty()) return Error{error};
    return key;
}

// Makes the key file once: a random key written to a private temporary file
// that is then linked into place, so no reader ever sees a partial key. When
// another process made the key first, that key is used.
Result<Key> make_or_read_key(const fs::path& folder) {
    fs::path path = folder / kKeyFileName;
    auto existing = read_key(path);
    if (existing.ok()) return existing;
    // Only a missing file leads to a new key. One that exists but was refused keeps its error,
    // because replacing it would make secrets protected under it unreadable. A link to nowhere
    // passes this test, but link() then reports EEXIST and read_key refuses it.
    if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return existing;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error{"Could not make the folder " + folder.string() + ": " + ec.message() + "."};
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        return Error{"Could not make a random protection key."};
    // The temporary stands in the same folder because a hard link cannot cross file systems.
    // Process 4321 uses "protect.key.4321.tmp".
    fs::path temp = path;
    temp += "." + std::to_string(::getpid()) + ".tmp";
    // O_EXCL makes the open fail if that name already exists, so the key is never written into a
    // file made by something else.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error{"Could not make the protection key " + temp.string() + ": " + errno_text() + "."};
    // fchmod sets the exact mode, since the umask can take bits away from the one given to open.
    // fsync puts the bytes on disk before the final name points to them.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(temp.c_str());
        return Error{"Could not write the protection key " + temp.string() + "."};
    }
    // link fails when the target exists, whereas rename would replace it and lose a key that
    // another process may already have used.
    int linked = ::link(temp.c_str(), path.c_str());
    // Saved at once because the unlink below may change errno.
    int link_errno = errno;
    ::unlink(temp.c_str());
    // EEXIST is no failure: another process was first, and its key is read below.
    if (linked != 0 && link_errno != EEXIST)
        return Error{"Could not put the protection key in place at " + path.string() + ": " +
                     std::strerror(link_errno) + "."};
    // Syncs the folder so that the new name also survives a crash. This is best effort; a failure
    // here does not stop the call.
    if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // Reads the file back instead of returning the local key, since the key in place may be
    // another process's. It also passes the usual checks.
    return read_key(path);
}

// Frees the context on every way out of a method. The pointer is null when allocation failed, so
// callers test it before use; freeing null is allowed. It must not be copied, as both copies would
// free the same context.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The entropy as more associated data (nothing when empty, so secrets
// protected without entropy keep their form).
template <class Update>
bool add_entropy(EVP_CIPHER_CTX* ctx, std::string_view entropy, Update update) {
    if (entropy.empty()) return true;
    int len = 0;
    // A null output pointer tells the cipher that these bytes are associated data: authenticated,
    // but not part of the output.
    return update(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                  static_cast<int>(entropy.size())) == 1;
}

}  // namespace

// Tells only that a folder was given; the key file itself is not looked at.
bool Vault::available() const { return key_folder_.has_value(); }

fs::path Vault::key_path() const { return key_folder_ ? *key_folder_ / kKeyFileName : fs::path(); }

// Protected form: "KDP1", 12-byte nonce, ciphertext, 16-byte tag; the magic,
// then the entropy, are authenticated as associated data.
Result<std::string> Vault::protect(std::string_view secret, std::string_view entropy) const {
    if (!key_folder_) return Error{"There is no place to keep a protection key on this system."};
    auto key = make_or_read_key(*key_folder_);
    if (!key.ok()) return key.error();
    // Each call needs a new nonce, because GCM loses its protection when one is used twice under
    // the same key.
    std::array<unsigned char, kNonceBytes> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return Error{"Could not make a random nonce."};

    // For a 7-byte secret this is 4 + 12 + 7 + 16 = 39 bytes, or 78 hexadecimal digits.
    std::vector<unsigned char> out(sizeof kMagic + kNonceBytes + secret.size() + kTagBytes);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::memcpy(out.data() + sizeof kMagic, nonce.data(), kNonceBytes);
    CipherCtx c;
    int len = 0, total = 0;
    unsigned char* body = out.data() + sizeof kMagic + kNonceBytes;
    // The order matters: cipher first, then the nonce length, then key and nonce, then associated
    // data, then the secret. The chain stops at the first failure.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.value().data(), nonce.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, kMagic, sizeof kMagic) == 1 &&
              add_entropy(c.ctx, entropy, EVP_EncryptUpdate) &&
              EVP_EncryptUpdate(c.ctx, body, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                                static_cast<int>(secret.size())) == 1;
    total = len;
    ok = ok && EVP_EncryptFinal_ex(c.ctx, body + total, &len) == 1;
    // The tag exists only after the final step. GCM does not pad, so the ciphertext is as long as
    // the secret and the tag follows directly.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + secret.size()) == 1;
    if (!ok) return Error{"Could not protect the secret."};
    return to_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> Vault::unprotect(std::string_view protected_hex, std::string_view entropy) const {
    if (!key_folder_) return Error{"There is no place to keep a protection key on this system."};
    auto bytes = from_hex(protected_hex);
    // The smallest valid form is 4 + 12 + 16 = 32 bytes, an empty secret. Checking this first
    // keeps the memcmp in bounds and the subtraction for body_size from wrapping.
    if (!bytes || bytes->size() < sizeof kMagic + kNonceBytes + kTagBytes ||
        std::memcmp(bytes->data(), kMagic, sizeof kMagic) != 0)
        return Error{"The protected text is damaged."};
    // No key is made here, since a new one could not unlock existing text.
    auto key = read_key(*key_folder_ / kKeyFileName);
    if (!key.ok()) return key.error();

    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    const unsigned char* nonce = data + sizeof kMagic;
    const unsigned char* body = nonce + kNonceBytes;
    // The 39 bytes of the example in protect give 39 - 32 = 7.
    size_t body_size = bytes->size() - sizeof kMagic - kNonceBytes - kTagBytes;
    std::array<unsigned char, kTagBytes> tag{};
    std::memcpy(tag.data(), body + body_size, kTagBytes);
    std::string secret(body_size, '\0');
    CipherCtx c;
    int len = 0;
    // Associated data goes in exactly as in protect, magic and then entropy, or the tag will not
    // match. The tag must be set before the final step.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.value().data(), nonce) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, kMagic, sizeof kMagic) == 1 &&
              add_entropy(c.ctx, entropy, EVP_DecryptUpdate) &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(secret.data()), &len, body,
                                static_cast<int>(body_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1;
    int final_len = 0;
    // The final step compares the tag. Until it succeeds the decrypted bytes are unverified, so
    // they must not be returned earlier.
    ok = ok && EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(secret.data()) + len, &final_len) == 1;
    std::memset(key.value().data(), 0, kKeyBytes);
    if (!ok) {
        secret.assign(secret.size(), '\0');
        return Error{"The protected text could not be unlocked with this user's key."};
    }
    return secret;
}

#endif

}  // namespace kivoro::dataprotect
