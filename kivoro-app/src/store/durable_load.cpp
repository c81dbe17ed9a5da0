#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/app/store/durable_load.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "kivoro/app/store/json_read.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

core::Result<std::optional<std::string>, core::Failure<ReadFault>> read_utf8_file(const fs::path& path) {
    using Fault = core::Failure<ReadFault>;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::optional<std::string>();
    if (!fs::is_regular_file(path, ec))
        return Fault{ReadFault::Unreadable, ec ? ec.message() : std::string("it is not a file")};
    const Fault too_large{ReadFault::TooLarge,
                          "it is larger than " + std::to_string(kMaxStoredFileBytes >> 20) + " MiB"};
    // Refused by its size before any of it is read; a file growing meanwhile by the bounded read.
    if (const auto size = fs::file_size(path, ec); !ec && size > kMaxStoredFileBytes) return too_large;
    auto read = files::read_up_to(path, kMaxStoredFileBytes);
    if (!read) return Fault{ReadFault::Unreadable, read.error().reason};
    std::string& text = read.value();
    if (text.size() > kMaxStoredFileBytes) return too_large;
    if (!is_valid_utf8(text)) return Fault{ReadFault::Unreadable, "stream did not contain valid UTF-8"};
    return std::optional<std::string>(std::move(text));
}

namespace {

fs::path kept_copy_path(const fs::path& path) {
    fs::path kept = path;
    kept.replace_extension(".json.unreadable");
    return kept;
}

fs::file_time_type changed_at(const fs::path& path) {
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    return ec ? fs::file_time_type::min() : t;
}

// What became of the newest leftover: not whole (so it is removed), put in
// the file's place, or whole but unable to take it (its text is then read
// instead, and it stays for the next start to try again).
enum class TakeUp { NotWhole, Replaced, ReadInstead };

TakeUp take_up(const DurableFile& file, const fs::path& leftover, const fs::path& path,
               std::optional<std::string>& instead) {
    auto text = read_utf8_file(leftover);
    if (!text || !text.value() || !parse_stored_json(*text.value()).ok()) return TakeUp::NotWhole;
    if (!files::replace_file(leftover, path)) {
        log_for(file.log_target)
            ->info("{} was taken up: it holds the last write, which was not finished.", core::path_text(leftover));
        return TakeUp::Replaced;
    }
    instead = std::move(text.value());
    return TakeUp::ReadInstead;
}

// See load_durable_text. The leftover's text when it could not take the
// file's place (it then stays, for the next start to try again).
std::optional<std::string> take_up_leftovers(const DurableFile& file, const fs::path& path) {
    fs::path base = path;
    base.replace_extension();
    // Only this computer writes the per-user folder: a gone writer's leftover is stale at once.
    std::vector<fs::path> leftovers = core::stale_temporaries(base, kStoredTemporarySuffix, std::chrono::seconds(0));
    std::vector<std::pair<fs::file_time_type, fs::path>> by_age;
    for (auto& p : leftovers) by_age.emplace_back(changed_at(p), std::move(p));
    std::sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto file_time = changed_at(path);
    std::optional<std::string> instead;
    for (std::size_t i = 0; i < by_age.size(); ++i) {
        const fs::path& leftover = by_age[i].second;
        if (i == 0 && by_age[i].first > file_time && take_up(file, leftover, path, instead) != TakeUp::NotWhole)
            continue;
        std::error_code ignored;
        fs::remove(leftover, ignored);
    }
    return instead;
}

}  // namespace

LoadedText load_durable_text(const DurableFile& file, const std::optional<fs::path>& roaming) {
    LoadedText loaded;
    auto log = log_for(file.log_target);
    loaded.location.path = durable_path(file.file_name, roaming);
    if (!loaded.location.path) {
        log->warn("No place to keep {} between sessions on this system.", file.what);
        return loaded;
    }
    const fs::path& path = *loaded.location.path;
    if (auto leftover = take_up_leftovers(file, path)) {
        loaded.text = std::move(leftover);
        return loaded;
    }
    auto read = read_utf8_file(path);
    if (!read) {
        log->warn("Could not read {}: {}", core::path_text(path), read.error().message);
        // Too large to read: moved aside whole (never copied), so the next
        // write cannot lose it; anything else stays and is not replaced.
        if (read.error().kind != ReadFault::TooLarge || files::replace_file(path, kept_copy_path(path)))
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
    const fs::path kept = kept_copy_path(*location.path);
    const core::Done copied = core::write_file_durably(kept, text, ".tmp", core::FileAccess::Private);
    if (!copied) {
        log->warn("{} No copy of {} could be kept, so it is left as it is until the program starts again.",
                  copied.error().message, location.path->string());
        location.protected_from_writes = true;
    }
}

}  // namespace kivoro::app
