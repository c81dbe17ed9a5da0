// Store paths ("/"-separated UTF-8), the local path of a folder store's
// path, POSIX shell quoting for remote commands, and command output as text.
// Pure functions; any thread.
// Nothing fails.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kivoro/remote/store.hpp"

namespace kivoro::remote {

std::string normalize_remote_path(std::string_view path);
std::string join_remote_path(std::string_view folder, std::string_view name);
std::string remote_parent(std::string_view path);
// The local path of a store path below `root` (the root stands for "/").
std::filesystem::path folder_path(const std::filesystem::path& root, std::string_view path);
// One single-quoted POSIX shell word.
std::string shell_quote(std::string_view text);
// Standard error and standard output, trimmed, the non-empty ones joined by " ".
std::string command_output_text(const CommandOutput& output);

}  // namespace kivoro::remote
