/*
 * Finds, downloads, checks and installs newer releases, in two halves that meet on disk.
 * UpdateManager, inside the running program, reads the feed, picks the newest release above the
 * installed version, keeps its package beside a ".release" record and starts the launcher with a
 * process id and the package's path. The launcher's half checks record and package again with the
 * installation's key, stages a complete folder as "current.new" and swaps it in with two renames
 * by way of "current.old". The signature covers version, size and SHA-256 rather than the
 * package's bytes, so those bytes are compared with size and digest too. The record stored in the
 * current folder tells both halves which version was applied.
 */
#include "kivoro/app/install/update_framework.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "kivoro/app/install/program_archive.hpp"
#include "kivoro/app/store/update_settings.hpp"
#include "kivoro/core/base/crypto_init.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/json_writer.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"

namespace kivoro::app::selfupdate {
namespace {
namespace fs = std::filesystem;
namespace sj = core::strict_json;

// Upper case is refused: digests are later compared as plain text, so each must have a single
// spelling.
bool is_hex(std::string_view text, size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::vector<unsigned char>> hex_bytes(std::string_view text) {
    // An odd length gives none, but empty text gives an empty list, so a caller has to check the
    // length it needs.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example "7f" gives 7 * 16 + 15 = 127.
        out.push_back(static_cast<unsigned char>(hi * 16 + lo));
    }
    return out;
}

// Reads a small file whole.
core::Outcome<std::string> read_file(const fs::path& path, size_t limit) {
    auto opened = files::File::open_read(path);
    if (!opened) return core::failed(opened.error().text);
    files::File& file = opened.value();
    std::string text;
    char buffer[65536];
    for (;;) {
        auto got = file.read(buffer, sizeof buffer);
        if (!got) return core::failed(got.error().text);
        const size_t n = got.value();
        if (n == 0) return text;
        text.append(buffer, n);
        // Tested after each piece, so the text can exceed the limit by at most one buffer before
        // the read fails. A file of exactly `limit` bytes passes.
        if (text.size() > limit)
            return core::failed(core::path_text(path) + " is larger than " + std::to_string(limit) + " bytes");
    }
}

// Reads one release object.
core::Outcome<Release> read_release(const sj::Value& v) {
    Release r;
    static constexpr sj::ReadFormat kFeedRead{.texts = {.missing = "a release has no \"{key}\""},
                                              .missing_at_record = false};
    // The numbers are the slots the switch below receives; table and switch must change together,
    // as must the keys in release_record_text.
    static constexpr sj::Field fields[] = {
        {"version", 0, true}, {"package", 1, true}, {"size", 2, true}, {"sha256", 3, true}, {"signature", 4, true}};
    const core::Done read = sj::read_record(
        v, "struct Release", fields, 5, false,
        [&](size_t slot, const sj::Value& value) {
            switch (slot) {
            case 0: return sj::read_string(value, r.version);
            case 1: return sj::read_string(value, r.package);
            case 2: return sj::read_u64(value, r.size);
            case 3: return sj::read_string(value, r.sha256);
            default: return sj::read_string(value, r.signature);
            }
        },
        kFeedRead);
    if (!read) return read.error();
    // Later code relies on this check: checked_package and kept_package dereference parse_version
    // of a parsed release without testing it.
    if (!parse_version(r.version))
        return core::failed("the release version \"" + r.version + "\" is not a dotted version number");
    // The name is joined to folder paths and to the feed's address, so it has to be a plain file
    // name.
    if (auto problem = package_name_problem(r.package)) return core::failed(*problem);
    if (!is_hex(r.sha256, 64))
        return core::failed("the SHA-256 of " + r.package + " is not 64 lower-case hexadecimal digits");
    // 128 digits are the 64 bytes of an Ed25519 signature.
    if (!is_hex(r.signature, 128))
        return core::failed("the signature of " + r.package + " is not 128 lower-case hexadecimal digits");
    return r;
}

// Slashes at the end of the base are dropped, so "base/dir//" and "feed" give "base/dir/feed". The
// name goes in unescaped, which suits package names, limited to letters, digits and . - _ +.
std::string join_url(std::string_view base, std::string_view name) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/" + std::string(name);
}
}  // namespace

// Takes one to four decimal parts: "1.2.10" gives {1, 2, 10}, while "", "v1", "1..2" and
// "1.2.3.4.5" give none.
std::optional<std::vector<uint32_t>> parse_version(std::string_view text) {
    std::vector<uint32_t> parts;
    size_t at = 0;
    while (true) {
        size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(at, end - at);
        // Nine digits reach 999999999 at most, which fits 32 bits, so the sum below can't
        // overflow. The count is tested before a part is added, so a fifth is refused.
        if (part.empty() || part.size() > 9 || parts.size() == 4) return std::nullopt;
        uint32_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<uint32_t>(c - '0');
        }
        parts.push_back(n);
        // A dot at the end does not stop here: "1." goes round once more, finds an empty part and
        // is refused.
        if (end == text.size()) return parts;
        at = end + 1;
    }
}

// Parts compare as numbers and missing ones count as 0: 1.10 is above 1.9, and 1.2 equals 1.2.0.
// An empty list therefore ranks as version 0.
int compare_versions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const uint32_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The result is the complaint, so none means the name is good.
std::optional<std::string> package_name_problem(std::string_view name) {
    const std::string shown = sj::quote(name);
    // Returning on an empty name here is what allows front() below. The longest name plus
    // ".release" comes to 208 bytes, under the 255 that common file systems allow.
    if (name.empty() || name.size() > 200) return "the package name " + shown + " is empty or too long";
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return "the package name " + shown + " names a folder";
    if (name.find("..") != std::string_view::npos || name.front() == '.')
        return "the package name " + shown + " may not begin with a dot or hold \"..\"";
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '+'))
            return "the package name " + shown + " holds a character other than letters, digits and . - _ +";
    return std::nullopt;
}

// A single invalid release fails the whole feed; nothing is skipped.
core::Outcome<std::vector<Release>> parse_feed(std::string_view text) {
    auto parsed = sj::parse(text, sj::Options{8, {}});
    if (!parsed) return core::failed("the feed is not valid JSON: " + parsed.error().message);
    const sj::Value& root = parsed.value();
    if (!sj::of_kind(&root, sj::Value::Kind::Object)) return core::failed("the feed is not a JSON object");
    const sj::Value* list = root.find("releases");
    if (!list) return core::failed("the feed has no \"releases\"");
    if (!sj::of_kind(list, sj::Value::Kind::Array)) return core::failed("the feed's \"releases\" is not a list");
    std::vector<Release> releases;
    for (const auto& item : list->items) {
        auto r = read_release(item);
        if (!r.ok()) return core::failed("the feed is not valid: " + r.error().message);
        releases.push_back(std::move(r.value()));
    }
    return releases;
}

std::optional<Release> newest_release(const std::vector<Release>& releases, const std::vector<uint32_t>& installed) {
    std::optional<Release> best;
    // Starting from the installed version means only a strictly newer release can win. With 1.2
    // installed and 1.3, 1.10 and 1.4 in the feed, 1.10 is returned; of two equal versions the
    // first listed stays.
    std::vector<uint32_t> best_parts = installed;
    for (const auto& r : releases) {
        const auto parts = parse_version(r.version);
        if (parts && compare_versions(*parts, best_parts) > 0) {
            best = r;
            best_parts = *parts;
        }
    }
    return best;
}

// These are the exact bytes the signature is made over, so a change here invalidates existing
// signatures. The line breaks keep neighbouring fields from running into each other.
std::string signed_text(const Release& r) { return r.version + "\n" + std::to_string(r.size) + "\n" + r.sha256 + "\n"; }

// Proves only that the key's owner signed this version, size and digest. Whether a file matches
// them is for check_package or download to compare.
core::Done check_signature(const Release& release, std::string_view public_key_pem) {
    const auto signature = hex_bytes(release.signature);
    // The digits are checked again here because a Release can also be built without read_release.
    if (!signature || signature->size() != 64)
        return core::failed("the signature of " + release.package + " is not an Ed25519 signature");
    core::keep_crypto_through_exit();
    // The BIO reads the caller's text in place rather than a copy, so that text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    // A readable key of another type is refused too, so the file can't switch the algorithm.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519)
        return core::failed(std::string(kKeyFileName) + " does not hold an Ed25519 public key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const std::string message = signed_text(release);
    // No digest is named because Ed25519 does its own hashing, and OpenSSL takes the message in a
    // single call. Only 1 means a match; 0 and negative results are both failures.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return core::failed("the signature of " + release.package + " " + release.version +
                            " does not match the update key");
    return core::done();
}

// Goes from cheap to costly: a wrong size is found without reading the file. Together the steps
// tie the file to the release and the release to the key.
core::Done check_package(const fs::path& file, const Release& release, std::string_view public_key_pem) {
    std::error_code ec;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return core::failed("could not read " + core::path_text(file) + ": " + ec.message());
    if (size != release.size)
        return core::failed(release.package + " has " + std::to_string(size) + " bytes where the feed gives " +
                            std::to_string(release.size));
    const auto digest = core::sha256_file(file);
    if (!digest) return digest.error();
    if (digest.value() != release.sha256)
        return core::failed("the SHA-256 of " + release.package + " does not match the feed");
    return check_signature(release, public_key_pem);
}

// Writes the five keys that read_release requires, so parse_release_record can read the text back.
// It is stored beside a kept package and inside the program folder.
std::string release_record_text(const Release& r) {
    return core::json_text(core::JsonRecord{{"version", r.version},
                                            {"package", r.package},
                                            {"size", r.size},
                                            {"sha256", r.sha256},
                                            {"signature", r.signature}}) +
           "\n";
}

// Applies the same checks of form as the feed gets, but not the signature; checked_package takes
// care of that.
core::Outcome<Release> parse_release_record(std::string_view text) {
    auto parsed = sj::parse(text, sj::Options{4, {}});
    if (!parsed) return core::failed("the release record is not valid JSON: " + parsed.error().message);
    return read_release(parsed.value());
}

core::Outcome<Installation> find_installation(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    // The expected layout is root/current/program, with the launcher found from the root. A
    // program started from elsewhere is not an installation that can be updated.
    if (exe.filename().empty() || folder.filename() != std::string(kCurrentFolder))
        return core::failed(core::path_text(exe) + " is not in a \"current\" folder of an install root");
    Installation in{folder.parent_path(), core::path_text(exe.filename())};
    std::error_code ec;
    if (!fs::is_regular_file(in.launcher(), ec))
        return core::failed("there is no launcher " + core::path_text(in.launcher()) + " above the program");
    return in;
}

// ---------------------------------------------------------------------------
// Manager

core::Outcome<UpdateManager> UpdateManager::create(ReleaseSource source, const fs::path& exe,
                                                   std::string installed_version) {
    auto found = find_installation(exe);
    if (!found.ok()) return found.error();
    UpdateManager m;
    m.installation_ = std::move(found.value());
    // The launcher's notion of what runs: a release it applied outranks the
    // version built in, so a release is never fetched again once applied.
    if (auto recorded = recorded_version(m.installation_)) installed_version = std::move(*recorded);
    const auto parts = parse_version(installed_version);
    if (!parts)
        return core::failed("the installed version \"" + installed_version + "\" is not a dotted version number");
    // Read once and kept for this object's checks; the launcher's half reads the key file for
    // itself.
    auto key = read_file(m.installation_.key_file(), 64 * 1024);
    if (!key) return key.error();
    m.source_ = std::move(source);
    m.installed_version_ = std::move(installed_version);
    m.installed_parts_ = *parts;
    m.key_pem_ = std::move(key.value());
    return m;
}

fs::path UpdateManager::package_path(const Release& release) const {
    return installation_.packages() / release.package;
}

// Hands the named item to `sink` piece by piece, from the folder if one is set and otherwise over
// HTTP. A sink that returns false ends the reading, and this still counts as success, so the
// caller must remember why it stopped; fetch and check both keep a `failure` for that.
core::Done UpdateManager::read_source(const std::string& name, const Sink& sink) const {
    if (source_.folder) {
        auto opened = files::File::open_read(*source_.folder / name);
        if (!opened) return core::failed(opened.error().text);
        files::File& in = opened.value();
        std::vector<char> buffer(1 << 20);
        for (;;) {
            auto got = in.read(buffer.data(), buffer.size());
            if (!got) return core::failed(got.error().text);
            const size_t n = got.value();
            if (n == 0 || !sink(std::string_view(buffer.data(), n))) return core::done();
        }
    }
    const core::HttpAgent agent = core::http_agent(source_.timeout, source_.http);
    core::HttpRequest request;
    request.url = join_url(source_.url, name);
    // Tells a stop asked for by the sink from a broken transfer, so that only the latter is
    // reported as a failure below.
    bool stopped = false;
    const auto outcome = agent.send(
        request, [](const core::HttpReply& r) { return r.status == 200; },
        [&](std::string_view piece) { return (stopped = !sink(piece)) == false; }, 512 * 1024);
    if (!outcome.reply) return core::failed(outcome.failure);
    if (outcome.reply->status != 200) return core::failed(outcome.reply->status_text());
    if (!stopped && !outcome.failure.empty()) return core::failed(outcome.failure);
    return core::done();
}

// Writes the item to `to` and gives `on_piece` each piece with the total so far, that piece
// included. If `on_piece` returns false, the transfer ends without an error, so the caller has to
// judge the length. After a failure the partial file stays for the caller to remove.
core::Done UpdateManager::fetch(const std::string& name, const fs::path& to, uint64_t limit,
                                const std::function<bool(std::string_view, uint64_t)>& on_piece) const {
    auto created = files::File::create_always(to);
    if (!created) return core::failed(created.error().text);
    files::File& out = created.value();
    uint64_t total = 0;
    std::optional<std::string> failure;
    auto read = read_source(name, [&](std::string_view piece) {
        // Tested before writing, so the file can't grow past the limit even when the source sends
        // more; exactly `limit` bytes are allowed.
        if (total + piece.size() > limit) {
            failure = name + " is larger than the " + std::to_string(limit) + " bytes expected";
            return false;
        }
        if (auto e = out.write_all(piece.data(), piece.size())) {
            failure = e->text;
            return false;
        }
        total += piece.size();
        return on_piece(piece, total);
    });
    // Asked before `read`, because read_source reports success when the sink stopped it.
    if (failure) return core::failed(*failure);
    if (!read) return read;
    // Not flushed to the disk: a download cut by a crash fails the launcher's
    // own check, and the copy it applies is flushed before the swap.
    if (auto e = out.close()) return core::failed(e->text);
    return core::done();
}

core::Outcome<std::optional<Release>> UpdateManager::check() const {
    std::string text;
    std::optional<std::string> failure;
    auto read = read_source(std::string(kFeedFileName), [&](std::string_view piece) {
        // Tested before the piece is added, so the text held stays within the limit.
        if (text.size() + piece.size() > kMaxFeedBytes) {
            failure = "the feed is larger than " + std::to_string(kMaxFeedBytes) + " bytes";
            return false;
        }
        text.append(piece);
        return true;
    });
    if (failure) return core::failed(*failure);
    if (!read) return read.error();
    auto feed = parse_feed(text);
    if (!feed.ok()) return core::failed(feed.error().message);
    // None means that nothing newer is listed. Only the chosen release has its signature checked,
    // and a bad one fails the whole check instead of falling back to the next best.
    auto newest = newest_release(feed.value(), installed_parts_);
    // Nothing is offered that the installed key did not sign.
    if (newest)
        if (auto signed_by_key = check_signature(*newest, key_pem_); !signed_by_key.ok()) return signed_by_key.error();
    return newest;
}

core::Done UpdateManager::download(const Release& release, const Progress& progress) const {
    const fs::path target = package_path(release);
    if (auto ec = files::create_folders(installation_.packages(), files::Access::Private))
        return core::failed("could not create " + core::path_text(installation_.packages()) + ": " + ec.message());
    // The package takes its final name only after all checks, so a partial download is not
    // mistaken for a kept package.
    const fs::path part = core::utf8_path(core::path_text(target) + ".part");
    // No percentage equals -1, so the first piece is reported even at 0.
    int last = -1;
    uint64_t received = 0;
    core::Sha256 hash;
    core::Done fetched = fetch(release.package, part, release.size, [&](std::string_view piece, uint64_t bytes) {
        hash.update(piece.data(), piece.size());
        received = bytes;
        // 3 MiB of 4 MiB give 75. A size of 0 would divide by zero and counts as complete; fetch's
        // limit keeps the result at 100 or below.
        const int percent = release.size == 0 ? 100 : static_cast<int>(bytes * 100 / release.size);
        // Called when the whole percentage changes, not for each piece.
        if (percent != last && progress) progress(percent);
        last = percent;
        return true;
    });
    // The bytes written are checked as they arrived; the launcher reads the
    // kept file again before it applies it.
    if (fetched && received != release.size)
        fetched = core::failed(release.package + " has " + std::to_string(received) + " bytes where the feed gives " +
                               std::to_string(release.size));
    if (fetched && hash.hex_digest() != release.sha256)
        fetched = core::failed("the SHA-256 of " + release.package + " does not match the feed");
    // check() did this for the release it offered, but the one passed in here need not come from
    // there.
    if (fetched) fetched = check_signature(release, key_pem_);
    if (fetched) {
        // The record goes first and the package is renamed after it. If the work is cut between
        // the two, kept_package finds a record without its package and passes over it.
        const core::Done record = core::write_file_durably(core::utf8_path(core::path_text(target) + ".release"),
                                                           release_record_text(release));
        if (!record) fetched = core::failed(record.error().message);
    }
    if (fetched)
        if (auto e = files::replace_file(part, target)) fetched = core::failed(e->text);
    if (!fetched) {
        std::error_code ec;
        fs::remove(part, ec);
        return fetched;
    }
    return core::done();
}

core::Done UpdateManager::apply_after_exit(const Release& release, uint32_t pid,
                                           const std::vector<std::string>& args) const {
    const fs::path package = package_path(release);
    // The kept package is checked here too, so a refused one never starts the launcher.
    if (auto checked = check_package(package, release, key_pem_); !checked.ok()) return checked;
    process::Command command;
    command.program = core::path_text(installation_.launcher());
    // read_apply_request expects this order: the marker, the process id, the package's path, then
    // the arguments to pass on.
    command.args = {{std::string(kApplyArgument)}, {std::to_string(pid)}, {core::path_text(package)}};
    for (const auto& a : args) command.args.push_back({a});
    auto started = process::Child::start(command, false);
    // The variant holds an int when the start failed, and that int is the system's error code.
    if (auto* code = std::get_if<int>(&started))
        return core::failed("could not start the launcher " + command.program + ": " +
                            std::system_category().message(*code));
    return core::done();
}

// ---------------------------------------------------------------------------
// Launcher

std::optional<ApplyRequest> read_apply_request(const std::vector<std::string>& args) {
    // None stands for an ordinary start as well as for a malformed request.
    if (args.size() < 3 || args[0] != kApplyArgument) return std::nullopt;
    const std::string& pid = args[1];
    if (pid.empty() || pid.size() > 10 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The checks above leave one to ten digits, so stoull has no reason to throw.
    const uint64_t n = std::stoull(pid);
    // Ten digits can still be too large: 4294967296 is one more than 32 bits hold.
    if (n == 0 || n > UINT32_MAX || args[2].empty()) return std::nullopt;
    return ApplyRequest{static_cast<uint32_t>(n), core::utf8_path(args[2]), {args.begin() + 3, args.end()}};
}

namespace {

// A package with its release record, checked against the installation's key.
struct CheckedPackage {
    Release release;
    // The key text the package was checked with, kept so that stage_program checks its copy with
    // the same key.
    std::string key;
};

// The package's release record read and checked: it names the package, holds
// a newer version than `installed`, and the package's signature holds.
core::Outcome<CheckedPackage> checked_package(const Installation& in, const fs::path& package,
                                              const std::vector<uint32_t>& installed) {
    const auto record_text = read_file(core::utf8_path(core::path_text(package) + ".release"), 64 * 1024);
    if (!record_text) return record_text.error();
    auto record = parse_release_record(record_text.value());
    if (!record.ok()) return core::failed(record.error().message);
    const Release release = record.value();
    // A record copied or renamed to stand beside another package is refused here.
    if (core::path_text(package.filename()) != release.package)
        return core::failed("the release record names " + release.package + ", not " +
                            core::path_text(package.filename()));
    // Refuses an older version even when its signature is good, and also the one already
    // installed. The version can be dereferenced because parse_release_record has checked it.
    if (compare_versions(*parse_version(release.version), installed) <= 0)
        return core::failed(release.package + " holds version " + release.version +
                            ", which is not newer than the installed one");
    const auto key = read_file(in.key_file(), 64 * 1024);
    if (!key) return key.error();
    if (auto checked = check_package(package, release, key.value()); !checked.ok()) return checked.error();
    return CheckedPackage{release, key.value()};
}

// The whole program folder unpacked into `next`, with the installation's own files kept.
core::Done stage_archive(const Installation& in, const fs::path& package, const Release& release,
                         const fs::path& next) {
    std::error_code ec;
    const fs::path program = next / in.program_name;
    std::string digest;
    // The digest is known only once everything is unpacked. That is acceptable because `next` is
    // not in use yet and apply_package removes it on failure.
    if (auto unpacked = unpack_program_archive(package, next, digest); !unpacked)
        return core::failed(unpacked.error().message);
    // Compares the bytes that were really unpacked, so a package file changed since
    // checked_package is noticed.
    if (digest != release.sha256) return core::failed("the SHA-256 of " + release.package + " does not match the feed");
    // The package may not bring these files itself, or it could replace the key that later updates
    // are checked with.
    for (const std::string_view own : {kKeyFileName, update_settings_file_name, kInstalledReleaseFile}) {
        const std::string name(own);
        if (fs::exists(fs::symlink_status(next / name, ec)))
            return core::failed(release.package + " holds " + name + ", which belongs to the installation");
        // Key and settings are carried over when present. The installed-release record is left out
        // because apply_package writes a new one for this release.
        if (own != kInstalledReleaseFile && fs::exists(in.current() / name, ec))
            if (auto e = files::copy_file_no_replace(in.current() / name, next / name)) return core::failed(e->text);
    }
    // Without this, a correctly signed archive with another folder layout would be swapped in with
    // no program to start.
    if (!fs::is_regular_file(program, ec)) return core::failed(release.package + " holds no " + in.program_name);
    return core::done();
}

// The current folder copied to `next` with the program replaced by the package, checked again there.
core::Done stage_program(const Installation& in, const fs::path& package, const CheckedPackage& checked,
                         const fs::path& next) {
    std::error_code ec;
    const fs::path program = next / in.program_name;
    // This package is the bare program, so whatever else is in the current folder has to be
    // carried over first.
    fs::copy(in.current(), next, fs::copy_options::recursive, ec);
    if (ec) return core::failed("could not copy " + core::path_text(in.current()) + ": " + ec.message());
    // The copied old program has to go, since the copy below does not replace an existing file.
    fs::remove(program, ec);
    if (auto e = files::copy_file_no_replace(package, program)) return core::failed(e->text);
    // A bare file brings no mode of its own, so 0755 is set here.
    fs::permissions(program,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
    // Checks the copy rather than the package, because the copy is what will run.
    if (auto again = check_package(program, checked.release, checked.key); !again.ok())
        return core::failed(again.error().message);
    return core::done();
}

}  // namespace

// Checks, stages, flushes and swaps, in that order. Apart from putting back an interrupted swap,
// the current folder stays untouched until the first rename, so a failure before it costs only the
// staged copy.
core::Done apply_package(const Installation& in, const fs::path& package, const std::vector<uint32_t>& installed) {
    const auto checked = checked_package(in, package, installed);
    if (!checked) return checked.error();
    const Release& release = checked.value().release;

    // "current.old" may be the only copy left by a swap that was cut short.
    if (auto put_back = recover_interrupted_swap(in); !put_back.ok()) return put_back;
    const fs::path next = in.root / (std::string(kCurrentFolder) + ".new");
    const fs::path old = in.root / (std::string(kCurrentFolder) + ".old");
    std::error_code ec;
    // Clears what an earlier attempt left behind. Removing `old` is allowed only because the
    // recovery above has already run.
    fs::remove_all(next, ec);
    fs::remove_all(old, ec);
    // For failures where the current folder is in place or has been put back; it drops the staged
    // copy and passes the message on.
    auto give_up = [&](std::string message) {
        std::error_code ignored;
        fs::remove_all(next, ignored);
        return core::failed(std::move(message));
    };
    // The content decides, not the file name: a valid first tar header means a whole folder,
    // anything else the bare program.
    const core::Done staged = is_program_archive(package) ? stage_archive(in, package, release, next)
                                                          : stage_program(in, package, checked.value(), next);
    if (!staged) return give_up(staged.error().message);
    // Written into the staged folder so that the recorded version changes in the same rename as
    // the program.
    const core::Done recorded = core::write_file_durably(next / std::string(kInstalledReleaseFile),
                                                         release_record_text(release));
    if (!recorded) return give_up(recorded.error().message);
    // Contents are flushed before the renames; otherwise a crash soon after could leave a renamed
    // folder whose files are not yet on the disk.
    for (const auto& entry : fs::recursive_directory_iterator(next, ec))
        if (entry.is_regular_file()) (void)core::flush_file(entry.path());
    (void)core::flush_folder(next);

    // After this rename no current folder exists until the next one succeeds.
    // recover_interrupted_swap repairs a stop in between.
    if (auto e = files::rename_no_replace(in.current(), old)) return give_up(e->text);
    if (auto e = files::rename_no_replace(next, in.current())) {
        // If putting the old copy back fails as well, both folders are left and both errors are
        // reported, so a later recovery still finds "current.old".
        if (auto back = files::rename_no_replace(old, in.current()))
            return core::failed(e->text + "; and the old copy could not be put back: " + back->text);
        return give_up(e->text);
    }
    // The new version is in place, so errors in clearing up no longer count. A leftover old folder
    // goes at the next update, and a leftover package is dropped by kept_package as not newer.
    fs::remove_all(old, ec);
    fs::remove(package, ec);
    fs::remove(core::utf8_path(core::path_text(package) + ".release"), ec);
    return core::done();
}

core::Done recover_interrupted_swap(const Installation& in) {
    const fs::path next = in.root / (std::string(kCurrentFolder) + ".new");
    const fs::path old = in.root / (std::string(kCurrentFolder) + ".old");
    std::error_code ec;
    // Acts only when the current folder is missing and an old one exists, so calling it in the
    // normal state changes nothing. symlink_status makes even a link without a target count as
    // present.
    if (fs::exists(fs::symlink_status(in.current(), ec)) || !fs::is_directory(old, ec)) return core::done();
    // Cut between the two renames: the copy that ran before comes back, and
    // the package, still kept, is applied again from the start.
    if (auto e = files::rename_no_replace(old, in.current()))
        return core::failed("could not put back " + core::path_text(in.current()) +
                            " after an interrupted update: " + e->text);
    (void)core::flush_folder(in.root);
    fs::remove_all(next, ec);
    return core::done();
}

// None when the record is missing, too large or invalid, which leaves the caller with the version
// it already knows.
std::optional<std::string> recorded_version(const Installation& in) {
    if (const auto text = read_file(in.current() / std::string(kInstalledReleaseFile), 64 * 1024)) {
        const auto record = parse_release_record(text.value());
        if (record.ok()) return record.value().version;
    }
    return std::nullopt;
}

std::vector<uint32_t> installed_version(const Installation& in, std::string_view installed_with_launcher) {
    if (const auto recorded = recorded_version(in))
        if (auto parts = parse_version(*recorded)) return *parts;
    // Text that is no version gives an empty list, which compares as 0, so a package with a
    // nonzero part in its version counts as newer.
    return parse_version(installed_with_launcher).value_or(std::vector<uint32_t>{});
}

// Picks the newest kept package and deletes those that are not newer than `installed`. Signatures
// are not looked at here; apply_package checks the chosen one.
std::optional<fs::path> kept_package(const Installation& in, const std::vector<uint32_t>& installed) {
    std::error_code ec;
    std::optional<fs::path> best;
    std::vector<uint32_t> best_version;
    // With no packages folder, `ec` is set, the loop has no turns and the result is none.
    for (const auto& entry : fs::directory_iterator(in.packages(), ec)) {
        const std::string name = core::path_text(entry.path().filename());
        // The search starts from the records, so ".part" files and packages without a record are
        // not considered.
        if (!name.ends_with(".release")) continue;
        const auto text = read_file(entry.path(), 64 * 1024);
        if (!text) continue;
        const auto record = parse_release_record(text.value());
        if (!record.ok()) continue;
        const Release& r = record.value();
        const fs::path package = in.packages() / r.package;
        // A record counts only under its own package's name with that package beside it: "app-1.3"
        // needs "app-1.3.release".
        if (name != r.package + ".release" || !fs::is_regular_file(package, ec)) continue;
        const auto version = *parse_version(r.version);
        if (compare_versions(version, installed) <= 0) {
            // Not newer than what runs: never applied, so not kept either.
            std::error_code ignored;
            fs::remove(package, ignored);
            fs::remove(entry.path(), ignored);
            continue;
        }
        // Folder entries come in no set order, so this comparison alone finds the newest, for
        // example 1.10 over 1.9.
        if (!best || compare_versions(version, best_version) > 0) {
            best = package;
            best_version = version;
        }
    }
    return best;
}

}  // namespace kivoro::app::selfupdate
