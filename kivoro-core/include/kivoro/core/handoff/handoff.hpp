// The hand-off folder ("Handoff" in the program's local folder) through which
// a later start of the program gives its requests to the copy that is
// running: the "running" marker that copy rewrites, and the command files of
// "Commands" (compact JSON, written under a temporary name and renamed to
// "<16-digit ms>-<pid>-<seq>.cmd", claimed by renaming to ".taken-<pid>").
// Plain file-system functions; nothing here logs: warnings are returned for
// the caller to log under kHandoffLogTarget.
// Any thread and any process (claims are renames, so one taker gets each file);
// every call blocks on the file system. Nothing throws: failures are returned
// sentences.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/files/files.hpp"

namespace kivoro::core {

inline constexpr std::string_view kHandoffLogTarget = "kivoro_core::handoff";
// Command files larger than this are not read.
inline constexpr uint64_t kMaxCommandFileBytes = 64 * 1024;

struct HandoffCommand {
    enum class Kind { Show, Bake };
    Kind kind = Kind::Show;
    std::filesystem::path path;  // Bake: the model, trimmed, never empty
    uint32_t writer_pid = 0;     // the sender, from the file name; 0 when it does not say

    static HandoffCommand show() { return {}; }
    static HandoffCommand bake(std::filesystem::path model) { return {Kind::Bake, std::move(model), 0}; }
    bool operator==(const HandoffCommand&) const = default;
};

// {"command":"show"} or {"command":"bake","path":...}, the form every copy
// reads; paths that are not valid Unicode get replacement characters. Other
// members (an older copy wrote "from") are ignored when read.
std::string encode_handoff_command(const HandoffCommand& command);
// Decodes a command file's bytes (invalid UTF-8 replaced, leading byte-order
// marks skipped); none when they hold no command.
std::optional<HandoffCommand> decode_handoff_command(std::string_view bytes);

// Text of a path for comparing paths: "/" turned into "\", trailing "\"
// removed; on Windows also lower-cased (Linux file names keep their case).
std::string normalize_path_text(const std::filesystem::path& path);

struct TakenCommands {
    std::vector<HandoffCommand> commands;  // in file order
    std::vector<std::string> warnings;     // "{} is not a command and was dropped"
    bool more = false;                     // files beyond the limit wait still
};

// The running copy's lock ("running.lock" beside the marker), held for the
// process's life: of copies started together exactly one holds it, and a
// killed copy's lock ends with it. `Unknown`: the lock could not be tried
// (`problem` says why), so only the marker tells whether a copy runs.
enum class InstanceHold { Held, HeldByAnother, Unknown };
struct InstanceLock {
    InstanceHold hold = InstanceHold::Unknown;
    std::optional<files::FileLock> lock;  // set while Held
    std::string problem;
};

class HandoffFolder {
public:
    // `problem`, when not empty, says why there is no usable folder: every
    // write then fails with it and nothing is found there.
    explicit HandoffFolder(std::filesystem::path folder, std::string problem = {});

    const std::filesystem::path& path() const { return folder_; }
    const std::string& problem() const { return problem_; }
    std::filesystem::path commands_dir() const { return folder_ / "Commands"; }
    std::filesystem::path incoming_dir() const { return folder_ / "Incoming"; }
    std::filesystem::path marker_path() const { return folder_ / "running"; }
    std::filesystem::path lock_path() const { return folder_ / "running.lock"; }

    // Creates the folder and tries the running copy's lock without waiting.
    InstanceLock lock_instance() const;

    // Creates the folder and writes "running" with "{pid}\n".
    Done mark_running() const;
    // A marker written less than 8 s ago counts; one dated more than 5 s in
    // the future only when the process it names is alive (and is not us).
    bool copy_is_running() const;
    // Deletes "running" only when it holds exactly what mark_running wrote.
    void release_running_marker() const;

    // Queues the command, or says why it could not be queued.
    Done write_handoff_command(const HandoffCommand& command) const;
    // The ".cmd" entries of "Commands", oldest first.
    std::vector<std::filesystem::path> list_handoff_commands() const;
    // The oldest `at_most` of them, oldest first, and how many there are.
    struct Listed {
        std::vector<std::filesystem::path> oldest;
        std::size_t total = 0;
    };
    Listed oldest_handoff_commands(std::size_t at_most = SIZE_MAX) const;
    bool has_handoff_commands() const;
    // Claims, reads and deletes the first `at_most` listed files (a claim is
    // a rename that waits for no disk flush); files another user owns,
    // larger than 64 KiB or holding no command are dropped with a warning.
    TakenCommands take_handoff_commands(std::size_t at_most = SIZE_MAX) const;

    // Whether `path` names an entry directly inside "Incoming".
    bool is_in_incoming(const std::filesystem::path& path) const;
    // The parent of the hand-off folder joined with "Working sources".
    std::filesystem::path working_sources_dir() const;

private:
    std::filesystem::path folder_;
    std::string problem_;
};

// The program's local folder / "Handoff" (the folder is made there with the
// local folder's rules; without one, a folder whose problem says why).
HandoffFolder handoff_dir();

}  // namespace kivoro::core
