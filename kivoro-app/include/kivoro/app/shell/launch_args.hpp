// The program's command line, read into LaunchArgs before anything starts:
// --demo, --show, --bake <path>, --bake=<path>, --bake-to <input> <output>,
// and positional file or link arguments; other "-" arguments are ignored.
// Plain values, any thread; nothing fails (unknown arguments are ignored).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivoro::app {

struct LaunchArgs {
    std::optional<std::filesystem::path> open_path;
    std::optional<std::string> link;  // the project code read from a positional argument
    // The text of a `--link` from which no project code could be read, as given.
    std::optional<std::string> unreadable_link;
    std::optional<std::filesystem::path> bake;
    // Input and output as given, for the headless bake and its error file.
    std::optional<std::pair<std::string, std::string>> bake_to;
    bool demo = false;
    bool show = false;
    bool operator==(const LaunchArgs&) const = default;
};

// Reads a project code out of a typed code or a pasted link; nullopt when
// there is none. The account client supplies it; without one, a positional
// argument that names no existing file still becomes `open_path`.
using ProjectCodeReader = std::function<std::optional<std::string>(std::string_view text)>;

// `args` are the arguments after the program name, as UTF-8. A later
// occurrence of an option or positional kind replaces the earlier one.
LaunchArgs parse_launch_args(const std::vector<std::string>& args, const ProjectCodeReader& read_code = {});

}  // namespace kivoro::app
