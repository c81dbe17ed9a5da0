/*
 * Registers the program as the current user's handler for its link scheme by running reg.exe. The
 * functions that build the argument lists are separate from run_reg, and the registering ones take
 * a RegRunner, so they work with any runner. refresh_link_handler_if_needed ties them together: it
 * queries the stored command, compares it with the one for this executable, and writes all the
 * keys if they differ.
 */
#include "kivoro/app/shell/link_handler.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "kivoro/process/process.hpp"

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

std::string scheme_key() { return "HKCU\\Software\\Classes\\" + std::string(kLinkScheme); }

bool is_current_folder(const std::string& name) {
    if (name.size() != 7) return false;
    for (size_t i = 0; i < 7; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != "current"[i]) return false;
    }
    return true;
}
}  // namespace

// A program in a folder named "current" (any case) is swapped for the file of the same name one
// level up, if there is one: app\current\x.exe becomes app\x.exe. Otherwise the path is returned
// as it is.
fs::path stable_exe_path(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    if (!is_current_folder(core::path_text(folder.filename()))) return exe;
    const fs::path launcher = folder.parent_path() / exe.filename();
    std::error_code ec;
    return fs::is_regular_file(launcher, ec) ? launcher : exe;
}

// Runs reg.exe from the system folder and waits for it to end. The result is its output, or a
// failure text if it could not start, could not be polled or ended with a nonzero code.
RegOutcome run_reg(const std::vector<std::string>& args) {
    const auto program = process::system_program("reg.exe");
    if (!program) return reg_failure("could not run reg.exe: there is no reg.exe in the system folder");
    process::Command command;
    command.program = core::path_text(*program);
    for (const auto& a : args) command.args.push_back({a, false});
    command.no_window = true;
    auto started = process::Child::start(command, true);
    if (std::holds_alternative<int>(started))
        return reg_failure("could not run reg.exe: " + std::system_category().message(std::get<int>(started)));
    process::Child& child = std::get<process::Child>(started);
    std::string errors;
    auto err_pipe = child.take_errors();
    // Both pipes are drained at once. Read one after the other, a full error pipe would block the
    // child while this side waits for its output to end.
    std::thread err_reader([&] {
        if (err_pipe) errors = err_pipe->read_all();
    });
    auto out_pipe = child.take_output();
    std::string output = out_pipe ? out_pipe->read_all() : std::string();
    err_reader.join();
    process::Status status = child.poll();
    // The pipes can close a little before the process has ended, so its exit code may not be there
    // yet.
    while (!status.ended && status.error == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = child.poll();
    }
    if (status.error != 0) return reg_failure("could not run reg.exe: " + std::system_category().message(status.error));
    if (status.code != 0)
        return reg_failure("reg " + (args.empty() ? std::string() : args[0]) + " failed: " +
                           core::unicode::trim(core::unicode::to_utf8(core::unicode::to_utf32(errors))));
    return reg_output(core::unicode::to_utf8(core::unicode::to_utf32(output)));
}

std::string link_command_value(const fs::path& exe) { return "\"" + core::path_text(exe) + "\" --link \"%1\""; }

// The open command comes last, and it is the value the refresh compares. If an earlier step fails,
// that value stays as it was, so the next refresh tries again. `/f` keeps reg.exe from asking
// before it overwrites.
std::vector<std::vector<std::string>> link_handler_commands(const fs::path& exe) {
    const std::string key = scheme_key();
    return {{"add", key, "/ve", "/d", "URL:Calvorin Kivoro Model Link", "/f"},
            {"add", key, "/v", "URL Protocol", "/d", "", "/f"},
            {"add", key + "\\DefaultIcon", "/ve", "/d", "\"" + core::path_text(exe) + "\",0", "/f"},
            {"add", key + "\\shell\\open\\command", "/ve", "/d", link_command_value(exe), "/f"}};
}

std::vector<std::string> link_handler_query_command() { return {"query", scheme_key() + "\\shell\\open\\command", "/ve"}; }
std::vector<std::string> link_handler_delete_command() { return {"delete", scheme_key(), "/f"}; }

// Finds the type name in the query output and returns the rest of its line: from "(Default)
// REG_SZ    abc" it returns "abc". Gives nothing if neither type is found.
std::optional<std::string> read_reg_query_value(std::string_view output) {
    for (std::string_view type : {"REG_EXPAND_SZ", "REG_SZ"}) {
        size_t at = 0;
        while ((at = output.find(type, at)) != std::string_view::npos) {
            // The type name must stand between blanks, so the same letters inside a longer word
            // are passed over and the search goes on behind them.
            const bool starts = at > 0 && (output[at - 1] == ' ' || output[at - 1] == '\t');
            size_t v = at + type.size();
            at = v;
            if (!starts || (v < output.size() && output[v] != ' ' && output[v] != '\t')) continue;
            while (v < output.size() && (output[v] == ' ' || output[v] == '\t')) ++v;
            size_t end = output.find_first_of("\r\n", v);
            if (end == std::string_view::npos) end = output.size();
            return std::string(output.substr(v, end - v));
        }
    }
    return std::nullopt;
}

bool link_command_matches(std::string_view query_output, const fs::path& exe) {
    const auto value = read_reg_query_value(query_output);
    // Compared without regard to case, as Windows paths are.
    return value && core::unicode::to_lower(*value) == core::unicode::to_lower(link_command_value(exe));
}

// Stops at the first command that fails and returns its message; nothing returned means that all
// were written. Keys written before the failure stay.
std::optional<std::string> register_link_handler(const fs::path& exe, const RegRunner& run) {
    for (const auto& args : link_handler_commands(exe)) {
        RegOutcome r = run(args);
        if (r.index() == 1) return std::get<1>(std::move(r));
    }
    return std::nullopt;
}

void unregister_link_handler(const RegRunner& run) { (void)run(link_handler_delete_command()); }

// False means the stored command already matched, true that the keys were written, and a string
// says why writing failed. A failed query, as when the key does not exist, counts as a mismatch.
std::variant<bool, std::string> refresh_link_handler_if_needed(const fs::path& exe, const RegRunner& run) {
    const RegOutcome q = run(link_handler_query_command());
    if (q.index() == 0 && link_command_matches(std::get<0>(q), exe)) return false;
    if (auto failed = register_link_handler(exe, run)) return std::move(*failed);
    return true;
}

}  // namespace kivoro::app
