// App: the application record. It owns the settings, the sign-in and
// project list, the open model's viewer, the load in progress, the status
// lines, the toast, the stores, the hand-off folder, the launch arguments
// and the event channel. The window shell calls frame_step, then frame_ui,
// once per frame on the UI thread, and save when the window closes and every
// 30 s. Background work reaches it only as AppEvents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/app/render/capture.hpp"
#include "kivoro/app/screens/inspector.hpp"
#include "kivoro/app/screens/menus.hpp"
#include "kivoro/app/screens/touch_layout.hpp"
#include "kivoro/app/screens/projects.hpp"
#include "kivoro/app/screens/toast.hpp"
#include "kivoro/app/screens/viewer_panels.hpp"
#include "kivoro/app/screens/top_bar.hpp"
#include "kivoro/app/shell/account_client.hpp"
#include "kivoro/app/tasks/channel.hpp"
#include "kivoro/app/viewer_panel/document.hpp"
#include "kivoro/app/shell/events.hpp"
#include "kivoro/app/shell/focus_settle.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/loading.hpp"
#include "kivoro/app/shell/prepared_model.hpp"
#include "kivoro/app/viewer_panel/shell_frame.hpp"
#include "kivoro/app/viewer_panel/shell_viewer.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/app/store/seen_versions.hpp"
#include "kivoro/app/store/settings.hpp"
#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/core/sketchup/loading.hpp"
#include "kivoro/dataprotect.hpp"

namespace kivoro::app {

inline constexpr std::string_view kAppLogTarget = "calvorin_kivoro::app";
inline constexpr std::string_view kProgramName = "Calvorin Kivoro";
// Hand-off commands a frame takes at most; more wait for the next frames,
// which come at once.
inline constexpr std::size_t kHandoffCommandsPerFrame = 64;

// What a load job is given: the loader's progress (mapped to 0.3 + 0.7 x),
// the download's progress (0.3 x, "Downloading…") and the cancel flag.
struct LoadContext {
    core::LoadProgress load;
    std::function<void(float)> download;
    std::shared_ptr<std::atomic<bool>> cancel;
    UploadReady upload_ready;  // the upload's batches are cut (prepare_model)
};
// The upload of the model a load prepares, posted by its loading thread as
// soon as the batches are cut (the draw lists follow with the prepared
// model), so that the UI thread makes the GPU buffers meanwhile. Under `mutex`.
struct EarlyUpload {
    std::mutex mutex;
    std::shared_ptr<PreparedUpload> upload;
    std::shared_ptr<const core::ModelTables> model;
};
using LoadOutcome = decltype(ModelLoadResult::result);
// The outcome of load_model_file, prepared for opening (on the loading thread).
LoadOutcome load_outcome(core::LoadResult<core::ModelTables> result, const UploadReady& upload_ready = {});

// What App::create needs besides the launch arguments.
struct AppServices {
    KvStorage* storage = nullptr;                  // the shell's storage, when it has one
    std::shared_ptr<dataprotect::Vault> vault;     // protects the stored session token
    std::optional<std::filesystem::path> roaming;  // the roaming data folder (stores)
    std::filesystem::path models_dir;              // where downloads go (empty: none)
    AccountClient client = AccountClient::real();
    std::string server_url;  // the company server (empty: the site's address)
    core::HandoffFolder handoff = core::HandoffFolder({}, "No hand-off folder.");
    PaintCallbackResources* resources = nullptr;  // with a GPU: where the Renderer goes
    bool touch_mode = false;
    RepaintHandle repaint;
};

// Settings::defaults, then the start rules (server address, tier).
Settings default_settings();
// KIVORO_TOUCH: absent or exactly "0" is off, anything else on.
bool touch_mode_from_env(const char* value);
// 512, 1024, 2048, 4096 by min(tier, 3).
uint32_t tier_texture_limit(Tier tier);
// "{} is waiting to be baked." / "{} models are waiting to be baked." / none.
std::optional<std::string> waiting_bakes_text(const std::vector<std::filesystem::path>& pending);

struct SelectionActions {
    bool has_document = false;
    ActionState grid_dimension = ActionState::NotApplicable;
    ActionState top_hole_dimension = ActionState::NotApplicable;
    ActionState isolate = ActionState::NotApplicable;
    bool operator==(const SelectionActions&) const = default;
};

class App {
public:
    App(LaunchArgs launch, AppServices services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    void frame_step(ShellFrame& frame);
    void frame_ui(ShellFrame& frame);
    // Writes the settings under "settings" and retries a failed annotation save.
    void save(KvStorage* storage);

    // Load starters (UI thread).
    void start_file_load(const RepaintHandle& repaint, std::filesystem::path path);
    void start_demo_load(const RepaintHandle& repaint);
    void start_library_load(const RepaintHandle& repaint, core::Session session, std::string key,
                            core::ManifestEntry entry);
    // Ends the loading state; the open project's name (the title) follows only a loaded model.
    void finish_loading(double now, bool loaded = true);

    // Account requests (UI thread).
    void start_sign_in(const RepaintHandle& repaint);
    void refresh_projects(const RepaintHandle& repaint);
    void open_by_project_code(const RepaintHandle& repaint, const std::string& text);
    void open_library_project(const RepaintHandle& repaint, const std::string& key, const core::ManifestEntry& entry);
    void notice_newer_version(const core::ManifestEntry& entry, const std::string& key);
    void sign_out();
    // Back to the sign-in screen from a run that skipped it: closes the model as "Library" does.
    void back_to_sign_in();
    // The SketchUp-model request ("kivoro-skp") and the password change
    // ("kivoro-password-request") of the signed-in user; nothing without a session.
    void start_skp_request(const RepaintHandle& repaint, const std::string& code, const std::string& email);
    // The top bar's restart: refused while a request runs; otherwise the ready
    // download is handed to the launcher and the window closes, or the refusal is a toast.
    void restart_to_update(WindowControl* window);
    void start_password_change(const RepaintHandle& repaint);
    void refresh_saved_projects();
    // Which selection actions apply this frame; refreshes member_documents
    // (its search runs on a worker) and closes the document without a member.
    SelectionActions selection_action_state();
    // The one way a model's viewer comes and goes. Everything kept for the open
    // model (its documents and the document view, the outliner's and the tags
    // pane's state, the dimension window's hover, the drawer) starts afresh
    // with a new viewer and is dropped with it; closing first saves changed
    // dimensions and comments. Closing also takes the model off the GPU
    // (Renderer::release_model) and gives the freed heap back to the system.
    void open_model(std::unique_ptr<ShellViewer> opened);
    void close_model();

    // The event channel's sender, for threads that post.
    Sender<AppEvent> event_sender() const { return events_tx_; }
    // Applies one event (the frame step drains the channel through this).
    void apply_event(AppEvent event, ShellFrame& frame);

    // ---- State (read by the screens and tests) ----
    // Every field is the UI thread's: written by the constructor, frame_step
    // (the events it applies, the hand-off, the launch requests) and frame_ui
    // (the screens' requests), never by another thread; background work posts
    // AppEvents instead. The exceptions say so (`progress`, `cancel`).
    // Set by the constructor from storage and the start rules, then by the
    // screens (settings windows, tool bar, Done welds); written out by save().
    // The stores open in the constructor and stay for the run.
    Settings settings;
    AnnotationStore annotations;
    SeenVersions seen_versions;
    // Account state: set by the constructor from a kept sign-in and by the
    // sign-in, sign-out and project-list events; valid while `session` is set.
    std::optional<std::pair<std::string, std::string>> pending_version;
    std::optional<core::Session> session;
    SignInForm form;
    PasswordChangeState password_change;
    ProjectRowsCache project_rows_cache;
    uint64_t project_list_version = 0;  // bumped when the list, the saved projects or the opened versions change
    SkpRequestState skp_request;
    // Status lines: set by request starters (busy) and their events (error),
    // cleared by the next request or sign-out; shown by the start screens.
    std::optional<std::string> error_line;
    std::optional<std::string> busy_line;
    std::set<std::string> saved_projects;
    // The load in progress: set by begin_load, ended by finish_loading; valid
    // while `loading` is set. `progress` and `cancel` are also held by the
    // loading thread (progress under its mutex, cancel atomic).
    std::optional<LoadingState> loading;
    std::string open_name;
    std::string window_title;
    ToastSlot toast;
    // A screenshot's GPU read-back: set by take_screenshot, taken when it completes.
    std::optional<PendingCapture> capture_pending;
    double capture_started = 0.0;
    std::shared_ptr<LoadProgressShared> progress = std::make_shared<LoadProgressShared>();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // The running load's early upload, and the generation whose upload the
    // renderer began from it (0: none).
    std::shared_ptr<EarlyUpload> early_upload = std::make_shared<EarlyUpload>();
    uint64_t early_upload_generation = 0;
    std::optional<core::Manifest> manifest;
    // The open model's view: only open_model / close_model set it (the load's
    // apply step through show_model); none on the start screens.
    std::unique_ptr<ShellViewer> viewer;
    // A loaded model whose GPU upload is under way, and its load's generation.
    std::shared_ptr<PreparedModel> opening;
    uint64_t opening_generation = 0;
    // Since when the loading card waits for the opened model's first picture,
    // drawn in pieces over several frames (Renderer::picture_pending).
    std::optional<double> first_picture_since;
    // The publisher screen: made on first use (publisher_screen), dropped by sign-out and without a staff session.
    std::optional<PublishUi> publish_ui;
    // The hand-off folder (constructor) and the bakes it handed us (take_handoff, the publisher's queue).
    core::HandoffFolder handoff;
    std::vector<std::filesystem::path> pending_bakes;
    // The command line as given (constructor); its requests are taken in the first frames.
    LaunchArgs launch;
    // The project code of the library load last started (start_library_load), else none.
    std::optional<std::string> library_project_code;
    // An installed copy's version text and shared update status.
    std::optional<UpdaterHandle> updater;
    bool update_toast_shown = false;
    // Flags of the run: touch_mode from the services (constructor, fixed);
    // the others set and cleared by the frame steps and requests named in their writers.
    bool touch_mode = false;
    Tier tier = Tier::High;
    bool refresh_requested = false;
    bool left_start_screen = false;
    bool publisher_mode = false;
    bool working_offline = false;
    bool print_key_down = false;
    FocusSettle focus_settle;  // the text field that has the keyboard, kept steady across a direct move
    bool perf_counter = true;
    bool annotations_unsaved = false;  // a save failed; retried at the next change and in save()
    DrawerTab drawer_tab = DrawerTab::None;
    // Main layout: written by the layouts and the queued touch actions while a
    // model is open; the per-model parts start afresh in open_model.
    bool selection_details = false;
    // The window switches (Tags, Outliner, Erection sequence, Keyboard shortcuts,
    // Help, the screenshot request): the tool bar, the Windows menu and the
    // panels read and write them here.
    WindowToggles windows;
    bool narrow_check_done = false;
    bool outliner_search_focus = false;
    ViewerPanels panels;             // the viewer panels' state: tags, outliner, automatic quality
    std::optional<size_t> document;  // index into the focused member's documents
    DocumentView document_view;
    MemberDocuments member_documents;
    std::optional<std::array<float, 2>> document_window_size;
    std::array<float, 2> panel_widths{-1.0f, -1.0f};  // left, right; negative: the default
    TextureSink texture_sink;                         // documents' textures (GL by default)
    DocumentSearch document_search = [](const core::ModelTables& m, uint32_t object, const std::atomic<bool>& stop) {
        return search_member_documents(m.objects, object, stop);
    };
    // Generations: bumped when a load (begin_load) or a sign-in state (sign-out)
    // starts anew, so that late events of an older one are dropped.
    uint64_t load_generation = 0;
    uint64_t sign_in_generation = 0;
    std::optional<double> last_ui_time;
    // Frame-step hooks for tests: the capture read-back and the screenshot writer.
    AppServices services;

private:
    void begin_load(const RepaintHandle& repaint, std::string_view name, std::string busy,
                    std::function<LoadOutcome(const LoadContext&)> job);
    void save_annotations_if_dirty();
    void take_launch_requests(ShellFrame& frame);
    void take_handoff(ShellFrame& frame);
    void take_screenshot(ShellFrame& frame);
    // Starts the GPU upload of a loaded model; the model opens (show_model)
    // in the frame whose upload step puts the last buffer in place.
    void apply_model(std::shared_ptr<PreparedModel> model, ShellFrame& frame);
    void step_model_upload(ShellFrame& frame);
    void wait_first_picture(ShellFrame& frame);
    bool step_early_upload(ShellFrame& frame, bool running);
    void import_legacy_annotations();
    // One event's effect, one overload for each AppEvent alternative (apply_event visits them).
    void apply_result(SignInResult& e, ShellFrame& frame);
    void apply_result(CodeAccessResult& e, ShellFrame& frame);
    void apply_result(CodeProjectsResult& e, ShellFrame& frame);
    void apply_result(ProjectsRefreshResult& e, ShellFrame& frame);
    void apply_result(ModelLoadResult& e, ShellFrame& frame);
    void apply_result(ScreenshotResult& e, ShellFrame& frame);
    void apply_result(SkpRequestResult& e, ShellFrame& frame);
    void apply_result(PasswordChangeResult& e, ShellFrame& frame);
    // Ends the busy line of an account request; false when its sign-in has ended since.
    bool account_event_current(uint64_t generation);
    void show_model(std::shared_ptr<PreparedModel> model, ShellFrame& frame);
    void forget_model_state();
    // The viewer and what was kept for its model go (after a save of changed annotations).
    void drop_viewer();
    void back_step(ShellFrame& frame);
    void draw_scrim(ShellFrame& frame);
    void draw_main(ShellFrame& frame);
    // draw_main's top bar and its page of projects, each with the requests they return handled.
    void top_bar_body(ShellFrame& frame);
    void projects_page(ShellFrame& frame);
    // A file chosen by an "Open file…" button opens (a failed dialog's sentence goes to the error line).
    void open_chosen_file(ShellFrame& frame, const OpenFileRequest& file);
    // The layout of an open model (desktop or touch), below `top`.
    void main_layout(ShellFrame& frame, float top);
    void desktop_layout(ShellFrame& frame, float top);
    void touch_layout(ShellFrame& frame);
    void central_view(ShellFrame& frame, ImVec2 min, ImVec2 max);
    bool document_open_for_view();

    Sender<AppEvent> events_tx_;
    Receiver<AppEvent> events_rx_;
};

}  // namespace kivoro::app
