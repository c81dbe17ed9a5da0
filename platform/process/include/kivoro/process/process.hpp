// Child processes and this program's arguments. A child is started from a
// described command (no shell): posix_spawn here, CreateProcessW on Windows
// with the command line built by windows_command_line and only its three
// standard handles inherited. Standard input is the null device; output and
// errors go to pipes the caller reads, to the null device, or (with
// `own_streams`) wherever this process's own go. Nothing here
// words a message: failures are the system's error numbers.
// Any thread; one thread at a time per child (waiting blocks). Nothing throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kivoro::process {

struct Argument {
    std::string text;
    bool raw = false;  // written verbatim on a Windows command line
};

struct Command {
    // A path, or a bare name looked up in the search path.
    std::string program;
    std::vector<Argument> args;
    // Added to (or replacing in) the inherited environment.
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> working_folder;
    bool no_window = false;  // Windows: CREATE_NO_WINDOW
    // Without capture: output and errors go where this process's go (the null
    // device for a stream this process has not got).
    bool own_streams = false;
};

// The Windows command line of a command: the program in double quotes, then
// each argument after one blank, plain ones quoted so that CommandLineToArgvW
// and the C runtime give them back unchanged, raw ones verbatim. Pure.
std::string windows_command_line(const Command& command);
std::string quote_windows_argument(std::string_view argument);

#ifdef _WIN32
// This process's environment block (UTF-16, each variable NUL-ended, then one
// more NUL) with `added` put in, replacing variables of the same name without
// regard to case, as Windows compares them; none when a text is not UTF-8.
// For the callers that start a process themselves.
std::optional<std::wstring> environment_block(const std::vector<std::pair<std::string, std::string>>& added);
#endif

// The read end of a child's output pipe.
class Pipe {
public:
    Pipe(Pipe&& other) noexcept;
    Pipe& operator=(Pipe&& other) noexcept;
    ~Pipe();
    // Every byte until the writers have all closed their ends; then closes.
    std::string read_all();

private:
    friend class Child;
    Pipe() = default;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// What a look at a child found.
struct Status {
    bool ended = false;
    int32_t code = 0;  // when ended; a POSIX child ended by a signal reads 128 + the signal
    int error = 0;     // non-zero: the system could not say (its error number)
};

class Child {
public:
    // Starts `command`; with `capture_output` its standard output and errors
    // go to two pipes (take them with take_output / take_errors). On failure
    // the system's error number (a name that cannot be converted to the
    // system's text counts as ERROR_NO_UNICODE_TRANSLATION on Windows).
    static std::variant<Child, int> start(const Command& command, bool capture_output);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // closes what is held; a running child is left running

    // Whether the child has ended, without waiting.
    Status poll();
    // Kills the child (only it) and waits until it is gone.
    void kill_and_wait();

    std::optional<Pipe> take_output();
    std::optional<Pipe> take_errors();

private:
    Child() = default;
    std::optional<Pipe> out_, err_;
#ifdef _WIN32
    void* process_ = nullptr;
#else
    int pid_ = -1;
    bool reaped_ = false;
#endif
};

// The program's arguments after its own name, as UTF-8. On Windows they are
// read from the wide command line (CommandLineToArgvW over GetCommandLineW),
// so no code page touches them; an unpaired surrogate becomes U+FFFD. On
// other systems: argv as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// A program of the system's own by absolute path (Windows: the system folder,
// e.g. "C:\\Windows\\system32\\reg.exe"), never looked up in the search
// path; none elsewhere or when the system does not say.
std::optional<std::filesystem::path> system_program(std::string_view file_name);

}  // namespace kivoro::process
