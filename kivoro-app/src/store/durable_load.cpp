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

bool is_valid_utf8(std::string_view text) {
    size_t i = 0, n = text.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) { ++i; continue; }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {

std::string last_io_error() {
    int code = errno;
    return code ? std::generic_category().message(code) : std::string("input/output error");
}

}  // namespace

std::optional<std::string> read_utf8_file(const fs::path& path, std::string& error) {
    error.clear();
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    if (!fs::is_regular_file(path, ec)) {
        error = ec ? ec.message() : std::string("it is not a file");
        return std::nullopt;
    }
    std::string text;
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = last_io_error();
        return std::nullopt;
    }
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) text.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.bad()) error = last_io_error();
    else if (!is_valid_utf8(text)) error = "stream did not contain valid UTF-8";
    if (!error.empty()) return std::nullopt;
    return text;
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
    std::string problem;
    auto text = read_utf8_file(path, problem);
    if (!problem.empty()) {
        log->warn("Could not read {}: {}", path.string(), problem);
        loaded.location.protected_from_writes = true;
        return loaded;
    }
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
    std::string error = core::write_file_durably(kept, text, ".tmp");
    if (!error.empty()) {
        log->warn("{} No copy of {} could be kept, so it is left as it is until the program starts again.", error,
                  location.path->string());
        location.protected_from_writes = true;
    }
}

}  // namespace kivoro::app
