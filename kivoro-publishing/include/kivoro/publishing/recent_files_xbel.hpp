// The desktop's list of recently used files (recently-used.xbel, XBEL XML as
// GLib writes it), read for kivoro-recent-files: each bookmark of a local
// file with its last time. Tolerant: what cannot be read is skipped.
// Pure functions; any thread. Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivoro::core {

// The longest list kivoro-recent-files reads (GLib keeps it far smaller).
inline constexpr std::size_t kMaxRecentXbelBytes = std::size_t{16} << 20;

struct XbelEntry {
    int64_t time = 0;  // Unix seconds: "modified", else "visited", else "added"
    std::string path;  // the decoded local path of a file:// address
    bool operator==(const XbelEntry&) const = default;
};

// The bookmarks of local files; others, and ones without a readable time, are skipped.
std::vector<XbelEntry> parse_recent_xbel(std::string_view xml);
// The local path of a "file://" address (host empty or "localhost"); none for
// other schemes, bad percent escapes and paths holding NUL, CR or LF.
std::optional<std::string> file_uri_path(std::string_view uri);
// Unix seconds of an ISO 8601 time "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
std::optional<int64_t> parse_iso8601(std::string_view text);
// The reader's output: one "{time}\t{path}\n" per entry.
std::string recent_lines(const std::vector<XbelEntry>& entries);
// recently-used.xbel in $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::filesystem::path> recent_xbel_path();

}  // namespace kivoro::core
