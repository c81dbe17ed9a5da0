// A presented frame is a whole screen: run_window under the test program's
// own Xvfb with the real App; each frame's record and ImGui's draw data are
// read in after_frame, input comes as SDL events, then the window is closed.
#include <gtest/gtest.h>

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/app/render/gpu.hpp"
#include "kivoro/app/render/warm_up.hpp"
#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/uikit/icons.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;

// What the presented frames showed.
struct Shown {
    std::set<std::string> first_areas;  // recorded panel areas of the first frame
    std::vector<std::string> undrawn;   // "frame N: name" for each window a frame filled but did not draw
    bool clicked = false;
    bool closed_by_deadline = false;
};

// Pushes `event` to the window's queue, the way the window system hands it over.
void push(SDL_Event event) { SDL_PushEvent(&event); }

void click_at(float x, float y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = static_cast<int>(x);
    e.motion.y = static_cast<int>(y);
    push(e);
    for (const Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
        e = SDL_Event{};
        e.type = type;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.button.clicks = 1;
        e.button.x = static_cast<int>(x);
        e.button.y = static_cast<int>(y);
        push(e);
    }
}

// A scratch home for one run of the real window: the known folders below
// it, the test program's own display; removed at the end of the scope.
struct ScratchHome {
    ScratchHome() {
        fs::remove_all(root);
        fs::create_directories(root / "home");
        for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                        {"XDG_DATA_HOME", "data"},
                                        {"XDG_CONFIG_HOME", "config"},
                                        {"LOCALAPPDATA", "local"}})
            env.set(name, root / sub);
#ifdef _WIN32
        // The roaming data folder is a known folder there, placed by the registry
        // (the window is Wine's, on the display Wine draws on).
        known.redirect(L"AppData", root / "home" / "AppData" / "Roaming");
        fs::create_directories(root / "home" / "AppData" / "Roaming");
#else
        env.set("DISPLAY", test::xvfb_environment->display());
#endif
    }
    ~ScratchHome() { fs::remove_all(root); }
    const fs::path root = fs::temp_directory_path() /
                          ("kivoro-first-frame-" + std::to_string(os::current_process_id()));
    kivoro::testing::ScopedEnv env;
#ifdef _WIN32
    test::ShellFolders known;
#endif
};

// Runs the real window with `args` in a scratch home, recording each frame
// into `record`; `after_frame` sees each presented frame (the record is
// cleared after it) and closes the window by returning true. Closed after
// 60 s otherwise: true then.
bool run_real_window(const std::vector<std::string>& args, ui::FrameRecord& record,
                     const std::function<bool(App&)>& after_frame) {
    ScratchHome home;
    std::mutex m;
    std::condition_variable cv;
    bool done = false, closed_by_deadline = false;
    // A window that never shows what is waited for would wait for input for good.
    std::thread deadline([&] {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
        closed_by_deadline = true;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        push(quit);
    });
    ui::set_recorder(&record);
    bool closing = false;
    WindowOptions options = native_options();
    options.after_frame = [&](App& app) {
        if (after_frame(app) && !closing) {
            closing = true;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            push(quit);
        }
        record.clear();
    };
    LaunchArgs launch = parse_launch_args(args, core::parse_project_code);
    // The window makes its own context current; the other tests' headless one
    // (made current again when they next use it) must not be.
    HeadlessGl::release_current();
    const core::Done shown = run_window(
        options, [&](ShellCreation& c) { return std::make_unique<App>(std::move(launch), shell_services(c)); });
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    deadline.join();
    ui::set_recorder(nullptr);
    EXPECT_EQ(core::failure_text(shown), std::nullopt);
    return closed_by_deadline;
}

// Runs the real window with `args` in a scratch home. With `click`, the
// button of that label is clicked once a frame shows it. The window closes
// once a presented frame shows the area `until` (after the click, if any),
// or after 60 s.
Shown run_until(const std::vector<std::string>& args, const std::string& click, const std::string& until) {
    Shown seen;
    ui::FrameRecord record;
    uint64_t frames = 0;
    seen.closed_by_deadline = run_real_window(args, record, [&](App&) {
        ++frames;
        std::set<const ImDrawList*> drawn;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; data && i < data->CmdListsCount; ++i) drawn.insert(data->CmdLists[i]);
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
            if (!w->Active || (w->Flags & ImGuiWindowFlags_ChildWindow) || drawn.count(w->DrawList)) continue;
            unsigned elements = 0;  // a window that drew nothing (a clear scrim) has no list to draw
            for (const ImDrawCmd& cmd : w->DrawList->CmdBuffer) elements += cmd.ElemCount;
            if (elements > 0) seen.undrawn.push_back("frame " + std::to_string(frames) + ": " + w->Name);
        }
        std::set<std::string> areas;
        for (const auto& w : record.widgets)
            if (w.kind == "area") areas.insert(w.id);
        if (frames == 1) seen.first_areas = areas;
        if (!click.empty() && !seen.clicked) {
            if (const auto* b = record.find(click); b && b->kind == "button") {
                click_at((b->rect[0] + b->rect[2]) * 0.5f, (b->rect[1] + b->rect[3]) * 0.5f);
                seen.clicked = true;
            }
            return false;
        }
        return areas.count(until) > 0;
    });
    return seen;
}

// Every presented frame draws every window it filled: the first one of a
// start with the sample already has the top bar and the loading card, and
// the frame after the click that skips the sign-in already has the top bar.
TEST(FirstFrame, EveryPresentedFrameDrawsTheWindowsItFilled) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    const std::string sample = (fs::path(bin) / "sample" / "sample-frame.kmodel").string();
    struct Case {
        const char* start;
        std::vector<std::string> args;
        std::string click;
        std::string until;
        std::vector<std::string> first_areas;  // on screen in the first frame
    };
    const Case cases[] = {
        {"the sample from the command line", {sample}, "", "top", {"top", "loading_panel"}},
        {"the sign-in screen, then a click that skips it", {}, "Open a local file without signing in", "top", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const Shown f = run_until(c.args, c.click, c.until);
        EXPECT_FALSE(f.closed_by_deadline) << "no frame showed " << c.until;
        EXPECT_EQ(f.clicked, !c.click.empty());
        EXPECT_TRUE(f.undrawn.empty()) << ::testing::PrintToString(f.undrawn);
        for (const auto& a : c.first_areas) EXPECT_TRUE(f.first_areas.count(a)) << a;
    }
}

// The real window's tool bar draws its icons from the pictures made while
// the window opened: every tool-bar texture was made from one, and each holds
// exactly the pixels the cache makes when it has none.
TEST(FirstFrame, TheToolBarsIconsAreTheirPicturesMadeAhead) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    const auto pictures = button_icon_pictures(kIconButtonWidth, kIconButtonHeight, 1.0f);
    size_t drawn = 0, from_ahead = 0;
    std::vector<std::string> differing;
    ui::FrameRecord record;
    const bool closed_by_deadline = run_real_window(
        {(fs::path(bin) / "sample" / "sample-frame.kmodel").string()}, record, [&](App&) {
            // "Frame entire model" (icon 6) drawn: the whole tool bar is.
            const bool tool_bar = record.find("Frame entire model") &&
                                  std::any_of(pictures.begin(), pictures.end(), [](const auto& p) {
                                      return p.first == 6 && icon_cache().holds(p.first, static_cast<int>(p.second));
                                  });
            if (!tool_bar) return false;
            for (const auto& [index, pixels] : pictures) {
                if (!icon_cache().holds(index, static_cast<int>(pixels))) continue;
                ++drawn;
                const auto texture = icon_cache().texture(index, static_cast<int>(pixels));
                std::vector<uint8_t> shown(size_t{pixels} * pixels * 4);
                if (texture)
                    glGetTextureImage(static_cast<GLuint>(reinterpret_cast<intptr_t>(texture->id)), 0, GL_RGBA,
                                      GL_UNSIGNED_BYTE, static_cast<GLsizei>(shown.size()), shown.data());
                if (!texture || shown != icon_pixels(index, pixels))
                    differing.push_back(std::to_string(index) + " at " + std::to_string(pixels));
            }
            from_ahead = icon_cache().made_from_ahead();
            return true;
        });
    ASSERT_FALSE(closed_by_deadline) << "no frame showed the tool bar";
    EXPECT_GE(drawn, 12u);  // the tool bar's image icons
    EXPECT_EQ(from_ahead, drawn);
    EXPECT_TRUE(differing.empty()) << ::testing::PrintToString(differing);
}

// The window's first frame is drawn before the GL worker's context is
// made; a model opened at start is still made by the worker, which the
// renderer holds once the model is on screen. (Windows makes no shared
// context: a second thread's ends the program under Wine.)
TEST(FirstFrame, AModelOpenedAtStartHasTheGlWorkerOnceShown) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    std::optional<bool> worker_at_first, worker_once_shown;
    ui::FrameRecord record;
    const bool closed_by_deadline = run_real_window({(fs::path(bin) / "sample" / "sample-frame.kmodel").string()},
                                                    record, [&](App& app) {
                                                        if (!app.services.resources) return false;
                                                        return app.services.resources->write([&](TypeMap& map) {
                                                            const auto* r = map.get<Renderer>();
                                                            if (!r) return false;
                                                            if (!worker_at_first)
                                                                worker_at_first = r->worker != nullptr;
                                                            if (!app.viewer || app.loading || !r->last_frame)
                                                                return false;
                                                            worker_once_shown = r->worker != nullptr;
                                                            return true;
                                                        });
                                                    });
    ASSERT_FALSE(closed_by_deadline) << "the model never came on screen";
    EXPECT_EQ(worker_at_first, false);
#ifdef _WIN32
    EXPECT_EQ(worker_once_shown, false);
#else
    EXPECT_EQ(worker_once_shown, true);
#endif
}

// Behind the first frame each pipeline a picture draws is drawn once on a
// GL context of its own, so that the driver builds its code there and not
// in the first scene: every one links and none gives a GL error. A window
// closed while that runs stops it and closes. (Windows makes no second context.)
TEST(FirstFrame, EachPipelineIsDrawnOnceAheadOnAContextOfItsOwn) {
    const char* bin = std::getenv("KIVORO_BINARY_DIR");
    if (!bin || !*bin) GTEST_SKIP() << "KIVORO_BINARY_DIR is not set";
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    const std::string sample = (fs::path(bin) / "sample" / "sample-frame.kmodel").string();
    std::optional<bool> warming;
    std::optional<PipelineWarmUp::Outcome> outcome;
    ui::FrameRecord record;
    const auto renderer_once_shown = [](App& app, const std::function<void(Renderer&)>& look) {
        if (!app.services.resources) return false;
        return app.services.resources->write([&](TypeMap& map) {
            auto* r = map.get<Renderer>();
            if (!r || !app.viewer || app.loading || !r->last_frame) return false;
            look(*r);
            return true;
        });
    };
    ASSERT_FALSE(run_real_window({sample}, record, [&](App& app) {
        return renderer_once_shown(app, [&](Renderer& r) {
            warming = r.warm_up != nullptr || r.warmed.has_value();
            if (r.warm_up) test::wait_until([&] { return r.end_warm_up(); }, 30.0);
            outcome = r.warmed;
        });
    })) << "the model never came on screen";
#ifdef _WIN32
    EXPECT_EQ(warming, false);
#else
    ASSERT_EQ(warming, true);
    ASSERT_TRUE(outcome) << "the pipelines were still being drawn 30 s after the model came on screen";
    EXPECT_TRUE(outcome->current);
    EXPECT_EQ(outcome->draws, PipelineWarmUp::kPipelines);
    EXPECT_EQ(outcome->textured, PipelineWarmUp::kTexturedDraws);
    EXPECT_EQ(outcome->unlinked, 0u);
    EXPECT_EQ(outcome->gl_errors, 0u);
    // Closed at the first frame that has the renderer, while the pipelines are drawn.
    warming.reset();
    EXPECT_FALSE(run_real_window({sample}, record, [&](App& app) {
        if (!app.services.resources) return false;
        return app.services.resources->write([&](TypeMap& map) {
            const auto* r = map.get<Renderer>();
            if (r && r->warm_up) warming = !r->warm_up->outcome().has_value();
            return r && r->warm_up;
        });
    }));
    EXPECT_TRUE(warming.has_value());
#endif
}

// The publisher with nothing else to draw: a button that appears in a column
// fitted to its contents gets a frame with the column at its new width, and
// a running job's lines each reach the screen while the job runs.
TEST(FirstFrame, ThePublisherIsRedrawnForItsFittedColumnsAndItsJobsLines) {
    if (test::xvfb_environment->display().empty()) FAIL() << "no X display (scripts/services.d/xvfb.bash)";
    ScratchHome home;
    std::mutex m;
    std::condition_variable cv;
    bool done = false, quit_by_deadline = false, fitted = false;
    int line_shown = 0;  // the last of the job's lines a frame showed
    std::optional<RepaintHandle> repaint;
    // Past this the window would only be drawn again by its 30-second save.
    std::thread deadline([&] {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) return;
        quit_by_deadline = true;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        push(quit);
    });
    ui::FrameRecord record;
    ui::set_recorder(&record);
    enum class Step { Publisher, Fitting, Job, Closing } step = Step::Publisher;
    WindowOptions options = native_options();
    options.after_frame = [&](App& app) {
        if (step == Step::Publisher && record.find("Folders and tools")) {
            // As a login that worked saves the password: on a worker, which asks for a frame.
            app.settings.publisher.ssh_password_saved = "00";
            std::thread([&] { repaint->request(); }).join();
            step = Step::Fitting;
        } else if (step == Step::Fitting) {
            const ui::RecordedWidget* b = record.find("Forget saved password");
            ImGuiContext& g = *ImGui::GetCurrentContext();
            for (int n = 0; b && n < g.Tables.GetMapSize(); ++n)
                if (const ImGuiTable* t = g.Tables.TryGetMapData(n); t && t->LastFrameActive == g.FrameCount)
                    for (int c = 0; c < t->ColumnsCount; ++c) {
                        const ImGuiTableColumn& col = t->Columns[c];
                        if (b->rect[0] >= col.MinX && b->rect[0] < col.MaxX && b->rect[2] <= col.ClipRect.Max.x + 0.5f)
                            fitted = true;
                    }
            if (fitted) {
                start_titled_job(*app.publish_ui, "Lines", [&](const core::StatusFn& status) -> core::Done {
                    for (int i = 1; i <= 3; ++i) {
                        status("line " + std::to_string(i));
                        std::unique_lock lock(m);
                        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return line_shown == i || done; }))
                            return core::failed("line " + std::to_string(i) + " never reached the screen");
                    }
                    return core::done();
                });
                step = Step::Job;
            }
        } else if (step == Step::Job) {
            for (int i = 1; i <= 3; ++i)
                if (record.has_text_containing("Lines \xE2\x80\x94 line " + std::to_string(i))) {
                    std::lock_guard lock(m);
                    line_shown = i;
                    cv.notify_all();
                }
            if (record.has_text_containing("Lines \xE2\x80\x94 done")) {
                step = Step::Closing;
                SDL_Event quit{};
                quit.type = SDL_QUIT;
                push(quit);
            }
        }
        record.clear();
    };
    HeadlessGl::release_current();
    const core::Done shown = run_window(options, [&](ShellCreation& c) {
        repaint = c.repaint;
        auto app = std::make_unique<App>(LaunchArgs{}, shell_services(c));
        app->session = core::Session{"https://example.invalid", "token", "calvorin", "Calvorin", 0, {}};
        app->publisher_mode = true;
        return app;
    });
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    deadline.join();
    ui::set_recorder(nullptr);
    EXPECT_EQ(core::failure_text(shown), std::nullopt);
    EXPECT_FALSE(quit_by_deadline) << "the window stopped being drawn";
    EXPECT_TRUE(fitted) << "the fitted column kept the width it had before the button";
    EXPECT_EQ(step, Step::Closing) << "the job's lines did not all reach the screen (" << line_shown << ")";
}

}  // namespace
}  // namespace kivoro::app
