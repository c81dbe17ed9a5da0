/*
 * Turns the command line into a LaunchArgs and carries none of it out. `--link` as the first
 * argument is a mode of its own; otherwise the arguments are read from left to right, and a later
 * one replaces an earlier one of its kind. Project codes are recognised only through the reader
 * passed in, which may be empty.
 */
#include "kivoro/app/shell/launch_args.hpp"

#include <algorithm>

#include <system_error>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

namespace {

bool blank(std::string_view text) { return core::unicode::trim(text).empty(); }

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

}  // namespace

LaunchArgs parse_launch_args(const std::vector<std::string>& args, const ProjectCodeReader& read_code) {
    LaunchArgs out;
    // A registered link handler starts us as `--link <link>`: the link is read
    // only as a project code (never a path or an option), the rest is ignored.
    if (!args.empty() && args[0] == "--link") {
        if (args.size() < 2 || !read_code) return out;
        const std::string& link = args[1];
        // A link with control characters is not given to the reader at all; it is kept as
        // unreadable_link.
        const bool control = std::any_of(link.begin(), link.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        });
        if (!control)
            if (auto code = read_code(link)) out.link = std::move(*code);
        if (!out.link) out.unreadable_link = link;
        return out;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--demo") {
            out.demo = true;
        } else if (a == "--show") {
            out.show = true;
        } else if (a == "--bake") {
            // Cleared first, so a repeated `--bake` with a blank or absent path also cancels the
            // earlier one.
            out.bake.reset();
            if (i + 1 < args.size()) {
                const std::string& path = args[++i];
                if (!blank(path)) out.bake = core::utf8_path(path);
            }
        } else if (a == "--bake-to") {
            out.bake_to.reset();
            // Takes up to two arguments, and uses them only as a pair. `--bake-to a` at the end
            // gives min(2, 1) = 1: nothing is set, yet "a" is skipped and not read as a file to
            // open.
            const std::size_t taken = std::min<std::size_t>(2, args.size() - i - 1);
            if (taken == 2 && !blank(args[i + 1]) && !blank(args[i + 2])) out.bake_to.emplace(args[i + 1], args[i + 2]);
            i += taken;
        } else if (a.starts_with("--bake=")) {
            const std::string_view rest = strip_quotes(std::string_view(a).substr(7));
            out.bake.reset();
            if (!blank(rest)) out.bake = core::utf8_path(rest);
        } else if (a.starts_with("-")) {
            // Options of other tools (and of later versions) are ignored.
        } else {
            std::error_code ec;
            const fs::path path = core::utf8_path(a);
            // An existing file wins over a project code of the same text. What is neither still
            // becomes open_path. With the error code, a failed check counts as not existing and
            // does not throw.
            if (!a.empty() && fs::exists(path, ec)) {
                out.open_path = path;
            } else if (auto code = read_code ? read_code(a) : std::nullopt) {
                out.link = std::move(*code);
            } else {
                out.open_path = path;
            }
        }
    }
    return out;
}

}  // namespace kivoro::app
