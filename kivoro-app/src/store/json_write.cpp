#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/json_write.hpp"

#include <cmath>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

core::Done write_json_atomically(const DurableLocation& location, std::string_view document) {
    if (!location.path) return core::done();
    const fs::path& target = *location.path;
    if (location.protected_from_writes)
        return core::failed(core::path_text(target) +
                            " could not be read when the program started, so it is not replaced.");
    // The stored files are the user's alone: another local user must not be
    // able to read them or to replace the trusted host keys they hold.
    fs::path base = target;
    base.replace_extension();
    // Every failed step names the file it failed on: the folder, the
    // temporary, or the target for the rename. A temporary that cannot be
    // moved stays, holding the new document: the next start takes it up
    // (load_durable_text).
    if (auto failed = core::write_durably(target, document,
                                          {kStoredTemporarySuffix, core::FileAccess::Private, base, true}))
        return core::failed(core::path_text(failed->path) + ": " + failed->reason);
    return core::done();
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
