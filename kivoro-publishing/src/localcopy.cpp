/*
 * Brings models that lie under the jobs root to a local run folder ahead of their use, and hands
 * them over through a CopyBoard. plan_copies decides per model, copy_to_local fills the slot of
 * the same index, and take_copy waits for that slot, so the two have to run on different threads.
 * The slots and `current` are guarded by the board's lock, while a change counter with its own
 * lock wakes the waiters. The consumer calls mark_current to let the copier move on, and
 * finish_copies once it takes no more copies.
 */
#include "kivoro/publishing/localcopy.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kivoro/core/base/durable_write.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/files/folder_list.hpp"
#include "kivoro/os/process.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Stop requests are looked at and progress is reported once per piece, so a larger piece makes
// both coarser.
constexpr std::size_t kPieceBytes = 4u * 1024 * 1024;
// Bounds how long a stop request can go unnoticed while a paced copy sleeps.
constexpr auto kLongestPacingSleep = std::chrono::milliseconds(150);
// 12 * 3600 s at 10,000,000 units a second.
constexpr uint64_t kTwelveHours = 432000000000ull;  // in 100 ns units


// The open files of one copy, closed on every way out.
struct CopyFiles {
    std::optional<files::File> source;
    std::optional<files::File> part;
    // Called before the part file is renamed or removed, so that neither acts on a file this copy
    // still holds open.
    void close_part() { part.reset(); }
};

// The flag tells a real failure (false) from a requested stop (true); copy_to_local chooses
// between a Failed and a Stopped slot by it.
std::optional<CopyError> fail(std::string text) { return CopyError{std::move(text), false}; }
std::optional<CopyError> stopped() { return CopyError{"stopped", true}; }

}  // namespace

// One decimal from 1 MB up, whole KB below: 1,572,864 bytes give "1.5 MB".
std::string size_text(uint64_t bytes) {
    constexpr uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    char buf[64];
    if (bytes >= gib) {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / static_cast<double>(gib));
    } else if (bytes >= mib) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / static_cast<double>(mib));
    } else {
        // Rounds up, so a small file does not show as nothing: 1 byte gives "1 KB", 1025 bytes
        // give "2 KB", and 0 stays "0 KB".
        std::snprintf(buf, sizeof buf, "%llu KB", static_cast<unsigned long long>((bytes + kib - 1) / kib));
    }
    return buf;
}

// Shows the two largest units and drops the rest: 3725 s give "1 h 02 m", 125 s give "2 m 05 s",
// 45 s give "45 s".
std::string duration_text(uint64_t s) {
    char buf[64];
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu h %02llu m", u(s / 3600), u((s / 60) % 60));
    } else if (s / 60 != 0) {
        std::snprintf(buf, sizeof buf, "%llu m %02llu s", u(s / 60), u(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%llu s", u(s));
    }
    return buf;
}

namespace {

using StopFn = std::function<bool()>;

// Opens the source and reads its size.
std::optional<CopyError> open_source(const fs::path& source, const std::string& source_text, CopyFiles& f,
                                     uint64_t& total) {
    auto opened = files::File::open_read(source);
    if (!opened)
        return fail(source_text + (opened.error().code == EISDIR ? " could not be read: " : " could not be opened: ") +
                    os_error_text(opened.error().code));
    f.source.emplace(std::move(opened.value()));
    auto size = f.source->size();
    if (!size) return fail(source_text + " could not be read: " + os_error_text(size.error().code));
    // The size at opening time; copy_file_with_progress compares the bytes really read with it.
    total = size.value();
    return std::nullopt;
}

// Makes the target's folders and the empty ".part" file beside it.
std::optional<CopyError> make_part(const fs::path& parent, const fs::path& part, const std::string& part_text,
                                   CopyFiles& f) {
    // A target that is a bare file name has no parent, so there is no folder to make.
    if (!parent.empty()) {
        if (std::error_code ec = create_folders(parent, FileAccess::Shared))
            return fail(path_text(parent) + " could not be made: " + os_error_text(ec));
    }
    auto made = files::File::create_always(part);
    if (!made) return fail(part_text + " could not be made: " + os_error_text(made.error().code));
    f.part.emplace(std::move(made.value()));
    return std::nullopt;
}

// Holds the copy back until `copied` bytes are due at `bytes_per_second`
// since `start`, in sleeps of at most kLongestPacingSleep; stopped when asked.
std::optional<CopyError> keep_pace(Clock::time_point start, uint64_t copied, uint64_t bytes_per_second,
                                   const StopFn& should_stop) {
    // Counts from the start of the copy, not from the last piece, so time lost in a slow read is
    // made up later. With 8 MB copied at 4 MB/s the copy is due at 2 s; at 1.5 s it sleeps in
    // steps of 150 ms until then. The rate must not be 0, which copy_pieces checks before calling.
    const auto due = std::chrono::duration<double>(static_cast<double>(copied) / static_cast<double>(bytes_per_second));
    for (;;) {
        const auto elapsed = std::chrono::duration<double>(Clock::now() - start);
        if (elapsed >= due) return std::nullopt;
        if (should_stop && should_stop()) return stopped();
        auto missing = std::chrono::duration_cast<std::chrono::nanoseconds>(due - elapsed);
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(missing, kLongestPacingSleep));
    }
}

// Copies the source's pieces into the part file to the source's end, counting them in `copied`.
std::optional<CopyError> copy_pieces(CopyFiles& f, const std::string& source_text, const std::string& part_text,
                                     const StopFn& should_stop,
                                     const std::function<void(uint64_t, uint64_t)>& on_progress, bool pace,
                                     uint64_t bytes_per_second, uint64_t total, uint64_t& copied) {
    std::vector<char> buffer(kPieceBytes);
    const auto start = Clock::now();
    for (;;) {
        // Asked before each read, so a stop already set ends the copy before a byte is moved.
        if (should_stop && should_stop()) return stopped();
        auto read = f.source->read(buffer.data(), buffer.size());
        if (!read)
            return fail("reading " + source_text + " failed after " + size_text(copied) + ": " +
                        os_error_text(read.error().code));
        const std::size_t got = read.value();
        // A read of no bytes is the end of the source; whether that end came at the expected size
        // is for the caller to judge.
        if (got == 0) return std::nullopt;
        if (auto e = f.part->write_all(buffer.data(), got))
            return fail("writing " + part_text + " failed after " + size_text(copied) + ": " + os_error_text(e->code));
        // Counted after the write succeeded, so the failure texts name what had been copied before
        // the failing piece.
        copied += static_cast<uint64_t>(got);
        if (on_progress) on_progress(copied, total);
        // A rate of 0 means no limit, even with `pace` set.
        if (pace && bytes_per_second != 0) {
            if (auto e = keep_pace(start, copied, bytes_per_second, should_stop)) return e;
        }
    }
}

}  // namespace

// Writes everything under the target's name plus ".part" and renames at the end, so the target's
// name is given to a complete copy and not to one in progress. Returns nothing on success; an
// error with `stopped` set means the caller asked for the end.
std::optional<CopyError> copy_file_with_progress(const fs::path& source, const fs::path& target,
                                                 const std::function<bool()>& should_stop,
                                                 const std::function<void(uint64_t, uint64_t)>& on_progress, bool pace,
                                                 uint64_t bytes_per_second, CopyFinish finish) {
    const std::string source_text = path_text(source);
    CopyFiles f;
    uint64_t total = 0;
    if (auto e = open_source(source, source_text, f, total)) return e;
    const fs::path parent = target.parent_path();
    fs::path part = target;
    // Appended to the whole name ("model.skp" becomes "model.skp.part"), which keeps the part in
    // the target's folder, so the rename does not have to cross drives.
    part += ".part";
    const std::string part_text = path_text(part);
    if (auto e = make_part(parent, part, part_text, f)) return e;
    // From here on every failure removes the partial copy first.
    auto fail_after_part = [&](std::optional<CopyError> error) {
        f.close_part();
        // A failed removal is dropped on purpose: the error that ended the copy is the one to
        // report.
        std::error_code ignored;
        fs::remove(part, ignored);
        return error;
    };

    uint64_t copied = 0;
    if (auto e = copy_pieces(f, source_text, part_text, should_stop, on_progress, pace, bytes_per_second, total,
                             copied))
        return fail_after_part(std::move(e));
    // Tests for a different count, not just a smaller one, so a source that grew after its size
    // was read is refused as well.
    if (copied != total)
        return fail_after_part(fail("only " + size_text(copied) + " of " + size_text(total) +
                                    " were read (the file changed while it was copied)"));

    // The data is flushed before the rename; otherwise a power cut could leave the final name on
    // contents that never reached the disk.
    if (finish == CopyFinish::Durable) {
        if (auto e = f.part->flush())
            return fail_after_part(
                fail("writing " + part_text + " failed after " + size_text(copied) + ": " + os_error_text(e->code)));
    }
    f.close_part();
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(path_text(target) + " could not be named: " + os_error_text(ec));
    }
    // The rename itself is an entry in the folder, hence the second flush. Its result is dropped
    // because the copy is already in place under its name.
    if (finish == CopyFinish::Durable) (void)flush_folder(parent);
    return std::nullopt;
}

namespace {

// The comparison key of a path text: "/" read as "\", then lower-cased.
std::string folder_key(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '/', '\\');
    return unicode::to_lower(s);
}

}  // namespace

// Compares text and looks at nothing on disk. Folder "Z:/Jobs/" becomes "z:\jobs", so
// "Z:\Jobs\A\m.skp" is inside, while "Z:\Jobs2\m.skp" is not, because "2" stands where a separator
// must. The folder itself does not count as inside.
bool is_inside_folder(std::string_view path, std::string_view folder) {
    std::string f = folder_key(folder);
    while (!f.empty() && f.back() == '\\') f.pop_back();
    // An empty folder, or one made of separators alone, contains nothing; without this test a path
    // starting with a separator would match.
    if (f.empty()) return false;
    std::string p = folder_key(path);
    return p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '\\';
}

fs::path upload_copies_dir(const fs::path& local_folder) { return local_folder / "upload-copies"; }

uint64_t file_time_from_unix_ns(int64_t unix_ns) { return files::file_time_from_unix(0, unix_ns); }

uint64_t file_time_now() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return file_time_from_unix_ns(ns.count());
}

// Erases run folders last written at least twelve hours before `now` and returns how many went.
// Younger ones may belong to a run still in progress. `now` has to be in 100 ns units like the
// limit; a folder that cannot be listed gives 0.
uint64_t clear_old_copies(const fs::path& copies_dir, uint64_t now) {
    auto listed = files::list_folder_timed(copies_dir);
    if (!listed.ok()) return 0;
    uint64_t erased = 0;
    for (const files::TimedEntry& e : listed.value()) {
        // The prefix has to agree with the one make_run_folder gives; files, other names and
        // entries without the `own` flag are left alone.
        if (!e.name.starts_with("upload-") || e.kind != files::FolderEntry::Kind::Folder || !e.own) continue;
        // A time in the future is tested first, since the unsigned subtraction would wrap to a
        // huge age and pass the limit.
        if (e.written > now || now - e.written < kTwelveHours) continue;
        if (erase_folder(copies_dir / utf8_path(e.name))) ++erased;
    }
    return erased;
}

namespace {
// True when the path's own metadata cannot be read (links are not followed).
bool gone(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    return ec || st.type() == fs::file_type::not_found;
}
}  // namespace

// Tries up to eight times with 250 ms between, so a file briefly held open by another process
// costs at most 1.75 s of pauses instead of a failure. A folder that is not there counts as
// erased.
Done erase_folder(const fs::path& folder) {
    std::string last;
    for (int attempt = 1; attempt <= 8; ++attempt) {
        std::error_code ec;
        if (gone(folder)) return done();
        fs::remove_all(folder, ec);
        if (!ec) return done();
        last = ec.message();
        if (attempt < 8) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The last attempt may report an error although the folder has gone meanwhile.
    if (gone(folder)) return done();
    return failed(path_text(folder) + " could not be erased: " + last);
}

// Makes a fresh folder for one run, named "upload-{process id}-{milliseconds}-" plus a unique
// ending, so runs side by side do not share copies.
Outcome<fs::path> make_run_folder(const fs::path& copies_dir) {
    if (std::error_code ec = create_folders(copies_dir, FileAccess::Private))
        return failed(path_text(copies_dir) + " could not be made: " + os_error_text(ec));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A clock set before 1970 would put a minus sign into the name.
    if (ms < 0) ms = 0;
    const std::string prefix = "upload-" + std::to_string(os::current_process_id()) + "-" + std::to_string(ms) + "-";
    auto made = files::create_unique_folder(copies_dir, prefix);
    if (!made)
        return failed(path_text(copies_dir / prefix) + " could not be made: " + os_error_text(made.error().code));
    return made.value();
}

// Gives one entry per model in the same order, because the index is what ties plan, slot and copy
// folder together. An empty entry means the model is opened where it lies; `open_in_place` makes
// all of them empty.
CopyPlan plan_copies(const std::vector<UploadModel>& models, const PublisherSettings& settings,
                     std::string_view jobs_root) {
    CopyPlan plan;
    plan.reserve(models.size());
    for (const UploadModel& m : models) {
        if (!settings.open_in_place && is_inside_folder(m.path, jobs_root))
            plan.push_back(PlannedCopy{m.name, utf8_path(m.path)});
        else plan.push_back(std::nullopt);
    }
    return plan;
}

// ---- the board ----

CopyBoard::CopyBoard(fs::path run_folder_, std::shared_ptr<const std::atomic<bool>> stop_, std::size_t models)
    : run_folder(std::move(run_folder_)), stop(std::move(stop_)), slots(models) {}

// `seen` is the counter the caller read before it let go of the board's lock. A change made since
// then satisfies the condition at once, so no wake-up is lost. The 150 ms limit lets callers look
// again at the stop flag, which can be set without a notification.
void CopyBoard::wait_for_change(uint32_t seen) {
    std::unique_lock<std::mutex> l(wake_lock_);
    wake_.wait_for(l, std::chrono::milliseconds(150), [&] { return changes.load() != seen; });
}

void CopyBoard::notify_change() {
    {
        // Counting under the lock keeps a waiter from testing the old value and falling asleep
        // just after the notification.
        std::lock_guard<std::mutex> l(wake_lock_);
        changes.fetch_add(1);
    }
    wake_.notify_all();
}

namespace {
// A board without a stop flag is never stopped.
bool stop_set(const CopyBoard& b) { return b.stop && b.stop->load(); }
}  // namespace

void set_copy_slot(CopyBoard& board, std::size_t index, CopySlot slot) {
    {
        std::lock_guard<std::mutex> l(board.lock);
        // An index past the slots is ignored, though waiters are still woken.
        if (index < board.slots.size()) board.slots[index] = std::move(slot);
    }
    board.notify_change();
}

// Moves the copier's window: copy_to_local may work on `current` and the model after it.
void mark_current(CopyBoard& board, std::size_t index) {
    {
        std::lock_guard<std::mutex> l(board.lock);
        board.current = index;
    }
    board.notify_change();
}

void mark_done(CopyBoard& board) {
    board.done.store(true);
    board.notify_change();
}

// Blocks until the slot is settled or a stop is set. Each copy is to be taken once, as a Taken
// slot no longer counts as settled. `done` is not looked at here, so finish_copies belongs after
// the last call.
CopyTake take_copy(CopyBoard& board, std::size_t index, const std::function<void()>& on_first_wait) {
    bool first = true;
    std::unique_lock<std::mutex> l(board.lock);
    for (;;) {
        if (index >= board.slots.size()) return CopyTake{CopyTake::Kind::InPlace, {}, {}};
        CopySlot& slot = board.slots[index];
        switch (slot.kind) {
        case CopySlot::Kind::Ready:
            slot.kind = CopySlot::Kind::Taken;
            return CopyTake{CopyTake::Kind::Copy, slot.path, {}};
        case CopySlot::Kind::Failed: return CopyTake{CopyTake::Kind::Failed, {}, slot.error};
        case CopySlot::Kind::Stopped: return CopyTake{CopyTake::Kind::Stopped, {}, {}};
        case CopySlot::Kind::NotNeeded: return CopyTake{CopyTake::Kind::InPlace, {}, {}};
        default: break;
        }
        // Tested after the slot, so a copy that is already finished is still handed over when a
        // stop comes.
        if (stop_set(board)) return CopyTake{CopyTake::Kind::Stopped, {}, {}};
        // Read while the lock is held: a slot changed after the unlock raises the counter and ends
        // the wait at once.
        uint32_t seen = board.changes.load();
        l.unlock();
        // The first round calls back without the lock and then looks at the slot again instead of
        // waiting, since it may have been settled during the call.
        if (first) {
            first = false;
            if (on_first_wait) on_first_wait();
        } else {
            board.wait_for_change(seen);
        }
        l.lock();
    }
}

// A folder per index keeps models with the same file name apart.
fs::path model_copy_folder(const CopyBoard& board, std::size_t index) {
    return board.run_folder / std::to_string(index);
}

Done erase_model_copy(CopyBoard& board, std::size_t index) { return erase_folder(model_copy_folder(board, index)); }

// `done` goes first so that a copy still running stops and lets go of its file, which the retries
// in erase_folder give it time for. A folder that stays is reported and nothing more.
void finish_copies(CopyBoard& board, const LineSink& sink) {
    mark_done(board);
    if (auto erased = erase_folder(board.run_folder); !erased) sink("      " + erased.error().message);
}

// Works through the plan in order and stays at most one model ahead of the consumer: with
// `current` at 0 it copies 0 and 1, and 2 waits for mark_current(1). The board needs at least as
// many slots as the plan has entries.
void copy_to_local(CopyBoard& board, const CopyPlan& plan, const LineSink& sink) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (!plan[i]) {
            set_copy_slot(board, i, CopySlot{CopySlot::Kind::NotNeeded, {}, {}});
            continue;
        }
        const PlannedCopy& entry = *plan[i];
        {
            std::unique_lock<std::mutex> l(board.lock);
            while (i > board.current + 1 && !stop_set(board) && !board.done.load()) {
                // The board's lock is released for the wait, or mark_current could not get in to
                // change `current`.
                uint32_t seen = board.changes.load();
                l.unlock();
                board.wait_for_change(seen);
                l.lock();
            }
            // The remaining slots stay unsettled; take_copy returns on the stop flag instead.
            if (stop_set(board) || board.done.load()) return;
            board.slots[i].kind = CopySlot::Kind::Copying;
        }
        fs::path name = entry.source.filename();
        fs::path target = model_copy_folder(board, i) / (name.empty() ? fs::path("model.skp") : name);
        std::error_code ec;
        // Used for the message alone, so a size that cannot be read does not end the copy.
        uint64_t size = fs::file_size(entry.source, ec);
        if (ec) size = 0;
        sink("      Copying " + entry.name + " (" + size_text(size) +
             ") to this PC, so SketchUp does not have to open it over the network…");
        const auto start = Clock::now();
        uint64_t last_quarter = 0;
        auto progress = [&](uint64_t copied, uint64_t total) {
            if (total == 0) return;
            // Finds the quarter reached: 60 of 100 gives 240 / 100 = 2, so "50%". Totals too large
            // to multiply by 4 are divided first. A full copy is quarter 4, which is not reported
            // here because the "Copied" line follows.
            uint64_t q = copied >= total ? 4 : total <= UINT64_MAX / 4 ? copied * 4 / total : copied / (total / 4);
            // A quarter is said once, and a large step can pass one by: a 10 MB file in 4 MB
            // pieces reports 25% and then 75%.
            if (q > 3 || q <= last_quarter) return;
            last_quarter = q;
            sink("      …" + entry.name + ": " + std::to_string(q * 25) + "% copied");
        };
        auto should_stop = [&] { return stop_set(board) || board.done.load(); };
        auto error = copy_file_with_progress(entry.source, target, should_stop, progress, true,
                                             copy_pace_bytes_per_second);
        if (!error) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            sink("      Copied " + entry.name + " (" + duration_text(static_cast<uint64_t>(secs)) + ")");
            set_copy_slot(board, i, CopySlot{CopySlot::Kind::Ready, target, {}});
        } else if (error->stopped) {
            set_copy_slot(board, i, CopySlot{CopySlot::Kind::Stopped, {}, {}});
        } else {
            sink("      Could not copy " + entry.name + ": " + error->text);
            // The error travels in the slot to take_copy, and the loop goes on with the next
            // model.
            set_copy_slot(board, i, CopySlot{CopySlot::Kind::Failed, {}, error->text});
        }
    }
}

}  // namespace kivoro::core
