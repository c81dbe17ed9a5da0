// The release feed and release record readers on arbitrary text: every
// release they give names a plain package file and a dotted version, and
// its record reads back as the same release; file feeds never throw.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/app/install/update_framework.hpp"
#include "kivoro/app/install/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::app;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto check = [](const selfupdate::Release& r) {
        if (selfupdate::package_name_problem(r.package) || !selfupdate::parse_version(r.version)) std::abort();
        if (r.package.find('/') != std::string::npos || r.package.find("..") != std::string::npos) std::abort();
        auto back = selfupdate::parse_release_record(selfupdate::release_record_text(r));
        if (!back.ok() || back.value() != r) std::abort();
    };
    auto feed = selfupdate::parse_feed(text);
    if (feed.ok()) {
        for (const auto& r : feed.value()) check(r);
        if (auto newest = selfupdate::newest_release(feed.value(), {0, 1, 0}))
            if (selfupdate::compare_versions(*selfupdate::parse_version(newest->version), {0, 1, 0}) <= 0) std::abort();
    }
    auto record = selfupdate::parse_release_record(text);
    if (record.ok()) check(record.value());
    (void)file_url_to_path(text);
    (void)selfupdate::read_apply_request(
        {std::string(selfupdate::kApplyArgument), std::string(text), std::string(text)});
    return 0;
}
