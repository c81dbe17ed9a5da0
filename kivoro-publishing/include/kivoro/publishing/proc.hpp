// The child-process runner: starts a described program (no shell), captures
// its output if asked, and waits for it to end by itself, its time limit or a
// stop flag, terminating it in the last two cases. It words no message of its
// own: callers turn the outcome into their sentences.
// Any thread; run_with_timeout blocks its caller until the child is gone. The
// outcome is a returned value; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kivoro/process/process.hpp"

namespace kivoro::core {

// An error of the operating system: its number and its message.
struct SystemError {
    int code = 0;
    std::string message;
    // "{message} (os error {code})".
    std::string text() const;
};
SystemError system_error(int code);
// "{message} (os error {code})" of an error number.
std::string os_error_text(int code);
// The same of an error code, in its own category's words: the C++ library
// gives some failures as errno values (generic) on Windows too, where the
// system's own numbers mean other things.
std::string os_error_text(const std::error_code& ec);

// A described program: path or bare name, arguments (raw ones verbatim on a
// Windows command line), added environment, working folder, no window.
using ChildArg = process::Argument;
using ChildCommand = process::Command;

// The Windows command line of a command: the program in double quotes, then
// each argument after one blank, plain ones by the standard quoting rules and
// raw ones verbatim. Pure; used by the Windows runner.
using process::quote_windows_argument;
using process::windows_command_line;

struct Finished {
    int32_t code = 0;  // a child ended by a signal reads 128 + the signal
    std::string stdout_text;
    std::string stderr_text;
};
struct TimedOut {};
struct Stopped {};
struct RunError {
    SystemError error;
};
using ProcessOutcome = std::variant<Finished, TimedOut, Stopped, RunError>;

// Runs `command` and blocks until its outcome is known. Standard input is
// the null device; with `capture_output` standard output and error are read
// by two threads of the run (invalid UTF-8 becomes U+FFFD), otherwise both go
// to the null device. The child is polled every 40 ms; the stop flag is
// looked at before the clock. After the child ends, each stream's text is
// awaited for at most 2 s (a grandchild may hold the pipe). A time-out or a
// stop kills the child (only it) and reaps it. Never fails otherwise.
ProcessOutcome run_with_timeout(ChildCommand command, bool capture_output, std::chrono::nanoseconds limit,
                                const std::atomic<bool>& stop);

}  // namespace kivoro::core
