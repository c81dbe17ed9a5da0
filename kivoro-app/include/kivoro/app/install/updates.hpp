// Self-update of an installed copy and the installer's hooks. At start the
// copy reads "update-settings.json" beside its program, builds an Updater
// over the release feed (https:// or file:// only), checks once on the
// "update-check" thread, downloads a newer release in the background and
// keeps the status in a shared UpdateState that the screens read through
// update_status_snapshot; install_downloaded_update hands the download to the
// launcher, which applies it once this process has exited and starts the new
// version. Logs under "calvorin_kivoro::updates".
#pragma once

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

#include "kivoro/app/install/update_framework.hpp"
#include "kivoro/app/store/update_settings.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::app {

inline constexpr std::string_view kProgramVersion = "0.1.0";
// The installer's markers, honoured only as the program's sole argument.
inline constexpr std::string_view kAfterInstall = "--after-install";
inline constexpr std::string_view kAfterUpdate = "--after-update";
inline constexpr std::string_view kBeforeUninstall = "--before-uninstall";
inline constexpr uint64_t kDownloadTimeoutMs = 1'800'000;

struct UpdateStatus {
    using Kind = UpdateKind;
    Kind kind = Kind::Checking;
    uint8_t percent = 0;  // Downloading
    std::string text;     // Ready: the version; Failed: the message
    static UpdateStatus checking() { return {}; }
    static UpdateStatus up_to_date() { return {Kind::UpToDate, 0, {}}; }
    static UpdateStatus downloading(uint8_t p) { return {Kind::Downloading, p, {}}; }
    static UpdateStatus ready(std::string version) { return {Kind::Ready, 0, std::move(version)}; }
    static UpdateStatus failed(std::string message) { return {Kind::Failed, 0, std::move(message)}; }
    bool operator==(const UpdateStatus&) const = default;
};

// Why a check found no release to download; the message is the sentence shown and logged.
enum class UpdateFailureKind : uint8_t { CheckFailed };
using UpdateFailure = core::Failure<UpdateFailureKind>;
// A check's answer: the newer release's version, none when nothing is newer, or the failure.
using UpdateCheck = core::Result<std::optional<std::string>, UpdateFailure>;

// The program's updater: the installed version, one check, the download of
// the release that check found, and its installation after exit.
class Updater {
public:
    virtual ~Updater() = default;
    virtual std::string updater_version() const = 0;
    virtual UpdateCheck check_for_update() = 0;
    // A failure is the message.
    virtual core::Done download_update(const std::function<void(int)>& progress) = 0;
    virtual core::Done install_update(const std::vector<std::string>& args) = 0;
};
// check_for_update's answers.
inline UpdateCheck update_found(std::string version) { return UpdateCheck(std::optional(std::move(version))); }
inline UpdateCheck update_up_to_date() { return UpdateCheck(std::optional<std::string>()); }
inline UpdateCheck update_check_failed(std::string message) {
    return UpdateCheck(UpdateFailure{UpdateFailureKind::CheckFailed, std::move(message)});
}

// The shared status and, once Ready, the Updater moved in by the check thread.
struct UpdateState {
    std::mutex mutex;
    UpdateStatus status;
    std::unique_ptr<Updater> updater;
    bool unusable = false;  // a holder failed while the state was half changed
};
using SharedUpdateState = std::shared_ptr<UpdateState>;
using Repaint = std::function<void()>;

// The local folder a "file://" feed names (percent escapes decoded, a
// leading "/" before a drive letter dropped), or none for other feeds.
std::optional<std::filesystem::path> file_url_to_path(std::string_view feed);

// The framework's manager for one time-out, or its message.
core::Outcome<selfupdate::UpdateManager> update_manager(const UpdateSettings& settings, uint64_t timeout_ms,
                                                        const std::filesystem::path& exe,
                                                        const core::HttpOptions& http = {},
                                                        std::string installed_version = std::string(kProgramVersion));
// The check manager (UpdateTimeoutSeconds) and the download manager (30 min)
// of the copy at `exe`, or a message; http:// feeds are refused with
// "update-settings.json: FeedUrl must be an https or file URL (it is "…")".
core::Outcome<std::unique_ptr<Updater>> start_updater(const UpdateSettings& settings, const std::filesystem::path& exe,
                                                      const core::HttpOptions& http = {},
                                                      std::string installed_version = std::string(kProgramVersion));

void set_update_status(UpdateState& state, UpdateStatus status, const Repaint& repaint);
// A copy of the status; an unusable state reads as Checking.
UpdateStatus update_status_snapshot(UpdateState& state);
// The "update-check" thread's body: check, download, then Ready or Failed.
void check_for_updates(std::unique_ptr<Updater> updater, const SharedUpdateState& state, const Repaint& repaint);
// Installs the Ready download: the updater's answer, or "the updater is busy",
// "the downloaded update is no longer available", "there is no downloaded
// update to install".
core::Done install_downloaded_update(UpdateState& state, const std::vector<std::string>& args);

// The program's own arguments (without its path), kept at start for the
// restart after an update.
void set_restart_arguments(std::vector<std::string> args);
std::vector<std::string> restart_arguments();

// An installed copy's updater as the application record holds it.
struct UpdaterHandle {
    std::string version;  // the installed version text
    SharedUpdateState state;
};

// Once per run, when the download is ready: "Version {} is ready. Choose
// “Restart to update” at the top to install it now, or it installs the next
// time you open Calvorin Kivoro." (a 10 s toast, not an error); sets `shown`.
std::optional<std::string> ready_update_toast(const std::optional<UpdaterHandle>& updater, bool& shown);
// The restart control's action: installs the ready download with the
// program's own arguments; on success the caller closes the window.
core::Done install_downloaded_update(const UpdaterHandle& updater);
// Reads the settings beside `exe`, starts the updater, the link-scheme check
// and the "update-check" thread; none (with the reasons logged) for a copy
// that is not installed.
std::optional<UpdaterHandle> start_updates(const std::filesystem::path& exe, const Repaint& repaint,
                                           const core::HttpOptions& http = {});

// The installer's hook for `args` (the arguments after the program's name),
// run when one marker is the sole argument: after install and after update
// register the link scheme, before uninstall removes it. Whether it ran
// (the process then ends with 0).
bool install_update_hooks(const std::vector<std::string>& args);

}  // namespace kivoro::app
