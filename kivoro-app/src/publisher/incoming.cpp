/*
 * Copies a handed-over model into the sources folder under the .kskp extension and returns its
 * path there. The name is checked first, then the file and the folder, so a refused model leaves
 * the disk untouched. The original is erased only after a successful copy, and only if it lay in
 * the handoff's incoming folder.
 */
#include "kivoro/app/publisher/incoming.hpp"

#include <algorithm>
#include <cctype>

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/localcopy.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

using core::ascii_lower;

core::Outcome<fs::path> take_incoming_model(const core::HandoffFolder& handoff, const fs::path& sources,
                                            const fs::path& incoming, const std::function<bool()>& should_stop,
                                            const std::function<void(const std::string&)>& status) {
    const std::string shown = core::path_text(incoming);
    const std::string name = core::path_text(incoming.filename());
    const auto dot = name.rfind('.');
    // A leading dot does not start an extension, so ".kskp" alone is refused. "Chair .SKP" gives
    // the stem "Chair" and the target "Chair.kskp".
    const bool has_ext = dot != std::string::npos && dot != 0;
    const std::string stem = core::unicode::trim(has_ext ? name.substr(0, dot) : name);
    if (name.empty() || stem.empty()) return core::failed(shown + " has no file name.");
    const std::string ext = has_ext ? ascii_lower(name.substr(dot + 1)) : std::string();
    if (ext != "skp" && ext != "kskp") return core::failed(shown + " is not a model (.kskp).");
    const std::string target_name = stem + ".kskp";
    std::error_code ec;
    // Links are not followed, so a link to a model is refused as not being a regular file.
    const auto st = fs::symlink_status(incoming, ec);
    if (ec || !fs::is_regular_file(st))
        return core::failed(shown + " is not there (it may have been moved or erased).");
    const auto sst = fs::symlink_status(sources, ec);
    if (ec || !fs::is_directory(sst))
        return core::failed("The sources folder " + core::path_text(sources) +
                            " does not exist. Choose another under Folders and tools.");
    // Copying would put the file onto itself, so it is returned as it is.
    if (core::normalize_path_text(incoming.parent_path()) == core::normalize_path_text(sources) &&
        ascii_lower(name) == ascii_lower(target_name)) {
        status(target_name + " is in the sources folder already.");
        return incoming;
    }
    status("Taking " + target_name + " into the sources folder\xE2\x80\xA6");
    uint64_t last = 0;
    uint64_t copied = 0;
    const fs::path target = sources / core::utf8_path(target_name);
    auto err = core::copy_file_with_progress(
        incoming, target, should_stop,
        [&](uint64_t done, uint64_t total) {
            copied = done;
            const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>(done * 100 / total, 100);
            // Reports steps of at least 25 points: after 30 the next line comes at 55 or later.
            if (percent >= last + 25) {
                status("  " + std::to_string(percent) + "%");
                last = percent;
            }
        },
        false, 0, core::CopyFinish::Durable);
    if (err) return core::failed(err->text);
    const uint64_t size = fs::file_size(target, ec);
    status(target_name + ": " + core::size_text(ec ? copied : size) + " in the sources folder.");
    // A failed removal is ignored, since the model has already been taken.
    if (handoff.is_in_incoming(incoming)) fs::remove(incoming, ec);
    return target;
}

}  // namespace kivoro::app
