// The server's view statistics on arbitrary bytes: model_views.json and one
// monthly file. Each read ends with values or a finished text, never a crash;
// every view kept has a model and a time that reads back from its UTC text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivoro/core/base/text.hpp"
#include "kivoro/publishing/views.hpp"
#include "kivoro/remote/store.hpp"

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace core = kivoro::core;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto summary = core::parse_view_summary(bytes);
    if (!summary.ok()) check(!summary.error().message.empty());
    const std::string text = kivoro::core::utf8_lossy(bytes);
    auto [views, unreadable] = core::parse_view_lines(text);
    check(views.size() + unreadable <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (const auto& v : views) {
        check(!v.model.empty() && !v.name.empty());
        const std::string when = core::utc_date_time_text(v.time);
        if (v.time > -62135596800 && v.time < 253402300800) check(core::parse_utc_date_time(when) == v.time);
        (void)core::browser_and_platform(v.agent);
    }
    (void)core::browser_and_platform(text);
    // The raw bytes read the same as their repaired text, and a limit keeps
    // the newest records of the unlimited read.
    check(core::parse_view_lines(bytes).first == views);
    const std::uint64_t limit = size % 4;
    bool stopped = false;
    auto [first, ignored] = core::parse_view_lines(bytes, limit, &stopped);
    check(first.size() == std::min<std::size_t>(limit, views.size()));
    check(std::equal(first.begin(), first.end(), views.begin()));
    check(views.size() <= limit || stopped);
    check(stopped || first.size() == views.size());
    // Fetched from the end back in small pieces, the same records come out,
    // and nothing before the piece that holds the stopping line is fetched.
    std::uint64_t lowest = size;
    auto streamed = core::read_view_lines(
        [&](std::uint64_t at, std::size_t n) -> kivoro::remote::Result<kivoro::remote::Bytes> {
            check(at < lowest && at + n == lowest);
            lowest = at;
            return kivoro::remote::Bytes(data + at, data + at + n);
        },
        size, limit, 1 + size % 5, SIZE_MAX);
    check(streamed.ok());
    check(streamed.value().records == first && streamed.value().stopped == stopped);
    check(streamed.value().unreadable == ignored && (stopped || lowest == 0));
    return 0;
}
