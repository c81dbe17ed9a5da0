// The self-update framework of an installed copy. An install root holds the
// launcher (runs "current/"'s program of the same file name with its
// arguments) and "current/" (the program, "update-settings.json",
// "update-key.pem"). A release folder (an https address or a local folder)
// holds "feed.json" and the packages it lists; a package is the new program
// file or the whole new program folder as a ustar archive (program_archive),
// signed with Ed25519 over "{version}\n{size}\n{sha256}\n". Downloads
// land in the root's "packages" folder through a ".part" sibling; size,
// SHA-256 and signature are checked before a download is kept and again by
// the launcher before it swaps "current" for the new copy by rename. The
// packages folder is the owner's alone.
// Failures are core::Outcomes (no kind: callers pass the finished sentence on);
// the feed and record readers give the sentence alone. Nothing here touches
// "current" unless the package checks out.
// Any thread (the update-check thread runs it); no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/account/http.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::app::selfupdate {

inline constexpr std::string_view kFeedFileName = "feed.json";
inline constexpr std::string_view kKeyFileName = "update-key.pem";
inline constexpr std::string_view kCurrentFolder = "current";
inline constexpr std::string_view kPackagesFolder = "packages";
inline constexpr std::string_view kApplyArgument = "--apply-update";
// In "current": the release record of the package applied there.
inline constexpr std::string_view kInstalledReleaseFile = "installed-release.json";
// The feed is read whole; anything longer is refused.
inline constexpr std::size_t kMaxFeedBytes = 1 << 20;

struct Release {
    std::string version;  // dotted decimal, e.g. "0.2.0"
    std::string package;  // a plain file name in the release folder
    uint64_t size = 0;
    std::string sha256;     // 64 lower-case hexadecimal digits
    std::string signature;  // 128 hexadecimal digits (64 bytes)
    bool operator==(const Release&) const = default;
};

// "1.2.3" → {1, 2, 3}: one to four decimal parts of at most nine digits.
std::optional<std::vector<uint32_t>> parse_version(std::string_view text);
// Negative, 0 or positive as a is older, the same or newer (missing parts are 0).
int compare_versions(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
// None when `name` is a plain file name; else why it is refused.
std::optional<std::string> package_name_problem(std::string_view name);

// {"releases": [{"version", "package", "size", "sha256", "signature"}, ...]}:
// every release checked (version, name, digest and signature forms).
core::Outcome<std::vector<Release>> parse_feed(std::string_view text);
// The newest release strictly newer than `installed`, or none.
std::optional<Release> newest_release(const std::vector<Release>& releases, const std::vector<uint32_t>& installed);

// "{version}\n{size}\n{sha256}\n"
std::string signed_text(const Release& release);
// Done when `signature` is the Ed25519 signature of `signed_text` under the
// PEM public key; else why not.
core::Done check_signature(const Release& release, std::string_view public_key_pem);
// Size, then SHA-256, then signature of the file against the release.
core::Done check_package(const std::filesystem::path& file, const Release& release, std::string_view public_key_pem);

// The release record kept beside a downloaded package ("{package}.release"),
// which the launcher checks the package against again.
std::string release_record_text(const Release& release);
core::Outcome<Release> parse_release_record(std::string_view text);

// An install root around the running program: the program lies in
// "current/" and the launcher of the same file name in the folder above.
struct Installation {
    std::filesystem::path root;
    std::string program_name;
    std::filesystem::path current() const { return root / std::string(kCurrentFolder); }
    std::filesystem::path program() const { return current() / program_name; }
    std::filesystem::path launcher() const { return root / program_name; }
    std::filesystem::path key_file() const { return current() / std::string(kKeyFileName); }
    std::filesystem::path packages() const { return root / std::string(kPackagesFolder); }
};
// The installation holding `exe`, or why `exe` is not one.
core::Outcome<Installation> find_installation(const std::filesystem::path& exe);

// What a manager reads the feed from.
struct ReleaseSource {
    std::optional<std::filesystem::path> folder;  // a local release folder
    std::string url;                              // else the https release folder
    std::chrono::milliseconds timeout{5000};      // longest wait for data
    core::HttpOptions http;                       // tests add their CA here
};

using Progress = std::function<void(int percent)>;

// Check, download and apply over one source for one installation.
class UpdateManager {
public:
    // Fails when `exe` is not in an installation or the installation has no key.
    // The installed version is the one recorded in "current" by the last
    // applied release, else `installed_version`.
    static core::Outcome<UpdateManager> create(ReleaseSource source, const std::filesystem::path& exe,
                                               std::string installed_version);
    const std::string& installed_version() const { return installed_version_; }
    const Installation& installation() const { return installation_; }
    // The newest release, none when nothing is newer (or the feed is empty).
    core::Outcome<std::optional<Release>> check() const;
    // Downloads the release's package to "{package}.part" beside its place in
    // the packages folder, reporting whole percentages, checks it and keeps it
    // under its own name with its release record.
    core::Done download(const Release& release, const Progress& progress) const;
    // Starts the launcher's apply step for a kept package: it waits for
    // process `pid` to end, applies the package and starts the program with
    // `args`. Done once the launcher has started.
    core::Done apply_after_exit(const Release& release, uint32_t pid, const std::vector<std::string>& args) const;
    std::filesystem::path package_path(const Release& release) const;

private:
    UpdateManager() = default;
    // Hands the release folder's file `name` to `sink` piece by piece (false stops).
    using Sink = std::function<bool(std::string_view piece)>;
    core::Done read_source(const std::string& name, const Sink& sink) const;
    core::Done fetch(const std::string& name, const std::filesystem::path& to, uint64_t limit,
                     const std::function<bool(std::string_view, uint64_t)>& on_piece) const;
    ReleaseSource source_;
    Installation installation_;
    std::string installed_version_;
    std::vector<uint32_t> installed_parts_;
    std::string key_pem_;
};

// ---- The launcher's side ----

// "--apply-update <pid> <package> [args…]", honoured only as the first argument.
struct ApplyRequest {
    uint32_t pid = 0;
    std::filesystem::path package;
    std::vector<std::string> args;
};
std::optional<ApplyRequest> read_apply_request(const std::vector<std::string>& args);
// Checks the package again against its release record and the installed key,
// builds "current.new" from "current" with the program replaced (or, for a
// program-folder archive, from the archive with the installation's key and
// settings carried over; an archive holding either is refused), and swaps
// the two by rename ("current.old" removed afterwards). On any failure
// "current" is as it was; a package not newer than `installed` is refused.
core::Done apply_package(const Installation& installation, const std::filesystem::path& package,
                         const std::vector<uint32_t>& installed);
// The newest package kept in the packages folder with its release record (a
// download the user did not install before closing) that is newer than
// `installed`, or none; kept packages that are not newer are removed.
std::optional<std::filesystem::path> kept_package(const Installation& installation,
                                                  const std::vector<uint32_t>& installed);
// The version in "current": the release record an applied package left there
// (`kInstalledReleaseFile`), else `installed_with_launcher` (the version the
// installer put there together with the launcher).
std::vector<uint32_t> installed_version(const Installation& installation, std::string_view installed_with_launcher);
// The version of the release record in "current", or none.
std::optional<std::string> recorded_version(const Installation& installation);
// Puts "current.old" back as "current" when a swap was cut between its two
// renames (no "current"), dropping "current.new"; anything else is left as
// it is. Done unless the old copy could not be put back.
core::Done recover_interrupted_swap(const Installation& installation);

}  // namespace kivoro::app::selfupdate
