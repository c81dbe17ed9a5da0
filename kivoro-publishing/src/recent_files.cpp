/*
 * Finds the recently opened files whose path ends in "main.skp" by running a reader program and
 * parsing its output. On Windows the reader is PowerShell with an encoded script that resolves the
 * shortcuts in the Recent folder; elsewhere it is a helper program beside the executable. Both are
 * read as lines of Unix time, a tab and a path, which parse_recent_files turns into a list without
 * duplicates, newest first. A change to the script's output format must be matched in that parser.
 */
#include "kivoro/publishing/recent_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/jobs_scan.hpp"

#include "kivoro/os/process.hpp"
#include "kivoro/process/process.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

const std::string& recent_files_script() {
    // Errors are silenced so that one unreadable shortcut does not end the listing, and shortcuts
    // without a target are left out. The output is set to UTF-8 because the parser reads it as
    // such. The time is that of the shortcut, not of the file it points to.
    static const std::string script =
        "$ErrorActionPreference = 'SilentlyContinue'\n"
        "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8\n"
        "$shell = New-Object -ComObject WScript.Shell\n"
        "Get-ChildItem -LiteralPath ([Environment]::GetFolderPath('Recent')) -Filter '*.lnk' -File |\n"
        "  ForEach-Object {\n"
        "    $target = $shell.CreateShortcut($_.FullName).TargetPath\n"
        "    if ($target) {\n"
        "      $time = ([DateTimeOffset]$_.LastWriteTimeUtc).ToUnixTimeSeconds()\n"
        "      Write-Output (\"{0}`t{1}\" -f $time, $target)\n"
        "    }\n"
        "  }\n";
    return script;
}

// PowerShell's -EncodedCommand takes Base64 over UTF-16 little-endian text, which avoids all
// quoting of the script. "A" becomes the bytes 41 00 and then "QQA=".
std::string encode_powershell_command(std::string_view script) {
    std::string utf16;
    for (char32_t cp : unicode::to_utf32(script)) {
        auto unit = [&](uint32_t u) {
            utf16.push_back(static_cast<char>(u & 0xFF));
            utf16.push_back(static_cast<char>(u >> 8));
        };
        if (cp >= 0x10000) {
            // Code points past U+FFFF need a surrogate pair: U+1F600 leaves F600 after the
            // subtraction and becomes D83D DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. Its return value does not
    // count that NUL, so the resize below cuts it off.
    std::string out(4 * ((utf16.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(utf16.data()), static_cast<int>(utf16.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

ChildCommand recent_files_command(const std::string& program) {
    ChildCommand c;
    c.program = program;
    for (const char* a : {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"})
        c.args.push_back({a});
    // Must directly follow -EncodedCommand, which takes the next argument as its value.
    c.args.push_back({encode_powershell_command(recent_files_script())});
    c.no_window = true;
    return c;
}

std::string recent_files_program() {
#ifdef _WIN32
    // By full path: a search would start in the current folder.
    if (auto program = process::system_program("WindowsPowerShell\\v1.0\\powershell.exe")) return path_text(*program);
    return "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
#else
    return path_text(os::executable_path().parent_path() / "kivoro-recent-files");
#endif
}

namespace {

// A decimal signed 64-bit number: at most one leading sign, digits only.
std::optional<int64_t> parse_time(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // The negative range reaches one further than the positive one, so the limit depends on the
    // sign.
    uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows. After 922337203685477580 a final 7
        // still fits a positive number, while an 8 is refused.
        if (value > (limit - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    if (!negative) return static_cast<int64_t>(value);
    // The lowest value has no positive counterpart in int64_t, so it cannot be made by negation.
    return value == 9223372036854775808ull ? INT64_MIN : -static_cast<int64_t>(value);
}

}  // namespace

// Lines without a tab, a valid time or a target are skipped, so stray output does not spoil the
// list. A target listed more than once, ignoring ASCII case, becomes one entry with its latest
// time. An empty keep accepts every path.
std::vector<RecentMain> parse_recent_files(std::string_view output, const KeepPath& keep) {
    std::vector<RecentMain> entries;
    std::unordered_map<std::string, std::size_t> by_key;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        std::string_view line = output.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? output.size() : end + 1;

        while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        while (line.ends_with('\r')) line.remove_suffix(1);
        // Split at the first tab only, so a path may itself contain tabs.
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        auto time = parse_time(unicode::trim_view(line.substr(0, tab)));
        if (!time) continue;
        std::string target(unicode::trim_view(line.substr(tab + 1)));
        if (target.empty()) continue;
        std::string key = ascii_lower(target);
        if (!key.ends_with("main.skp")) continue;
        if (keep && !keep(target)) continue;
        // Maps to an index and not a pointer, since entries can reallocate as it grows.
        auto [it, fresh] = by_key.emplace(std::move(key), entries.size());
        if (fresh) {
            entries.push_back(RecentMain{model_name_from_path(target), target, *time});
        } else if (entries[it->second].opened < *time) {
            entries[it->second].opened = *time;
            entries[it->second].path = std::move(target);
        }
    }
    std::vector<std::string> lowered;
    lowered.reserve(entries.size());
    for (const RecentMain& e : entries) lowered.push_back(unicode::to_lower(e.name));
    // Indexes are sorted instead of the entries, so that each entry stays in step with its lowered
    // name. Equal times fall back to the name and then the path, which makes the order the same on
    // every run.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (entries[a].opened != entries[b].opened) return entries[a].opened > entries[b].opened;
        if (lowered[a] != lowered[b]) return lowered[a] < lowered[b];
        return entries[a].path < entries[b].path;
    });
    std::vector<RecentMain> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
    return sorted;
}

std::string_view recent_files_reader_name() {
#ifdef _WIN32
    return "PowerShell";
#else
    return "kivoro-recent-files";
#endif
}

Outcome<std::vector<RecentMain>> read_recent_files(const std::string& program, const KeepPath& keep) {
#ifdef _WIN32
    ChildCommand command = recent_files_command(program);
#else
    ChildCommand command;
    command.program = program;
#endif
    // This stop flag is never set, so only the 60-second limit cuts the run short.
    static const std::atomic<bool> never{false};
    ProcessOutcome outcome = run_with_timeout(std::move(command), true, std::chrono::seconds(60), never);
    const std::string reader(recent_files_reader_name());
    if (auto* e = std::get_if<RunError>(&outcome))
        return failed("Could not start " + reader + " to read the recent files: " + e->error.text());
    if (std::holds_alternative<TimedOut>(outcome) || std::holds_alternative<Stopped>(outcome))
        return failed(reader + " took too long to read the recent files.");
    const Finished& f = std::get<Finished>(outcome);
    // Output from a reader that failed is dropped, even if some lines were complete.
    if (f.code != 0)
        return failed(reader + " could not read the recent files (exit code " + std::to_string(f.code) +
                      "): " + unicode::trim(f.stderr_text));
    return parse_recent_files(f.stdout_text, keep);
}

// The error_code form makes an unreadable or missing path give false instead of throwing; a folder
// gives false too.
bool is_existing_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(utf8_path(path), ec);
}

}  // namespace kivoro::core
