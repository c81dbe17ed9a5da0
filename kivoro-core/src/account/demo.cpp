#include "kivoro/core/account/demo.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "CKMODEL1";
constexpr std::size_t kPieceSize = 262'144;

// A cached copy counts when it is a regular file that begins with the magic.
bool valid_cache(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
    auto head = files::read_up_to(path, kMagic.size());
    auto* text = head ? &head.value() : nullptr;
    return text && std::string_view(*text).substr(0, kMagic.size()) == kMagic;
}

// An ETag is a short header value; a longer file is not one.
std::optional<std::string> read_etag(const fs::path& path) {
    constexpr std::uint64_t kLongestETag = 8192;
    auto read = files::read_up_to(path, kLongestETag);
    auto* got = read ? &read.value() : nullptr;
    if (!got || got->size() > kLongestETag) return std::nullopt;
    const std::string& text = *got;
    // Only UTF-8 text counts, and a line break could not travel in a header.
    if (!strict_json::is_valid_utf8(text)) return std::nullopt;
    std::string t = unicode::trim(text);
    if (t.empty() || t.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return t;
}

std::string errno_text() { return std::generic_category().message(errno); }

// The demo body written into its ".part" file: the head opens it, each piece
// is checked against the magic, written and counted. The first fault ends the
// transfer and is kept.
struct DemoWriter {
    const fs::path& part;
    const DownloadProgress& progress;
    const std::atomic<bool>* cancel;
    std::ofstream out{};
    std::optional<std::string> failure{};  // a local failure, already worded
    std::string etag{};
    uint64_t length = 0, received = 0;
    std::string head_bytes{};
    bool bad_magic = false, cancelled = false;

    bool head(const HttpReply& r) {
        if (r.status >= 400) return false;
        etag = r.header("etag").value_or("");
        length = r.content_length().value_or(0);
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) {
            failure = "could not create " + path_text(part) + ": " + errno_text();
            return false;
        }
        return true;
    }
    bool piece(std::string_view chunk) {
        if (head_bytes.size() < kMagic.size()) {
            head_bytes.append(chunk.substr(0, kMagic.size() - head_bytes.size()));
            if (head_bytes.size() == kMagic.size() && head_bytes != kMagic) {
                bad_magic = true;
                return false;
            }
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
            failure = "could not write " + path_text(part) + ": " + errno_text();
            return false;
        }
        received += chunk.size();
        if (progress)
            progress(std::min(static_cast<float>(received) / static_cast<float>(std::max<uint64_t>(length, 1)), 1.0f));
        if (cancel && cancel->load()) {
            cancelled = true;
            return false;
        }
        return true;
    }
};

// The answer when the transfer did not bring a whole model, none when it
// did. No answer, an error status or a body that is not a model falls back
// to a valid cached copy; a failure while a model arrives is reported. A
// refused body's part file goes.
std::optional<Outcome<fs::path>> transfer_fault(const HttpOutcome& o, DemoWriter& w, bool cached,
                                                const fs::path& model) {
    auto cache_or = [&](std::string error) -> Outcome<fs::path> {
        if (cached) return model;
        return failed(std::move(error));
    };
    std::error_code ec;
    if (!o.reply) return cache_or("could not download the demo model: " + o.failure);
    const uint16_t status = o.reply->status;
    if (status >= 400) {
        if (status == 404) return cache_or("The demo model is not on the server yet.");
        return cache_or("The server answered HTTP " + std::to_string(status) + " for the demo model.");
    }
    if (w.out.is_open()) w.out.close();
    if (w.failure) return failed(*w.failure);
    if (w.cancelled) {
        fs::remove(w.part, ec);
        return failed("loading was cancelled");
    }
    if (w.bad_magic) {
        fs::remove(w.part, ec);
        return cache_or("The server did not send the demo model.");
    }
    if (!o.failure.empty()) return failed("the demo model download stopped: " + o.failure);
    if (w.received == 0) {
        fs::remove(w.part, ec);
        return cache_or("The server sent an empty demo model.");
    }
    if (w.head_bytes.size() < kMagic.size()) {
        fs::remove(w.part, ec);
        return cache_or("The server did not send the demo model.");
    }
    if (!w.out) return failed("could not write " + path_text(w.part));
    return std::nullopt;
}

}  // namespace

Outcome<fs::path> download_demo_model(std::string_view server_text, const fs::path& models_dir,
                                      const DownloadProgress& progress, const std::atomic<bool>* cancel,
                                      const HttpOptions& options) {
    const fs::path folder = models_dir / "_demo";
    // The folders above are made here too (models_dir makes nothing), the
    // user's own whatever the umask.
    std::error_code ec = create_folders(folder, FileAccess::Private);
    if (ec) return failed("could not make " + path_text(folder) + ": " + ec.message());
    const std::string name(kDemoName);
    const fs::path model = folder / utf8_path(name + ".kmodel");
    const fs::path etag_file = folder / utf8_path(name + ".etag");
    const fs::path part = folder / utf8_path(name + ".kmodel.part");
    const bool cached = valid_cache(model);

    HttpRequest req;
    req.url = server_base_url(server_text) + "/viewer/main/demo.kmodel";
    if (cached)
        if (auto etag = read_etag(etag_file)) req.headers.push_back({"If-None-Match", *etag});

    DemoWriter w{part, progress, cancel};
    HttpOutcome o = http_agent(kLibraryReadLimit, options)
                        .send(
                            req, [&](const HttpReply& r) { return w.head(r); },
                            [&](std::string_view piece) { return w.piece(piece); }, kPieceSize);
    if (auto fault = transfer_fault(o, w, cached, model)) return std::move(*fault);
    if (Done flushed = flush_file(part); !flushed) return failed(flushed.error().message);
    if (Done moved = rename_durably(part, model); !moved) return failed(moved.error().message);
    if (!w.etag.empty()) (void)write_file_durably(etag_file, w.etag);
    else fs::remove(etag_file, ec);
    return model;
}

}  // namespace kivoro::core
