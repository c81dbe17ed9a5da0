// Local files the stores read and replace: opening by any name, size and
// time of an open file, copies with progress and the stop flag, and the
// exclusive temporary siblings that replace a file through the durable-write
// rules. Failures are StoreErrors; nothing throws.
// Any thread; every call blocks on the disk.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "kivoro/remote/store.hpp"

namespace kivoro::remote {

// Copies `source` to `destination` in 256 KiB pieces with progress and the stop
// flag; gives the bytes copied. Closes neither file.
Result<std::uint64_t> copy_with_progress(std::FILE* source, std::FILE* destination, std::uint64_t size,
                                         const TransferProgress& progress);

// A local file open for binary reading as a C stream, Unicode names
// included; what is not a regular file (a folder, a FIFO, a device) is
// refused at once. A platform failure keeps its kind and text.
Result<std::FILE*> open_local_file(const std::filesystem::path& path);

// This program's process id, as temporary names carry it.
std::uint32_t process_id();

// Size and last modification (whole Unix seconds, fractions cut off) of an open local file.
struct LocalFileInfo {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
};
Result<LocalFileInfo> open_file_info(std::FILE* file);

// Local files this program replaces: a sibling "{name}.{pid}-{n}{suffix}" that
// no other writer can share (created exclusively), then flushed and renamed
// over the target through the durable-write rules.
struct LocalSibling {
    std::filesystem::path path;
    std::FILE* file = nullptr;
};
Result<LocalSibling> create_local_sibling(const std::filesystem::path& target, std::string_view suffix);
// Closes the sibling, flushes it and renames it over `target`. A failure to
// write it out removes it; a failed rename removes it unless `keep_on_failure`.
Status replace_with_sibling(LocalSibling& sibling, const std::filesystem::path& target, bool keep_on_failure = false);
// Closes and removes the sibling, ignoring failures.
void discard_sibling(LocalSibling& sibling);

}  // namespace kivoro::remote
