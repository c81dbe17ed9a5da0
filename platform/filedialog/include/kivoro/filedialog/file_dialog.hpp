// The system's dialog for choosing one file to open. Blocks the calling
// thread (the UI thread) until the user chooses or cancels. Linux: zenity
// --file-selection, started by posix_spawn (no shell; the request's texts are
// single arguments); Windows: IFileOpenDialog. A failure to show the dialog
// is a value with a finished sentence.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivoro::filedialog {

struct Filter {
    std::string name;                     // "Models"
    std::vector<std::string> extensions;  // without the dot: "kskp"
};

struct Request {
    std::string title;
    std::vector<Filter> filters;
    std::string start_folder;  // empty: the dialog's own choice
    bool folder = false;       // choose a folder (filters unused) instead of a file
};

struct Choice {
    enum class Kind { Picked, Cancelled, Failed };
    Kind kind = Kind::Cancelled;
    std::string path;   // Picked: the chosen file (UTF-8)
    std::string error;  // Failed: what went wrong, as a sentence
};

Choice pick_file(const Request& request);

// Tests: while set, pick_file gives this choice at once and shows nothing,
// and keeps the last request for last_request().
void set_choice_override(std::optional<Choice> choice);
std::optional<Request> last_request();

// The zenity arguments of a request (after the program name). Pure.
std::vector<std::string> zenity_arguments(const Request& request);
// The Windows filter pattern of a filter: "*.kskp;*.skp". Pure.
std::string windows_pattern(const Filter& filter);

}  // namespace kivoro::filedialog
