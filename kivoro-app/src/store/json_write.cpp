#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/json_write.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

std::string write_json_atomically(const DurableLocation& location, std::string_view document) {
    if (!location.path) return {};
    const fs::path& target = *location.path;
    if (location.protected_from_writes)
        return core::path_text(target) + " could not be read when the program started, so it is not replaced.";
    // The stored files are the user's alone: another local user must not be
    // able to read them or to replace the trusted host keys they hold.
    const fs::path folder = target.parent_path();
    if (std::error_code ec = core::create_folders(folder, core::FileAccess::Private))
        return core::path_text(folder) + ": " + ec.message();
    fs::path base = target;
    base.replace_extension();
    core::TemporarySibling temp = core::create_temporary_sibling(base, ".json.tmp", core::FileAccess::Private);
    if (!temp.file) return core::path_text(temp.path) + ": " + temp.error.message();
    errno = 0;
    if (!document.empty() && std::fwrite(document.data(), 1, document.size(), temp.file) != document.size()) {
        const std::string error = core::path_text(temp.path) + ": " + std::generic_category().message(errno ? errno : EIO);
        core::discard_temporary(temp);
        return error;
    }
    if (std::error_code ec = core::finish_temporary(temp)) return core::path_text(temp.path) + ": " + ec.message();
    // The only step that changes the target. A temporary that cannot be moved
    // is removed too: its name is this write's alone, so nothing would reuse it.
    if (auto failed = files::replace_file(temp.path, target)) {
        core::discard_temporary(temp);
        return core::path_text(target) + ": " + failed->reason;
    }
    core::flush_folder(folder);
    core::remove_stale_temporaries(base, ".json.tmp");
    return {};
}

// ---- Writer ----------------------------------------------------------------

namespace {

void make_finite(DocJson& v) {
    if (v.is_number_float() && !std::isfinite(v.get<float>())) v = 0.0f;
    if (v.is_structured())
        for (auto& child : v) make_finite(child);
}

}  // namespace

std::string pretty_print(const DocJson& document) {
    DocJson copy = document;
    make_finite(copy);
    return copy.dump(2, ' ', false, DocJson::error_handler_t::replace);
}

}  // namespace kivoro::app
