// The headless bake (--bake-to): loads the input (baked or SketchUp model)
// and writes it as a baked model. Returns the exit code: 0 after removing
// "<output>.error.txt", else 1 after writing "Could not bake {}: {}\r\n" there.
// An input or output that begins with "-" is refused before anything is
// read or written: exit code 1, `option_like_path`'s sentence on standard error.
// Main thread, before any window; failures are the exit code and the sentences above.
#pragma once

#include <optional>
#include <string>

namespace kivoro::app {

// Why an input or output that begins with "-" is refused, or none.
std::optional<std::string> option_like_path(const std::string& input, const std::string& output);
// Both paths are the command line's UTF-8 text, as passed.
int run_command_line_job(const std::string& input, const std::string& output);

}  // namespace kivoro::app
