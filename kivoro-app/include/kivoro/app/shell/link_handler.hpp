// The calvorinkivoro: link scheme's registration under the current user's
// classes, written through reg.exe argument lists run by a runner (the
// program's runs reg.exe; tests pass a fake). A link never carries options:
// the command is "<exe>" --link "%1".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivoro::app {

inline constexpr std::string_view kLinkScheme = "calvorinkivoro";

// The child's standard output, or a finished sentence.
using RegOutcome = std::variant<std::string, std::string>;  // index 0: output, 1: message
using RegRunner = std::function<RegOutcome(const std::vector<std::string>& args)>;
inline RegOutcome reg_output(std::string s) { return RegOutcome(std::in_place_index<0>, std::move(s)); }
inline RegOutcome reg_failure(std::string s) { return RegOutcome(std::in_place_index<1>, std::move(s)); }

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
// Success, or the message of the first failing step.
std::optional<std::string> register_link_handler(const std::filesystem::path& exe, const RegRunner& run);
void unregister_link_handler(const RegRunner& run);
// Whether the registration changed, or a message.
std::variant<bool, std::string> refresh_link_handler_if_needed(const std::filesystem::path& exe, const RegRunner& run);

}  // namespace kivoro::app
