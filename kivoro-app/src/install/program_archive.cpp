/*
 * Unpacks a ustar package into a folder and computes the SHA-256 of the whole archive in the same
 * pass. Each 512-byte header is checked and its name turned into a relative path before anything
 * is created for it; then a folder is made or a file's bytes are copied out, and other kinds of
 * entry end the run with an error. What the unpacking reads also goes through one running hash, so
 * headers and padding count. The digest is known only after the files are on disk, so a caller
 * must compare it before using the folder, and must clear the folder after a failure.
 */
#include "kivoro/app/install/program_archive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::app::selfupdate {
namespace {
namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
// Folders count as well as files. An archive of exactly 100000 entries passes; one more valid
// header is refused.
constexpr size_t kMaxEntries = 100000;
using Header = std::array<unsigned char, kBlock>;

// An octal field: digits, ended by NUL or blank; none when malformed.
std::optional<uint64_t> octal(const Header& h, size_t at, size_t length) {
    uint64_t n = 0;
    size_t i = at;
    while (i < at + length && h[i] == ' ') ++i;
    const size_t first = i;
    for (; i < at + length && h[i] >= '0' && h[i] <= '7'; ++i) {
        // Above this bound, multiplying by 8 would push bits off the top. The 8 and 12 byte fields
        // read here stay far below it.
        if (n > (UINT64_MAX >> 3)) return std::nullopt;
        n = n * 8 + (h[i] - '0');
    }
    // A blank field is malformed rather than zero.
    if (i == first) return std::nullopt;
    // After the digits only NUL and blanks may follow: "0000644" and a NUL gives 420, while "12x"
    // gives none.
    for (; i < at + length; ++i)
        if (h[i] != '\0' && h[i] != ' ') return std::nullopt;
    return n;
}

std::string field(const Header& h, size_t at, size_t length) {
    const auto* begin = reinterpret_cast<const char*>(h.data() + at);
    // A name that fills its field has no NUL; find then returns the end and the full length is
    // taken.
    return std::string(begin, std::find(begin, begin + length, '\0'));
}

bool valid_header(const Header& h) {
    if (std::string_view(reinterpret_cast<const char*>(h.data() + 257), 5) != "ustar") return false;
    const auto stored = octal(h, 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    // The checksum was summed with its own eight bytes taken as blanks, so they add 8 * 32 = 256
    // here whatever they hold.
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == *stored;
}

// Has to be asked before valid_header, which would call the zero block at the end damaged.
bool all_zero(const Header& h) {
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
}

// The entry's name as a relative path below the target, or why it is refused.
core::Outcome<fs::path> entry_path(const std::string& name) {
    const std::string shown = core::strict_json::quote(name);
    if (name.empty() || name.front() == '/')
        return core::failed("the package entry " + shown + " is not a relative name");
    fs::path out;
    size_t at = 0;
    while (at < name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string::npos) end = name.size();
        const std::string_view part(name.data() + at, end - at);
        at = end + 1;
        // Empty and "." parts are dropped, so "a//./b/" becomes a/b.
        if (part.empty() || part == ".") continue;
        // Only a whole part equal to ".." is refused; "a..b" passes. Backslash and colon have a
        // meaning in Windows paths and could lead out of the target.
        if (part == ".." || part.find_first_of("\\:") != std::string_view::npos ||
            std::any_of(part.begin(), part.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            return core::failed("the package entry " + shown +
                                " may not hold \"..\", a backslash, a colon or a control character");
        out /= core::utf8_path(std::string(part));
    }
    if (out.empty()) return core::failed("the package entry " + shown + " names no file");
    return out;
}

// Reads exactly `size` bytes of the archive `package` (hashing them); fails at
// an early end or a fault.
core::Done read_exact(files::File& in, core::Sha256& hash, void* data, size_t size, const std::string& package) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        // One read may bring fewer bytes than asked for, hence the loop.
        auto got = in.read(at, size);
        if (!got) return core::failed(got.error().text);
        const size_t n = got.value();
        if (n == 0) return core::failed(package + " ends in the middle of an entry");
        hash.update(at, n);
        at += n;
        size -= n;
    }
    return core::done();
}
// An entry's `size` bytes written to the new file `target` (executable when
// `mode` says so), then the padding to the next block read past.
core::Done write_entry(files::File& in, core::Sha256& hash, std::vector<char>& buffer, const fs::path& target,
                       uint64_t size, uint64_t mode, const std::string& package) {
    // The archive need not list a folder before the files in it.
    if (auto ec = files::create_folders(target.parent_path(), files::Access::Shared))
        return core::failed("could not create " + core::path_text(target.parent_path()) + ": " + ec.message());
    auto created = files::File::create_new(target, files::Access::Shared);
    if (!created) return core::failed(created.error().text);
    files::File& out = created.value();
    // Copied in pieces of at most the buffer's size, so a large size in the header costs no
    // memory.
    for (uint64_t left = size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (auto read = read_exact(in, hash, buffer.data(), n, package); !read) return read;
        if (auto e = out.write_all(buffer.data(), n)) return core::failed(e->text);
        left -= n;
    }
    if (auto e = out.close()) return core::failed(e->text);
    // Only the owner's execute bit is looked at; when set, the file gets 0755, whatever else the
    // mode holds.
    if (mode & 0100) {
        std::error_code ec;
        fs::permissions(target,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        ec);
    }
    // Data is padded to whole blocks: 700 bytes leave 188 in the last block, so 324 are skipped.
    // The outer remainder turns 512 into 0 for sizes that already fit.
    if (const size_t pad = static_cast<size_t>((kBlock - size % kBlock) % kBlock); pad > 0)
        if (auto read = read_exact(in, hash, buffer.data(), pad, package); !read) return read;
    return core::done();
}

}  // namespace

// Judges by the first block alone; a file that can't be read or is shorter than a block is no
// archive.
bool is_program_archive(const fs::path& file) {
    auto opened = files::File::open_read(file);
    if (!opened.ok()) return false;
    Header h{};
    size_t have = 0;
    while (have < kBlock) {
        auto got = opened.value().read(h.data() + have, kBlock - have);
        if (!got.ok() || got.value() == 0) return false;
        have += got.value();
    }
    return valid_header(h);
}

core::Done unpack_program_archive(const fs::path& archive, const fs::path& into, std::string& sha256) {
    auto opened = files::File::open_read(archive);
    if (!opened) return core::failed(opened.error().text);
    files::File& in = opened.value();
    if (auto ec = files::create_folders(into, files::Access::Shared))
        return core::failed("could not create " + core::path_text(into) + ": " + ec.message());
    const std::string package = core::path_text(archive.filename());
    core::Sha256 hash;
    // Shared by all entries and also used to read the padding, so it must hold at least 511 bytes.
    std::vector<char> buffer(1 << 20);
    for (size_t entries = 0;; ++entries) {
        Header h{};
        if (auto read = read_exact(in, hash, h.data(), kBlock, package); !read) return read;
        if (all_zero(h)) break;  // the end of the archive
        if (!valid_header(h)) return core::failed(package + " holds a damaged entry header");
        if (entries == kMaxEntries)
            return core::failed(package + " holds more than " + std::to_string(kMaxEntries) + " entries");
        std::string name = field(h, 0, 100);
        // ustar splits a long name in two: prefix "a/b" and name "c.txt" stand for "a/b/c.txt".
        if (const std::string prefix = field(h, 345, 155); !prefix.empty()) name = prefix + "/" + name;
        auto rel = entry_path(name);
        if (!rel) return rel.error();
        const fs::path target = into / rel.value();
        const auto size = octal(h, 124, 12);
        const auto mode = octal(h, 100, 8);
        if (!size || !mode) return core::failed(package + " holds a damaged entry header");
        const char kind = static_cast<char>(h[156]);
        // No data is read for a folder; the next block is taken as a header.
        if (kind == '5') {
            if (auto ec = files::create_folders(target, files::Access::Shared))
                return core::failed("could not create " + core::path_text(target) + ": " + ec.message());
            continue;
        }
        // Both '0' and NUL mark a regular file. Links are refused, so no later entry can be
        // written through one.
        if (kind != '0' && kind != '\0')
            return core::failed("the package entry " + core::strict_json::quote(name) +
                                " is not a regular file or a folder");
        if (auto written = write_entry(in, hash, buffer, target, *size, *mode, package); !written) return written;
    }
    // The rest (the second end block and the record's padding) counts toward the digest too.
    for (;;) {
        auto got = in.read(buffer.data(), buffer.size());
        if (!got) return core::failed(got.error().text);
        const size_t n = got.value();
        if (n == 0) break;
        hash.update(buffer.data(), n);
    }
    sha256 = hash.hex_digest();
    return core::done();
}

}  // namespace kivoro::app::selfupdate
