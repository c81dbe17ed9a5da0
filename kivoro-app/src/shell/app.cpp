/*
 * Runs the application's shell: App is built from launch arguments and services, then frame_step
 * moves its state on and frame_ui draws it. Screens are handed a view of the state and return
 * requests, which App carries out. A prepared model goes from apply_model through
 * step_model_upload to show_model, where it becomes the viewer. Worker threads report back through
 * the event channel that frame_step empties. load_generation is compared with the generation noted
 * for an upload, so work belonging to a replaced load is dropped.
 */
#include "kivoro/app/shell/app.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/uikit/controls.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/app/uikit/style.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/viewer_panel/shortcuts.hpp"
#include "kivoro/app/tasks/task.hpp"
#include "kivoro/app/shell/prepared_model.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/app/store/logging.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/projects.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/core/handoff/jobs_log.hpp"
#include "kivoro/os/heap.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/os/threads.hpp"

namespace kivoro::app {
namespace fs = std::filesystem;

Settings default_settings() {
    Settings s = Settings::defaults();
    apply_start_rules(s);
    return s;
}

// An unset variable or "0" means off; any other value, even an empty one, means on.
bool touch_mode_from_env(const char* value) { return value != nullptr && std::string_view(value) != "0"; }

uint32_t tier_texture_limit(Tier tier) {
    static constexpr uint32_t limits[] = {512, 1024, 2048, 4096};
    // The tier's numeric value is the index, so it must lie in 0..3 and a new tier needs an entry
    // here.
    return limits[static_cast<size_t>(tier)];
}

namespace {

// The line for a link that holds no project code: the link shown on one
// line (control characters as U+FFFD), at most 200 code points of it.
std::string unreadable_link_text(std::string_view link) {
    std::string shown;
    // Checking single bytes is enough after utf8_lossy: the bytes of a multi-byte UTF-8 character
    // are 0x80 or above, so neither test can hit the middle of one.
    for (char c : core::utf8_lossy(link)) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) shown += "\xEF\xBF\xBD";
        else shown.push_back(c);
    }
    return "No project code could be read from the link \xE2\x80\x9C" + clip_text(shown, 200) +
           "\xE2\x80\x9D, so nothing was opened.";
}

// The publisher screen's state, made on first use with the shell's worker
// threads, hand-off folder, password vault and account client.
PublishUi& publisher_screen(std::optional<PublishUi>& slot, const AppServices& services,
                            const core::HandoffFolder& handoff) {
    // The slot is filled once and then reused. frame_step empties it when there is no staff
    // session, so the next staff sign-in starts with a fresh screen.
    if (!slot) {
        slot.emplace();
        slot->start_thread = start_task_thread;
        slot->handoff = handoff;
        if (services.vault) slot->vault = std::make_shared<core::DataProtectVault>(*services.vault);
        if (services.client.fetch_manifest) slot->fetch_manifest = services.client.fetch_manifest;
    }
    return *slot;
}

}  // namespace

std::optional<std::string> waiting_bakes_text(const std::vector<fs::path>& pending) {
    if (pending.empty()) return std::nullopt;
    if (pending.size() == 1) {
        // A path that ends in a separator has no file name, so the whole path is shown instead.
        auto stem = pending[0].filename().empty() ? core::path_text(pending[0]) : core::file_stem_text(pending[0]);
        return stem + " is waiting to be baked.";
    }
    return std::to_string(pending.size()) + " models are waiting to be baked.";
}

namespace {

// The app's style, with the touch layout's larger targets and slower double tap.
void use_layout_style(bool touch) {
    AppStyle style;
    // Starts from ImGui's current style, so apply_touch_style changes a copy that use_app_style
    // then puts in force.
    style.gui = ImGui::GetStyle();
    if (touch) {
        ImGui::GetIO().MouseDragThreshold = 14.0f;
        ImGui::GetIO().MouseDoubleClickTime = 0.35f;
        apply_touch_style(style);
    }
    use_app_style(style);
}

}  // namespace

// handoff is copied out of svc before svc is moved into services. Members are initialised in the
// order they are declared, so handoff has to stay declared ahead of services.
App::App(LaunchArgs launch_args, AppServices svc)
    : handoff(svc.handoff), launch(std::move(launch_args)), services(std::move(svc)) {
    // 1. The renderer lives in the paint-callback resources.
    if (services.resources) {
        services.resources->write([](TypeMap& map) {
            // The old renderer is removed before create runs, so two never exist side by side.
            map.remove<Renderer>();
            map.insert(Renderer::create(RenderState{}));
            return 0;
        });
    }
    // 2. Settings.
    std::optional<Settings> stored;
    // Without storage or a vault nothing is read and the defaults apply.
    if (services.storage && services.vault) stored = load_settings(*services.storage, settings_key, *services.vault);
    settings = stored ? std::move(*stored) : Settings::defaults();
    // 3. Touch mode.
    touch_mode = services.touch_mode;
    // The shell can be built without an ImGui context; the style is then left alone.
    if (ImGui::GetCurrentContext()) use_layout_style(touch_mode);
    // 4, 5. Server address and tier.
    apply_start_rules(settings);
    // Set after the start rules so that the given address wins. The kept session carries its own
    // server field and has to follow, or it would still point at the old address.
    if (!services.server_url.empty()) {
        settings.server_url = services.server_url;
        if (settings.saved_session) settings.saved_session->server = services.server_url;
    }
    tier = chosen_tier(settings);
    // 6. The record.
    auto [tx, rx] = make_channel<AppEvent>();
    // Worker threads get copies of the sending end; the receiving end is read in frame_step.
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    perf_counter = !touch_mode;
    windows.keyboard = !touch_mode;
    // 7. A kept sign-in with its project list.
    if (settings.saved_session && settings.saved_manifest && !settings.saved_session->token.empty()) {
        session = settings.saved_session;
        manifest = settings.saved_manifest;
        refresh_requested = true;
    }
    refresh_saved_projects();
    // 8. Updates: an installed copy checks its feed and its link registration.
    updater = start_updates(os::executable_path(), [repaint = services.repaint] { repaint.request(); });
    // 9. The hand-off watcher's repaint handle.
    publish_repaint_handle(services.repaint);
    set_file_dialog_waker([repaint = services.repaint] { repaint.request(); });
    // 11. Stores.
    annotations = AnnotationStore::open(services.roaming);
    seen_versions = SeenVersions::open(services.roaming);
    // 12. Legacy annotations.
    if (!settings.annotations.empty()) import_legacy_annotations();
}

// Annotations kept in the settings by older versions move to their own store.
void App::import_legacy_annotations() {
    const core::Done moved = annotations.import_missing(settings.annotations);
    // The old copy is cleared after a successful move and kept on failure, so the annotations are
    // not lost and the import can be tried again by a later start.
    if (moved) settings.annotations.clear();
    else
        log_for(kAppLogTarget)
            ->warn("Could not move the saved dimensions and comments to their own store: {}", moved.error().message);
}

App::~App() = default;

void App::save(KvStorage* storage) {
    // Taking the mark here may leave the panel reporting no change when save_annotations_if_dirty
    // asks again, so the result is carried over in annotations_unsaved.
    if (ViewerPanel* panel = viewer_panel(*this); panel && panel->take_annotations_dirty()) annotations_unsaved = true;
    if (annotations_unsaved) save_annotations_if_dirty();
    if (storage && services.vault) {
        const core::Done stored = store_settings(*storage, settings_key, settings, *services.vault);
        if (!stored) log_for(kAppLogTarget)->warn("Could not save the settings: {}", stored.error().message);
    }
}

void App::save_annotations_if_dirty() {
    ViewerPanel* panel = viewer_panel(*this);
    if (!panel) return;
    // The mark is taken before the early return, and annotations_unsaved then remembers a failed
    // write, so a later call tries again even when nothing more was edited.
    const bool dirty = panel->take_annotations_dirty();
    if (!dirty && !annotations_unsaved) return;
    const auto& m = panel->model();
    const core::Done saved = annotations.set(annotation_key(m.code, m.source_name), panel->annotations_to_store());
    annotations_unsaved = !saved;
    if (!saved) {
        const std::string& err = saved.error().message;
        log_for(kAppLogTarget)->warn("Could not save the dimensions and comments: {}", err);
        toast.set(Toast{"Could not save your dimensions and comments: " + err, 3.0f, true});
    }
}

void App::refresh_saved_projects() {
    // The version goes up even when the set ends up empty. projects_page hands it to the screen
    // together with the row cache, which would otherwise have no sign that the list changed.
    ++project_list_version;
    saved_projects.clear();
    if (!manifest || services.models_dir.empty()) return;
    for (const auto& [key, entry] : manifest->models)
        if (core::has_local_copy(entry, services.models_dir)) saved_projects.insert(key);
}

// ---------------------------------------------------------------------------
// Frame step

void App::take_launch_requests(ShellFrame& frame) {
    // Each launch request is cleared before or as it is acted on, so it runs in one frame and is
    // not repeated in the next. The order also counts: a link is handled after a file or the demo,
    // and the project refresh comes last.
    if (launch.open_path) {
        auto path = std::move(*launch.open_path);
        launch.open_path.reset();
        left_start_screen = true;
        start_file_load(frame.repaint, std::move(path));
    }
    if (launch.demo) {
        launch.demo = false;
        left_start_screen = true;
        start_demo_load(frame.repaint);
    }
    if (launch.unreadable_link) {
        error_line = unreadable_link_text(*launch.unreadable_link);
        launch.unreadable_link.reset();
    }
    if (launch.link) {
        std::string code = std::move(*launch.link);
        launch.link.reset();
        form.project_code = code;
        open_by_project_code(frame.repaint, code);
    }
    if (refresh_requested) {
        refresh_requested = false;
        refresh_projects(frame.repaint);
    }
}

// Collects bakes from the command line and from other running copies into pending_bakes, where
// they wait until a staff session exists. Without any session they stay there, and the start
// screen tells the user about them through waiting_bakes_text.
void App::take_handoff(ShellFrame& frame) {
    std::vector<core::HandoffCommand> commands;
    if (launch.bake) {
        commands.push_back(core::HandoffCommand::bake(*launch.bake));
        launch.bake.reset();
    }
    // A bounded share a frame, the rest in the frames right after: a flood
    // of commands never holds the window for long.
    auto taken = handoff.take_handoff_commands(kHandoffCommandsPerFrame);
    if (taken.more) frame.repaint.request();
    for (const auto& w : taken.warnings) log_for(core::kHandoffLogTarget)->warn("{}", w);
    for (auto& c : taken.commands) commands.push_back(std::move(c));
    // The launch flag and any number of Show commands are folded into one, so the window is raised
    // once per frame at most.
    bool show = launch.show;
    launch.show = false;
    bool added = false;
    std::map<fs::path, std::string> requesters;  // of this frame's bakes
    for (const auto& c : commands) {
        if (c.kind == core::HandoffCommand::Kind::Show) {
            show = true;
            continue;
        }
        pending_bakes.push_back(c.path);
        added = true;
        if (c.writer_pid != 0) {
            // The command file's name carries the sender's process id.
            const std::string requester = "another copy (process " + std::to_string(c.writer_pid) + ")";
            const std::string line = core::path_text(c.path) + " was handed over for baking by " + requester;
            log_for("calvorin_kivoro::instance")->info("{}", line);
            core::append_job_log(line);
            requesters[c.path] = requester;
        }
    }
    const bool staff = session && core::is_staff_session(*session);
    if (show) {
        if (frame.window) frame.window->unminimise_and_focus();
        log_for("calvorin_kivoro::instance")->info("Show: brought the window forward");
        if (staff) publisher_mode = true;
    }
    if (!pending_bakes.empty() && session) {
        if (staff) {
            publisher_mode = true;
            PublishUi& screen = publisher_screen(publish_ui, services, handoff);
            for (const auto& p : pending_bakes) {
                // The map covers commands read in this frame. A bake that waited from an earlier
                // frame is queued with an empty requester.
                const auto from = requesters.find(p);
                queue_incoming_bake(screen, p, from == requesters.end() ? std::string() : from->second);
            }
            pending_bakes.clear();
            if (frame.window) frame.window->request_attention();
        } else if (added) {
            error_line = waiting_bakes_text(pending_bakes).value_or("") + " Sign in as calvorin to publish.";
        }
    }
}

// A screenshot spans several frames: a request starts a copy on the graphics card, later frames
// poll its fence, and once it is there a thread encodes and saves the picture. The outcome comes
// back as a ScreenshotResult event.
void App::take_screenshot(ShellFrame& frame) {
    const bool down = frame.input.ctrl_print_down;
    // Reacts to the change from up to down, so a held key gives one picture.
    bool key_request = down && !print_key_down && frame.input.focused;
    print_key_down = down;
    const bool menu_request = windows.screenshot;
    // Cleared even if no capture can start now, so a menu request does not go off later, for
    // example after loading ends.
    windows.screenshot = false;
    if (viewer && !publisher_mode && !loading && !capture_pending && (key_request || menu_request) && frame.resources) {
        frame.resources->write([&](TypeMap& map) {
            auto* r = map.get<Renderer>();
            if (!r || !r->last_frame) return 0;
            const float ppp = frame.input.pixels_per_point;
            const uint32_t scale = capture_scale(r->last_frame->viewport_points, ppp);
            capture_pending = r->capture(ppp, scale);
            capture_started = frame.input.time;
            return 0;
        });
    }
    if (!capture_pending) return;
    frame.repaint.request_after(0.02);
    // The timeout of 0 makes this a poll that does not hold up the frame; request_after above
    // brings the next try about 0.02 seconds later. An error result is treated like an unfinished
    // copy and ends in the 5 second limit.
    const GLenum state = glClientWaitSync(capture_pending->fence, 0, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) {
        if (frame.input.time - capture_started > 5.0) {
            capture_pending.reset();
            toast.set(Toast{"Screenshot failed: the picture did not arrive from the graphics card within 5 seconds.",
                            3.0f, true});
        }
        return;
    }
    std::optional<std::vector<uint8_t>> pixels;
    frame.resources->write([&](TypeMap&) {
        pixels = read_capture_buffer(*capture_pending);
        return 0;
    });
    // The size is copied out because the reset on the next line drops the capture that holds it.
    const uint32_t w = capture_pending->width, h = capture_pending->height;
    capture_pending.reset();
    if (!pixels) {
        toast.set(Toast{"Screenshot failed: the picture could not be read back.", 3.0f, true});
        return;
    }
    // The thread works on copies of the channel end and the repaint handle and owns the pixels, so
    // it needs nothing from App or from this frame, both of which may be gone before it finishes.
    auto tx = events_tx_;
    auto repaint = frame.repaint;
    std::string name = screenshot_file_name_now();
    const std::string err = os::NamedThread::start_detached(
        "kivoro-shot", 0, [w, h, px = std::move(*pixels), name = std::move(name), tx, repaint]() {
            core::Result<std::monostate, ScreenshotFailure> result = std::monostate{};
            auto png = encode_png(w, h, px);
            if (!png.ok()) result = png.error();
            else if (auto saved = save_screenshot(png.value(), name); !saved.ok()) result = saved.error();
            tx.send(ScreenshotResult{std::move(result)});
            repaint.request();
        });
    if (!err.empty()) toast.set(Toast{"Screenshot failed: " + err, 3.0f, true});
}

// Takes one of three ways. Without a renderer the model is shown at once; if its early upload is
// still under way, that upload is continued; otherwise a new upload begins. In the last two cases
// the model is parked in opening until step_model_upload finds the upload done.
void App::apply_model(std::shared_ptr<PreparedModel> prepared, ShellFrame& frame) {
    bool uploading = false, continued = false;
    const bool began_early = early_upload_generation == load_generation;
    // 0 stands for no early upload. It is cleared once compared, so step_early_upload no longer
    // regards the upload as its own to drop.
    early_upload_generation = 0;
    {
        std::lock_guard lock(early_upload->mutex);  // not taken (no renderer): it goes with the model
        early_upload->upload.reset();
        early_upload->model.reset();
    }
    if (frame.resources) {
        frame.resources->write([&](TypeMap& map) {
            if (auto* r = map.get<Renderer>()) {
                // The upload begun from its batches takes the draw lists now made.
                continued = began_early && r->pending_upload && r->pending_upload->prepared.get() == &prepared->upload;
                // The early upload was given the model's arrays: the model cannot be uploaded again.
                if (began_early && !continued) core::contract_fault("a model's early upload went before it was shown");
                if (continued) r->upload_lists_ready();
                else
                    r->begin_upload(std::move(prepared->upload), prepared->model,
                                    tier_texture_limit(chosen_tier(settings)), ModelArrays::GivenUp);
                uploading = true;
            }
            return 0;
        });
    }
    if (!uploading) return show_model(std::move(prepared), frame);
    opening = std::move(prepared);
    // Notes which load the parked model belongs to. If load_generation moves on before the upload
    // ends, step_model_upload sees the difference and discards the model.
    opening_generation = load_generation;
    if (continued) frame.repaint.request();  // this frame's slice was made already
    else step_model_upload(frame);
}

namespace {

// False without resources or a renderer, so callers do not wait for a picture that nothing will
// draw.
bool first_picture_pending(ShellFrame& frame) {
    if (!frame.resources) return false;
    return frame.resources->write([](TypeMap& map) {
        const auto* r = map.get<Renderer>();
        return r != nullptr && r->picture_pending();
    });
}

}  // namespace

// The loading card stays until the model's first picture is complete (or
// the wait runs out); a newer load owns the card.
void App::wait_first_picture(ShellFrame& frame) {
    if (!first_picture_since) return;
    const double now = frame.input.time;
    // finish_loading is not called here, as the loading state now belongs to the newer load and
    // would be ended too soon.
    if (opening_generation != load_generation) first_picture_since.reset();
    else if (first_picture_pending(frame) && now - *first_picture_since < kFirstPictureWaitSeconds)
        frame.repaint.request();
    else {
        first_picture_since.reset();
        finish_loading(now);
    }
}

// Once the loading thread has cut the batches, the buffers are made while it
// prepares the rest; a load that ended or was replaced since drops them.
// True while that early upload goes on.
bool App::step_early_upload(ShellFrame& frame, bool running) {
    std::shared_ptr<PreparedUpload> upload;
    std::shared_ptr<const core::ModelTables> model;
    {
        std::lock_guard lock(early_upload->mutex);
        // Both pointers are moved out under the lock, so an upload is begun once and the loading
        // thread is not blocked during the graphics work below.
        upload = std::move(early_upload->upload);
        model = std::move(early_upload->model);
    }
    frame.resources->write([&](TypeMap& map) {
        auto* r = map.get<Renderer>();
        if (!r) return 0;
        // If the load is no longer running, the pointers just taken are released when this
        // function returns and nothing is begun.
        if (upload && running) {
            r->begin_upload(std::move(upload), std::move(model), tier_texture_limit(chosen_tier(settings)), false,
                            ModelArrays::GivenUp);
            early_upload_generation = load_generation;
        } else if (early_upload_generation != 0 && (early_upload_generation != load_generation || !running)) {
            // Reached when the load that began the upload was replaced or has stopped. Resetting
            // the generation as well makes the function return false from here on.
            r->pending_upload.reset();
            early_upload_generation = 0;
        }
        if (early_upload_generation != 0) {
            r->upload_step(kUploadSliceBytes, kUploadSliceSeconds);
            frame.repaint.request();
        }
        return 0;
    });
    return early_upload_generation != 0;
}

// One slice of the upload a frame, behind the loading card; a load that
// replaced or cancelled this one drops it. Then the card stays until the
// model's first picture is complete.
void App::step_model_upload(ShellFrame& frame) {
    wait_first_picture(frame);
    // A failed, cancelled or finished load may still have a loading state while its card fades, so
    // the phase is checked too.
    const bool running = loading && loading->phase == LoadingState::Phase::Running;
    if (!opening && frame.resources && step_early_upload(frame, running)) return;
    if (!opening) {
        // While the model is read the frames are light: the shadow map its
        // first picture draws into is made (and zeroed) now, on the GL
        // worker where there is one, once the card is on screen (not in the
        // window's first frame, which it would hold back). Not under a model
        // still shown, whose frames keep the map they need (or drop it).
        if (!viewer && running && loading->shown_at && frame.resources) {
            const TierSettings ts = tier_settings(chosen_tier(settings));
            frame.resources->write([&](TypeMap& map) {
                if (auto* r = map.get<Renderer>()) r->make_shadow_map_ahead(ts.shadow_map, ts.cascades);
                return 0;
            });
        }
        return;
    }
    // Starts as true so that a model still opens when there is no renderer to upload to.
    bool done = true;
    const bool current = opening_generation == load_generation && loading &&
                         loading->phase == LoadingState::Phase::Running;
    if (frame.resources) {
        frame.resources->write([&](TypeMap& map) {
            if (auto* r = map.get<Renderer>()) {
                // The byte and time limits bound what one frame spends on the upload, so the card
                // keeps moving while a large model goes over.
                if (current) done = r->upload_step(kUploadSliceBytes, kUploadSliceSeconds);
                else r->pending_upload.reset();
            }
            return 0;
        });
    }
    if (!done) {
        frame.repaint.request();
        return;
    }
    // Moving empties opening, so the next frame does not step this upload again. When the load is
    // no longer current, the model is released by the return that follows.
    std::shared_ptr<PreparedModel> prepared = std::move(opening);
    if (!current) return;
    prepared->viewer->draw_lists_dirty = 0;  // the upload brought the draw lists of its visibility
    // Nothing reads the new model yet: on a software GL it now reads its
    // vertices and line points from the buffers they went to, and lets its
    // own arrays go.
    if (frame.resources)
        frame.resources->write([&](TypeMap& map) {
            if (const auto* r = map.get<Renderer>();
                r && r->geometry.copy && r->geometry.model == prepared->model.get())
                core::keep_geometry_in(*prepared->model, r->geometry.copy);
            return 0;
        });
    show_model(std::move(prepared), frame);
}

// Turns an uploaded model into the open one: the panel is set up and given its stored annotations
// first, then it replaces the old viewer, and what belongs to the shell around it follows.
void App::show_model(std::shared_ptr<PreparedModel> prepared, ShellFrame& frame) {
    auto v = std::make_unique<ViewerPanel>(std::move(prepared->viewer));
    // A separate reference is kept because prepared is let go further down while the model is
    // still being handed over.
    const std::shared_ptr<const core::ModelTables> model = prepared->model;
    v->set_touch_mode(touch_mode);
    v->set_done_welds(settings.weld_done);
    // The key must be made the same way as in save_annotations_if_dirty, or stored dimensions and
    // comments would not be found again.
    if (auto it = annotations.models.find(annotation_key(model->code, model->source_name));
        it != annotations.models.end())
        v->load_annotations(it->second);
    // Opening resets what was kept for the previous model; the new model's
    // outliner lists, made on the loading thread, come after that.
    open_model(std::move(v));
    log_for(kAppLogTarget)->info("model handed to the viewer");
    adopt_outliner_lists(panels.outliner, std::move(prepared->outliner), model);
    prepared.reset();
    reset_auto_quality_after_load(auto_quality_of(*this));
    refresh_saved_projects();
    publisher_mode = false;
    // The version is recorded here, when the model is really shown, so a load that fails or is
    // cancelled does not count as opened.
    if (pending_version) {
        auto [key, version] = std::move(*pending_version);
        pending_version.reset();
        const core::Done recorded = record_opened_version(seen_versions, key, version);
        // Raised again after refresh_saved_projects, because the seen versions changed since then
        // and the project rows depend on them as well.
        ++project_list_version;
        if (!recorded)
            log_for("calvorin_kivoro::app::projects")
                ->warn("Could not keep which version of {} was opened: {}", key, recorded.error().message);
    }
    // The loading card is not ended yet if the picture is still being drawn; wait_first_picture
    // ends it from the time noted here.
    if (first_picture_pending(frame)) first_picture_since = frame.input.time;
    else finish_loading(frame.input.time);
}

// Clears what refers to the model that is leaving. It also drops the mark for unsaved annotations,
// so saving has to come before it, as drop_viewer does.
void App::forget_model_state() {
    member_documents = MemberDocuments{};  // a running search is cancelled
    document.reset();
    document_view = DocumentView{};
    panels.tags = TagsPaneState{};
    panels.outliner = OutlinerState{};
    panels.dimension_window = DimensionWindowState{};
    drawer_tab = DrawerTab::None;
    annotations_unsaved = false;
}

void App::drop_viewer() {
    // Needs the viewer still in place, since the annotations are read from its panel. A failed
    // write is reported by toast, but the model closes all the same.
    if (viewer) save_annotations_if_dirty();
    viewer.reset();
    forget_model_state();
}

void App::open_model(std::unique_ptr<ShellViewer> opened) {
    // close_model would not do here: it also releases the renderer's model, which by now is the
    // new one.
    drop_viewer();  // the renderer holds the new model's upload already
    viewer = std::move(opened);
}

void App::close_model() {
    // Noted before the viewer is dropped. With no model open the panes are still reset, but the
    // renderer is left alone, so an upload in progress is not disturbed.
    const bool had_model = viewer != nullptr;
    drop_viewer();
    if (!had_model) return;
    if (services.resources)
        services.resources->write([](TypeMap& map) {
            if (auto* r = map.get<Renderer>()) r->release_model();
            return 0;
        });
    os::return_free_heap();
    log_for(kAppLogTarget)->info("model closed");
}

// One step of the app's state. Launch and hand-off requests come before the upload step, so a load
// they start or replace is already known there. Events are applied after it, and the screenshot
// last, when the outcome of this frame's events is known.
void App::frame_step(ShellFrame& frame) {
    // A change is saved at once; a failed save waits for the next change or the close.
    if (ViewerPanel* panel = viewer_panel(*this); panel && panel->take_annotations_dirty()) {
        annotations_unsaved = true;
        save_annotations_if_dirty();
    }
    viewport_settle_tick(focus_settle);
    take_launch_requests(frame);
    take_handoff(frame);
    step_model_upload(frame);
    std::optional<AppEvent> event;
    while (events_rx_.try_recv(event) == Poll::Value) apply_event(std::move(*event), frame);
    take_screenshot(frame);
    // Runs on each frame, so signing out or changing to an account without staff rights closes the
    // publisher screen without the sign-out code having to do it.
    if (!session || !core::is_staff_session(*session)) {
        publish_ui.reset();
        publisher_mode = false;
    }
    // Keeps the progress row moving about 20 times a second while the user does nothing.
    if (busy_line) frame.repaint.request_after(0.05);
    if (touch_mode && document) {
        // The document sheet covers the view: Escape closes the document and nothing else.
        if (frame.input.presses(Key::Escape) > 0) document.reset();
    } else if (ViewerPanel* panel = viewer_panel(*this); panel && !ImGui::GetIO().WantTextInput) {
        // Skipped while a text field has the keyboard, so typed letters do not trigger viewer
        // commands.
        if (auto t = apply_viewer_shortcuts(*panel, frame.input, perf_counter, frame.window)) toast.set(std::move(*t));
    }
}

// ---------------------------------------------------------------------------
// Frame UI

void App::back_step(ShellFrame& frame) {
    if (frame.input.presses(Key::Back) == 0) return;
    if (touch_mode && document) {  // the document sheet closes alone; its member stays selected
        document.reset();
        return;
    }
    const double now = frame.input.time;
    // A load takes the press whatever its phase: a failed card is dismissed, a cancellable load is
    // asked to stop, and otherwise the press is swallowed so that nothing behind the card changes.
    if (loading) {
        if (loading->phase == LoadingState::Phase::Failed) {
            loading->phase = LoadingState::Phase::Done;
            loading->phase_at = now;
        } else if (loading->cancellable) {
            // This just raises a flag that the work has to notice; the card is not removed here.
            cancel->store(true);
        }
        return;
    }
    ViewerPanel* panel = viewer_panel(*this);
    if (panel && panel->walking()) {
        panel->end_walk();
        // The cursor is held and hidden during a walk, so both have to be undone along with it.
        if (frame.window) {
            frame.window->set_cursor_grab(false);
            frame.window->show_cursor(true);
        }
    } else if (ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId)) {
        // Level 0 closes the whole stack of popups, nested ones included, and gives the focus back
        // to the window below.
        ImGui::ClosePopupToLevel(0, true);
    } else if (windows.help) {
        windows.help = false;
    } else if (panel && panel->composing_comment()) {
        panel->drop_comment();
    } else if (drawer_tab != DrawerTab::None) {
        drawer_tab = DrawerTab::None;
    } else if (panel && panel->dimension_tool_on()) {
        panel->back_dimension_tool();
    } else if (panel && panel->has_selection()) {
        panel->clear_selection();
    } else if (error_line) {
        error_line.reset();
    } else if (viewer && !publisher_mode) {
        // The last resort, reached when nothing else is open or selected. In publisher mode the
        // model is kept.
        close_model();
    }
}

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// A full-width panel along the top at `y`; returns its height.
template <class F>
float top_panel(const char* id, float y, F&& body) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, y));
    // A height of 0 lets ImGui fit the panel to its content.
    ImGui::SetNextWindowSize(ImVec2(display.x, 0));
    // Stays 0 if the body was not drawn, so the next panel then starts at the same y.
    float h = 0;
    if (ImGui::Begin(id, nullptr, kPanelFlags | ImGuiWindowFlags_AlwaysAutoResize)) {
        // Recorded as drawn: a panel's first frame, which only measures it, is not shown.
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        if (!ImGui::GetCurrentWindow()->Hidden) ui::record_area(id, p, ImVec2(p.x + s.x, p.y + s.y));
        body();
        h = ImGui::GetWindowHeight();
    }
    ImGui::End();
    return h;
}

}  // namespace

// An error and a file to load are handled separately, and a request holding neither does nothing,
// so this can be called on each frame.
void App::open_chosen_file(ShellFrame& frame, const OpenFileRequest& file) {
    if (!file.error.empty()) error_line = file.error;
    if (!file.load) return;
    left_start_screen = true;
    start_file_load(frame.repaint, core::utf8_path(*file.load));
}

void App::top_bar_body(ShellFrame& frame) {
    TopBarView view;
    view.session = session ? &*session : nullptr;
    view.staff = session && core::is_staff_session(*session);
    view.publisher_shown = publisher_mode;
    view.model_open = viewer != nullptr;
    if (updater) {
        const UpdateStatus s = update_status_snapshot(*updater->state);
        // The banner exists as soon as there is an updater. While nothing is downloading or ready
        // it keeps its default value.
        UpdateBannerView& banner = view.update.emplace();
        if (s.kind == UpdateStatus::Kind::Downloading) banner = {UpdateBannerView::Kind::Downloading, s.percent, {}};
        if (s.kind == UpdateStatus::Kind::Ready) banner = {UpdateBannerView::Kind::Ready, 0, s.text};
    }
    view.settings = &settings;
    // The bar only reports what was clicked. The requests are carried out after it is drawn,
    // because signing out or closing the model changes the very state the view points to.
    const TopBarRequests r = touch_mode ? touch_top_bar(view) : top_bar(view);
    if (r.show_publisher) publisher_mode = *r.show_publisher;
    if (r.library) close_model();
    open_chosen_file(frame, r.file);
    if (r.restart) restart_to_update(frame.window);
    if (r.sign_out) sign_out();
    if (r.sign_in) back_to_sign_in();
}

// The view holds pointers into App, so it is good for this one call. Requests are acted on once
// the screen has returned and no longer reads them.
void App::projects_page(ShellFrame& frame) {
    ProjectsView view;
    view.session = session ? &*session : nullptr;
    view.list_version = project_list_version;
    view.manifest = &manifest;
    view.busy_line = &busy_line;
    view.progress = progress->read();
    view.offline = working_offline;
    view.saved = &saved_projects;
    view.seen = &seen_versions;
    view.touch = touch_mode;
    view.time = frame.input.time;
    const ProjectsRequests r = projects_screen(form, settings, password_change, project_rows_cache, view);
    if (r.request_repaint) frame.repaint.request();
    if (r.not_on_device)
        toast.set(
            Toast{"This project is not saved on this device yet. Connect to the server to download it.", 3.0f, false});
    if (r.refresh) {
        // The old message is cleared first, so an error seen after the refresh comes from the new
        // attempt.
        error_line.reset();
        refresh_projects(frame.repaint);
    }
    if (r.open_code) open_by_project_code(frame.repaint, *r.open_code);
    if (r.open_project) open_library_project(frame.repaint, r.open_project->first, r.open_project->second);
    open_chosen_file(frame, r.file);
    if (r.send_password_change) start_password_change(frame.repaint);
}

// Stacks the panels from the top down, with y as the running height: a bar of 48 and an error row
// of 30 leave the main area starting at 78. Below them comes either the viewer, the publisher
// screen or the project list.
void App::draw_main(ShellFrame& frame) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    float y = 0;
    if (!(touch_mode && viewer)) y += top_panel("top", y, [&] { top_bar_body(frame); });
    // Left out during a load, as the loading card shows the same progress.
    if (busy_line && !loading) {
        y += top_panel("busy", y, [&] {
            auto [fraction, text] = progress->read();
            if (busy_row(fraction, display_text(text.empty() ? *busy_line : text))) cancel->store(true);
        });
    }
    if (error_line) {
        // A copy is drawn, so closing the row can clear error_line while the text is still in use.
        const std::string text = display_text(*error_line);
        y += top_panel("err", y, [&] {
            if (error_row(text)) error_line.reset();
        });
    }
    if (viewer && !(publisher_mode && session && core::is_staff_session(*session))) {
        main_layout(frame, y);
        return;
    }
    ImGui::SetNextWindowPos(ImVec2(0, y));
    // The height is kept at 1 or more because ImGui takes 0 as a request to fit the content.
    ImGui::SetNextWindowSize(ImVec2(display.x, std::max(display.y - y, 1.0f)));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    if (ImGui::Begin("central", nullptr, kPanelFlags)) {
        const bool staff = session && core::is_staff_session(*session);
        if (publisher_mode && staff) {
            PublishUi& screen = publisher_screen(publish_ui, services, handoff);
            // Set again on each frame, so background work started by the screen holds a repaint
            // handle that is current.
            screen.repaint = [r = frame.repaint](double seconds) { r.request_after(seconds); };
            publish_window(screen, settings.publisher, session);
        } else {
            projects_page(frame);
        }
    }
    ImGui::End();
    ImGui::PopStyleVar();
}

// Needs loading to be set. The state is moved out, drawn and put back at the end; when it has
// expired the early return leaves loading empty, which is how the card finally disappears.
void App::draw_scrim(ShellFrame& frame) {
    const double now = frame.input.time;
    LoadingState state = std::move(*loading);
    loading.reset();
    if (loading_state_expired(state, now)) return;
    auto [fraction, text] = progress->read();
    // The time of the first drawing. The fade is computed from the state after this, and
    // step_model_upload waits for it before preparing the shadow map.
    if (!state.shown_at) state.shown_at = now;
    const float fade = scrim_opacity(state, now);
    const ImVec2 display = ImGui::GetIO().DisplaySize;

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    // At full opacity the alpha is 0.62 * 255, about 158, so the view stays dimly visible behind
    // the card.
    ImGui::PushStyleColor(ImGuiCol_WindowBg,
                          ui::rgba(0, 0, 0, static_cast<int>(std::clamp(0.62f * fade * 255.0f, 0.0f, 255.0f))));
    ImGui::Begin("loading_scrim", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());  // above everything, without taking the focus
    ui::record_area("loading_scrim", ImVec2(0, 0), display);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);

    const CardSizes sizes = loading_card_sizes(display.x);
    const LoadingCardInput in = loading_card_input(state, fraction, text, now, fade);
    LoadingCardInput card = in;
    card.card_width = sizes.width;
    card.touch = touch_mode;
    // The pivot of one half centres the card on the point given, even though its height follows
    // from the content.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(sizes.width, 0));
    // ImGui does not draw a window whose alpha is 0, so a tiny value keeps the card laid out at
    // the very start of the fade.
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(fade, 0.001f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 16.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(sizes.margin, sizes.margin + 4));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::rgba(30, 32, 38));
    ImGui::PushStyleColor(ImGuiCol_Border, ui::rgba(58, 62, 72));
    bool cancel_clicked = false;
    if (ImGui::Begin("loading_panel", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_AlwaysAutoResize)) {
        // Raised after the scrim was, so the card ends up above it. Swapping the two would dim the
        // card and put the scrim in front.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        cancel_clicked = loading_card(card, sizes);
        const ImVec2 p = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
        ui::record_area("loading_panel", p, ImVec2(p.x + s.x, p.y + s.y));
    }
    ImGui::End();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(4);
    // The state itself tells when it next needs drawing, so a card at rest costs fewer frames than
    // one that is fading.
    frame.repaint.request_after(loading_next_frame_in(state, now));
    if (cancel_clicked) cancel->store(true);
    // Without this the card would vanish after a single frame and the load would no longer count
    // as running.
    loading = std::move(state);
}

// Draws one frame. Back is handled first, so whatever it closes is already gone from this picture.
void App::frame_ui(ShellFrame& frame) {
    back_step(frame);
    std::string title(kProgramName);
    if (viewer) {
        // A name made of blanks alone is treated as no name, and the title is then just the
        // program's.
        const std::string name = core::unicode::trim(open_name);
        if (!name.empty()) title = name + " - " + std::string(kProgramName);
    }
    // The window is called when the title differs from the last one set, not on each frame.
    if (title != window_title) {
        if (frame.window) frame.window->set_title(title);
        window_title = title;
    }
    // The ready update's toast, once per run.
    if (auto text = ready_update_toast(updater, update_toast_shown)) toast.set(Toast{std::move(*text), 10.0f, false});
    // Someone who is signed out gets past the start screen once left_start_screen is set, for
    // instance by opening a file or choosing to skip.
    if (session || left_start_screen) {
        draw_main(frame);
        if (loading) draw_scrim(frame);
        // Asks for about 30 frames a second while a toast is up, so that it can go away without
        // any input. The touch layout passes an offset of 96.
        if (show_toast(toast, frame.input.time, touch_mode ? 96.0f : 0.0f)) frame.repaint.request_after(1.0 / 30.0);
    } else {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(display);
        const ImGuiWindowFlags flags = touch_mode ? kPanelFlags : kPanelFlags | ImGuiWindowFlags_NoScrollbar;
        if (ImGui::Begin("start", nullptr, flags)) {
            StartView view;
            view.busy_line = &busy_line;
            view.error_line = &error_line;
            view.waiting = waiting_bakes_text(pending_bakes);
            view.touch = touch_mode;
            view.time = frame.input.time;
            // The screen fills in form and returns what was chosen; the sign-in or load is started
            // afterwards and reports back through later frames.
            const SignInRequests r = sign_in_screen(form, settings.client_id, view);
            if (r.sign_in) start_sign_in(frame.repaint);
            if (r.skip) left_start_screen = true;
            if (r.demo) start_demo_load(frame.repaint);
            if (r.open_code) open_by_project_code(frame.repaint, *r.open_code);
        }
        ImGui::End();
        // Drawn after the start window has ended, so a load begun from this screen gets its card
        // in the same frame.
        if (loading) draw_scrim(frame);
        if (show_toast(toast, frame.input.time, touch_mode ? 96.0f : 0.0f)) frame.repaint.request_after(1.0 / 30.0);
    }
}

}  // namespace kivoro::app
