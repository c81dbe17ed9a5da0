// The projects list: which entries belong to a job code, the list's order,
// the row titles, the count sentence and the local-copy test. Pure over the
// manifest (the local-copy test reads file metadata); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivoro/core/account/library.hpp"

namespace kivoro::core {

// Stored as the bare variant name; Name = 0, Updated = 1.
enum class SortKey { Name = 0, Updated = 1 };

struct Sorting {
    SortKey key = SortKey::Name;
    bool descending = false;
    bool operator==(const Sorting&) const = default;
};

using ProjectRow = std::pair<std::string, ManifestEntry>;

// The entry's trimmed code, or the trimmed key up to its first "/".
std::string entry_code(std::string_view key, const ManifestEntry& entry);
// The rows of a job code, newest first (then by lower-cased key); empty when
// `code` is not a job code.
std::vector<ProjectRow> entries_for_code(const Manifest& manifest, std::string_view code);
// Stable sort of the manifest's models into display order. Cannot fail.
std::vector<ProjectRow> sort_projects(const std::map<std::string, ManifestEntry>& models, SortKey key, bool descending);
// "Project code {}" or "Available project".
std::string project_title(std::string_view key);
std::string projects_count_text(std::size_t count);
// Whether the entry's published file is in the library folder with the
// manifest's size (any size when it gives 0).
bool has_local_copy(const ManifestEntry& entry, const std::filesystem::path& library_dir);

}  // namespace kivoro::core
