/*
 * Takes remote paths apart and puts them together as plain text, without asking a server whether
 * they exist. It also maps such a path onto a local root folder, quotes text for a POSIX shell and
 * merges a command's two output streams into one message.
 */
#include "kivoro/remote/store_paths.hpp"

#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"

namespace kivoro::remote {
namespace fs = std::filesystem;

// Works on the text alone: "a//b/./../c" becomes "a/c". An absolute path cannot climb above its
// root, so "/../x" becomes "/x", while a relative "../x" keeps its leading "..".
std::string normalize_remote_path(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == ".") {
        } else if (piece == "..") {
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(piece);
        } else {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // The folder "/" has been stripped to nothing by now, so the slash added here gives "/name".
    return std::string(folder) + "/" + std::string(name);
}

std::string remote_parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    // For "/a" the parent is the root itself; cutting at the slash would give an empty string.
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

fs::path folder_path(const fs::path& root, std::string_view path) {
    std::string n = normalize_remote_path(path);
    std::size_t i = 0;
    while (i < n.size() && n[i] == '/') ++i;
    // Leading slashes must go, because appending an absolute path with operator/ would replace
    // `root`.
    std::string rest = n.substr(i);
    if (rest.empty()) return root;
    return root / core::utf8_path(rest);
}

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

std::string command_output_text(const CommandOutput& output) {
    std::string err = core::unicode::trim(output.stderr_text);
    std::string out = core::unicode::trim(output.stdout_text);
    if (err.empty()) return out;
    if (out.empty()) return err;
    return err + " " + out;
}

}  // namespace kivoro::remote
