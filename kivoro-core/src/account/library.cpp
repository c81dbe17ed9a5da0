/*
 * Fetches a JSON manifest of models from the session's server and brings single models into a
 * local folder, keeping a file under its final name only after its checks pass. fetch_manifest
 * sends the session token, sorts reply faults into LibraryError kinds and hands the body to the
 * strict reader behind read_manifest. download_model maps the server path to a local one, reuses a
 * kept copy whose digest matches, and otherwise streams the body through PartWriter into a ".part"
 * file. PartWriter collects size, hash and first fault as the transport calls it; transfer_fault
 * judges that state once the stream is closed. The order close, check, flush, rename must hold, as
 * the rename is what publishes the file.
 */
#include "kivoro/core/account/library.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::core {
namespace {

namespace sj = strict_json;
namespace fs = std::filesystem;

// The piece size passed to the transport for a download. PartWriter::piece works with a chunk of
// any length, so no check depends on this number.
constexpr std::size_t kPieceSize = 262'144;
// How often the free space is looked at again while a download is written.
constexpr uint64_t kSpaceCheckBytes = 16u << 20;
constexpr std::string_view kCancelled = "loading was cancelled";

// The slot numbers in the table and the case labels below form one mapping: a new field needs a
// table row, a new case and a higher count than 12. Slot 11 is handled by the default branch, so a
// new slot without its own case would be read into bakedAtUnix.
Done read_entry(const sj::Value& v, ManifestEntry& e) {
    static constexpr sj::Field fields[] = {{"code", 0},        {"displayName", 1}, {"file", 2},
                                           {"sha256", 3},      {"bytes", 4},       {"publishedAtUnix", 5},
                                           {"sourceName", 6},  {"scenes", 7},      {"bakedFile", 8},
                                           {"bakedSha256", 9}, {"bakedBytes", 10}, {"bakedAtUnix", 11}};
    return sj::read_record(v, "struct ManifestEntry", fields, 12, false,
                           [&](std::size_t slot, const sj::Value& f) -> Done {
                               switch (slot) {
                               case 0: return sj::read_string(f, e.code);
                               case 1: return sj::read_string(f, e.displayName);
                               case 2: return sj::read_string(f, e.file);
                               case 3: return sj::read_string(f, e.sha256);
                               case 4: return sj::read_u64(f, e.bytes);
                               case 5: return sj::read_i64(f, e.publishedAtUnix);
                               case 6: return sj::read_string(f, e.sourceName);
                               case 7: return sj::read_string_list(f, e.scenes);
                               case 8: return sj::read_string(f, e.bakedFile);
                               case 9: return sj::read_string(f, e.bakedSha256);
                               case 10: return sj::read_u64(f, e.bakedBytes);
                               default: return sj::read_i64(f, e.bakedAtUnix);
                               }
                           });
}

// An entry is read completely before it goes into the map, so a bad one ends the read without
// leaving a half-filled record. The map key is taken as it stands and is not compared with the
// entry's own code.
Done read_models(const sj::Value& v, std::map<std::string, ManifestEntry>& models) {
    return sj::read_map(v, [&](const std::string& key, const sj::Value& value) {
        ManifestEntry e;
        if (Done r = read_entry(value, e); !r) return r;
        models[key] = std::move(e);  // a repeated key: the later entry stands
        return done();
    });
}

LibraryError message(std::string text) { return LibraryError{LibraryFailureKind::Message, std::move(text)}; }
LibraryError io(std::string_view text) { return library_io(text); }
LibraryError cancelled_error() { return LibraryError{LibraryFailureKind::Cancelled, std::string(kCancelled)}; }

// Decides whether one piece of a server path may become a file or folder name. "." and ".." would
// step out of the intended folder, while a colon or backslash has a meaning of its own in Windows
// paths, as in "C:" or "a\b". The slash is left to local_library_path, which splits on it first.
bool usable_part(std::string_view p) {
    return !p.empty() && p != "." && p != ".." && p.find('\0') == std::string_view::npos &&
           p.find(':') == std::string_view::npos && p.find('\\') == std::string_view::npos;
}

}  // namespace

// Sits outside the unnamed namespace, so it can be called from other sources; the io helper above
// is a short name for it. The "io: " prefix is added here, so callers pass only the bare reason.
LibraryError library_io(std::string_view reason) { return {LibraryFailureKind::Io, "io: " + std::string(reason)}; }

Outcome<Manifest> read_manifest(std::string_view body) {
    auto parsed = sj::parse(body);
    Manifest m;
    if (!parsed) return failed("Failed to read JSON: " + parsed.error().message);
    static constexpr sj::Field fields[] = {{"formatVersion", 0}, {"models", 1}};
    const Done read = sj::read_record(
        parsed.value(), "struct Manifest", fields, 2, false, [&](std::size_t slot, const sj::Value& v) {
            return slot == 0 ? sj::read_u32(v, m.formatVersion) : read_models(v, m.models);
        });
    if (!read) return failed("Failed to read JSON: " + read.error().message);
    return m;
}

LibraryResult<Manifest> fetch_manifest(const Session& session, const HttpOptions& options) {
    HttpRequest req;
    req.url = session.server + "/content/kskp/manifest.json";
    // Asked before the Authorization header is added, so a refused address ends the call with no
    // token in a request.
    if (auto refusal = credential_refusal(req.url)) return message(*refusal);
    req.headers.push_back({"Authorization", "Bearer " + session.token});
    // Read whole as text, as the account replies are: a longer body stops at the cap.
    TextOutcome o = http_agent(kLibraryReadLimit, options).send_for_text(req);
    // The order of these checks picks the error a caller sees. The status comes before the length
    // and transport checks, so a 401 with an overlong or broken body is still reported as a
    // rejected session. The body is parsed only after all of them pass.
    if (!o.reply) return message(o.failure);
    uint16_t status = o.reply->status;
    if (status == 401 || status == 403)
        return LibraryError{LibraryFailureKind::SessionRejected, "The session was rejected. Sign in again."};
    if (status == 404)
        return LibraryError{LibraryFailureKind::NoLibrary,
                            "The server does not have the model library yet (it needs the Calvorin Models update)."};
    if (status >= 400) return message(o.reply->status_text());
    if (o.too_long)
        return message("The model list from " + o.reply->url + " is longer than " + std::to_string(kMaxReplyText) +
                       " bytes, so it was not read.");
    if (!o.failure.empty()) return message(o.failure);
    auto read = read_manifest(o.body);
    if (!read.ok()) return message(read.error().message);
    return std::move(read.value());
}

// Accepts exactly one slash with a usable name on both sides: "abc/model.bin" becomes
// library_dir/abc/model.bin, while "model.bin", "a/b/c", "../x" and "abc/" give nullopt. Callers
// must treat nullopt as a refusal, since no fallback path is made.
std::optional<fs::path> local_library_path(const fs::path& library_dir, std::string_view server_path) {
    std::size_t slash = server_path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view first = server_path.substr(0, slash);
    std::string_view second = server_path.substr(slash + 1);
    if (second.find('/') != std::string_view::npos || !usable_part(first) || !usable_part(second)) return std::nullopt;
    return library_dir / utf8_path(first) / utf8_path(second);
}

// Encodes the parts between slashes one by one so that the slashes themselves stay separators. For
// "a b/c" the parts "a b" and "c" are encoded apart and joined again by "/".
std::string encode_url_path(std::string_view server_path) {
    std::string out;
    for (std::size_t start = 0;;) {
        std::size_t slash = server_path.find('/', start);
        // At the last part slash is npos, and passing npos as the count makes substr take
        // everything that is left.
        out += percent_encode(server_path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return out;
        out.push_back('/');
        start = slash + 1;
    }
}


namespace {

// One download's body written into its ".part" file: the reply's head sets
// the size the body may reach, each piece is written, hashed and counted.
// The first fault ends the transfer and stays in `failure`.
struct PartWriter {
    PartWriter(const std::string& label, const fs::path& part_file, uint64_t expected,
               const DownloadProgress& on_progress, const std::atomic<bool>* cancel_flag)
        : name(label), part(part_file), expected_bytes(expected), progress(on_progress), cancel(cancel_flag) {}

    // The name, part and progress members are references, so the caller's objects must outlive the
    // writer. The cancel pointer may be null, which means the download cannot be cancelled.
    const std::string& name;
    const fs::path& part;
    uint64_t expected_bytes;
    const DownloadProgress& progress;
    const std::atomic<bool>* cancel;
    std::ofstream out;
    std::optional<LibraryError> failure;
    // Kept apart from failure so that a cancel is reported as its own kind and not as a download
    // error.
    bool cancelled = false;
    // A limit of 0 means the manifest gave no size, and head then chooses one. The initialiser
    // reads expected_bytes, so that member has to stay declared above this line. total starts at 1
    // because piece divides by it.
    uint64_t total = 1, received = 0, limit = expected_bytes, checked_space_at = 0;
    Sha256 sha;

    // Returns false so that head and piece can record a reason and end the transfer in a single
    // return statement.
    bool refuse(std::string why) {
        failure = message("download of " + name + " failed: " + why);
        return false;
    }
    // The folder must keep kDownloadDiskReserve free once `more` bytes are written.
    bool room_for(uint64_t more) {
        // Set before the check, so the next one falls due kSpaceCheckBytes (16 MiB) after this
        // point.
        checked_space_at = received;
        std::error_code space_ec;
        const fs::space_info space = fs::space(part.parent_path(), space_ec);
        // If the free space cannot be read the download goes on; a disk that is really full then
        // shows up as a write error in piece.
        if (space_ec || space.available >= kDownloadDiskReserve + more) return true;
        return refuse((more ? "its " + std::to_string(more) + " bytes" : std::string("it")) +
                      " would leave less than " + std::to_string(kDownloadDiskReserve >> 20) +
                      " MiB free on the disk of " + path_text(part.parent_path()));
    }
    // Returning false ends the transfer. For an error status no fault is stored and no file is
    // opened, because transfer_fault reads the status from the reply itself.
    bool head(const HttpReply& r) {
        if (r.status >= 400) return false;
        const std::optional<uint64_t> length = r.content_length();
        // Only a longer announcement is refused here. With 1000 bytes in the manifest, an
        // announced 1200 stops at once, while 800 passes and fails the count in transfer_fault.
        if (expected_bytes > 0 && length && *length > expected_bytes)
            return refuse("the server announces " + std::to_string(*length) + " bytes, but the manifest gives " +
                          std::to_string(expected_bytes));
        // Without a size from the manifest the reply's own length, else
        // the upper bound, ends the body.
        if (limit == 0) limit = length.value_or(kMaxDownloadBytes);
        // This cap applies only when the manifest gives no size; otherwise the manifest's own
        // number is the limit.
        if (limit > kMaxDownloadBytes && expected_bytes == 0)
            return refuse("the server announces " + std::to_string(limit) + " bytes, more than the " +
                          std::to_string(kMaxDownloadBytes) + " a model may have");
        // Used for progress alone, not as a limit: the announced length, else the manifest's size,
        // else 1. In that last case progress shows 1.0 from the first byte.
        total = length.value_or(expected_bytes);
        if (total == 0) total = 1;
        // Checked before the file is opened, so a refusal for lack of space writes nothing. With
        // no size known it asks only whether the reserve is free now.
        if (!room_for(length.value_or(expected_bytes))) return false;
        // Truncating drops whatever an earlier run left under this name, since a download starts
        // from the first byte and is not resumed.
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            failure = io("could not create " + path_text(part) + ": " + std::generic_category().message(errno));
            return false;
        }
        return true;
    }
    // Cutting the chunk keeps received at or below limit, so the unsigned subtraction cannot wrap.
    // With limit 100 and received 90, a chunk of 15 is cut to 10, received becomes 100, and the
    // transfer is then refused.
    bool piece(std::string_view chunk) {
        // Nothing past the size is written: the first byte too many ends it.
        const bool too_long = chunk.size() > limit - received;
        if (too_long) chunk = chunk.substr(0, static_cast<std::size_t>(limit - received));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
            failure = io("could not write " + path_text(part) + ": " + std::generic_category().message(errno));
            return false;
        }
        // Hashes the same cut chunk that was written, so the digest is ready at the end without
        // reading the file again.
        sha.update(chunk.data(), chunk.size());
        received += chunk.size();
        if (progress) progress(std::min(static_cast<float>(received) / static_cast<float>(total), 1.0f));
        if (too_long)
            return refuse(expected_bytes > 0
                              ? "the server sent more than the " + std::to_string(expected_bytes) +
                                    " bytes the manifest gives"
                              : "the server sent more than the " + std::to_string(limit) + " bytes a model may have");
        // Passes 0 because the bytes received so far have already gone to the file, leaving only
        // the reserve to be tested.
        if (received - checked_space_at >= kSpaceCheckBytes && !room_for(0)) return false;
        // Looked at after the progress call, so a callback that sets the flag ends the transfer
        // with this same piece.
        if (cancel && cancel->load()) {
            cancelled = true;
            return false;
        }
        return true;
    }
};

// The ".part" file beside `target`; a file that is itself named "*.part"
// must not be its own temporary: the old copy would be emptied before the
// new one passed its check.
fs::path part_path(const fs::path& target) {
    // "model.bin" gives "model.part", and "model.part" gives "model.part.part". Staying in the
    // target's folder lets the final step be a plain rename.
    fs::path part = target;
    part.replace_extension(".part");
    if (part == target) part += ".part";
    return part;
}

// The first fault of a finished transfer, checked in the order a reader
// needs them: no reply, an error status, a cancel, the writer's own fault,
// the transport's, then a body of the wrong length or digest.
std::optional<LibraryError> transfer_fault(const HttpOutcome& o, PartWriter& w, std::string_view expected_sha256) {
    const std::string& name = w.name;
    if (!o.reply) return message("download of " + name + " failed: " + o.failure);
    if (o.reply->status >= 400) return message("download of " + name + " failed: " + o.reply->status_text());
    if (w.cancelled) return cancelled_error();
    if (w.failure) return *w.failure;
    // Comes after the writer's own state, so a transfer that head or piece stopped is reported
    // with their reason and not with whatever the transport says about the early end.
    if (!o.failure.empty()) return io(o.failure);
    // Closing the stream writes out its last buffered bytes and can fail, which shows only in the
    // stream state. The caller must therefore close it before calling this function.
    if (!w.out) return io("could not write " + path_text(w.part));
    // A body of another length than the manifest gives is not the published
    // file (cut short without a length, or an error page), whatever its digest.
    if (w.expected_bytes > 0 && w.received != w.expected_bytes)
        return message("download of " + name + " failed: received " + std::to_string(w.received) +
                       " bytes, but the manifest gives " + std::to_string(w.expected_bytes));
    // An empty digest skips this check, leaving the byte count as the test of the content. The
    // comparison is letter for letter, so both sides must use the same case.
    if (!expected_sha256.empty() && w.sha.hex_digest() != expected_sha256)
        return message("download of " + name + " failed its SHA-256 check");
    return std::nullopt;
}

}  // namespace

LibraryResult<fs::path> download_model(const Session& session, std::string_view label, std::string_view server_path,
                                       std::string_view expected_sha256, uint64_t expected_bytes,
                                       const fs::path& library_dir, const DownloadProgress& progress,
                                       const std::atomic<bool>* cancel, const HttpOptions& options) {
    // An owned copy, because PartWriter keeps a reference to a std::string for the whole transfer.
    const std::string name(label);
    auto target_or = local_library_path(library_dir, server_path);
    if (!target_or) return message(name + ": the server sent an unusable file path.");
    const fs::path target = *target_or;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return io("could not make " + path_text(target.parent_path()) + ": " + ec.message());

    // symlink_status does not follow links, so a link at the target does not count as a kept copy.
    // Without an expected digest there is nothing to compare, and the model is downloaded again. A
    // kept file that cannot be hashed ends the call with an error instead of being replaced.
    if (!expected_sha256.empty() && fs::is_regular_file(fs::symlink_status(target, ec))) {
        auto digest = sha256_file(target);
        if (!digest) return io(digest.error().message);
        if (digest.value() == expected_sha256) return target;
    }
    // Catches a cancel made while the kept copy was being hashed, before a request is sent.
    if (cancel && cancel->load()) return cancelled_error();

    HttpRequest req;
    req.url = session.server + "/content/kskp/" + encode_url_path(server_path);
    if (auto refusal = credential_refusal(req.url)) return message("download of " + name + " failed: " + *refusal);
    req.headers.push_back({"Authorization", "Bearer " + session.token});

    const fs::path part = part_path(target);
    PartWriter w(name, part, expected_bytes, progress, cancel);
    HttpOutcome o = http_agent(kLibraryReadLimit, options)
                        .send(
                            req, [&](const HttpReply& r) { return w.head(r); },
                            [&](std::string_view piece) { return w.piece(piece); }, kPieceSize);
    // Has to come before transfer_fault, which reads the result of the close from the stream
    // state, and before the file is flushed, renamed or removed. The stream is not open if head
    // refused the reply or was not reached.
    if (w.out.is_open()) w.out.close();
    // Whatever failed, the partial file goes with it: only a checked copy
    // ever stands beside the kept model.
    auto dropped = [&](LibraryError e) -> LibraryResult<fs::path> {
        // The removal's own error is dropped so that the caller gets the fault that ended the
        // download; often there is no file yet.
        std::error_code ignored;
        fs::remove(part, ignored);
        return e;
    };
    if (auto fault = transfer_fault(o, w, expected_sha256)) return dropped(std::move(*fault));
    // The content is flushed before the rename so that a crash between the two cannot leave the
    // final name on data that had not reached the disk.
    if (Done flushed = flush_file(part); !flushed) return dropped(io(flushed.error().message));
    // A failed rename keeps the complete, checked download in the ".part" file.
    if (Done moved = rename_durably(part, target); !moved) return io(moved.error().message);
    return target;
}

}  // namespace kivoro::core
