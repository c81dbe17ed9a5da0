/*
 * Picks, orders and titles the projects of a manifest, and tells whether a project's file is
 * already on disk. Both listing functions collect pointers to the map's rows with lower-cased sort
 * texts, sort those light records, and copy the rows out at the end. A project's code comes from
 * its entry or, failing that, from the head of its key.
 */
#include "kivoro/core/account/projects.hpp"

#include <algorithm>
#include <system_error>

#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {
namespace {

// A key without a slash is its own head, because find then gives npos: "12345AB/plan" gives
// "12345AB" and "plan" stays "plan".
std::string_view key_head(std::string_view key) { return key.substr(0, key.find('/')); }

// A row with its lower-cased sort texts, computed once.
struct Keyed {
    // Points into the caller's map, so a Keyed must not outlive that map or its row.
    const std::pair<const std::string, ManifestEntry>* row;
    std::string name;
    std::string key;
};

std::vector<Keyed> keyed_rows(const std::map<std::string, ManifestEntry>& models) {
    std::vector<Keyed> rows;
    rows.reserve(models.size());
    for (const auto& row : models)
        rows.push_back({&row, unicode::to_lower(row.second.displayName), unicode::to_lower(row.first)});
    return rows;
}

std::vector<ProjectRow> copy_rows(const std::vector<Keyed>& rows) {
    std::vector<ProjectRow> out;
    out.reserve(rows.size());
    for (const Keyed& k : rows) out.emplace_back(k.row->first, k.row->second);
    return out;
}

}  // namespace

std::string entry_code(std::string_view key, const ManifestEntry& entry) {
    std::string code = unicode::trim(entry.code);
    // A code of blanks alone counts as missing and falls back to the key.
    if (!code.empty()) return code;
    return unicode::trim(key_head(key));
}

// Newest first, with equal times ordered by lower-cased key. A code that does not parse gives an
// empty list.
std::vector<ProjectRow> entries_for_code(const Manifest& manifest, std::string_view code) {
    auto job = parse_job_code(code);
    if (!job) return {};
    std::vector<Keyed> rows;
    for (const auto& row : manifest.models)
        if (equals_ignore_ascii_case(entry_code(row.first, row.second), *job))
            rows.push_back({&row, std::string(), unicode::to_lower(row.first)});
    std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
        if (a.row->second.publishedAtUnix != b.row->second.publishedAtUnix)
            return a.row->second.publishedAtUnix > b.row->second.publishedAtUnix;
        return a.key < b.key;
    });
    return copy_rows(rows);
}

std::vector<ProjectRow> sort_projects(const std::map<std::string, ManifestEntry>& models, SortKey key,
                                      bool descending) {
    std::vector<Keyed> rows = keyed_rows(models);
    std::stable_sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
        int primary = 0;
        if (key == SortKey::Name) {
            primary = a.name.compare(b.name);
        } else {
            int64_t x = a.row->second.publishedAtUnix, y = b.row->second.publishedAtUnix;
            primary = x < y ? -1 : (x > y ? 1 : 0);
        }
        // Only this primary comparison is turned round by descending. Ties still run upward by
        // name and then key, so projects published at the same second keep one order in both
        // directions.
        if (primary != 0) return descending ? primary > 0 : primary < 0;
        if (int c = a.name.compare(b.name); c != 0) return c < 0;
        return a.key < b.key;
    });
    return copy_rows(rows);
}

std::string project_title(std::string_view key) {
    if (auto code = parse_job_code(key_head(key))) return "Project code " + *code;
    return "Available project";
}

std::string projects_count_text(std::size_t count) {
    if (count == 0) return "No projects are available.";
    if (count == 1) return "1 project available.";
    return std::to_string(count) + " projects available.";
}

bool has_local_copy(const ManifestEntry& entry, const std::filesystem::path& library_dir) {
    auto path = local_library_path(library_dir, entry.file);
    if (!path) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a link in the file's place is refused even when it
    // leads to a regular file.
    auto st = std::filesystem::symlink_status(*path, ec);
    if (ec || !std::filesystem::is_regular_file(st)) return false;
    // An entry with zero bytes skips the size comparison, and a regular file is enough.
    if (entry.bytes == 0) return true;
    auto size = std::filesystem::file_size(*path, ec);
    return !ec && size == entry.bytes;
}

}  // namespace kivoro::core
