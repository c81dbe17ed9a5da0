// How a store loads its small per-user JSON file at start: missing,
// unreadable and unparsable files, and the "json.unreadable" copy kept aside.
// Nothing here throws; failures are logged warnings.
// Any thread; blocks on the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::app {

using core::is_valid_utf8;

// How the stored files' writer names its temporaries: "{stem}.{pid}-{n}.json.tmp".
inline constexpr std::string_view kStoredTemporarySuffix = ".json.tmp";
// A stored file larger than this is not read: it is set aside instead.
inline constexpr std::uint64_t kMaxStoredFileBytes = 16u << 20;

// The whole file as UTF-8 text; none when it does not exist. A file larger
// than kMaxStoredFileBytes fails as TooLarge ("it is larger than 16 MiB")
// after reading no more than that; any other failure, text that is not
// UTF-8 included, fails as Unreadable with the I/O error's text.
enum class ReadFault { Unreadable, TooLarge };
core::Result<std::optional<std::string>, core::Failure<ReadFault>> read_utf8_file(const std::filesystem::path& path);

// What a store says while loading its file.
struct DurableFile {
    std::string_view file_name;           // "seen_versions.json"
    std::string_view what;                // fills "No place to keep {} between sessions on this system."
    std::string_view log_target;          // where the store's warnings go
    std::string_view unparsable_warning;  // "... could not be read ({}); keeping a copy."
};

// A store's file as found at start.
struct DurableLocation {
    std::optional<std::filesystem::path> path;  // none: nothing is kept between runs
    // Set when the file exists but could not be read, or could not be kept
    // aside after a parse failure: it is then not replaced during this run.
    bool protected_from_writes = false;
};

struct LoadedText {
    DurableLocation location;
    std::optional<std::string> text;  // none or blank-free: start empty
};

// Steps 1-3 of loading: location, reading as UTF-8, blank text. Logs the
// "No place ..." and "Could not read {}: {}" warnings under the store's target.
// First the writer's leftovers ("{stem}.{pid}-{n}.json.tmp") of processes
// that are gone are removed, except that the newest, when it is newer than
// the file and whole (it parses as JSON), takes the file's place: a write
// whose rename failed or was cut. A file too large to read is renamed to
// its kept-copy name and the store starts empty.
LoadedText load_durable_text(const DurableFile& file, const std::optional<std::filesystem::path>& roaming);

// After a parse failure: logs the store's warning with the parser's text and
// keeps a copy of `text` beside the file ("json.unreadable", replacing an older
// one). When the copy cannot be made, logs that and protects the file.
void keep_unreadable_copy(const DurableFile& file, DurableLocation& location, std::string_view text,
                          std::string_view parse_error);

}  // namespace kivoro::app
