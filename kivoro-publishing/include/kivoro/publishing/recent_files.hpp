// The user's recent SketchUp Main models, newest first. On Windows a fixed
// PowerShell script reads the shortcuts of the user's Recent folder; on other
// systems our small program kivoro-recent-files prints the same lines from
// the desktop's recently-used list. Either runs through the child-process
// runner; its output lines are "{unix seconds}\t{path}".
// Any thread; read_recent_files blocks on the child. Failures are returned
// sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/publishing/proc.hpp"

namespace kivoro::core {

struct RecentMain {
    std::string name;    // model_name_from_path of the first path seen
    std::string path;    // the target as printed, from its newest line
    int64_t opened = 0;  // Unix seconds
    bool operator==(const RecentMain&) const = default;
};

using KeepPath = std::function<bool(const std::string& path)>;

// The PowerShell script text, and its -EncodedCommand form (UTF-16LE, Base64).
const std::string& recent_files_script();
std::string encode_powershell_command(std::string_view script);
// The Windows command: `program` with -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -EncodedCommand {script}, no window.
ChildCommand recent_files_command(const std::string& program);
// This platform's reader: Windows PowerShell by its full path in the system
// folder; elsewhere kivoro-recent-files in this program's folder.
std::string recent_files_program();

// Parses the output lines (byte-order marks, CR LF, bad lines skipped),
// keeps Main models that `keep` accepts, one per path ignoring ASCII case.
std::vector<RecentMain> parse_recent_files(std::string_view output, const KeepPath& keep);

// The reader as the messages name it: "PowerShell" on Windows, else
// "kivoro-recent-files".
std::string_view recent_files_reader_name();

// Runs `program` (60 s limit) and parses its output. Errors, with the
// reader's name: "Could not start {} to read the recent files: {}", "{} took
// too long to read the recent files.", "{} could not read the recent files
// (exit code {}): {}". Blocks up to about a minute: background jobs only.
Outcome<std::vector<RecentMain>> read_recent_files(const std::string& program, const KeepPath& keep);

// True when `path` names an existing file (not a folder).
bool is_existing_file(const std::string& path);

}  // namespace kivoro::core
