// The three load starters: each takes a new generation with its own progress
// record and cancel flag (cancelling the load it replaces), runs the job on a
// task thread and relays its one result to the event channel.
#include <algorithm>
#include <chrono>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/prepared_model.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

// Runs on the task thread as the last step of a job. A result with a value returns from inside the
// try or its catch, so error() is read only when there is no value. Cancelled keeps its own kind
// because apply_result then closes the card without an error line.
LoadOutcome load_outcome(core::LoadResult<core::ModelTables> result, const UploadReady& upload_ready) {
    if (result) {
        try {
            const auto start = std::chrono::steady_clock::now();
            auto prepared = prepare_model(std::move(result.value()), upload_ready);
            log_for(kAppLogTarget)
                ->info("model prepared in {:.0f} ms",
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            return prepared;
        } catch (const std::bad_alloc&) {
            return LoadFailure{LoadFailure::Kind::Message, "There is not enough memory to open this model."};
        }
    }
    const auto& e = result.error();
    if (e.kind == core::LoadFailureKind::Cancelled) return LoadFailure{LoadFailure::Kind::Cancelled, e.message};
    return LoadFailure{LoadFailure::Kind::Message, e.message};
}

void App::begin_load(const RepaintHandle& repaint, std::string_view name, std::string busy,
                     std::function<LoadOutcome(const LoadContext&)> job) {
    // A new generation: the load it replaces is cancelled and its result dropped.
    cancel->store(true);
    // The number travels with the result, and apply_result drops a result whose number is not the
    // current one, so a replaced load that finishes late cannot touch its successor.
    const uint64_t generation = ++load_generation;
    loading = LoadingState::make(name, generation);
    busy_line = busy;
    error_line.reset();
    // A new flag object, not the old one set back to false: the replaced job still holds the old
    // one and must go on reading true.
    cancel = std::make_shared<std::atomic<bool>>(false);
    progress = std::make_shared<LoadProgressShared>();
    progress->set(0.0f, busy);
    early_upload = std::make_shared<EarlyUpload>();

    LoadContext ctx;
    ctx.cancel = cancel;
    ctx.load.cancel = cancel;
    ctx.load.report = [p = progress, repaint](float x, const std::string& text) {
        // Loading fills 0.3 to 1 of the bar and the download 0 to 0.3, so half a load shows 0.3 +
        // 0.35 = 0.65. The callback holds its own record, so a replaced load cannot move the new
        // bar.
        p->set(0.3f + 0.7f * x, text);
        repaint.request();
    };
    ctx.download = [p = progress, repaint](float x) {
        p->set(0.3f * x, "Downloading\xE2\x80\xA6");
        repaint.request();
    };
    // prepare_model calls this from one of its parallel tasks, before the whole result is ready.
    // The lock covers both pointers so that a reader holding it sees an upload and a model that
    // belong together.
    ctx.upload_ready = [slot = early_upload, repaint](std::shared_ptr<PreparedUpload> upload,
                                                      std::shared_ptr<const core::ModelTables> model) {
        {
            std::lock_guard lock(slot->mutex);
            slot->upload = std::move(upload);
            slot->model = std::move(model);
        }
        repaint.request();
    };
    auto tx = events_tx_;
    // Start failures travel as the same event as a job's result, so the generation check and the
    // failed card apply to them too.
    auto fail = [tx, repaint, generation](std::string text) {
        tx.send(ModelLoadResult{generation, LoadFailure{LoadFailure::Kind::Message, std::move(text)}});
        repaint.request();
    };
    auto started = spawn_task_checked<LoadOutcome>([job = std::move(job), ctx]() { return job(ctx); });
    if (!started.error.empty()) {
        fail("could not start a worker thread: " + started.error);
        return;
    }
    auto rx = std::make_shared<Receiver<LoadOutcome>>(std::move(started.receiver));
    // This second thread blocks in recv so that the calling thread does not wait for the job.
    const std::string relay_error = os::NamedThread::start_detached("", 0, [rx, tx, repaint, generation, fail]() {
        auto result = rx->recv();
        if (!result) {
            fail("Loading stopped unexpectedly.");
            return;
        }
        tx.send(ModelLoadResult{generation, std::move(*result)});
        repaint.request();
    });
    if (!relay_error.empty()) {
        // Without the relay nothing would pass the result on, so the job is told to stop before
        // the failure is posted.
        cancel->store(true);
        fail("could not start a worker thread: " + relay_error);
    }
}

void App::start_file_load(const RepaintHandle& repaint, fs::path path) {
    pending_version.reset();
    // Taken before path is moved into the job. A path with no file name gives an empty name, for
    // which the card has its own line.
    const std::string name = path.has_filename() ? core::file_stem_text(path) : std::string();
    begin_load(repaint, name, "Opening\xE2\x80\xA6", [path = std::move(path)](const LoadContext& ctx) {
        return load_outcome(core::load_model_file(path, ctx.load), ctx.upload_ready);
    });
}

void App::start_demo_load(const RepaintHandle& repaint) {
    pending_version.reset();
    const std::string server = settings.server_url;
    const fs::path models = services.models_dir;
    auto download = services.client.download_demo_model;
    // The job uses only the locals copied above: naming a member here would capture this and read
    // App from the task thread.
    begin_load(repaint, "Vorlen Main", "Downloading\xE2\x80\xA6", [=](const LoadContext& ctx) -> LoadOutcome {
        if (models.empty())
            return LoadFailure{LoadFailure::Kind::Message, "There is no local folder for the models on this system."};
        auto got = download(server, models, ctx.download, ctx.cancel.get());
        if (!got.ok()) {
            // The flag, not the error's kind, decides whether a failed download counts as
            // cancelled.
            if (ctx.cancel->load()) return LoadFailure{LoadFailure::Kind::Cancelled, got.error().message};
            return LoadFailure{LoadFailure::Kind::Message, got.error().message};
        }
        return load_outcome(core::load_model_file(got.value(), ctx.load), ctx.upload_ready);
    });
}

void App::start_library_load(const RepaintHandle& repaint, core::Session s, std::string key,
                             core::ManifestEntry entry) {
    // Publish time and size joined as text, such as 1000:2048. notice_newer_version builds the
    // same form, so change both together.
    pending_version = std::make_pair(key, std::to_string(entry.publishedAtUnix) + ":" + std::to_string(entry.bytes));
    library_project_code = key;
    const fs::path models = services.models_dir;
    auto download = services.client.download_model;
    // A copy, because entry is moved into the job within the same call.
    const std::string name = entry.displayName;
    begin_load(
        repaint, name, "Downloading\xE2\x80\xA6",
        [=, s = std::move(s), key = std::move(key), entry = std::move(entry)](const LoadContext& ctx) -> LoadOutcome {
            if (models.empty())
                return LoadFailure{LoadFailure::Kind::Message,
                                   "There is no local folder for the models on this system."};
            auto got = download(s, key, entry, models, ctx.download, ctx.cancel.get());
            if (!got.ok()) {
                if (ctx.cancel->load()) return LoadFailure{LoadFailure::Kind::Cancelled, got.error().message};
                return LoadFailure{LoadFailure::Kind::Message, got.error().message};
            }
            return load_outcome(core::load_model_file(got.value(), ctx.load), ctx.upload_ready);
        });
}

void App::finish_loading(double now, bool loaded) {
    if (!loading) return;
    if (loaded) open_name = loading->title;
    // A second call leaves phase_at alone, so it cannot restart the closing fade.
    if (loading->phase != LoadingState::Phase::Done) {
        loading->phase = LoadingState::Phase::Done;
        loading->phase_at = now;
    }
}

}  // namespace kivoro::app
