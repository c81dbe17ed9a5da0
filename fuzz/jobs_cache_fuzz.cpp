// The jobs-list.json reader on arbitrary text: it gives a cache or none,
// never crashes, and a cache it accepts writes back to a text that reads
// again to the same cache.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivoro/publishing/jobs_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cache = decode_jobs_cache(text);
    if (!cache) return 0;
    auto again = decode_jobs_cache(encode_jobs_cache(*cache));
    if (!again || !(*again == *cache)) std::abort();
    (void)normalize_jobs_root(cache->root);
    return 0;
}
