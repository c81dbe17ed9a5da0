// The update settings file "update-settings.json" beside the executable of an
// installed copy (where the release feed lives, how long a check may take),
// and the remembered answer to the Windows install offer.
// Any thread; reading and saving block on the disk. Failures are returned
// sentences; nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kivoro/app/store/durable_load.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

inline constexpr std::string_view update_settings_file_name = "update-settings.json";
inline constexpr std::string_view updates_log_target = "calvorin_kivoro::updates";
inline constexpr std::string_view install_prompt_log_target = "calvorin_kivoro::app::install_prompt";

// Where a self-update stands: the updater keeps it, the help window shows it.
enum class UpdateKind : uint8_t { Checking, UpToDate, Downloading, Ready, Failed };

struct UpdateSettings {
    std::string FeedUrl;
    uint64_t UpdateTimeoutSeconds = 5;
    bool operator==(const UpdateSettings&) const = default;
};

// Strict JSON object reader: members in any order, others skipped, either
// known member twice is an error. Gives the record or the reader's error text.
core::Outcome<UpdateSettings> parse_update_settings(std::string_view text);

// Skips leading U+FEFF characters, parses, trims FeedUrl and checks its scheme
// (https, http or file), and holds the time limit between 1 and 60 seconds.
core::Outcome<UpdateSettings> decode_update_settings(std::string_view text);

// Reads "update-settings.json" in `folder`: none when the file is missing,
// else the decoded settings or the error text.
core::Outcome<std::optional<UpdateSettings>> read_update_settings(const std::filesystem::path& folder);

struct InstallOfferAnswer {
    enum class Answer { Unanswered, Download, Declined };
    DurableLocation location;  // no path: nothing is written
    Answer answer = Answer::Unanswered;
};

// Keeps only the first answer: sets it and writes {"version": 1, "answer": …}.
// Done or the writer's failure; the answer stays set either way.
core::Done save_install_offer_answer(InstallOfferAnswer& offer, bool download);

}  // namespace kivoro::app
