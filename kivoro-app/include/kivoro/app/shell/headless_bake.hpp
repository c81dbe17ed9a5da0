// The headless bake (--bake-to): loads the input (baked or SketchUp model)
// and writes it as a baked model. Returns the exit code: 0 after removing
// "<output>.error.txt", else 1 after writing "Could not bake {}: {}\r\n" there.
// Prints nothing.
#pragma once

#include <string>

namespace kivoro::app {

// Both paths are the command line's UTF-8 text, as passed.
int run_command_line_job(const std::string& input, const std::string& output);

}  // namespace kivoro::app
