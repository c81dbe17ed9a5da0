/*
 * Makes the running program the handler of its link scheme, through registry keys written with
 * reg.exe on Windows and through a desktop entry plus an xdg-mime default elsewhere. Pure
 * functions build the expected commands and texts, and runners passed in as RegRunner execute
 * them. A refresh compares what is registered with what this executable would register and writes
 * only when they differ. The functions at the end choose the system's form, and the start-up check
 * runs on its own thread, where a failure is only logged.
 */
#include "kivoro/app/install/link_handler.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "kivoro/env/environment.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"
#include "kivoro/text/utf16.hpp"

#include "kivoro/app/store/logging.hpp"
#include "kivoro/app/store/update_settings.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

std::string scheme_key() { return "HKCU\\Software\\Classes\\" + std::string(kLinkScheme); }

bool is_current_folder(const std::string& name) { return core::equals_ignore_ascii_case(name, "current"); }

// A desktop entry's text; none when it cannot be read or is implausibly large.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char buffer[4096];
    // The last, partly filled read fails but still reports its bytes through gcount, so both
    // conditions are needed to keep a file's tail. Over 1 MiB (1 << 20 bytes) the file is given
    // up.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        if (text.size() > 1 << 20) return std::nullopt;
    }
    return text;
}
}  // namespace

// A program in a folder named "current" (in whatever case) is swapped for the file of the same
// name one level up, if that exists: apps/current/k.exe becomes apps/k.exe. Otherwise, or when the
// check fails, `exe` comes back unchanged, an empty path included.
fs::path stable_exe_path(const fs::path& exe) {
    const fs::path folder = exe.parent_path();
    if (!is_current_folder(core::path_text(folder.filename()))) return exe;
    const fs::path launcher = folder.parent_path() / exe.filename();
    std::error_code ec;
    return fs::is_regular_file(launcher, ec) ? launcher : exe;
}

namespace {
// Runs `program` with `args`, without a window, output captured; `name` words
// the failures ("could not run {}: {}", "{} {} failed: {}" with the first
// argument).
// `leading` goes before `args` on the command line and is not named in failures.
RegOutcome run_captured(const std::string& program, std::string_view name, const std::vector<std::string>& args,
                        const std::vector<std::string>& leading = {}) {
    process::Command command;
    command.program = program;
    for (const auto& a : leading) command.args.push_back({a, false});
    for (const auto& a : args) command.args.push_back({a, false});
    command.no_window = true;
    const std::string could_not = "could not run " + std::string(name) + ": ";
    auto started = process::Child::start(command, true);
    if (std::holds_alternative<int>(started))
        return reg_failure(could_not + std::system_category().message(std::get<int>(started)));
    process::Child& child = std::get<process::Child>(started);
    std::string errors;
    auto err_pipe = child.take_errors();
    // Errors are drained on a second thread while this one reads the output. Reading one pipe
    // after the other could hang: a child blocked on a full error pipe would never close its
    // output.
    std::thread err_reader([&] {
        if (err_pipe) errors = err_pipe->read_all();
    });
    auto out_pipe = child.take_output();
    std::string output = out_pipe ? out_pipe->read_all() : std::string();
    err_reader.join();
    // Both pipes can close before the process has ended, so the exit code is polled for every 5
    // ms, with no time limit.
    process::Status status = child.poll();
    while (!status.ended && status.error == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = child.poll();
    }
    if (status.error != 0) return reg_failure(could_not + std::system_category().message(status.error));
    // Drops the ".exe" for the message, so a failing `reg.exe add ...` reads "reg add failed: "
    // followed by the trimmed error output.
    const std::string stem = name.ends_with(".exe") ? std::string(name.substr(0, name.size() - 4)) : std::string(name);
    if (status.code != 0)
        return reg_failure(stem + " " + (args.empty() ? std::string() : args[0]) +
                               " failed: " + core::unicode::trim(text::console_output_text(errors)),
                           LinkFailureKind::ToolFailed);
    return reg_output(text::console_output_text(output));
}
}  // namespace

RegOutcome run_reg(const std::vector<std::string>& args) {
    const auto program = process::system_program("reg.exe");
    if (!program) return reg_failure("could not run reg.exe: there is no reg.exe in the system folder");
    return run_captured(core::path_text(*program), "reg.exe", args);
}

// Under a umask of 022, so that the mimeapps.list it writes is not open to
// other users whatever this process's umask; the arguments reach xdg-mime
// as positional parameters, never as shell text.
RegOutcome run_xdg_mime(const std::vector<std::string>& args) {
    // The word after the script becomes the shell's $0, so "$@" starts at the first of `args`;
    // without it the shell would swallow "default" or "query". With exec the exit code is that of
    // xdg-mime itself.
    return run_captured("/bin/sh", "xdg-mime", args, {"-c", "umask 022 && exec xdg-mime \"$@\"", "xdg-mime"});
}

// Both parts are quoted so that a path with spaces stays one argument; Windows puts the link in
// place of %1.
std::string link_command_value(const fs::path& exe) { return "\"" + core::path_text(exe) + "\" --link \"%1\""; }

// The open command comes last, and it is the one value the refresh checks. If an earlier step of a
// first registration fails, the command is still absent and the next refresh tries again. /f
// overwrites without asking, as there is nobody to answer a prompt.
std::vector<std::vector<std::string>> link_handler_commands(const fs::path& exe) {
    const std::string key = scheme_key();
    return {{"add", key, "/ve", "/d", "URL:Calvorin Kivoro Model Link", "/f"},
            {"add", key, "/v", "URL Protocol", "/d", "", "/f"},
            {"add", key + "\\DefaultIcon", "/ve", "/d", "\"" + core::path_text(exe) + "\",0", "/f"},
            {"add", key + "\\shell\\open\\command", "/ve", "/d", link_command_value(exe), "/f"}};
}

std::vector<std::string> link_handler_query_command() {
    return {"query", scheme_key() + "\\shell\\open\\command", "/ve"};
}
std::vector<std::string> link_handler_delete_command() { return {"delete", scheme_key(), "/f"}; }

// Finds the type name as a whole word, with a blank before it and a blank or the text's end after
// it, then returns the rest of that line. "(Default)    REG_SZ    abc" gives "abc". Searching for
// the type avoids relying on the value's label. A type with nothing after it gives an empty
// string, no type at all gives none.
std::optional<std::string> read_reg_query_value(std::string_view output) {
    for (std::string_view type : {"REG_EXPAND_SZ", "REG_SZ"}) {
        size_t at = 0;
        while ((at = output.find(type, at)) != std::string_view::npos) {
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

// Case is ignored because Windows paths do not depend on it; a different spelling alone causes no
// rewrite.
bool link_command_matches(std::string_view query_output, const fs::path& exe) {
    const auto value = read_reg_query_value(query_output);
    return value && core::unicode::to_lower(*value) == core::unicode::to_lower(link_command_value(exe));
}

// Stops at the first command that fails and returns its error; the values already written stay.
LinkResult<std::monostate> register_link_handler(const fs::path& exe, const RegRunner& run) {
    for (const auto& args : link_handler_commands(exe)) {
        RegOutcome r = run(args);
        if (!r) return r.error();
    }
    return std::monostate{};
}

// The result is dropped: deleting a key that does not exist also fails, and the outcome wanted is
// the same.
void unregister_link_handler(const RegRunner& run) { (void)run(link_handler_delete_command()); }

// A failed query, as when the key is missing, counts as a mismatch and leads to a registration.
// False means nothing had to change, true that the handler was written again.
LinkResult<bool> refresh_link_handler_if_needed(const fs::path& exe, const RegRunner& run) {
    const RegOutcome q = run(link_handler_query_command());
    if (q && link_command_matches(q.value(), exe)) return false;
    if (auto done = register_link_handler(exe, run); !done) return done.error();
    return true;
}

// ---------------------------------------------------------------------------
// Desktop entry

std::optional<fs::path> desktop_applications_folder() {
    // A relative XDG_DATA_HOME is ignored and HOME is used instead.
    if (auto data = env::environment_text("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
        return core::utf8_path(*data) / "applications";
    if (auto home = env::environment_text("HOME"); home && !home->empty())
        return core::utf8_path(*home) / ".local" / "share" / "applications";
    return std::nullopt;
}

// Escapes in two layers, since a desktop file first decodes the value and then splits it into
// arguments. The path /a b$ needs quotes for its space, becomes "/a b\$" in the first pass and "/a
// b\\$" in the second. A backslash in the path ends up as four, and % is doubled so that it is not
// read as a field code.
std::string desktop_exec_argument(std::string_view text) {
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = text.empty() || text.find_first_of(reserved) != std::string_view::npos;
    std::string arg;
    if (quote) arg += '"';
    for (char c : text) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    if (quote) arg += '"';
    // The value's own escapes: a backslash is written twice.
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::optional<std::string> desktop_exec_value(const fs::path& exe) {
    const std::string text = core::path_text(exe);
    // A line break in the path would end the Exec line and start another key. The bytes are taken
    // as unsigned so that UTF-8 bytes above 0x7f do not compare as negative and get refused.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return desktop_exec_argument(text) + " --link %u";
}

std::optional<std::string> desktop_entry_text(const fs::path& exe) {
    const auto exec = desktop_exec_value(exe);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\nType=Application\nName=Calvorin Kivoro\nComment=Opens Calvorin Kivoro model links\nExec=" +
           *exec + "\nMimeType=" + std::string(kSchemeMimeType) + ";\nNoDisplay=true\nTerminal=false\n";
}

// Reads only the [Desktop Entry] group, so an Exec in an action group is not mistaken for the main
// one. If the key is repeated, the last one counts. The value is trimmed but keeps its escapes,
// which lets it be compared directly with desktop_exec_value.
std::optional<std::string> read_desktop_key(std::string_view text, std::string_view key) {
    std::optional<std::string> found;
    bool in_entry = false;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry || line.starts_with('#')) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (core::unicode::trim_view(line.substr(0, eq)) != key) continue;
        found = std::string(core::unicode::trim_view(line.substr(eq + 1)));
    }
    return found;
}

std::vector<std::string> xdg_default_command() {
    return {"default", std::string(kDesktopFileName), std::string(kSchemeMimeType)};
}
std::vector<std::string> xdg_query_command() { return {"query", "default", std::string(kSchemeMimeType)}; }

LinkResult<std::monostate> register_desktop_link_handler(const fs::path& exe, const fs::path& folder,
                                                         const RegRunner& run) {
    const auto text = desktop_entry_text(exe);
    if (!text)
        return LinkFailure{LinkFailureKind::NoPath, "the program's path " + core::path_text(exe) +
                                                        " holds a control character, so no desktop entry can name it"};
    // The entry is written before xdg-mime runs, because that command refers to it by file name
    // alone. If the command fails the file stays, and the next refresh sees that the default is
    // not set.
    const core::Done written = core::write_file_durably(folder / std::string(kDesktopFileName), *text);
    if (!written) return LinkFailure{LinkFailureKind::WriteFailed, written.error().message};
    RegOutcome r = run(xdg_default_command());
    if (!r) return r.error();
    return std::monostate{};
}

void unregister_desktop_link_handler(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / std::string(kDesktopFileName), ec);
}

LinkResult<bool> refresh_desktop_link_handler_if_needed(const fs::path& exe, const fs::path& folder,
                                                        const RegRunner& run) {
    const auto exec = desktop_exec_value(exe);
    // Without an Exec value the file is not read, so two missing values can never pass as equal
    // below; the registration then reports the path as the failure.
    const auto text = exec ? read_small_file(folder / std::string(kDesktopFileName)) : std::nullopt;
    if (text && read_desktop_key(*text, "Exec") == exec &&
        read_desktop_key(*text, "MimeType") == std::string(kSchemeMimeType) + ";") {
        // A correct file is not enough: another program may have become the default since, so
        // xdg-mime is asked as well. Its answer ends in a line break, hence the trim.
        const RegOutcome q = run(xdg_query_command());
        if (q && core::unicode::trim(q.value()) == kDesktopFileName) return false;
    }
    if (auto done = register_desktop_link_handler(exe, folder, run); !done) return done.error();
    return true;
}

// ---------------------------------------------------------------------------
// This system's form

namespace {
const LinkFailure kNoDesktopFolder{LinkFailureKind::NoFolder,
                                   "neither XDG_DATA_HOME nor HOME names a folder for the desktop entry"};
}  // namespace

LinkResult<std::monostate> register_link_handler_for_current_exe() {
    const fs::path exe = stable_exe_path(os::executable_path());
    // An empty path passes through stable_exe_path unchanged, so checking here covers the unknown
    // path too.
    if (exe.empty()) return LinkFailure{LinkFailureKind::NoPath, "the running program's path is not known"};
#ifdef _WIN32
    return register_link_handler(exe, run_reg);
#else
    const auto folder = desktop_applications_folder();
    if (!folder) return kNoDesktopFolder;
    return register_desktop_link_handler(exe, *folder, run_xdg_mime);
#endif
}

void unregister_link_handler_for_current_user() {
#ifdef _WIN32
    unregister_link_handler(run_reg);
#else
    if (const auto folder = desktop_applications_folder()) unregister_desktop_link_handler(*folder);
#endif
}

// Registers the stable path rather than the one given, so that the handler need not change when
// the "current" folder does. Every failure ends in the log; an unchanged handler logs nothing.
void refresh_link_handler(const fs::path& exe) {
    const fs::path stable = stable_exe_path(exe);
#ifdef _WIN32
    const auto result = refresh_link_handler_if_needed(stable, run_reg);
#else
    const auto folder = desktop_applications_folder();
    const auto result = folder ? refresh_desktop_link_handler_if_needed(stable, *folder, run_xdg_mime)
                               : LinkResult<bool>(kNoDesktopFolder);
#endif
    const auto log = log_for(updates_log_target);
    if (!result) log->warn("could not refresh the link handler: {}", result.error().message);
    else if (result.value()) log->info("the calvorinkivoro: link handler now points at this install");
}

void start_link_handler_check(const fs::path& exe) {
    // The path is captured by value, as the thread can outlive the caller's `exe`. The check waits
    // for child processes, which would otherwise hold up the caller.
    const std::string error = start_task_thread([exe] { refresh_link_handler(exe); });
    if (!error.empty()) log_for(updates_log_target)->warn("could not start the link handler check: {}", error);
}

}  // namespace kivoro::app
