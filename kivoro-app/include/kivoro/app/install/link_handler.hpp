// The calvorinkivoro: link scheme's registration for the current user. The
// Windows form writes the user's classes through reg.exe argument lists run by
// a runner (the program's runs reg.exe; tests pass a fake); the command is
// "<exe>" --link "%1". Elsewhere a desktop entry in
// $XDG_DATA_HOME/applications names the program (Exec=<exe> --link %u) and
// xdg-mime makes it the scheme's default, through a runner of xdg-mime
// argument lists. A link never carries options.
// Any thread (the start-up check runs on its own); failures are LinkResults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

inline constexpr std::string_view kLinkScheme = "calvorinkivoro";

// Why a registration step failed; the failure's message is the sentence logged.
enum class LinkFailureKind : uint8_t {
    NotRun,       // reg.exe / xdg-mime could not be started ("could not run reg.exe: …")
    ToolFailed,   // it ran and reported a failure ("reg add failed: …")
    NoPath,       // the program's path is unknown or no desktop entry can name it
    NoFolder,     // no folder for the desktop entry
    WriteFailed,  // the desktop entry could not be written
};
using LinkFailure = core::Failure<LinkFailureKind>;
template <class T>
using LinkResult = core::Result<T, LinkFailure>;

// The child's standard output, or the failure.
using RegOutcome = LinkResult<std::string>;
using RegRunner = std::function<RegOutcome(const std::vector<std::string>& args)>;
inline RegOutcome reg_output(std::string s) { return RegOutcome(std::move(s)); }
inline RegOutcome reg_failure(std::string s, LinkFailureKind kind = LinkFailureKind::NotRun) {
    return RegOutcome(LinkFailure{kind, std::move(s)});
}

// Runs the system's own reg.exe (by its absolute path, never by program
// search) without a window, output captured: its standard output, or
// "could not run reg.exe: {}" / "reg {} failed: {}".
RegOutcome run_reg(const std::vector<std::string>& args);

// The launcher above an installed copy's "current" folder when it holds a file of the same name, else `exe`.
std::filesystem::path stable_exe_path(const std::filesystem::path& exe);
std::string link_command_value(const std::filesystem::path& exe);  // "\"<exe>\" --link \"%1\""
std::vector<std::vector<std::string>> link_handler_commands(const std::filesystem::path& exe);
std::vector<std::string> link_handler_query_command();
std::vector<std::string> link_handler_delete_command();
// The data of the first REG_SZ / REG_EXPAND_SZ value in `reg query` output.
std::optional<std::string> read_reg_query_value(std::string_view output);
// The queried value equals our command as a whole, ignoring letter case.
bool link_command_matches(std::string_view query_output, const std::filesystem::path& exe);
// Success, or the failure of the first failing step.
LinkResult<std::monostate> register_link_handler(const std::filesystem::path& exe, const RegRunner& run);
void unregister_link_handler(const RegRunner& run);
// Whether the registration changed, or the failure.
LinkResult<bool> refresh_link_handler_if_needed(const std::filesystem::path& exe, const RegRunner& run);

// ---- The desktop-entry form (systems other than Windows) ----

inline constexpr std::string_view kDesktopFileName = "calvorin-kivoro.desktop";
inline constexpr std::string_view kSchemeMimeType = "x-scheme-handler/calvorinkivoro";

// Runs xdg-mime (found by program search) with the arguments: its standard
// output, or "could not run xdg-mime: {}" / "xdg-mime {} failed: {}".
RegOutcome run_xdg_mime(const std::vector<std::string>& args);
// $XDG_DATA_HOME/applications (XDG_DATA_HOME only when absolute, else
// $HOME/.local/share); none without either.
std::optional<std::filesystem::path> desktop_applications_folder();
// One Exec argument: as it is, or in double quotes with ", `, $ and the
// backslash escaped when it holds a reserved character; "%" doubled. The
// result is the key's value as written in the file, so backslashes are
// doubled once more.
std::string desktop_exec_argument(std::string_view text);
// "<exe> --link %u"; none when the path holds a control character (no
// desktop entry can name it).
std::optional<std::string> desktop_exec_value(const std::filesystem::path& exe);
std::optional<std::string> desktop_entry_text(const std::filesystem::path& exe);
// The raw value of a key in the [Desktop Entry] group (the last one given).
std::optional<std::string> read_desktop_key(std::string_view text, std::string_view key);
std::vector<std::string> xdg_default_command();  // default calvorin-kivoro.desktop x-scheme-handler/calvorinkivoro
std::vector<std::string> xdg_query_command();    // query default x-scheme-handler/calvorinkivoro
// Writes the entry in `folder` (durably), then makes it the default.
LinkResult<std::monostate> register_desktop_link_handler(const std::filesystem::path& exe,
                                                         const std::filesystem::path& folder, const RegRunner& run);
// Removes the entry; failures are ignored.
void unregister_desktop_link_handler(const std::filesystem::path& folder);
// Nothing changes when the entry's Exec and MimeType lines are ours and
// xdg-mime names the entry as the default; otherwise registers again.
LinkResult<bool> refresh_desktop_link_handler_if_needed(const std::filesystem::path& exe,
                                                        const std::filesystem::path& folder, const RegRunner& run);

// ---- This system's form ----

// The running program's stable path registered (the installer hooks; the
// result is theirs to ignore).
LinkResult<std::monostate> register_link_handler_for_current_exe();
// Removes this system's registration, ignoring failures.
void unregister_link_handler_for_current_user();
// The start-up check of an installed copy: refreshes the registration for
// the stable path of `exe` and logs a change ("the calvorinkivoro: link
// handler now points at this install") or a failure (a warning).
void refresh_link_handler(const std::filesystem::path& exe);
// Runs refresh_link_handler on a thread of its own; a thread that cannot
// start is logged.
void start_link_handler_check(const std::filesystem::path& exe);

}  // namespace kivoro::app
