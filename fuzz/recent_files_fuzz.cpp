// The recent-files output parser on arbitrary output: every entry is a Main
// model the filter kept, one per path ignoring ASCII case, newest first.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/publishing/recent_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // keep every other path by its length, so the filter's effect shows too
    auto keep = [](const std::string& p) { return p.size() % 2 == 0; };
    auto entries = parse_recent_files(text, keep);
    std::set<std::string> keys;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RecentMain& e = entries[i];
        const std::string key = ascii_lower(e.path);
        if (!key.ends_with("main.skp") || e.path.size() % 2 != 0) std::abort();
        if (!keys.insert(key).second) std::abort();
        if (i > 0 && entries[i - 1].opened < e.opened) std::abort();
    }
    return 0;
}
