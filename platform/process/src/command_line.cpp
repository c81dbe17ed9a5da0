/*
 * Turns a command into the single text Windows takes, doubling backslashes where a parser would
 * otherwise read them as escaping a quote.
 */
#include "kivoro/process/process.hpp"

namespace kivoro::process {

std::string quote_windows_argument(std::string_view arg) {
    const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
    std::string out;
    if (quoted) out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes just before a quote count as escapes, so n of them become 2n + 1: a\"b
            // is written a\\\"b.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) out.push_back('"');
    return out;
}

std::string windows_command_line(const Command& command) {
    std::string line = "\"" + command.program + "\"";
    for (const Argument& a : command.args) {
        line.push_back(' ');
        line += a.raw ? a.text : quote_windows_argument(a.text);
    }
    return line;
}

}  // namespace kivoro::process
