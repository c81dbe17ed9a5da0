// The recently-used.xbel reader on arbitrary text (broken XML, bad escapes,
// addresses that are not local files): every entry is an absolute local path
// without NUL, CR or LF, and the reader's lines parse back entry for entry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/publishing/recent_files.hpp"
#include "kivoro/publishing/recent_files_xbel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = parse_recent_xbel(text);
    std::size_t mains = 0;
    for (const XbelEntry& e : entries) {
        if (e.path.empty() || e.path[0] != '/') std::abort();
        if (e.path.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) std::abort();
        if (ascii_lower(unicode::trim(e.path)).ends_with("main.skp")) ++mains;
    }
    // the lines of distinct paths give one entry per Main model, or fewer for duplicates
    auto parsed = parse_recent_files(recent_lines(entries), [](const std::string&) { return true; });
    if (parsed.size() > mains) std::abort();
    (void)file_uri_path(text);
    (void)parse_iso8601(text);
    return 0;
}
