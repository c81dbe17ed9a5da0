// The one way this program replaces a file: write a temporary sibling that no
// other writer can share, flush it to the disk, rename it over the target,
// then flush the folder (POSIX). A failed replacement removes its temporary.
// `write_file_durably` returns done or a failure whose sentence names the
// file; `write_durably` / `replace_with_temporary` return
// the failed step instead, for callers that word the failure themselves.
// Any thread; blocks on the disk. Nothing throws.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kivoro/core/base/result.hpp"

namespace kivoro::core {

// Who may read a written file. `Shared`: all may read, the owner alone writes
// (0644 at most, folders it creates 0755 at most, whatever else the umask
// allows). `Private`: the owner alone (0600), whatever the umask, and folders
// this write creates are 0700.
enum class FileAccess { Shared, Private };

// A temporary sibling, created exclusively (O_CREAT|O_EXCL, CREATE_NEW) as
// "{base}.{pid}-{n}{suffix}", n counting up within the process; a name that is
// taken is skipped. `file` is open for binary writing; on failure it is null,
// `error` says why and `path` names the last name tried.
struct TemporarySibling {
    std::filesystem::path path;
    std::FILE* file = nullptr;
    std::error_code error;
};
TemporarySibling create_temporary_sibling(const std::filesystem::path& base, std::string_view suffix,
                                          FileAccess access = FileAccess::Shared);
// Closes (when still open) and removes the temporary, ignoring failures.
void discard_temporary(TemporarySibling& temp);

// Leftovers of writers that died before their rename: siblings
// "{base}.{pid}-{n}{suffix}" whose process is gone from this computer and
// that have not changed for `unchanged_for` (an hour unless a caller knows
// the folder is this computer's alone: a writer on another computer sharing
// the folder keeps its file fresh). Unreadable entries are skipped.
inline constexpr std::chrono::seconds kSharedFolderQuiet = std::chrono::hours(1);
std::vector<std::filesystem::path> stale_temporaries(const std::filesystem::path& base, std::string_view suffix,
                                                     std::chrono::seconds unchanged_for = kSharedFolderQuiet);
// Removes those leftovers; failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& base, std::string_view suffix,
                              std::chrono::seconds unchanged_for = kSharedFolderQuiet);

// Creates `folder` and its missing parents with the modes of `access`
// (folders that exist are left as they are).
std::error_code create_folders(const std::filesystem::path& folder, FileAccess access);

// The step of a durable write that failed. `path` is the folder
// (CreateFolders, SyncFolder), the temporary (Create: the last name tried;
// Write, Flush, Sync) or the target (Replace); `reason` is the system's
// message for `error`, without a full stop. After SyncFolder the rename
// stands: the target holds the new content, which a crash may still undo.
enum class DurableStep { CreateFolders, Create, Write, Flush, Sync, Replace, SyncFolder };
struct DurableFailure {
    DurableStep step{};
    std::filesystem::path path;
    std::error_code error;
    std::string reason;
};

// Flushes the temporary's stream (Flush), syncs it to the disk (Sync), closes
// it (Flush), renames it over `target` (Replace) and flushes the folder
// (SyncFolder; MOVEFILE_WRITE_THROUGH on Windows instead). On failure the
// temporary is removed, except after a failed rename when `keep_on_failed_replace`
// (a caller that resumes into it). `file` is null afterwards either way.
std::optional<DurableFailure> replace_with_temporary(TemporarySibling& temp, const std::filesystem::path& target,
                                                     bool keep_on_failed_replace = false);

// How `write_durably` names its temporary: "{temp_base}.{pid}-{n}{temp_suffix}",
// `temp_base` being the target unless given; leftovers of that name from dead
// writers are removed after a write that stood. `keep_on_failed_replace`:
// a temporary whose rename failed stays, holding the new content for the
// caller's next start to take up.
struct DurableWrite {
    std::string_view temp_suffix = ".tmp";
    FileAccess access = FileAccess::Shared;
    std::filesystem::path temp_base;
    bool keep_on_failed_replace = false;
};
// Creates the missing parent folders (with the modes of `access`), writes
// `bytes` to a temporary sibling and replaces `target` with it; nullopt on success.
std::optional<DurableFailure> write_durably(const std::filesystem::path& target, std::span<const std::byte> bytes,
                                            const DurableWrite& how = {});
std::optional<DurableFailure> write_durably(const std::filesystem::path& target, std::string_view text,
                                            const DurableWrite& how = {});

// The temporary is "{target}.{pid}-{n}{temp_suffix}" (".tmp" unless a caller's
// file rules name another suffix). Parent folders are created when missing.
Done write_file_durably(const std::filesystem::path& target, std::span<const std::byte> bytes,
                        std::string_view temp_suffix = ".tmp", FileAccess access = FileAccess::Shared);
Done write_file_durably(const std::filesystem::path& target, std::string_view text,
                        std::string_view temp_suffix = ".tmp", FileAccess access = FileAccess::Shared);

// Flushes a written file (fsync / FlushFileBuffers).
Done flush_file(const std::filesystem::path& path);
// Flushes a folder's entry list on POSIX; a no-op elsewhere.
Done flush_folder(const std::filesystem::path& folder);
// Renames then flushes the target's folder.
Done rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivoro::core
