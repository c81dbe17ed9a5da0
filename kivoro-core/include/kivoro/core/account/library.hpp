// The model library: the server's manifest of published models, its fetch,
// and the download of a published model into the local library folder with a
// running SHA-256 check. Network calls block their thread (15 s to connect,
// 60 s per wait for data) and send the session's token only over https.
// Failures are LibraryErrors (a kind and the sentence); nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/http.hpp"
#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::core {

// The server's list of published models. Field names follow the server's
// manifest.json keys; declared order is also the stored order.
struct ManifestEntry {
    std::string code;
    std::string displayName;
    std::string file;
    std::string sha256;
    uint64_t bytes = 0;
    int64_t publishedAtUnix = 0;
    std::string sourceName;
    std::vector<std::string> scenes;
    std::string bakedFile;
    std::string bakedSha256;
    uint64_t bakedBytes = 0;
    int64_t bakedAtUnix = 0;
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    uint32_t formatVersion = 2;
    std::map<std::string, ManifestEntry> models;  // std::string orders by bytes
    bool operator==(const Manifest&) const = default;
};

// Failure of the manifest fetch and of the model download. `kind` is what
// callers branch on (never the text): Io for the local disk, SessionRejected
// for a 401/403 on the list, NoLibrary for a server without the model list
// (404), Cancelled for a stopped download, Message for every other fault.
// The message is the finished sentence; an Io one reads "io: {reason}".
enum class LibraryFailureKind { Message, Io, SessionRejected, NoLibrary, Cancelled };
using LibraryError = Failure<LibraryFailureKind>;
LibraryError library_io(std::string_view reason);

template <class T>
using LibraryResult = Result<T, LibraryError>;

// Reads manifest.json; a fault is "Failed to read JSON: {} at line {} column {}".
Outcome<Manifest> read_manifest(std::string_view body);
// GET {session.server}/content/kskp/manifest.json with the bearer token;
// the body is read whole as text, up to kMaxReplyText bytes, and a longer
// one fails, saying so, before more is read.
LibraryResult<Manifest> fetch_manifest(const Session& session, const HttpOptions& options = {});

// A download whose size neither the manifest nor the reply gives stops here.
inline constexpr uint64_t kMaxDownloadBytes = 4ull << 30;
// A download is refused when writing it would leave less than this free.
inline constexpr uint64_t kDownloadDiskReserve = 512ull << 20;

// Called after each piece written, with received / total capped at 1.
using DownloadProgress = std::function<void(float fraction)>;

// Brings the published file `server_path` ("folder/name") into
// `library_dir`/folder/name and returns that path. A copy there whose
// SHA-256 equals `expected_sha256` is returned without a request; otherwise
// the file arrives through "name.part" and replaces the copy only when its
// digest matches (an empty expected digest is not checked). `label` names the
// model in messages. When `cancel` becomes true the ".part" file is removed
// and the result is "loading was cancelled". Nothing past `expected_bytes`
// (else the reply's length, else kMaxDownloadBytes) is written: the first
// byte more refuses the download, as does a disk that would keep less than
// kDownloadDiskReserve free.
LibraryResult<std::filesystem::path> download_model(const Session& session, std::string_view label,
                                                    std::string_view server_path, std::string_view expected_sha256,
                                                    uint64_t expected_bytes, const std::filesystem::path& library_dir,
                                                    const DownloadProgress& progress,
                                                    const std::atomic<bool>* cancel = nullptr,
                                                    const HttpOptions& options = {});

// library_dir/first/second for a path of exactly two usable parts, else none.
std::optional<std::filesystem::path> local_library_path(const std::filesystem::path& library_dir,
                                                        std::string_view server_path);
std::string encode_url_path(std::string_view server_path);

}  // namespace kivoro::core
