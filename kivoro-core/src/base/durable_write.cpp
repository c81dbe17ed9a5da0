/*
 * Replaces files so that a crash leaves either the old content or the new, not a mixture. The
 * bytes go to a newly created temporary file, which is flushed, synced, closed and then renamed
 * over the target. Each step has its own DurableStep, so a caller learns where a write stopped.
 * Temporary names carry the process id and a shared counter, and after a successful write the
 * leftovers of processes that have ended are removed.
 */
#include "kivoro/core/base/durable_write.hpp"

#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/os/process.hpp"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <vector>

namespace kivoro::core {
namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& p, const std::string& what) {
    return "Could not write " + path_text(p) + ": " + what + ".";
}

// A C call may fail without setting errno. EIO stands in then, so a failure is not reported as
// error code 0, which means success.
std::error_code last_error() { return {errno ? errno : EIO, std::generic_category()}; }

files::Access access_of(FileAccess access) {
    return access == FileAccess::Private ? files::Access::Private : files::Access::Shared;
}

// Atomic, so threads writing at the same time draw different numbers and thus different names.
std::atomic<std::uint64_t> temporary_counter{0};

unsigned long process_number() { return static_cast<unsigned long>(os::current_process_id()); }

// Names are tried until one is free; a folder full of our own leftovers is
// the only way to use them all up.
constexpr int kNameAttempts = 1000;

}  // namespace

// Tries names of the form "{base}.{pid}-{n}{suffix}" until one can be newly created. On success
// the caller owns the open file. On failure file is not set and path still holds the last name
// tried, which may be somebody else's file, so it must not be discarded.
TemporarySibling create_temporary_sibling(const fs::path& base, std::string_view suffix, FileAccess access) {
    TemporarySibling temp;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temp.path = base;
        temp.path += "." + std::to_string(process_number()) + "-" + std::to_string(temporary_counter.fetch_add(1)) +
                     std::string(suffix);
        auto made = files::create_new_stream(temp.path, access_of(access));
        if (auto* file = made ? &made.value() : nullptr) {
            temp.file = *file;
            return temp;
        }
        const files::FileError& error = made.error();
        // Only a name already taken is worth another try; other errors would most likely repeat.
        if (!error.exists) {
            temp.error = files::error_code_of(error);
            return temp;
        }
    }
    temp.error = std::make_error_code(std::errc::file_exists);
    return temp;
}

void discard_temporary(TemporarySibling& temp) {
    // Closed before removal, because Windows normally refuses to delete an open file. The path is
    // kept, so a failure report can still name it.
    if (temp.file) std::fclose(temp.file);
    temp.file = nullptr;
    std::error_code ignored;
    if (!temp.path.empty()) fs::remove(temp.path, ignored);
}

namespace {

bool process_is_gone(unsigned long pid) { return pid > 0 && !os::process_alive(static_cast<uint32_t>(pid)); }
// The process id of a name "{stem}.{pid}-{n}{suffix}", or 0 when it is not one.
unsigned long temporary_pid(std::string_view name, std::string_view stem, std::string_view suffix) {
    // At least four characters must lie between stem and suffix: a dot, a digit, a dash and a
    // digit. With stem "a.json" and suffix ".tmp", "a.json.412-7.tmp" leaves the middle "412-7"
    // and gives 412.
    if (name.size() <= stem.size() + suffix.size() + 3 || !name.starts_with(stem) || !name.ends_with(suffix) ||
        name[stem.size()] != '.')
        return 0;
    const std::string_view middle = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - suffix.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == middle.size()) return 0;
    unsigned long pid = 0;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (i == dash) continue;
        // This also refuses a second dash, since only the first one is skipped.
        if (middle[i] < '0' || middle[i] > '9') return 0;
        if (i < dash) {
            // Stops the number before it can overflow: the largest result is 1000000009, which
            // still fits the uint32_t that process_is_gone casts to.
            if (pid > 100000000) return 0;
            pid = pid * 10 + static_cast<unsigned long>(middle[i] - '0');
        }
    }
    return pid;
}

}  // namespace

// Lists files that match the temporary name pattern, belong to a process no longer running, and
// have not changed for the given time. A folder that cannot be read ends the search with what was
// found so far.
std::vector<fs::path> stale_temporaries(const fs::path& base, std::string_view suffix,
                                        std::chrono::seconds unchanged_for) {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path folder = base.parent_path().empty() ? fs::path(".") : base.parent_path();
    const std::string stem = path_text(base.filename());
    const auto old_enough = fs::file_time_type::clock::now() - unchanged_for;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        const unsigned long pid = temporary_pid(name, stem, suffix);
        // A file of this process or of a live one may still be in use by a write.
        if (pid == 0 || pid == process_number() || !process_is_gone(pid)) continue;
        std::error_code file_ec;
        // file_ec is tested last because a failed last_write_time returns the smallest time, which
        // would pass for very old.
        if (!it->is_regular_file(file_ec) || it->last_write_time(file_ec) > old_enough || file_ec) continue;
        out.push_back(it->path());
    }
    return out;
}

void remove_stale_temporaries(const fs::path& base, std::string_view suffix, std::chrono::seconds unchanged_for) {
    for (const fs::path& leftover : stale_temporaries(base, suffix, unchanged_for)) {
        std::error_code ignored;
        fs::remove(leftover, ignored);
    }
}

std::error_code create_folders(const fs::path& folder, FileAccess access) {
    return files::create_folders(folder, access_of(access));
}

Done flush_file(const fs::path& path) {
    if (auto failure = files::flush_file(path)) return failed(describe(path, failure->reason));
    return done();
}

Done flush_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which means the current folder.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    if (auto failure = files::flush_folder(dir)) return failed(describe(dir, failure->reason));
    return done();
}

Done rename_durably(const fs::path& from, const fs::path& to) {
    if (auto failure = files::replace_file(from, to)) return failed(failure->text);
    return done();
}

namespace {

DurableFailure failure_of(DurableStep step, const fs::path& path, std::error_code error) {
    return DurableFailure{step, path, error, error.message()};
}

DurableFailure failure_of(DurableStep step, const fs::path& path, const files::FileError& error) {
    return DurableFailure{step, path, files::error_code_of(error), error.reason};
}

std::span<const std::byte> bytes_of(std::string_view text) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size());
}

}  // namespace

// Takes over temp: its stream is closed on every path. The temporary file is removed on failure,
// except when the replace itself fails and keep_on_failed_replace is set, which leaves the new
// content for the caller.
std::optional<DurableFailure> replace_with_temporary(TemporarySibling& temp, const fs::path& target,
                                                     bool keep_on_failed_replace) {
    std::optional<DurableFailure> failed;
    errno = 0;
    if (files::injected_fault(files::FaultPoint::Flush, temp.path))
        failed = failure_of(DurableStep::Flush, temp.path, files::injected_error("write", temp.path));
    else if (std::fflush(temp.file) != 0) failed = failure_of(DurableStep::Flush, temp.path, last_error());
    else if (auto synced = files::flush_stream(temp.file, temp.path))
        failed = failure_of(DurableStep::Sync, temp.path, *synced);
    errno = 0;
    // Closing can report a late write error. An earlier failure is kept, since it lies nearer the
    // cause.
    if (std::fclose(temp.file) != 0 && !failed) failed = failure_of(DurableStep::Flush, temp.path, last_error());
    // fclose ends the stream even when it fails, so discard_temporary must not close it again.
    temp.file = nullptr;
    if (failed) {
        discard_temporary(temp);
        return failed;
    }
    files::MaybeError folder_flush;
    if (auto moved = files::replace_file(temp.path, target, &folder_flush)) {
        if (!keep_on_failed_replace) discard_temporary(temp);
        return failure_of(DurableStep::Replace, target, *moved);
    }
    // By now the target already has the new content; only the flush of its folder failed, and
    // there is no temporary left to discard.
    if (folder_flush) return failure_of(DurableStep::SyncFolder, target.parent_path(), *folder_flush);
    return std::nullopt;
}

std::optional<DurableFailure> write_durably(const fs::path& target, std::span<const std::byte> bytes,
                                            const DurableWrite& how) {
    const fs::path parent = target.parent_path();
    if (std::error_code ec = create_folders(parent, how.access))
        return failure_of(DurableStep::CreateFolders, parent, ec);
    // The temporary may be placed beside another path than the target. Only the target's folder is
    // created above, so the folder of a separate temp_base must exist already.
    const fs::path& base = how.temp_base.empty() ? target : how.temp_base;
    TemporarySibling temp = create_temporary_sibling(base, how.temp_suffix, how.access);
    if (!temp.file) return failure_of(DurableStep::Create, temp.path, temp.error);
    std::size_t done = 0;
    while (done < bytes.size()) {
        errno = 0;
        const std::size_t n = std::fwrite(bytes.data() + done, 1, bytes.size() - done, temp.file);
        if (n == 0) {
            // Taken before the discard, whose own calls may change errno.
            const std::error_code error = last_error();
            discard_temporary(temp);
            return failure_of(DurableStep::Write, temp.path, error);
        }
        // fwrite may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += n;
    }
    if (auto failed = replace_with_temporary(temp, target, how.keep_on_failed_replace)) return failed;
    remove_stale_temporaries(base, how.temp_suffix);
    return std::nullopt;
}

std::optional<DurableFailure> write_durably(const fs::path& target, std::string_view text, const DurableWrite& how) {
    return write_durably(target, bytes_of(text), how);
}

Done write_file_durably(const fs::path& target, std::span<const std::byte> bytes, std::string_view temp_suffix,
                        FileAccess access) {
    // The message names the target whichever step failed, not the temporary file.
    if (auto failure = write_durably(target, bytes, DurableWrite{temp_suffix, access, {}, false}))
        return failed(describe(target, failure->reason));
    return done();
}

Done write_file_durably(const fs::path& target, std::string_view text, std::string_view temp_suffix,
                        FileAccess access) {
    return write_file_durably(target, bytes_of(text), temp_suffix, access);
}

}  // namespace kivoro::core
