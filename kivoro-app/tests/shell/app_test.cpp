// The application record through its real frame UI (ui driver): loads behind
// the scrim, failures, cancel, generations, Back, hand-off commands, the
// account roads, saving and screenshots.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include <imgui.h>
#include <imgui_internal.h>

#include "kivoro/core/handoff/handoff.hpp"
#include "kivoro/core/model/baked.hpp"
#include "kivoro/os/threads.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/app/screens/readout.hpp"
#include "kivoro/app/shell/desktop_panels.hpp"
#include "kivoro/app/store/locations.hpp"
#include "kivoro/testing/app/ui_driver.hpp"
#include "kivoro/testing/gpu_fixture.hpp"
#include "kivoro/testing/fifo.hpp"
#include "kivoro/testing/scratch_files.hpp"  // after the drivers: it brings in <windows.h>

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using testing::TestFolders;
using testing::UiDriver;

// Fixture for the tests that drive the application through UiDriver. gtest builds a new one for
// each test, so every test has its own folders: the services given to the driver come from them,
// and the model files are written under their root.
class AppTest : public ::testing::Test {
protected:
    // The skip is raised here and not in the tests, because gtest leaves the body out after a skip
    // in SetUp; no body has to check for a context before it builds its UiDriver.
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    // Writes the small test model under the given name and returns its path. The file's stem is
    // what the tests expect to read back, so "Hall.kmodel" shows as "Hall". A failed write is
    // reported with EXPECT, since ASSERT cannot be used in a function that returns a value; the
    // path is returned even then.
    fs::path model_file(const std::string& name) {
        const fs::path p = folders.root / name;
        auto m = core::testing::small_model();
        auto r = core::write_baked_model(m, p);
        EXPECT_TRUE(r.ok());
        return p;
    }
    // Ctrl+Print held until a toast shows, `held` frames more, then let go;
    // whether the toast came.
    static bool take_screenshot(UiDriver& d, int held = 0) {
        // Ctrl goes down before Print and comes up after it, so Print is never seen alone.
        d.hold(Key::LeftCtrl, true);
        d.hold(Key::Print, true);
        // A toast that is already up would end this wait at once, so a caller taking a second
        // picture has to clear the old toast first.
        const bool toast = d.run_until([&] { return d.app().toast.toast.has_value(); });
        d.frames(held);
        d.hold(Key::Print, false);
        d.hold(Key::LeftCtrl, false);
        // One frame with both keys up, so that a later call starts with a new press and not with a
        // continued hold.
        d.frame();
        return toast;
    }
    TestFolders folders;
};

// A demo download that waits until the load is cancelled (or released).
struct BlockingDownload {
    std::mutex m;
    // Nothing in this struct notifies it. The wait below ends by its 5 ms timeout, and then both
    // release and the cancel flag are read again.
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> calls{0};
    AccountClient client() {
        AccountClient c = AccountClient::real();
        // The lambda keeps a pointer to this object, so the object must outlive every call of the
        // client. The tests declare it before the UiDriver, which is therefore destroyed first.
        c.download_demo_model = [this](std::string, fs::path, std::function<void(float)> progress,
                                       const std::atomic<bool>* cancel) -> core::Outcome<fs::path> {
            // Counted before the wait, so calls == 1 tells a test that the worker is inside the
            // download and not merely started.
            ++calls;
            // Half is reported once and then nothing more, which leaves the load standing in
            // mid-download for as long as a test wants to look at it.
            progress(0.5f);
            std::unique_lock lock(m);
            while (!release && !cancel->load()) cv.wait_for(lock, std::chrono::milliseconds(5));
            // Cancel and release leave by the same failure, so this client never yields a path.
            // The text also serves as a probe: a test that finds no error line knows that a
            // cancelled load's failure is not shown.
            return core::failed("loading was cancelled");
        };
        return c;
    }
    ~BlockingDownload() {
        std::lock_guard lock(m);
        release = true;
    }
};

TEST_F(AppTest, FileOnTheCommandLineLoadsBehindTheScrimAndTitlesTheWindow) {
    LaunchArgs launch;
    launch.open_path = model_file("Hall.kmodel");
    UiDriver d(launch, folders.services());
    d.frame();
    // ASSERT, because the next line reads through loading; the same holds for the other fatal
    // checks placed before a dereference.
    ASSERT_TRUE(d.app().loading);
    EXPECT_EQ(d.app().loading->name_line, "Hall");
    // No click has been made: a path on the command line takes the application past the start
    // screen within the first frame.
    EXPECT_TRUE(d.app().left_start_screen);
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    // Done once the first picture is drawn (a software rasteriser pieces it over frames).
    ASSERT_TRUE(d.run_until([&] { return d.app().loading->phase == LoadingState::Phase::Done; }));
    d.frame();
    EXPECT_EQ(d.window().title, "Hall - Calvorin Kivoro");
    EXPECT_FALSE(d.app().error_line);
    EXPECT_FALSE(d.app().busy_line);
    auto [fraction, text] = d.app().progress->read();
    EXPECT_FLOAT_EQ(fraction, 1.0f);  // 0.3 + 0.7 × 1.0 from the baked reader's "Done"
    EXPECT_EQ(text, "Done");
    d.frames(12, 0.02);  // 0.24 s: the scrim has faded out and is gone
    EXPECT_FALSE(d.app().loading);
    EXPECT_FALSE(d.record().find("loading_scrim"));
    EXPECT_TRUE(d.record().find("viewer"));
}

// On a software rasteriser the card stays up while the model's first picture
// is drawn a piece a frame (here a step a frame); the picture it then shows is
// the one a single frame draws, and the still view asks for no more frames.
TEST_F(AppTest, TheCardStaysUntilTheFirstPictureIsCompleteWhichIsTheOneFramePicture) {
    LaunchArgs launch;
    launch.open_path = model_file("Hall.kmodel");
    UiDriver d(launch, folders.services());
    d.frame();
    // The renderer's address is taken out of the callback once and used between frames for the
    // rest of the test, so the map has to keep this same Renderer throughout.
    Renderer* r = d.resources().write([](TypeMap& map) { return map.get<Renderer>(); });
    ASSERT_NE(r, nullptr);
    r->software = true;  // the picture is pieced on hardware contexts too
    // The time allowed per frame is set to nothing before the model arrives, so that its first
    // picture is spread over enough frames for the loop below to observe.
    r->piece_seconds = 0.0;
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    int frames = 0;
    // The bound of 1000 ends the loop if the picture never completes; the check on last_frame
    // after it then fails the test instead of letting it hang.
    for (; r->picture_pending() && frames < 1000; ++frames) {
        ASSERT_TRUE(d.app().loading);
        EXPECT_EQ(d.app().loading->phase, LoadingState::Phase::Running);
        EXPECT_TRUE(d.record().find("loading_panel"));
        EXPECT_FALSE(r->last_frame);  // nothing of the model shown yet
        d.frame();
    }
    // Guards the loop itself. Had the picture been finished in a single frame, the checks inside
    // would have passed after hardly a turn and proved nothing.
    EXPECT_GT(frames, 4);
    ASSERT_TRUE(r->last_frame);
    // The phase is read a frame after the picture completes. loading must still be set then, since
    // Done begins the fade and does not remove the card.
    d.frame();
    ASSERT_TRUE(d.app().loading);
    EXPECT_EQ(d.app().loading->phase, LoadingState::Phase::Done);

    const auto pieced = testing::read_resolve(*r);
    // Marked stale so that the single frame used for comparison cannot lean on the shadows that
    // the pieced drawing left behind.
    r->shadow_cache.mark_stale();
    FrameStats stats;
    d.resources().write([&](TypeMap&) {
        // Drawn from the same last_frame description, so a difference in the pixels can come only
        // from how the work was divided.
        r->render_frame(*r->last_frame, 1.0f, stats);
        return 0;
    });
    EXPECT_EQ(testing::read_resolve(*r), pieced);

    d.frames(12, 0.02);  // the card fades out
    EXPECT_FALSE(d.app().loading);
    // A still view's frames keep the picture: a marker put into it stays.
    const float red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
    glClearTexImage(r->targets->resolve.id(), 0, GL_RGBA, GL_FLOAT, red);
    d.frames(2);
    const auto kept = testing::read_resolve(*r);
    EXPECT_EQ(testing::pixel(kept, r->targets->width, r->targets->width / 2, r->targets->height / 2).r, 255);
    // Green is checked as well as red, because a white or pale pixel of a redrawn picture would
    // also have full red.
    EXPECT_EQ(testing::pixel(kept, r->targets->width, r->targets->width / 2, r->targets->height / 2).g, 0);
    // Requests and deadlines left by earlier frames are drained first; passing a time an hour
    // ahead makes a pending deadline count as due. What is found after the next frame was then
    // asked for by that frame.
    d.repaint().take_request();
    d.repaint().take_deadline_due(RepaintHandle::Clock::now() + std::chrono::hours(1));
    d.frame();
    EXPECT_FALSE(d.repaint().take_request());
    EXPECT_FALSE(d.repaint().deadline());
}

// A loaded model starts the automatic quality afresh: what slow frames of the
// previous model left in the controller cannot drop the tier in the new one's first frames.
TEST_F(AppTest, LoadRestartsTheAutomaticQualityTimers) {
    LaunchArgs launch;
    launch.open_path = model_file("Slow.kmodel");
    UiDriver d(launch, folders.services());
    d.frame();
    AutoQuality& q = auto_quality_of(d.app());
    // The controller is put in the state of one that has been seeing slow frames. The 0.5 and 0.7
    // differ from the 2.0 and 0.0 expected after the load, so the checks cannot pass on values
    // that were left untouched.
    q.cooldown_seconds = 0.5f;
    q.slow_seconds = 0.7f;
    q.fast_seconds = 0;
    q.smoothed_ms = 90;
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    // The load raises the cooldown to at least 2 s and does not simply set it: 0.5 becomes 2.0
    // here, while the 2.5 written below comes through the second load as 2.5.
    EXPECT_EQ(q.cooldown_seconds, 2.0f);
    EXPECT_EQ(q.slow_seconds, 0.0f);
    EXPECT_EQ(q.smoothed_ms, q.target_ms);
    q.cooldown_seconds = 2.5f;  // a longer cooldown is kept
    // Kept only to notice the change of viewer. The second load replaces the object, so the
    // pointer is compared and not read through.
    const auto* first = d.app().viewer.get();
    d.app().start_file_load(RepaintHandle(), launch.open_path.value());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer.get() != first; }));
    EXPECT_EQ(q.cooldown_seconds, 2.5f);
}

// Opens a good model, then a file that is no model, and checks three things in turn: what the
// failed card shows, that the first model and its title are still in place, and how long the card
// stays.
TEST_F(AppTest, DamagedModelFailsWithItsTextAndKeepsTheOpenViewer) {
    LaunchArgs launch;
    launch.open_path = model_file("Good.kmodel");
    UiDriver d(launch, folders.services());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    // 20 frames of 0.02 s, 0.4 s in all, let the first load's card fade out, so the card looked at
    // below belongs to the failed load.
    d.frames(20, 0.02);
    const fs::path bad = folders.root / "Broken.kmodel";
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before the load starts.
    std::ofstream(bad) << "CKMODEL1 not really";
    d.app().start_file_load(RepaintHandle(), bad);
    ASSERT_TRUE(d.run_until([&] { return d.app().error_line.has_value(); }));
    // The driver's clock, which moves by the step given to each frame. The loops at the end of the
    // test depend on that to reach their times.
    const double failed_at = d.now();
    d.frame();
    EXPECT_TRUE(d.record().has_text("Load failed"));
    EXPECT_TRUE(d.record().has_text("Unable to load this project."));
    EXPECT_TRUE(d.record().has_text("Failed"));
    // A load that has failed has nothing left to cancel, so the button must be gone while the card
    // is still up.
    EXPECT_FALSE(d.record().find("Cancel"));
    EXPECT_TRUE(d.record().has_text(*d.app().error_line));  // the loader's text in the error row
    EXPECT_TRUE(d.record().find("Dismiss"));
    ASSERT_TRUE(d.app().viewer);
    EXPECT_EQ(d.app().viewer->model().code, "12345AB");
    EXPECT_EQ(d.window().title, "Good - Calvorin Kivoro");
    while (d.now() - failed_at < 2.1) d.frame(0.05);
    // The failed card has to stand for at least 2.1 s and be gone once 2.2 s have passed. The
    // second loop takes finer steps to land close to that upper bound.
    EXPECT_TRUE(d.record().find("loading_scrim"));
    while (d.now() - failed_at < 2.2) d.frame(0.02);
    EXPECT_FALSE(d.app().loading);
    EXPECT_FALSE(d.record().find("loading_scrim"));
}

#ifndef _WIN32
// A FIFO named like a model fails the load with its sentence: the load's
// worker is not left waiting for a writer where no cancel reaches it.
TEST_F(AppTest, AFifoNamedLikeAModelFailsTheLoadAtOnce) {
    const fs::path fifo = folders.root / "Pipe.kmodel";
    ASSERT_TRUE(kivoro::testing::make_fifo(fifo));
    LaunchArgs launch;
    launch.open_path = fifo;
    UiDriver d(launch, folders.services());
    // Declared after the driver and so destroyed before it: a worker still blocked on the FIFO
    // gets its writer before the driver is taken down.
    const kivoro::testing::FifoWriterAtEnd let_go{fifo};  // a failing test's worker ends
    ASSERT_TRUE(d.run_until([&] { return d.app().error_line.has_value(); }));
    // The exact text shows that the load was refused for the kind of file, and not because its
    // contents failed to parse.
    EXPECT_EQ(*d.app().error_line, "io: it is not a regular file");
    d.frame();
    EXPECT_TRUE(d.record().has_text("Load failed"));
    EXPECT_TRUE(d.record().has_text(*d.app().error_line));
}
#endif

// Cancels a demo load that is held in mid-download. The client then returns a failure, and the
// test shows that it is treated as an end without result: no error line, no open name, the plain
// window title.
TEST_F(AppTest, CancelEndsTheLoadWithoutAnErrorOrATitle) {
    BlockingDownload download;
    auto s = folders.services();
    s.client = download.client();
    LaunchArgs launch;
    launch.demo = true;
    UiDriver d(launch, std::move(s));
    d.frames(3);
    ASSERT_TRUE(d.app().loading);
    EXPECT_EQ(d.app().loading->name_line, "Vorlen Main");
    // Two different texts are in play. The progress text ends in the single character … (E2 80 A6
    // in UTF-8), while the card drawn a frame later has three full stops.
    ASSERT_TRUE(d.run_until([&] { return d.app().progress->read().second == "Downloading\xE2\x80\xA6"; }));
    d.frame();
    EXPECT_TRUE(d.record().has_text("Downloading project..."));
    ASSERT_TRUE(d.click("Cancel"));
    // The wait asks for Done with loading still set. A cancelled load goes straight to the fade
    // and not through Failed, which would hold the card up with an error.
    ASSERT_TRUE(d.run_until([&] { return d.app().loading && d.app().loading->phase == LoadingState::Phase::Done; }));
    EXPECT_FALSE(d.app().error_line);
    EXPECT_EQ(d.app().open_name, "");
    EXPECT_EQ(d.window().title, "Calvorin Kivoro");
}

TEST_F(AppTest, ANewerLoadCancelsTheOlderAndDropsItsResult) {
    BlockingDownload download;
    auto s = folders.services();
    s.client = download.client();
    UiDriver d(LaunchArgs{}, std::move(s));
    // Set by hand because these launch arguments name no model; a load started from code does not
    // have to come from the start screen.
    d.app().left_start_screen = true;
    d.app().start_demo_load(RepaintHandle());
    // Starting another load puts a new flag in the application, so the first load's flag must be
    // held separately to be seen set afterwards.
    auto first_cancel = d.app().cancel;
    // Without this wait the second load could begin before the first worker had reached the
    // download, and no late result would have to be dropped.
    ASSERT_TRUE(d.run_until([&] { return download.calls == 1; }));
    d.app().start_file_load(RepaintHandle(), model_file("Second.kmodel"));
    EXPECT_TRUE(first_cancel->load());
    EXPECT_FALSE(d.app().cancel->load());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    d.frames(30, 0.02);  // the first load's cancelled result arrives and is dropped
    EXPECT_FALSE(d.app().error_line);
    EXPECT_EQ(d.window().title, "Second - Calvorin Kivoro");
}

TEST_F(AppTest, AJobThatThrowsOrCannotStartFailsTheLoad) {
    auto s = folders.services();
    // Throws on the load's worker instead of returning a failure. The exception must be caught
    // there and become the fixed sentence below; its own text, "boom", is not shown.
    s.client.download_demo_model = [](std::string, fs::path, std::function<void(float)>,
                                      const std::atomic<bool>*) -> core::Outcome<fs::path> {
        throw std::runtime_error("boom");
    };
    UiDriver d(LaunchArgs{}, std::move(s));
    d.app().left_start_screen = true;
    d.app().start_demo_load(RepaintHandle());
    ASSERT_TRUE(d.run_until([&] { return d.app().error_line.has_value(); }));
    EXPECT_EQ(*d.app().error_line, "Loading stopped unexpectedly.");
    EXPECT_EQ(d.app().loading->phase, LoadingState::Phase::Failed);

    os::set_thread_start_failure_for_tests("Resource temporarily unavailable");
    d.app().start_file_load(RepaintHandle(), model_file("x.kmodel"));
    // Put back straight after the call, so that only the start of this load's worker is refused.
    os::set_thread_start_failure_for_tests("");
    // An error line is already there from the first half of the test, so waiting for just any text
    // could end too early. Looking for "worker" ties the wait to the second failure.
    ASSERT_TRUE(
        d.run_until([&] { return d.app().error_line && d.app().error_line->find("worker") != std::string::npos; }));
    EXPECT_EQ(*d.app().error_line, "could not start a worker thread: Resource temporarily unavailable");
}

// The sign-in form's two fields: a direct move from one to the other makes the new one the
// focused field again on that frame and the two after it; losing the focus resets the state.
TEST_F(AppTest, KeyboardFocusMovedStraightToAnotherFieldSettlesForTwoFrames) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.frames(2);
    const FocusSettle none;
    EXPECT_EQ(d.app().focus_settle, none);
    ASSERT_TRUE(d.click_id("##login_id"));
    const uint32_t login = ImGui::GetActiveID();
    ASSERT_NE(login, 0u);
    // The number beside the field's id is how many more frames the focus is set again. Coming from
    // no field it is 0; a move from one field straight to another makes it 2.
    EXPECT_EQ(d.app().focus_settle, (FocusSettle{login, 0})) << "the first field to get the focus just takes it";
    ASSERT_TRUE(d.click_id("##login_password"));
    const uint32_t password = ImGui::GetActiveID();
    ASSERT_NE(password, login);
    EXPECT_EQ(d.app().focus_settle, (FocusSettle{password, 2}));
    // The counter runs 2, 1, 0 and then stays at 0. The third pass is there for that last step:
    // one more decrement would wrap a uint8_t to 255.
    for (uint8_t left : {uint8_t{1}, uint8_t{0}, uint8_t{0}}) {
        d.frame();
        EXPECT_EQ(d.app().focus_settle, (FocusSettle{password, left}));
        EXPECT_EQ(ImGui::GetActiveID(), password);
    }
    d.type("x");
    d.frame();
    EXPECT_EQ(d.app().form.password, "x") << "typing goes to the field the focus moved to";
    d.move_to(1350, 850);  // an empty corner
    d.frame();
    // Move, press and release each get a frame of their own, so that ImGui sees the pointer at the
    // empty place before the button goes down.
    d.button(PointerButton::Primary, true, 1350, 850);
    d.frame();
    d.button(PointerButton::Primary, false, 1350, 850);
    d.frames(2);
    EXPECT_EQ(ImGui::GetActiveID(), 0u);
    EXPECT_EQ(d.app().focus_settle, none);
}

TEST_F(AppTest, BackTakesOneStep) {
    UiDriver d(LaunchArgs{}, folders.services());
    d.app().left_start_screen = true;
    d.app().error_line = "Something failed.";
    d.frame();
    EXPECT_TRUE(d.record().has_text("Something failed."));
    d.key(Key::Back);
    d.frame();
    EXPECT_FALSE(d.app().error_line);
    // A further Back with the error line already gone must not bring one up.
    d.key(Key::Back);
    d.frames(2);
    EXPECT_FALSE(d.app().error_line);

    const fs::path bad = folders.root / "Bad.kmodel";
    std::ofstream(bad) << "nope";
    d.app().start_file_load(RepaintHandle(), bad);
    ASSERT_TRUE(d.run_until([&] { return d.app().error_line.has_value(); }));
    d.key(Key::Back);  // a failed load's scrim fades at once
    d.frame();
    EXPECT_EQ(d.app().loading->phase, LoadingState::Phase::Done);
    EXPECT_TRUE(d.app().error_line);  // Back went to the scrim only
    // 0.24 s of frames are enough for the fade that Back began, where a failed card left alone
    // stands for more than 2 s.
    d.frames(12, 0.02);
    EXPECT_FALSE(d.app().loading);
}

// "Library" lets go of the model: its arrays, and every buffer and texture
// the renderer made for it, go then, not when another model replaces them.
TEST_F(AppTest, ClosingAModelDeletesItsBuffersAndTextures) {
    LaunchArgs launch;
    launch.open_path = model_file("Hall.kmodel");
    UiDriver d(launch, folders.services());
    // Waiting for the card to go as well means that the first picture has been drawn, and with it
    // the model's buffers and textures exist to be listed.
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr && !d.app().loading; }));
    d.frame();
    std::vector<GLuint> buffers, textures;
    // Collects the GL names while the model is open. Each mesh or line chunk owns a vertex and an
    // index buffer, each texture group one texture; the count is compared with model_objects() so
    // that no object of the model is missing from the lists.
    d.resources().write([&](TypeMap& m) {
        const Renderer& r = *m.get<Renderer>();
        for (const auto& c : r.mesh_chunks) buffers.insert(buffers.end(), {c.vb.id(), c.ib.id()});
        for (const auto& c : r.line_chunks) buffers.insert(buffers.end(), {c.vb.id(), c.ib.id()});
        for (const auto& g : r.texture_groups) textures.push_back(g.texture.id());
        EXPECT_EQ(r.model_objects(), buffers.size() + textures.size());
        return 0;
    });
    // With empty lists the loops after the close would pass without checking anything.
    ASSERT_FALSE(buffers.empty());
    ASSERT_FALSE(textures.empty());
    // A weak pointer watches the tables without keeping them alive. The shared pointer it is made
    // from ends with this statement, so expired() later means that no owner is left anywhere.
    const std::weak_ptr<const core::ModelTables> tables = d.app().viewer->shared_model();
    ASSERT_TRUE(d.click("Library"));
    EXPECT_FALSE(d.app().viewer);
    EXPECT_TRUE(tables.expired()) << "the model's arrays are still held";
    d.resources().write([&](TypeMap& m) {
        const Renderer& r = *m.get<Renderer>();
        EXPECT_EQ(r.model_objects(), 0u);
        EXPECT_FALSE(r.targets);
        EXPECT_FALSE(r.shadow_map);
        return 0;
    });
    // Asked before the next model is loaded, because GL may hand a deleted name out again and the
    // old number would then count as a live object.
    for (GLuint b : buffers) EXPECT_FALSE(glIsBuffer(b)) << "buffer " << b;
    for (GLuint t : textures) EXPECT_FALSE(glIsTexture(t)) << "texture " << t;
    // The next model comes up whole after it.
    d.app().start_file_load(RepaintHandle(), model_file("Hall2.kmodel"));
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr && !d.app().loading; }));
    d.frame();
    d.resources().write([&](TypeMap& m) {
        // Both files hold the same small model, so the second load must end with exactly as many
        // GL objects as the first.
        EXPECT_EQ(m.get<Renderer>()->model_objects(), buffers.size() + textures.size());
        EXPECT_TRUE(m.get<Renderer>()->last_frame);
        return 0;
    });
}

TEST_F(AppTest, HandedOverCommandsActOnceAndBakesWaitForTheStaffSignIn) {
    auto s = folders.services();
    // Copied before the services are moved into the driver; the test goes on writing commands
    // through the copy while the application reads the same folder.
    core::HandoffFolder folder = s.handoff;
    UiDriver d(LaunchArgs{}, std::move(s));
    ASSERT_EQ(core::failure_text(folder.write_handoff_command(core::HandoffCommand::show())), std::nullopt);
    ASSERT_EQ(core::failure_text(folder.write_handoff_command(core::HandoffCommand::bake("/jobs/Main.kskp"))),
              std::nullopt);
    // The same path again on purpose. Waiting bakes are counted as they come, so this makes 2 and
    // the later one 3, but the publisher screen receives each path once: Main, Main, Other arrives
    // as Main, Other.
    ASSERT_EQ(core::failure_text(folder.write_handoff_command(core::HandoffCommand::bake("/jobs/Main.kskp"))),
              std::nullopt);
    d.frame();
    EXPECT_EQ(d.window().focus_requests, 1);
    // The commands are taken out of the folder as they are read, which is why the next frame does
    // not raise the window a second time.
    EXPECT_FALSE(folder.has_handoff_commands());
    EXPECT_EQ(d.app().pending_bakes.size(), 2u);
    d.frame();
    EXPECT_TRUE(d.record().has_text("2 models are waiting to be baked. Sign in as calvorin to continue."));

    // Another account: the hint, once per arrival.
    d.app().session = core::Session{"https://x", "tok", "viewer", "Viewer", 0, {}};
    ASSERT_EQ(core::failure_text(folder.write_handoff_command(core::HandoffCommand::bake("/jobs/Other.kskp"))),
              std::nullopt);
    d.frame();
    EXPECT_EQ(*d.app().error_line, "3 models are waiting to be baked. Sign in as calvorin to publish.");

    // The spaces and the capital letter are deliberate: the login is matched to the staff account
    // without regard to either.
    d.app().session = core::Session{"https://x", "tok", " Calvorin ", "Staff", 0, {}};
    d.frame();
    EXPECT_TRUE(d.app().publisher_mode);
    ASSERT_TRUE(d.app().publish_ui);
    EXPECT_EQ(d.app().publish_ui->incoming_bakes, (std::vector<fs::path>{"/jobs/Main.kskp", "/jobs/Other.kskp"}));
    EXPECT_TRUE(d.app().pending_bakes.empty());
    EXPECT_EQ(d.window().attention_requests, 1);

    d.app().sign_out();  // the publisher screen closes in the same frame
    d.frame();
    EXPECT_FALSE(d.app().publisher_mode);
    EXPECT_FALSE(d.app().publish_ui);
}

// Runs an account through refusal, sign-in, project list and expiry with a scripted client. The
// password decides the sign-in's answer and the number of the fetch decides the list's: the first
// gives one project, any later one rejects the session.
TEST_F(AppTest, ScriptedAccountRoads) {
    auto s = folders.services();
    std::atomic<int> fetches{0};
    s.client.sign_in = [](std::string server, std::string login, std::string pw) -> core::SessionResult {
        if (pw != "right") return core::auth_message("Wrong login id or password.");
        return core::Session{server, "tok-" + login, login, "Viewer Account", 0, {}};
    };
    s.client.fetch_manifest = [&](core::Session) -> core::LibraryResult<core::Manifest> {
        if (++fetches == 1) {
            core::Manifest m;
            m.models["12345AB/Main"].displayName = "Main";
            return m;
        }
        return core::LibraryError{core::LibraryFailureKind::SessionRejected,
                                  "The session was rejected. Sign in again."};
    };
    UiDriver d(LaunchArgs{}, std::move(s));
    d.frame();
    d.app().settings.client_id = "viewer";
    d.frame();  // "Sign in" is enabled from the frame that shows a login
    d.app().form.password = "wrong";
    ASSERT_TRUE(d.click("Sign in"));
    ASSERT_TRUE(d.run_until([&] { return d.app().error_line.has_value(); }));
    EXPECT_EQ(*d.app().error_line, "Wrong login id or password.");
    EXPECT_EQ(d.app().form.password, "wrong");  // kept for another try

    d.app().form.password = "right";
    ASSERT_TRUE(d.click("Sign in"));
    // No refresh is asked for here. The sign-in itself leads to the first fetch, whose result is
    // the manifest waited for.
    ASSERT_TRUE(d.run_until([&] { return d.app().manifest.has_value(); }));
    EXPECT_EQ(d.app().form.password, "");
    EXPECT_EQ(d.app().settings.saved_session->token, "tok-viewer");
    EXPECT_EQ(d.app().settings.saved_manifest, d.app().manifest);  // kept for the sign-in the settings keep
    d.frame();
    EXPECT_TRUE(d.record().find("Main"));

    // The second fetch, which the script rejects. It ends the session and removes the list and the
    // kept sign-in with it.
    d.app().refresh_projects(RepaintHandle());
    ASSERT_TRUE(d.run_until([&] { return !d.app().session; }));
    // The application's own sentence, not the text that came with the library's error.
    EXPECT_EQ(*d.app().error_line, "Your sign-in has expired. Sign in again.");
    EXPECT_FALSE(d.app().settings.saved_session);
    EXPECT_FALSE(d.app().manifest);
}

TEST_F(AppTest, ResultsOfAnEarlierSignInAreDropped) {
    auto s = folders.services();
    // Used as a gate: the test holds it, so the worker's sign-in blocks on its own lock until the
    // test lets go. That puts the sign-out before the reply on every run.
    std::mutex gate;
    gate.lock();
    s.client.sign_in = [&](std::string server, std::string login, std::string) -> core::SessionResult {
        std::lock_guard lock(gate);
        return core::Session{server, "tok", login, "Late", 0, {}};
    };
    UiDriver d(LaunchArgs{}, std::move(s));
    d.app().start_sign_in(RepaintHandle());
    d.app().sign_out();  // the user went back before the reply came
    gate.unlock();
    d.frames(60, 0.02);
    // The frames above can run through before the worker gets to answer, so up to 20 × 20 ms = 0.4
    // s of real time is allowed here. A session that turns up ends the loop early and fails the
    // check.
    for (int i = 0; i < 20 && !d.app().session; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        d.frame();
    }
    EXPECT_FALSE(d.app().session);
}

TEST_F(AppTest, SaveWritesTheSettingsWithTheStartRules) {
    auto s = folders.services();
    auto storage = KvStorage::open(folders.root / "roaming");
    ASSERT_TRUE(storage);
    {
        Settings stored = Settings::defaults();
        // Carried along to show that a bad tier number costs only the tier: this must still be
        // false after the load and the save.
        stored.show_edges = false;
        std::string text = settings_to_text(stored, *s.vault);
        const std::string unset = "tier:" + std::to_string(tier_not_chosen);
        // If the text did not contain the entry, find would return npos and replace would throw
        // out_of_range, so a change in the text's form cannot slip past unnoticed.
        text.replace(text.find(unset), unset.size(), "tier:7");  // a number past the last tier
        EXPECT_TRUE(storage->set(settings_key, text).ok());
    }
    s.storage = &*storage;
    UiDriver d(LaunchArgs{}, std::move(s));
    EXPECT_EQ(d.app().settings.tier, Tier::High);
    d.app().save(&*storage);
    // Opened anew, so that what is read is what reached the folder and not what the first storage
    // object still holds.
    auto again = KvStorage::open(folders.root / "roaming");
    // The vault is reached through the application because the services, s included, were moved
    // into the driver.
    auto read = load_settings(*again, settings_key, *d.app().services.vault);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->tier, Tier::High);
    EXPECT_FALSE(read->show_edges);
}

// Linux: the pictures folder below a HOME of the test's own. Windows: the
// Pictures known folder itself, where only the pictures this test takes are
// counted, then removed. The picture is drawn at twice the view's pixels at
// every tier, whatever the tier's own render scale.
TEST_F(AppTest, CtrlPrintTakesOneScreenshotAtTwiceTheViewsSize) {
    kivoro::testing::ScopedEnv env;
    env.set("HOME", folders.root);
    env.set("XDG_CONFIG_HOME", folders.root / "config");
#ifdef _WIN32
    const auto known = pictures_known_folder();
    ASSERT_TRUE(known);
    const fs::path shots = *known / "Calvorin Kivoro";
#else
    const fs::path shots = folders.root / "Pictures" / "Calvorin Kivoro";
#endif
    // Noted before anything is taken, so that the folder is removed at the end only if this test
    // brought it into being.
    const bool had_folder = fs::exists(shots);
    // Lists the folder with the error_code forms, so a folder that does not exist yet gives an
    // empty set instead of an exception.
    auto names = [&] {
        std::set<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(shots, ec), end; !ec && it != end; it.increment(ec)) found.insert(it->path());
        return found;
    };
    LaunchArgs launch;
    launch.open_path = model_file("Shot.kmodel");
    UiDriver d(launch, folders.services());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    for (const Tier tier : {Tier::Low, Tier::High}) {  // Low draws the view at 0.67 of its pixels, High at 1
        SCOPED_TRACE(tier_number(tier));
        d.app().settings.tier = tier;
        d.frames(20, 0.02);
        const auto before = names();
        // take_screenshot waits for a toast to be there; the one from the previous tier would
        // satisfy it before the new picture was taken.
        d.app().toast.toast.reset();
        ASSERT_TRUE(take_screenshot(d, 5));  // held: no second picture
        EXPECT_EQ(d.app().toast.toast->text, "UI-free screenshot saved to Pictures/Calvorin Kivoro.");
        std::array<float, 2> view{};
        d.resources().write([&](TypeMap& m) {
            view = m.get<Renderer>()->last_frame->viewport_points;
            return 0;
        });
        size_t pictures = 0;
        for (const auto& p : names()) {
            if (before.count(p)) continue;
            EXPECT_EQ(text::path_display(p.filename()).rfind("Calvorin-Kivoro-", 0), 0u);
            // The PNG's header: width and height, big-endian, at bytes 16 and 20.
            const std::string png = kivoro::testing::read_text(p);
            ASSERT_GE(png.size(), 24u);
            auto word = [&](size_t at) {
                uint32_t v = 0;
                // Each byte shifts the earlier ones up by eight bits, so 00 00 05 00 gives 1280.
                // The cast to uint8_t matters for bytes from 80 hex up, which as a signed char
                // would fill the upper bits with ones.
                for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(png[at + i]);
                return v;
            };
            EXPECT_EQ(word(16), static_cast<uint32_t>(std::lround(view[0] * 2.0f)));
            EXPECT_EQ(word(20), static_cast<uint32_t>(std::lround(view[1] * 2.0f)));
            ++pictures;
            // Removed as soon as it has been measured, so the folder is empty again by the time it
            // is removed itself.
            fs::remove(p);
        }
        EXPECT_EQ(pictures, 1u);
    }
    if (!had_folder) fs::remove(shots);
}

#ifndef _WIN32
// A picture that cannot be saved: the toast carries the failing step's own text.
TEST_F(AppTest, AScreenshotThatCannotBeSavedSaysWhy) {
    kivoro::testing::ScopedEnv env;
    // With a regular file as HOME no folder can be made below it, on any account and whatever its
    // rights.
    std::ofstream(folders.root / "home-file") << "a file where HOME's folder should be";
    env.set("HOME", folders.root / "home-file");
    env.set("XDG_CONFIG_HOME", folders.root / "config");
    LaunchArgs launch;
    launch.open_path = model_file("Shot.kmodel");
    UiDriver d(launch, folders.services());
    ASSERT_TRUE(d.run_until([&] { return d.app().viewer != nullptr; }));
    d.frames(20, 0.02);
    ASSERT_TRUE(take_screenshot(d));
    // The expected text is built from the error code, so the test does not depend on how the
    // system words it.
    EXPECT_EQ(d.app().toast.toast->text,
              "Screenshot failed: " + std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(d.app().toast.toast->error);
}
#endif

TEST_F(AppTest, RequestWindowsTakeTheirResults) {
    auto s = folders.services();
    std::atomic<int> calls{0};
    using core::RequestFailureKind;
    s.client.send_skp_request = [&](core::Session, std::string, std::string) -> core::RequestResult {
        if (++calls == 1)
            return core::Failure<RequestFailureKind>{RequestFailureKind::NotTaken, "Enter a valid email address."};
        // A success that carries no value.
        return std::monostate{};
    };
    s.client.send_password_change = [&](core::Session, std::string pw) -> core::RequestResult {
        if (pw == "weak") return core::Failure<RequestFailureKind>{RequestFailureKind::NotTaken, "Too weak."};
        if (pw == "late")
            return core::Failure<RequestFailureKind>{RequestFailureKind::SignInExpired,
                                                     "Your sign-in has expired. Sign in again."};
        return std::monostate{};
    };
    UiDriver d(LaunchArgs{}, std::move(s));
    d.app().session = core::Session{"https://x", "tok", "viewer", "Viewer", 0, {}};
    // Stands for some other work in progress. It is set by hand to show that a request's result
    // does not clear it.
    d.app().busy_line = "Checking for updates\xE2\x80\xA6";
    d.app().start_skp_request(RepaintHandle(), "12345AB", "bad");
    ASSERT_TRUE(d.run_until([&] { return !d.app().skp_request.sending; }));
    EXPECT_EQ(d.app().skp_request.message, "Enter a valid email address.");
    EXPECT_TRUE(d.app().busy_line);  // these results leave the busy line alone
    d.app().start_skp_request(RepaintHandle(), "12345AB", "a@b.example");
    ASSERT_TRUE(d.run_until([&] { return d.app().skp_request.sent; }));
    EXPECT_EQ(d.app().skp_request.message, "Request sent. The recipient was copied on the email.");

    d.app().password_change.new_password = d.app().password_change.confirm_password = "weak";
    d.app().start_password_change(RepaintHandle());
    ASSERT_TRUE(d.run_until([&] { return !d.app().password_change.sending; }));
    EXPECT_EQ(d.app().password_change.message, "Too weak.");
    EXPECT_EQ(d.app().password_change.new_password, "weak");  // kept for another try
    d.app().password_change.new_password = "late";
    d.app().start_password_change(RepaintHandle());
    // An expired sign-in is not a matter for the password window alone: the session ends and the
    // text goes to the error line, unlike "Too weak.", which stays in the window.
    ASSERT_TRUE(d.run_until([&] { return !d.app().session; }));
    EXPECT_EQ(*d.app().error_line, "Your sign-in has expired. Sign in again.");
}

TEST_F(AppTest, StartRestoresAKeptSignInAndMovesLegacyAnnotations) {
    auto s = folders.services();
    auto storage = KvStorage::open(folders.root / "roaming");
    ASSERT_TRUE(storage);
    std::atomic<int> fetches{0};
    s.client.fetch_manifest = [&](core::Session) -> core::LibraryResult<core::Manifest> {
        // A server that cannot be reached, as opposed to one that rejects the session. The first
        // keeps the saved list and the sign-in, the second would end both.
        ++fetches;
        return core::library_io("Connection refused");
    };
    Settings stored = Settings::defaults();
    stored.saved_session = core::Session{"https://old", "tok-kept", "viewer", "Viewer", 0, {}};
    stored.saved_manifest = core::Manifest{};
    stored.saved_manifest->models["12345AB/Main"].displayName = "Main";
    ModelAnnotations legacy;
    legacy.comments.push_back(StoredComment{"1", "check the weld", {1, 2, 3}});
    stored.annotations["Model_12345AB"] = legacy;
    EXPECT_TRUE(store_settings(*storage, settings_key, stored, *s.vault).ok());
    s.storage = &*storage;
    {
        // The services are copied here and not moved, since the second driver below is built from
        // them too. The block ends the first driver before the settings are written again.
        UiDriver d(LaunchArgs{}, s);
        ASSERT_TRUE(d.app().session);
        EXPECT_EQ(d.app().session->server, d.app().settings.server_url);  // the configured server, not the kept one
        EXPECT_TRUE(d.app().annotations.models.count("Model_12345AB"));
        EXPECT_TRUE(d.app().settings.annotations.empty());
        // Both conditions are needed: the counter rises when the fetch begins, and the busy line
        // goes only when its result has been taken.
        ASSERT_TRUE(d.run_until([&] { return fetches == 1 && !d.app().busy_line; }));
        EXPECT_TRUE(d.app().working_offline);  // the list stays, no error line
        EXPECT_FALSE(d.app().error_line);
        d.frame();
        EXPECT_TRUE(d.record().has_text("Working offline with saved projects. Updates will be checked again later."));
    }
    // stored is the test's own object, so the second start sees the same settings as the first
    // except for the token. A kept sign-in without one is neither restored nor refreshed.
    stored.saved_session->token.clear();
    EXPECT_TRUE(store_settings(*storage, settings_key, stored, *s.vault).ok());
    UiDriver d(LaunchArgs{}, s);
    EXPECT_FALSE(d.app().session);
    EXPECT_FALSE(d.app().refresh_requested);
}

}  // namespace
}  // namespace kivoro::app
