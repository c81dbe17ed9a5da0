// Local working copies: the file copy with progress (paced or not), the size
// and duration texts of the publisher's lines, which models of an upload run
// are copied to this PC, and the board through which the copier thread and
// the upload loop hand copies to each other. Plain functions over records;
// failures are finished sentences.
// The board is shared by its two threads under its own lock; the rest is any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/publishing/publisher_settings.hpp"

namespace kivoro::core {

// "{:.1} GB" from 1 GiB, "{:.1} MB" from 1 MiB, else whole KB rounded up.
std::string size_text(uint64_t bytes);
// "{} h {:02} m", "{} m {:02} s" or "{} s".
std::string duration_text(uint64_t seconds);

// Why a copy did not happen: a finished sentence, or a stop (text "stopped").
struct CopyError {
    std::string text;
    bool stopped = false;
};

// How a finished copy is put in place: `Plain` renames the partial copy
// without flushing (working copies); `Durable` flushes it, renames it and
// flushes the folder (files the program keeps, such as the sources folder's).
enum class CopyFinish { Plain, Durable };

inline constexpr uint64_t copy_pace_bytes_per_second = 16u * 1024 * 1024;

// Copies `source` to `target` through "{target}.part" in 4 MiB pieces,
// creating the target's missing folders. `should_stop` is asked before each
// piece and each pacing sleep (at most 150 ms); `on_progress` gets (copied,
// total) after every piece. With `pace` and a non-zero rate the copy never
// runs ahead of `bytes_per_second`. Nothing on success; on failure the target
// is unchanged and no partial copy remains. Texts: "{} could not be opened:
// {}", "{} could not be read: {}", "{} could not be made: {}", "reading {}
// failed after {}: {}", "writing {} failed after {}: {}", "only {} of {} were
// read (the file changed while it was copied)", "{} could not be named: {}",
// "stopped". System errors read "{} (os error {})". Any thread.
std::optional<CopyError> copy_file_with_progress(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const std::function<bool()>& should_stop,
                                                 const std::function<void(uint64_t, uint64_t)>& on_progress, bool pace,
                                                 uint64_t bytes_per_second, CopyFinish finish = CopyFinish::Plain);

// True when `path` lies below `folder`: "/" read as "\", the whole text
// lower-cased, the folder's trailing separators dropped; the folder itself
// and siblings that merely begin with its name are not inside.
bool is_inside_folder(std::string_view path, std::string_view folder);

// "upload-copies" in the program's local folder (as the application's
// locations resolve it, a private folder). Creates nothing.
std::filesystem::path upload_copies_dir(const std::filesystem::path& local_folder);

// Windows file time (100 ns units since 1601) of a Unix time in nanoseconds.
uint64_t file_time_from_unix_ns(int64_t unix_ns);
// The system clock now, as a Windows file time.
uint64_t file_time_now();

// Erases the "upload-" folders of earlier runs in `copies_dir` that belong to
// this user, are real folders (links are never followed) and were last
// written at least 12 hours before `now` (a file time) and not after it.
// Returns how many were erased; nothing is reported.
uint64_t clear_old_copies(const std::filesystem::path& copies_dir, uint64_t now);

// Removes a folder with everything in it (links removed, never followed), up
// to 8 attempts 250 ms apart; a path that is gone counts as erased. Failure:
// "{} could not be erased: {}".
Done erase_folder(const std::filesystem::path& folder);

// Makes a new private run folder "upload-{pid}-{ms}-XXXXXX" in `copies_dir`
// (created owner-only with its parents when missing). Failure: "{} could not
// be made: {}".
core::Outcome<std::filesystem::path> make_run_folder(const std::filesystem::path& copies_dir);

// One model of an upload run: its name in lines, and its file.
struct UploadModel {
    std::string name;
    std::string path;
};

// One entry per model of the run: nothing (opened where it is) or a copy.
struct PlannedCopy {
    std::string name;
    std::filesystem::path source;
};
using CopyPlan = std::vector<std::optional<PlannedCopy>>;

// Models inside `jobs_root` are copied unless `open_in_place` is on.
CopyPlan plan_copies(const std::vector<UploadModel>& models, const PublisherSettings& settings,
                     std::string_view jobs_root);

struct CopySlot {
    enum class Kind { Waiting, Copying, Ready, Failed, Stopped, NotNeeded, Taken };
    Kind kind = Kind::Waiting;
    std::filesystem::path path;  // Ready: the model copy
    std::string error;           // Failed: why
};

// What the upload loop gets for one model.
struct CopyTake {
    enum class Kind { Copy, InPlace, Failed, Stopped };
    Kind kind = Kind::InPlace;
    std::filesystem::path path;  // Copy
    std::string error;           // Failed
};

using LineSink = std::function<void(const std::string&)>;

// Shared by the copier thread and the upload loop of one run. The lock
// guards `slots` and `current`; it is never held during a copy, a wait, a
// line or a callback. Waiters look again at least every 150 ms.
struct CopyBoard {
    CopyBoard(std::filesystem::path run_folder, std::shared_ptr<const std::atomic<bool>> stop, std::size_t models);

    std::filesystem::path run_folder;
    std::shared_ptr<const std::atomic<bool>> stop;

    std::mutex lock;
    std::vector<CopySlot> slots;
    std::size_t current = 0;

    std::atomic<uint32_t> changes{0};
    std::atomic<bool> done{false};

    // Waits on `changes` for at most 150 ms from the value `seen`.
    void wait_for_change(uint32_t seen);
    void notify_change();

private:
    std::mutex wake_lock_;
    std::condition_variable wake_;
};

void set_copy_slot(CopyBoard& board, std::size_t index, CopySlot slot);
void mark_current(CopyBoard& board, std::size_t index);
// Waits until the copier has decided the model's copy; `on_first_wait` is
// called once, before the first wait.
CopyTake take_copy(CopyBoard& board, std::size_t index, const std::function<void()>& on_first_wait);
Done erase_model_copy(CopyBoard& board, std::size_t index);
void mark_done(CopyBoard& board);
// `mark_done`, then erases the run folder; a failure goes to `sink` as a line.
void finish_copies(CopyBoard& board, const LineSink& sink);

// The folder of model `index`'s copy, and the copy itself ("model.skp" when
// the source has no file name).
std::filesystem::path model_copy_folder(const CopyBoard& board, std::size_t index);

// The copier: copies the planned models in order, at most one model ahead of
// the upload loop's `current`, paced to 16 MiB/s, with its lines; ends when
// the plan is done or at `stop` or `done`.
void copy_to_local(CopyBoard& board, const CopyPlan& plan, const LineSink& sink);

}  // namespace kivoro::core
