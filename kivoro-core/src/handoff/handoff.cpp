/*
 * Passes commands between processes as small files in a shared folder. A writer encodes a command
 * as JSON and stores it under a name that starts with the time; a taker lists the oldest names,
 * claims each by renaming it, then reads, deletes and decodes it. Beside this, a marker file shows
 * by its age that a copy is running, and a file lock tells whether another copy holds the
 * instance. A failure to find the folder is kept in HandoffFolder, and the operations that touch
 * the disk check it first.
 */
#include "kivoro/core/handoff/handoff.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/json_writer.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/os/local_folder.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/text/utf16.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

// Shared by command names and claim names, so two threads of one process that act in the same
// millisecond still get different names.
std::atomic<uint64_t> g_sequence{0};

std::string path_text_lossy(const fs::path& p) { return text::path_display(p); }

// Zeros in front make text order match number order while values fit the width: 7 at width 4 gives
// "0007". Wider values are kept whole, not cut.
std::string zero_pad(uint64_t value, size_t width) {
    std::string s = std::to_string(value);
    if (s.size() < width) s.insert(0, width - s.size(), '0');
    return s;
}

// mark_running writes this text and release_running_marker compares against it, so both must use
// the same form.
std::string marker_text() { return std::to_string(os::current_process_id()) + "\n"; }

// At most `limit` + 1 bytes of a regular file; a FIFO or device in its
// place is refused without waiting for a writer.
std::optional<std::string> read_small_file(const fs::path& p, uint64_t limit) {
    auto read = files::read_up_to(p, limit);
    if (auto* text = read ? &read.value() : nullptr) return std::move(*text);
    return std::nullopt;
}

// The writer's pid: the middle number of "<ms>-<pid>-<seq>".
uint32_t writer_pid_of(const fs::path& file) {
    const std::string stem = path_text(file.stem());
    const auto a = stem.find('-');
    // Without a first dash the search starts at npos and finds nothing, so the check below covers
    // both cases. For "0001700000000000-00004242-0007" the digits between the dashes give 4242.
    const auto b = stem.find('-', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return 0;
    uint64_t v = 0;
    for (size_t i = a + 1; i < b; ++i) {
        if (stem[i] < '0' || stem[i] > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(stem[i] - '0');
        // Tested after each digit, so v stays far below the 64-bit limit however long the number
        // is.
        if (v > 0xFFFFFFFFu) return 0;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::string encode_handoff_command(const HandoffCommand& command) {
    if (command.kind == HandoffCommand::Kind::Show) return json_text(JsonRecord{{"command", "show"}});
    return json_text(JsonRecord{{"command", "bake"}, {"path", path_text_lossy(command.path)}});
}

// Input that is not a known command in full gives nullopt, which take_handoff_commands turns into
// a warning. Invalid UTF-8 is replaced before parsing, and leading byte order marks are dropped.
std::optional<HandoffCommand> decode_handoff_command(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::string_view view = text;
    while (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
    auto parsed = strict_json::parse(view);
    const auto* value = parsed ? &parsed.value() : nullptr;
    const auto* command = strict_json::member(value, "command", strict_json::Value::Kind::String);
    if (!command) return std::nullopt;
    if (command->text == "show") return HandoffCommand::show();
    if (command->text != "bake") return std::nullopt;
    const auto* path = strict_json::member(value, "path", strict_json::Value::Kind::String);
    if (!path) return std::nullopt;
    std::string trimmed = unicode::trim(path->text);
    if (trimmed.empty()) return std::nullopt;
    return HandoffCommand::bake(utf8_path(trimmed));
}

// Brings paths to one form for text comparison: one kind of separator, none at the end, and lower
// case on Windows, where "C:/In/" becomes "c:\in". The result is for comparing, not for opening
// files.
std::string normalize_path_text(const fs::path& path) {
    std::string text = path_text_lossy(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    while (!text.empty() && text.back() == '\\') text.pop_back();
#ifdef _WIN32
    text = unicode::to_lower(text);
#endif
    return text;
}

HandoffFolder::HandoffFolder(fs::path folder, std::string problem)
    : folder_(std::move(folder)), problem_(std::move(problem)) {}

HandoffFolder handoff_dir() {
    auto local = os::local_folder();
    if (auto* err = std::get_if<std::string>(&local)) return HandoffFolder({}, *err);
    return HandoffFolder(std::get<fs::path>(local) / "Handoff");
}

// Each call rewrites the marker and so renews its write time, which copy_is_running measures. A
// running copy has to repeat the call more often than every 8 seconds to keep counting as alive.
Done HandoffFolder::mark_running() const {
    if (!problem_.empty()) return failed(problem_);
    if (auto ec = create_folders(folder_, FileAccess::Private))
        return failed(path_text_lossy(folder_) + " could not be made: " + ec.message());
    return write_file_durably(marker_path(), marker_text(), ".tmp", FileAccess::Private);
}

InstanceLock HandoffFolder::lock_instance() const {
    InstanceLock out;
    if (!problem_.empty()) {
        out.problem = problem_;
        return out;
    }
    if (auto ec = create_folders(folder_, FileAccess::Private)) {
        out.problem = path_text_lossy(folder_) + " could not be made: " + ec.message();
        return out;
    }
    // An error here is a problem with the lock file itself; a lock held elsewhere is a successful
    // call with an empty value, reported as HeldByAnother.
    auto tried = files::FileLock::try_lock(lock_path());
    if (!tried) {
        out.problem = tried.error().text;
        return out;
    }
    out.lock = std::move(tried.value());
    out.hold = out.lock ? InstanceHold::Held : InstanceHold::HeldByAnother;
    return out;
}

bool HandoffFolder::copy_is_running() const {
    if (!problem_.empty()) return false;
    std::error_code ec;
    const auto written = fs::last_write_time(marker_path(), ec);
    if (ec) return false;
    const auto now = fs::file_time_type::clock::now();
    using std::chrono::seconds;
    if (now < written) {
        // A write time slightly ahead of the clock still counts as fresh: 3 seconds ahead is
        // running, 60 seconds ahead goes on to the process check.
        if (written - now <= seconds(5)) return true;
        // Far in the future: a clock set back after a crash leaves such a
        // marker behind; believe it only while its process lives.
        auto text = read_small_file(marker_path(), 64);
        if (!text) return false;
        uint64_t pid = 0;
        size_t i = 0;
        // The bound on pid ends the loop once the number passes 32 bits, before it could overflow;
        // the next check then refuses it.
        for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && pid <= 0xFFFFFFFFu; ++i)
            pid = pid * 10 + static_cast<uint64_t>((*text)[i] - '0');
        if (i == 0 || pid > 0xFFFFFFFFu || pid == os::current_process_id()) return false;
        return os::process_alive(static_cast<uint32_t>(pid));
    }
    // A marker 3 seconds old means running; at 8 seconds it no longer does, even if its process
    // lives.
    return now - written < seconds(8);
}

// Removes the marker only while it still holds this process's id, so a copy that has since written
// its own marker keeps it.
void HandoffFolder::release_running_marker() const {
    if (!problem_.empty()) return;
    auto text = read_small_file(marker_path(), 64);
    if (text && *text == marker_text()) {
        std::error_code ec;
        fs::remove(marker_path(), ec);
    }
}

Done HandoffFolder::write_handoff_command(const HandoffCommand& command) const {
    if (!problem_.empty()) return failed(problem_);
    if (auto ec = create_folders(commands_dir(), FileAccess::Private))
        return failed(path_text_lossy(commands_dir()) + " could not be made: " + ec.message());
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // Time comes first so that name order is age order, with process id and sequence parting names
    // from the same millisecond: "0001700000000000-00004242-0007.cmd". writer_pid_of reads the
    // middle part back, so the layout must change in both places.
    const std::string name = zero_pad(ms < 0 ? 0 : static_cast<uint64_t>(ms), 16) + "-" +
                             zero_pad(os::current_process_id(), 8) + "-" + zero_pad(g_sequence.fetch_add(1), 4) +
                             ".cmd";
    // The temporary ("<name>.<pid>-<n>.tmp") is never listed; the rename
    // makes the finished command appear whole.
    return write_file_durably(commands_dir() / name, encode_handoff_command(command), ".tmp", FileAccess::Private);
}

namespace {

// The ".cmd" names in `folder` (a name with more before its last dot).
std::vector<fs::path::string_type> command_names(const fs::path& folder) {
    static const fs::path::string_type suffix = fs::path(".cmd").native();
    std::vector<fs::path::string_type> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        fs::path::string_type name = it->path().filename().native();
        // The strict size test leaves out a file named just ".cmd".
        if (name.size() > suffix.size() && name.ends_with(suffix)) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

// Names in one folder order as their paths do. Only the oldest `at_most` are
// sorted, so a frame that takes a share of a flood does not sort the flood.
HandoffFolder::Listed HandoffFolder::oldest_handoff_commands(std::size_t at_most) const {
    Listed out;
    if (!problem_.empty()) return out;
    const fs::path dir = commands_dir();
    std::vector<fs::path::string_type> names = command_names(dir);
    out.total = names.size();
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(std::min(at_most, names.size()));
    // Moves the at_most smallest names to the front in no order, and the sort then orders just
    // those. With 5 names and at_most 2, two are sorted and total is still 5.
    std::nth_element(names.begin(), first, names.end());
    std::sort(names.begin(), first);
    out.oldest.reserve(static_cast<std::size_t>(first - names.begin()));
    for (auto it = names.begin(); it != first; ++it) out.oldest.push_back(dir / *it);
    return out;
}

std::vector<fs::path> HandoffFolder::list_handoff_commands() const { return oldest_handoff_commands().oldest; }

// Asking for 0 builds no paths, but total still counts the names found.
bool HandoffFolder::has_handoff_commands() const { return oldest_handoff_commands(0).total != 0; }

// Takes up to at_most commands, oldest first. A file that cannot be claimed is skipped silently,
// while one that is claimed but unusable is deleted and reported in warnings, so it does not come
// back on the next take.
TakenCommands HandoffFolder::take_handoff_commands(std::size_t at_most) const {
    TakenCommands taken;
    const Listed listed = oldest_handoff_commands(at_most);
    taken.more = listed.total > at_most;
    for (const auto& file : listed.oldest) {
        // A name of this take alone, never replacing: two takers (processes
        // or threads) can never both hold one command.
        fs::path claimed = file;
        // "…-0007.cmd" becomes for example "…-0007.taken-4242-8", which no longer ends in ".cmd"
        // and so drops out of later listings.
        claimed.replace_extension(".taken-" + std::to_string(os::current_process_id()) + "-" +
                                  std::to_string(g_sequence.fetch_add(1)));
        // The claimed name is deleted right after the read: nothing to keep.
        if (files::rename_no_replace(file, claimed, files::AfterRename::Leave))
            continue;  // another copy took it, or it went away
        std::error_code ec;
        std::optional<std::string> bytes;
        // Ownership is checked on the claimed name, after the rename, so other takers no longer
        // list the file. A file of another user is not read, but is still removed below.
        if (os::owned_by_current_user(claimed)) bytes = read_small_file(claimed, kMaxCommandFileBytes);
        fs::remove(claimed, ec);
        std::optional<HandoffCommand> command;
        // The read may return one byte over the limit, which is how an oversized file is told from
        // one that just fits.
        if (bytes && bytes->size() <= kMaxCommandFileBytes) command = decode_handoff_command(*bytes);
        if (!command) {
            taken.warnings.push_back(path_text_lossy(file) + " is not a command and was dropped");
            continue;
        }
        command->writer_pid = writer_pid_of(file);
        taken.commands.push_back(std::move(*command));
    }
    return taken;
}

// True for a direct child of the incoming folder, judged by text alone. With "c:\h\in" as that
// folder, "c:\h\in\a.x" passes, "c:\h\in\sub\a.x" fails on the second separator, and
// "c:\h\input\a.x" fails because the prefix is not followed by one.
bool HandoffFolder::is_in_incoming(const fs::path& path) const {
    const std::string given = normalize_path_text(path);
    const std::string incoming = normalize_path_text(incoming_dir());
    // Demands a separator and at least one more character, which also keeps the index on the next
    // line in range.
    if (given.size() <= incoming.size() + 1) return false;
    if (given.compare(0, incoming.size(), incoming) != 0 || given[incoming.size()] != '\\') return false;
    return given.find('\\', incoming.size() + 1) == std::string::npos;
}

// A sibling of the handoff folder; when that folder has no parent path, the result lies inside it
// instead.
fs::path HandoffFolder::working_sources_dir() const {
    const fs::path parent = folder_.parent_path();
    return (parent.empty() ? folder_ : parent) / "Working sources";
}

}  // namespace kivoro::core
