#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/durable_load.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include <spdlog/spdlog.h>

#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

namespace {

std::string last_io_error() {
    int code = errno;
    return code ? std::generic_category().message(code) : std::string("input/output error");
}

}  // namespace

core::Outcome<std::optional<std::string>> read_utf8_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    if (!fs::is_regular_file(path, ec)) return core::failed(ec ? ec.message() : std::string("it is not a file"));
    std::string text;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return core::failed(last_io_error());
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.bad()) return core::failed(last_io_error());
    if (!is_valid_utf8(text)) return core::failed("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

LoadedText load_durable_text(const DurableFile& file, const std::optional<fs::path>& roaming) {
    LoadedText loaded;
    auto log = log_for(file.log_target);
    loaded.location.path = durable_path(file.file_name, roaming);
    if (!loaded.location.path) {
        log->warn("No place to keep {} between sessions on this system.", file.what);
        return loaded;
    }
    const fs::path& path = *loaded.location.path;
    auto read = read_utf8_file(path);
    if (!read) {
        log->warn("Could not read {}: {}", core::path_text(path), read.error().message);
        loaded.location.protected_from_writes = true;
        return loaded;
    }
    auto& text = read.value();
    if (!text) return loaded;
    if (core::unicode::trim(*text).empty()) return loaded;
    loaded.text = std::move(text);
    return loaded;
}

void keep_unreadable_copy(const DurableFile& file, DurableLocation& location, std::string_view text,
                          std::string_view parse_error) {
    auto log = log_for(file.log_target);
    std::string warning(file.unparsable_warning);
    if (auto at = warning.find("{}"); at != std::string::npos) warning.replace(at, 2, parse_error);
    log->warn("{}", warning);
    if (!location.path) return;
    fs::path kept = *location.path;
    kept.replace_extension(".json.unreadable");
    const core::Done copied = core::write_file_durably(kept, text, ".tmp", core::FileAccess::Private);
    if (!copied) {
        log->warn("{} No copy of {} could be kept, so it is left as it is until the program starts again.",
                  copied.error().message, location.path->string());
        location.protected_from_writes = true;
    }
}

}  // namespace kivoro::app
