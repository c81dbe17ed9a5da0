// The projects list: its order, and the rows it shows for a manifest.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kivoro/core/library.hpp"

namespace kivoro::core {

// Stored as the bare variant name; Name = 0, Updated = 1.
enum class SortKey { Name = 0, Updated = 1 };

struct Sorting {
    SortKey key = SortKey::Name;
    bool descending = false;
    bool operator==(const Sorting&) const = default;
};

// Stable sort of the manifest's models into display order. Cannot fail.
std::vector<std::pair<std::string, ManifestEntry>> sort_projects(
    const std::map<std::string, ManifestEntry>& models, SortKey key, bool descending);

}  // namespace kivoro::core
