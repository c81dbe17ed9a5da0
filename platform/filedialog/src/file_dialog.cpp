/*
 * Holds the part of the dialog common to both systems: the request recorder, the tests' override
 * and the two text builders. pick_file first records the request, then answers from the override
 * if one is set, and otherwise hands over to pick_system_file, which each platform's source
 * defines. One mutex guards the override and the recorded request together.
 */
#include "kivoro/filedialog/file_dialog.hpp"

#include <mutex>

namespace kivoro::filedialog {
namespace {
std::mutex g_mutex;
std::optional<Choice> g_override;
std::optional<Request> g_last;
}  // namespace

Choice pick_system_file(const Request& request);  // the system's form

Choice pick_file(const Request& request) {
    {
        // The lock ends with this block, before the system's dialog opens. Held any longer, it
        // would stall last_request() and set_choice_override() on other threads until the user
        // answered.
        std::lock_guard lock(g_mutex);
        g_last = request;
        if (g_override) return *g_override;
    }
    return pick_system_file(request);
}

void set_choice_override(std::optional<Choice> outcome) {
    std::lock_guard lock(g_mutex);
    g_override = std::move(outcome);
    // Setting or clearing the override also forgets the recorded request, so last_request() gives
    // none until the next pick_file.
    g_last.reset();
}

std::optional<Request> last_request() {
    std::lock_guard lock(g_mutex);
    return g_last;
}

std::vector<std::string> zenity_arguments(const Request& request) {
    std::vector<std::string> args{"--file-selection"};
    if (request.folder) args.push_back("--directory");
    if (!request.title.empty()) args.push_back("--title=" + request.title);
    for (const Filter& f : request.filters) {
        // zenity matches case-sensitively: offer both cases of each extension.
        std::string patterns;
        for (const std::string& e : f.extensions) {
            std::string upper = e;
            for (char& c : upper)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            // "kskp" adds " *.kskp *.KSKP"; an extension without lower-case ASCII letters equals
            // its upper form and is offered once.
            patterns += " *." + e;
            if (upper != e) patterns += " *." + upper;
        }
        args.push_back("--file-filter=" + f.name + " |" + patterns);
    }
    if (!request.start_folder.empty()) {
        std::string folder = request.start_folder;
        // zenity takes a --filename ending in a slash as the folder to start in; without it the
        // last part would be read as a file name.
        if (folder.back() != '/') folder += '/';
        args.push_back("--filename=" + folder);
    }
    return args;
}

std::string windows_pattern(const Filter& filter) {
    std::string out;
    for (const std::string& e : filter.extensions) {
        if (!out.empty()) out += ';';
        out += "*." + e;
    }
    return out;
}

}  // namespace kivoro::filedialog
