/*
 * Finds, downloads and installs program updates, and runs the link-handler steps for the install
 * and uninstall arguments. start_updates reads the settings next to the executable, builds an
 * Updater and gives it to a detached thread running check_for_updates. That thread reports through
 * the shared UpdateState, which the screen reads as snapshots, both under the state's mutex. When
 * the download is complete the Updater itself moves into the state, and install_downloaded_update
 * uses it from there with the restart arguments stored earlier.
 */
#include "kivoro/app/install/updates.hpp"

#include <algorithm>
#include <thread>

#include "kivoro/app/tasks/channel.hpp"
#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// The debug rendering of a text: in double quotes, with escapes.
std::string debug_quoted(std::string_view text) { return core::strict_json::quote(text); }

// A download's progress, sent on `tx` (which outlives the download).
selfupdate::Progress progress_sender(Sender<int>& tx) {
    return [&tx](int p) { tx.send(p); };
}

// Keeps two managers because the check and the download run with different timeouts.
// check_for_update fills release_, and the other two methods refuse to work until it has.
class FeedUpdater final : public Updater {
public:
    FeedUpdater(selfupdate::UpdateManager check, selfupdate::UpdateManager download)
        : check_(std::move(check)), download_(std::move(download)) {}

    std::string updater_version() const override { return check_.installed_version(); }

    UpdateCheck check_for_update() override {
        auto answer = check_.check();
        // Three outcomes are kept apart: an error, an empty answer meaning up to date, and a
        // release. Only the last one replaces release_.
        if (!answer.ok()) return update_check_failed(answer.error().message);
        if (!answer.value()) return update_up_to_date();
        release_ = std::move(answer.value());
        return update_found(release_->version);
    }

    core::Done download_update(const std::function<void(int)>& progress) override {
        if (!release_) return core::failed("nothing to download");
        auto [tx, rx] = make_channel<int>();
        core::Done result = core::done();
        bool ended = false;
        std::thread worker;
        try {
            // The download runs on its own thread and owns the sender, while the receiver stays
            // here, so the progress callback is called on the caller's thread.
            worker = std::thread([&, tx = std::move(tx)]() mutable {
                try {
                    result = download_.download(*release_, progress_sender(tx));
                    // An exception leaving a thread function would end the program, so it is
                    // swallowed below. ended then stays false, and the caller turns that into a
                    // failure.
                    ended = true;
                } catch (...) {}
                tx = Sender<int>();  // closes the channel
            });
        } catch (const std::system_error& e) {
            return core::failed(std::string("could not start the download: ") + e.what());
        }
        // Runs until the worker closes the channel. result and ended are read only after the join,
        // when the worker can no longer be writing them.
        while (auto p = rx.recv())
            if (progress) progress(std::clamp(*p, 0, 100));
        worker.join();
        if (!ended) return core::failed("the download stopped unexpectedly");
        if (!result) return result;
        // The caller gets a final 100 after success even if the download itself never sent one.
        if (progress) progress(100);
        return core::done();
    }

    core::Done install_update(const std::vector<std::string>& args) override {
        if (!release_) return core::failed("nothing to install");
        return download_.apply_after_exit(*release_, os::current_process_id(), args);
    }

private:
    selfupdate::UpdateManager check_;
    selfupdate::UpdateManager download_;
    std::optional<selfupdate::Release> release_;
};

std::mutex g_restart_mutex;
std::vector<std::string> g_restart_args;

// Gives 0 to 15, or -1 for any other character, which lets file_url_to_path keep a malformed
// escape as plain text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<fs::path> file_url_to_path(std::string_view feed) {
    if (!core::starts_with_ignore_ascii_case(feed, "file://")) return std::nullopt;
    const std::string_view rest = feed.substr(7);
    std::string bytes;
    for (size_t i = 0; i < rest.size(); ++i) {
        // Both digits must exist: in "a%2" the test is 1 + 2 < 3, which fails, so the percent sign
        // is copied as it stands.
        if (rest[i] == '%' && i + 2 < rest.size()) {
            const int hi = hex_digit(rest[i + 1]), lo = hex_digit(rest[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += rest[i];
    }
    // Escapes are gathered as bytes first because one character can span several: "%C3%A9" is two
    // bytes but one letter.
    std::string text = core::unicode::to_utf8(core::unicode::to_utf32(bytes));
    if (text.size() > 2 && text[0] == '/' &&
        ((text[1] >= 'a' && text[1] <= 'z') || (text[1] >= 'A' && text[1] <= 'Z')) && text[2] == ':')
        text.erase(0, 1);
    return core::utf8_path(text);
}

core::Outcome<selfupdate::UpdateManager> update_manager(const UpdateSettings& settings, uint64_t timeout_ms,
                                                        const fs::path& exe, const core::HttpOptions& http,
                                                        std::string installed_version) {
    // Exactly one of folder and url is set: a file URL reads from the folder, anything else is
    // kept as a URL.
    selfupdate::ReleaseSource source;
    source.folder = file_url_to_path(settings.FeedUrl);
    if (!source.folder) source.url = settings.FeedUrl;
    source.timeout = std::chrono::milliseconds(timeout_ms);
    source.http = http;
    return selfupdate::UpdateManager::create(std::move(source), exe, std::move(installed_version));
}

core::Outcome<std::unique_ptr<Updater>> start_updater(const UpdateSettings& settings, const fs::path& exe,
                                                      const core::HttpOptions& http, std::string installed_version) {
    // Must come before update_manager, which would accept any text that is not a file URL as a web
    // address. Plain http is refused here.
    if (!core::starts_with_ignore_ascii_case(settings.FeedUrl, "https://") &&
        !core::starts_with_ignore_ascii_case(settings.FeedUrl, "file://"))
        return core::failed(std::string(update_settings_file_name) + ": FeedUrl must be an https or file URL (it is " +
                            debug_quoted(settings.FeedUrl) + ")");
    auto check = update_manager(settings, settings.UpdateTimeoutSeconds * 1000, exe, http, installed_version);
    if (!check.ok()) return core::failed(check.error().message);
    auto download = update_manager(settings, kDownloadTimeoutMs, exe, http, installed_version);
    if (!download.ok()) return core::failed(download.error().message);
    return std::unique_ptr<Updater>(
        std::make_unique<FeedUpdater>(std::move(check.value()), std::move(download.value())));
}

// Once the state is unusable its status is frozen. The repaint is called after the lock is
// released, so a callback that takes a snapshot does not wait on a mutex its own thread holds.
void set_update_status(UpdateState& state, UpdateStatus status, const Repaint& repaint) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.unusable) state.status = std::move(status);
    }
    if (repaint) repaint();
}

UpdateStatus update_status_snapshot(UpdateState& state) {
    std::lock_guard lock(state.mutex);
    return state.unusable ? UpdateStatus::checking() : state.status;
}

// Runs the whole sequence on the calling thread and owns the updater throughout. On failure or
// when up to date, the updater is destroyed on return and only the status remains.
void check_for_updates(std::unique_ptr<Updater> updater, const SharedUpdateState& state, const Repaint& repaint) {
    const auto log = log_for(updates_log_target);
    auto found = updater->check_for_update();
    if (!found) {
        log->warn("update check failed: {}", found.error().message);
        set_update_status(*state, UpdateStatus::failed(found.error().message), repaint);
        return;
    }
    if (!found.value()) {
        set_update_status(*state, UpdateStatus::up_to_date(), repaint);
        return;
    }
    const std::string version = *found.value();
    log->info("update {} found, downloading", version);
    set_update_status(*state, UpdateStatus::downloading(0), repaint);
    int last = 0;
    auto downloaded = updater->download_update([&](int percent) {
        percent = std::min(percent, 100);
        // Repaints only when the whole percentage changes: 0, 0, 1, 1, 2 gives two updates,
        // because 0 was already shown before the download began.
        if (percent == last) return;
        last = percent;
        set_update_status(*state, UpdateStatus::downloading(static_cast<uint8_t>(percent)), repaint);
    });
    if (!downloaded) {
        log->warn("update download failed: {}", downloaded.error().message);
        set_update_status(*state, UpdateStatus::failed(downloaded.error().message), repaint);
        return;
    }
    {
        // The updater is stored before the status becomes Ready, since an install needs both. The
        // lock has its own scope because set_update_status takes the same mutex.
        std::lock_guard lock(state->mutex);
        state->updater = std::move(updater);
    }
    set_update_status(*state, UpdateStatus::ready(version), repaint);
}

// Holds the lock for the whole install, so status changes and snapshots wait for it. The Ready
// check is what ties the install to a finished download.
core::Done install_downloaded_update(UpdateState& state, const std::vector<std::string>& args) {
    std::lock_guard lock(state.mutex);
    if (state.unusable) return core::failed("the updater is busy");
    if (state.status.kind != UpdateStatus::Kind::Ready) return core::failed("there is no downloaded update to install");
    if (!state.updater) return core::failed("the downloaded update is no longer available");
    try {
        return state.updater->install_update(args);
    } catch (...) {
        // After an exception the updater's condition is unknown, so later installs are refused as
        // busy and snapshots show "checking". The exception still reaches the caller.
        state.unusable = true;
        throw;
    }
}

void set_restart_arguments(std::vector<std::string> args) {
    std::lock_guard lock(g_restart_mutex);
    g_restart_args = std::move(args);
}

std::vector<std::string> restart_arguments() {
    std::lock_guard lock(g_restart_mutex);
    // The copy is made while the lock is held, so a caller never shares the vector with
    // set_restart_arguments.
    return g_restart_args;
}

// Gives the message once. shown is set only when the text is returned, so calls made before the
// update is ready do not use it up.
std::optional<std::string> ready_update_toast(const std::optional<UpdaterHandle>& updater, bool& shown) {
    if (shown || !updater || !updater->state) return std::nullopt;
    const UpdateStatus status = update_status_snapshot(*updater->state);
    if (status.kind != UpdateStatus::Kind::Ready) return std::nullopt;
    shown = true;
    return "Version " + status.text +
           " is ready. Choose \xE2\x80\x9CRestart to update\xE2\x80\x9D at the top to install it now, or it installs the next time "
           "you open Calvorin Kivoro.";
}

core::Done install_downloaded_update(const UpdaterHandle& updater) {
    if (!updater.state) return core::failed("there is no downloaded update to install");
    return install_downloaded_update(*updater.state, restart_arguments());
}

std::optional<UpdaterHandle> start_updates(const fs::path& exe, const Repaint& repaint, const core::HttpOptions& http) {
    const auto log = log_for(updates_log_target);
    if (exe.empty()) return std::nullopt;
    auto settings = read_update_settings(exe.parent_path());
    if (!settings.ok()) {
        log->warn("{}", settings.error().message);
        return std::nullopt;
    }
    if (!settings.value()) return std::nullopt;
    auto updater = start_updater(*settings.value(), exe, http);
    if (!updater.ok()) {
        log->info("not an installed copy, no updates: {}", updater.error().message);
        return std::nullopt;
    }
    start_link_handler_check(exe);
    // The version is read here because the next statement moves the updater away.
    UpdaterHandle handle{updater.value()->updater_version(), std::make_shared<UpdateState>()};
    auto body = [u = std::move(updater.value()), state = handle.state, repaint]() mutable {
        check_for_updates(std::move(u), state, repaint);
    };
    // The body owns a unique_ptr and so cannot be copied. Holding it through a shared_ptr gives a
    // thread function that can be.
    auto shared_body = std::make_shared<decltype(body)>(std::move(body));
    const std::string failed = os::NamedThread::start_detached("update-check", 0, [shared_body] { (*shared_body)(); });
    // The handle is still returned when the thread cannot start, so the screen has a failed status
    // to show.
    if (!failed.empty())
        set_update_status(*handle.state, UpdateStatus::failed("could not start the update check: " + failed), repaint);
    return handle;
}

// Returns true when the single argument was one of the hooks. A failed link registration is
// ignored and the hook still counts as handled; any other argument count is left to the caller.
bool install_update_hooks(const std::vector<std::string>& args) {
    if (args.size() != 1) return false;
    if (args[0] == kAfterInstall || args[0] == kAfterUpdate) {
        (void)register_link_handler_for_current_exe();
        return true;
    }
    if (args[0] == kBeforeUninstall) {
        unregister_link_handler_for_current_user();
        return true;
    }
    return false;
}

}  // namespace kivoro::app
