// The one way this program replaces a file: write a temporary sibling, flush
// it to the disk, rename it over the target, then flush the folder (POSIX).
// Returns an empty string on success, else a finished sentence naming the file.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kivoro::core {

// `temp_suffix` is appended to the target's file name for the sibling
// (".tmp" unless a caller's file rules name another, e.g. "json.tmp" as ".json.tmp").
// Parent folders are created when missing.
std::string write_file_durably(const std::filesystem::path& target, std::span<const std::byte> bytes,
                               std::string_view temp_suffix = ".tmp");
std::string write_file_durably(const std::filesystem::path& target, std::string_view text,
                               std::string_view temp_suffix = ".tmp");

// Flushes a written file (fsync / FlushFileBuffers); "" on success.
std::string flush_file(const std::filesystem::path& path);
// Flushes a folder's entry list on POSIX; a no-op elsewhere. "" on success.
std::string flush_folder(const std::filesystem::path& folder);
// Renames then flushes the target's folder. "" on success.
std::string rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kivoro::core
