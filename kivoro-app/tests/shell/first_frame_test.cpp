// A presented frame is a whole screen: run_window under the test program's
// own Xvfb with the real App; each frame's record and ImGui's draw data are
// read in after_frame, input comes as SDL events, then the window is closed.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/app/shell/app.hpp"
#include "kivoro/app/shell/launch_args.hpp"
#include "kivoro/app/shell/startup.hpp"
#include "kivoro/app/shell/window.hpp"
#include "kivoro/app/uikit/ui.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/headless_gl.hpp"
#include "kivoro/testing/scratch_files.hpp"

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

// Runs the real window with `args` in a scratch home. With `click`, the
// button of that label is clicked once a frame shows it. The window closes
// once a presented frame shows the area `until` (after the click, if any),
// or after 60 s.
Shown run_until(const std::vector<std::string>& args, const std::string& click, const std::string& until) {
    const fs::path root = fs::temp_directory_path() /
                          ("kivoro-first-frame-" + std::to_string(os::current_process_id()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    kivoro::testing::ScopedEnv env;
    for (const auto& [name, sub] : {std::pair{"HOME", "home"},
                                    {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"LOCALAPPDATA", "local"}})
        env.set(name, root / sub);
#ifdef _WIN32
    // The roaming data folder is a known folder there, placed by the registry
    // (the window is Wine's, on the display Wine draws on).
    test::ShellFolders known;
    known.redirect(L"AppData", root / "home" / "AppData" / "Roaming");
    fs::create_directories(root / "home" / "AppData" / "Roaming");
#else
    env.set("DISPLAY", test::xvfb_environment->display());
#endif

    Shown seen;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // A window that never shows `until` would wait for input for good.
    std::thread deadline([&] {
        std::unique_lock lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) return;
        seen.closed_by_deadline = true;
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        push(quit);
    });
    ui::FrameRecord record;
    ui::set_recorder(&record);
    uint64_t frames = 0;
    bool closing = false;
    WindowOptions options = native_options();
    options.after_frame = [&](App&) {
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
        } else if (!closing && areas.count(until)) {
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
        options,
        [&](ShellCreation& c) { return std::make_unique<App>(std::move(launch), shell_services(c)); });
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    deadline.join();
    ui::set_recorder(nullptr);
    fs::remove_all(root);
    EXPECT_EQ(core::failure_text(shown), std::nullopt);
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

}  // namespace
}  // namespace kivoro::app
