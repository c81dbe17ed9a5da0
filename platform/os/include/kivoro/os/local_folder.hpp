// The program's private local folder ("CalvorinKivoro" under LOCALAPPDATA
// when that is set, else under $XDG_STATE_HOME or ~/.local/state; on Windows
// without LOCALAPPDATA the system's temporary folder) and the ownership tests
// the program applies to files it reads from shared places. Never the shared
// temporary folder on POSIX systems.
// Any thread; blocks on the file system. Failures are returned sentences;
// nothing throws.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace kivoro::os {

inline constexpr const char* kLocalFolderName = "CalvorinKivoro";

// The folder above "CalvorinKivoro" by the rules above, without touching the
// disk; a finished sentence when none can be named.
std::variant<std::filesystem::path, std::string> local_folder_base();

// base / "CalvorinKivoro", created when missing (mode 0700 on POSIX) and
// refused with a finished sentence when it is not a folder, another user owns
// it or others may write to it.
std::variant<std::filesystem::path, std::string> local_folder();

// None when `folder` is a folder of this user that no one else may write
// (group or others); else why not, as a finished sentence.
std::optional<std::string> private_folder_problem(const std::filesystem::path& folder);

// Whether the file (not followed when a link) belongs to this user. Always
// true where the system has no such notion at hand (Windows form).
bool owned_by_current_user(const std::filesystem::path& file);

}  // namespace kivoro::os
