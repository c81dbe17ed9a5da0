/*
 * Uploads models one after another by starting SketchUp on each and judging the result by how the
 * process ended and, when a sources folder is set, by whether a .kskp file there is new or
 * changed. run_uploads finds the program, plans local copies and starts a copier thread, while
 * run_upload_batch walks through the models on the calling thread. The two sides share a CopyBoard
 * with one slot per model, from which upload_one_model learns whether to open a copy or the
 * original. Models have to be handled in list order, because a running position ties each one to
 * its slot.
 */
#include "kivoro/publishing/upload.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/publishing/jobs_scan.hpp"
#include "kivoro/env/environment.hpp"

namespace kivoro::core {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares the folder names as text and takes the greatest, so "SketchUp 2024" wins over "SketchUp
// 2023". This follows the version as long as the numbers have equally many digits.
std::optional<std::string> newest_sketchup_exe(const std::string& programs_folder) {
    std::error_code ec;
    fs::directory_iterator it(utf8_path(programs_folder) / "SketchUp", ec);
    if (ec) return std::nullopt;
    std::vector<std::pair<std::string, fs::path>> kept;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8_lossy(path_text(it->path().filename()));
        // The nine characters include the blank after the name, so a folder called just SketchUp
        // is passed over.
        if (name.size() < 9 || ascii_lower(name.substr(0, 9)) != "sketchup ") continue;
        fs::path exe = it->path() / "SketchUp.exe";
        std::error_code st_ec;
        // symlink_status does not follow links, so a link in place of the program does not count.
        if (fs::symlink_status(exe, st_ec).type() != fs::file_type::regular) continue;
        kept.emplace_back(name, exe);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (kept.empty()) return std::nullopt;
    return path_text(kept.front().second);
}

// The user's setting comes first, then the newest program found, then the fixed path. Neither the
// setting nor the fixed path is checked here, so the result is a path to try; run_uploads tests
// that a file is there.
std::string find_sketchup_exe(const PublisherSettings& settings) {
    std::string set = unicode::trim(settings.sketchup_exe);
    if (!set.empty()) return set;
    // As UTF-8 text: a narrow read would give the ANSI code page's bytes.
    const std::string programs = env::environment_text("ProgramFiles").value_or("C:\\Program Files");
    if (auto found = newest_sketchup_exe(programs)) return *found;
    return std::string(fixed_sketchup_exe);
}

namespace {

// A symbolic link to a folder does not count here, unlike in is_regular_file below, which follows
// links. An error gives false in both.
bool is_real_folder(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(utf8_path(path), ec).type() == fs::file_type::directory;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(utf8_path(path), ec);
}

// The ".kskp" files of the sources folder: name -> (size, modification time in ns).
using SourcesSnapshot = std::map<std::string, std::pair<uintmax_t, int64_t>>;

// Looks only at the folder itself, not at those below it, and takes the extension in any ASCII
// case. A folder that cannot be opened gives an empty snapshot and no error.
SourcesSnapshot snapshot_sources(const std::string& folder) {
    SourcesSnapshot out;
    std::error_code ec;
    fs::directory_iterator it(utf8_path(folder), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (ascii_lower(path_text(p.extension())) != ".kskp") continue;
        std::error_code e2;
        if (!it->is_regular_file(e2)) continue;
        uintmax_t size = it->file_size(e2);
        auto time = it->last_write_time(e2);
        if (e2) continue;
        out[path_text(p.filename())] = {
            size, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
    }
    return out;
}

// True as soon as one file is new or has another size or time. A file replaced by one of the same
// size still shows by its time, and files that have gone do not count.
bool delivered(const SourcesSnapshot& before, const SourcesSnapshot& after) {
    for (const auto& [name, state] : after) {
        auto old = before.find(name);
        if (old == before.end() || old->second != state) return true;
    }
    return false;
}

}  // namespace

// On Windows the arguments form one string that carries its own quotes, so a model path with
// blanks stays whole; elsewhere each argument is passed separately and needs no quotes.
ChildCommand sketchup_command(const std::string& sketchup, const std::string& model,
                              const std::optional<std::string>& working_folder) {
    ChildCommand c;
    c.program = sketchup;
#ifdef _WIN32
    // Placed as built: a Windows path holds no double quote.
    c.args.push_back({"-RubyStartupArg \"gravlok:kivoro-upload\" \"" + model + "\"", true});
#else
    c.args = {{"-RubyStartupArg"}, {"gravlok:kivoro-upload"}, {model}};
#endif
    // A folder that is missing or is a link is left out, so the command then names no working
    // folder.
    if (working_folder && is_real_folder(*working_folder)) c.working_folder = working_folder;
    return c;
}

// Starts SketchUp on one model and waits until it ends, limit runs out or stop is set. With a
// sources folder, exit code 0 is not enough: SketchUp can close normally without having delivered
// a file, so the folder is compared before and after.
UploadStep run_sketchup(const std::string& sketchup, const std::string& model,
                        const std::optional<std::string>& working_folder,
                        const std::optional<std::string>& sources_folder, std::chrono::nanoseconds limit,
                        const std::atomic<bool>& stop) {
    if (!is_regular_file(model)) return UploadStep::failed("the file no longer exists");
    ChildCommand command = sketchup_command(sketchup, model, working_folder);
    SourcesSnapshot before;
    if (sources_folder) {
        command.env.emplace_back("CALVORIN_KIVORO_SOURCES", *sources_folder);
        // Taken before the start, so files delivered for earlier models are already in it and do
        // not count for this one.
        before = snapshot_sources(*sources_folder);
    }
    ProcessOutcome outcome = run_with_timeout(std::move(command), false, limit, stop);
    if (auto* e = std::get_if<RunError>(&outcome))
        return UploadStep::failed("SketchUp could not be started (" + sketchup + "): " + e->error.text());
    if (std::holds_alternative<Stopped>(outcome)) return UploadStep::stopped();
    if (std::holds_alternative<TimedOut>(outcome)) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return UploadStep::failed("SketchUp was still open after " + duration_text(static_cast<uint64_t>(secs)) +
                                  " and was closed");
    }
    // std::get throws when outcome holds anything else, so the other results have to be dealt with
    // above, and a new one needs its own test there.
    const Finished& f = std::get<Finished>(outcome);
    if (f.code != 0) return UploadStep::failed("SketchUp ended with exit code " + std::to_string(f.code));
    if (sources_folder && !delivered(before, snapshot_sources(*sources_folder)))
        return UploadStep::failed("SketchUp closed without putting a model into the sources folder.");
    return UploadStep{};
}

UploadStep upload_one_model(UploadRun& run, const UploadModel& model) {
    // Counts up before anything can fail or return, so the next model gets the next slot whatever
    // happens to this one.
    const std::size_t index = run.position++;
    mark_current(run.board, index);
    CopyTake take = take_copy(run.board, index, [&] { run.sink("      Waiting for the copy of " + model.name + "…"); });
    std::string open_path = model.path;
    bool copy_in_use = false;
    switch (take.kind) {
    case CopyTake::Kind::Copy:
        open_path = path_text(take.path);
        copy_in_use = true;
        break;
    case CopyTake::Kind::InPlace: break;
    // A failed copy is not a failed upload: open_path still holds the original, which is opened
    // with the reason in the log.
    case CopyTake::Kind::Failed:
        run.sink("      Opening " + model.name + " where it is instead (" + take.error + ")");
        break;
    // SketchUp has not been started yet and no copy is in use, so there is nothing to erase here;
    // the end of the run clears up the rest.
    case CopyTake::Kind::Stopped: return UploadStep::stopped();
    }
    std::optional<std::string> sources;
    std::string trimmed = unicode::trim(run.settings.sources_root);
    if (!trimmed.empty() && is_real_folder(trimmed)) sources = trimmed;
    // Taken from model.path and not from open_path, so SketchUp works in the folder of the
    // original even when it opens a copy.
    std::optional<std::string> working = path_text(utf8_path(model.path).parent_path());
    UploadStep step = run_sketchup(run.sketchup, open_path, working, sources, run.limit, run.stop);
    // The copy goes whatever the result of the step. Failing to erase it is only logged and does
    // not turn an upload into a failure.
    if (copy_in_use) {
        if (auto erased = erase_model_copy(run.board, index); !erased) run.sink("      " + erased.error().message);
        else run.sink("      Erased the copy of " + model.name + " on this PC");
    }
    return step;
}

// Puts each model's name into one of the three lists, so together they account for the whole
// batch. A failure does not end the loop, and after a stop it still passes over the remaining
// models to note them as not started.
UploadOutcome run_upload_batch(const std::vector<UploadModel>& models,
                               const std::function<UploadStep(const UploadModel&)>& upload_one,
                               const std::atomic<bool>& stop, const LineSink& sink) {
    UploadOutcome out;
    const std::size_t n = models.size();
    for (std::size_t k = 0; k < n; ++k) {
        const UploadModel& m = models[k];
        if (stop.load()) {
            out.not_started.push_back(m.name);
            continue;
        }
        std::string header = "[";
        header += std::to_string(k + 1);
        header += '/';
        header += std::to_string(n);
        header += "] ";
        header += m.name;
        header += " — SketchUp opens it; Gravlok uploads it and closes SketchUp";
        sink(header);
        // A steady clock does not jump when the PC's time is set, so the time shown stays right.
        const auto start = Clock::now();
        UploadStep step = upload_one(m);
        switch (step.kind) {
        case UploadStep::Kind::Uploaded: {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
            sink("      uploaded (" + duration_text(static_cast<uint64_t>(secs)) + ")");
            out.uploaded.push_back(m.name);
            break;
        }
        // A model stopped midway is counted as not started, even if SketchUp already had it open.
        case UploadStep::Kind::Stopped:
            sink("      stopped");
            out.not_started.push_back(m.name);
            break;
        case UploadStep::Kind::Failed:
            sink("      FAILED: " + step.error);
            out.failed.emplace_back(m.name, step.error);
            break;
        }
    }
    return out;
}

// The one error it returns is a missing program, found before any folder is made or thread
// started; later trouble shows up in the outcome or the log. sink also goes to the copier thread,
// so it must bear calls from two threads.
Outcome<UploadOutcome> run_uploads(const fs::path& copies_dir, const PublisherSettings& settings,
                                   const std::vector<UploadModel>& models, const std::atomic<bool>& stop,
                                   const LineSink& sink, std::chrono::nanoseconds limit) {
    const std::string sketchup = find_sketchup_exe(settings);
    if (!is_regular_file(sketchup))
        return failed("SketchUp was not found at " + sketchup + ". Set its path under Folders.");

    const std::string jobs_root = unicode::trim(effective_jobs_root(settings));
    const CopyPlan plan = plan_copies(models, settings, jobs_root);
    const bool any_copy = std::any_of(plan.begin(), plan.end(), [](const auto& e) { return e.has_value(); });

    // The board holds the stop flag without owning it: the run outlives every use.
    std::shared_ptr<const std::atomic<bool>> stop_share(std::shared_ptr<void>(), &stop);
    fs::path run_folder;
    std::string no_copier;  // why copies cannot be made this run
    if (any_copy) {
        // Clearing comes before make_run_folder, so the folder of this run is not yet there to be
        // cleared.
        uint64_t cleared = clear_old_copies(copies_dir, file_time_now());
        if (cleared > 0)
            sink("Cleared " + std::to_string(cleared) + " folder(s) of copies left behind by an earlier run.");
        auto made = make_run_folder(copies_dir);
        if (made.ok()) run_folder = made.value();
        else no_copier = made.error().message;
    }
    CopyBoard board(run_folder, stop_share, models.size());

    std::thread copier;
    if (any_copy && no_copier.empty()) {
        // The std::thread constructor throws when the system cannot give a thread. Catching that
        // lets the run go on with the models opened in place.
        try {
            copier = std::thread([&] { copy_to_local(board, plan, sink); });
        } catch (const std::system_error& e) {
            no_copier = "could not start the copier: " + system_error(e.code().value()).text();
        }
    }
    // No copier will fill the slots, so all are filled here before the first model is taken.
    // Models that were to be copied get Failed with the reason, which upload_one_model logs; the
    // others get NotNeeded.
    if (!copier.joinable()) {
        // Models open where they are.
        for (std::size_t i = 0; i < plan.size(); ++i)
            set_copy_slot(board, i,
                          plan[i] ? CopySlot{CopySlot::Kind::Failed, {}, no_copier}
                                  : CopySlot{CopySlot::Kind::NotNeeded, {}, {}});
    }

    // Whatever way the loop ends: the board marked done, the copier ended, the run folder erased.
    struct EndOfRun {
        CopyBoard& board;
        std::thread& copier;
        const LineSink& sink;
        // The order matters: the board is marked done first, then the copier is waited for, and
        // only then are the copies erased, when nothing writes them any more. Destroying a
        // joinable std::thread ends the program, so the join must also happen when the loop
        // throws. end_of_run is declared after board and copier and is therefore destroyed before
        // them.
        ~EndOfRun() {
            mark_done(board);
            if (copier.joinable()) copier.join();
            finish_copies(board, sink);
        }
    } end_of_run{board, copier, sink};

    UploadRun run{0, board, sink, settings, sketchup, stop, limit};
    return run_upload_batch(
        models, [&](const UploadModel& m) { return upload_one_model(run, m); }, stop, sink);
}

// Gives no text when nothing failed or was left over, which includes an empty batch. With two
// uploaded, one failed and two not started it reads "1 of 5 upload(s) failed: name (reason).
// Stopped: 2 not started."
std::optional<std::string> upload_summary_text(const UploadOutcome& o) {
    if (o.failed.empty() && o.not_started.empty()) return std::nullopt;
    const std::size_t total = o.uploaded.size() + o.failed.size() + o.not_started.size();
    std::string text;
    if (!o.failed.empty()) {
        text = std::to_string(o.failed.size()) + " of " + std::to_string(total) + " upload(s) failed: ";
        for (std::size_t i = 0; i < o.failed.size(); ++i) {
            if (i) text += "; ";
            text += o.failed[i].first + " (" + o.failed[i].second + ")";
        }
        text += ".";
    }
    if (!o.not_started.empty()) {
        if (!text.empty()) text += ' ';
        text += "Stopped: ";
        text += std::to_string(o.not_started.size());
        text += " not started.";
    }
    return text;
}

}  // namespace kivoro::core
