// Which published version of each project's model the user opened last, kept
// in "seen_versions.json" so the program can say when a project now opens with
// a newer model. Version texts are "{publishedAtUnix}:{bytes}" and are only
// compared for equality. Used on the UI thread only.
// Recording returns "" or the failure text; nothing throws.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kivoro/app/store/locations.hpp"
#include "kivoro/app/store/durable_load.hpp"
#include "kivoro/core/account/library.hpp"

namespace kivoro::app {

inline constexpr std::string_view seen_versions_log_target = "calvorin_kivoro::seen_versions";
inline constexpr std::string_view seen_versions_file_name = "seen_versions.json";

struct SeenVersions {
    DurableLocation location;
    std::map<std::string, std::string> opened;  // project key -> version text, byte order

    // Loads the file under `roaming`; never fails (problems are logged and
    // leave an empty map).
    static SeenVersions open(const std::optional<std::filesystem::path>& roaming = roaming_data_folder());

    std::optional<std::string> lookup(std::string_view project_key) const;
};

// The version text of a manifest entry: "{publishedAtUnix}:{bytes}".
std::string version_text(const core::ManifestEntry& entry);

// Records the version; writes the whole file unless that version is already
// recorded. The entry stays in memory whatever the write gives.
core::Done record_opened_version(SeenVersions& store, std::string_view project_key, std::string_view version);

}  // namespace kivoro::app
