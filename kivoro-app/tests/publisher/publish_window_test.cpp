// The publisher window driven frame by frame in a headless Dear ImGui
// context: widgets are found by label in the recorded frame and clicked with
// the pointer, jobs run on real worker threads against a FolderStore laid out
// as the company server.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kivoro/testing/app/window_driver.hpp"
#include "kivoro/app/uikit/fonts.hpp"
#include "kivoro/core/account/auth.hpp"
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/job_code.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/filedialog/file_dialog.hpp"
#include "kivoro/publishing/upload.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/sshd.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using core::JobState;
using test::sample_model;
using test::WindowDriver;

// Drives the window against one server folder on disk. A test puts models in the sources folder,
// opens a driver whose settings and store point into `server`, clicks widgets by label, waits for
// the workers and then compares three views of the outcome: the recorded frame, the state in `ui`
// and `jobs()`, and the files on the server. The order matters: sources go in before the first
// read, and a frame is drawn after a wait before the record is checked, because the record shows
// the last frame drawn and not the present state. Most tests start with open() or
// open_over_sshd(), then connect().
class PublishWindow : public ::testing::Test {
protected:
    // The password is filled in so that the login counts as complete; tests of a login still
    // waiting for one clear it after open(). The roots lie in the fixture's folders, so what a job
    // moves or writes can be checked there.
    core::PublisherSettings settings() const {
        core::PublisherSettings s;
        s.sources_root = server.sources().string();
        s.archive_root = server.archive().string();
        s.ssh_host = "127.0.0.1";
        s.ssh_user = "publisher";
        s.ssh_password = "typed";
        s.remote_root = testing::kServerRoot;
        return s;
    }
    // The driver's store cache is replaced before any click, so the first read already goes to the
    // folder store and needs no sshd. Tests that want a real connection, or none at all, put in
    // another cache after this.
    std::unique_ptr<WindowDriver> open() {
        auto d = std::make_unique<WindowDriver>(settings());
        d->ui.store_cache = std::make_shared<remote::StoreCache>(remote::SshOptions{}, server.store());
        return d;
    }
    // The same server folder through the loopback sshd.
    std::unique_ptr<WindowDriver> open_over_sshd() {
        // The window is made first because serve_over_sshd works on its settings and ui; from then
        // on the test is written the same way for both stores.
        auto d = open();
        test::serve_over_sshd(server, d->settings, d->ui);
        return d;
    }
    // Opens Folders and tools, presses "Connect and load" and waits for the read.
    static bool connect(WindowDriver& d) {
        // The first click toggles the section, so it must be closed on entry and is left open;
        // tests that need the room click it again. True means only that both clicks landed and the
        // window came to rest. A read that was refused also returns true, so callers look at
        // ui.status or the lists for the outcome.
        return d.click("Folders and tools") && d.click("Connect and load") && d.wait_idle();
    }
    // Every name gets a copy of the same sample model, so the rows differ by file name alone.
    // copy_file throws when the target exists, so a name can be added once per test. Call it
    // before connect(), or the first read does not list the files.
    void add_sources(std::initializer_list<const char*> names) {
        fs::create_directories(server.sources());
        for (const char* n : names) fs::copy_file(sample_model(), server.sources() / n);
    }
    // gtest builds a new fixture object for each test, so each has its own `server`. The driver is
    // a local of the test body and is destroyed before this member, so no window outlives the
    // folder it works on.
    testing::PublishServerFixture server;
};

// Each tab's main road runs on the folder store and, through the loopback
// sshd, on the same server folder over SFTP.
class PublishWindowRoad : public PublishWindow, public ::testing::WithParamInterface<bool> {
protected:
    // The sshd is asked for only when the parameter is true; the folder store runs do not depend
    // on one.
    void SetUp() override {
        if (GetParam()) KIVORO_REQUIRE_SSHD();
    }
    std::unique_ptr<WindowDriver> open_road() { return GetParam() ? open_over_sshd() : open(); }
};

// Publishes three models in one job and counts the reads that follow it. The number in the
// button's label comes from the sources without a current publication, so "(3)" also proves that
// all three files were listed.
TEST_P(PublishWindowRoad, PublishBakeAllEndsDoneAndRefreshesOnceAfter) {
    add_sources({"sample-frame.kskp", "sample-frame-b.kskp", "sample-frame-c.kskp"});
    auto d = open_road();
    ASSERT_TRUE(connect(*d));
    EXPECT_EQ(d->ui.status, "");
    d->frame();
    EXPECT_TRUE(d->record.has_text("sample-frame.kskp"));
    EXPECT_TRUE(d->record.has_text("not published"));
    ASSERT_TRUE(d->click("Publish / bake all (3)"));
    // Taken after the read made by connect(), so the difference checked below counts only reads
    // started from here on: the one that follows the job's end.
    const auto before = d->ui.refreshes_started;
    // Waits for the job's own end and not for the whole window to be idle, so the result line can
    // be checked before the follow-up read is waited for. The empty check comes first because
    // back() on an empty list is undefined.
    ASSERT_TRUE(d->run_until(
        [&] {
            auto jobs = d->jobs();
            return !jobs.empty() && jobs.back().state.kind != JobState::Kind::Running;
        },
        120));
    EXPECT_EQ(d->jobs().back().state.kind, JobState::Kind::Done) << d->jobs().back().state.message;
    d->frame();
    EXPECT_TRUE(d->record.has_text("Publish / bake all (3 models) \xE2\x80\x94 done"));
    // The Models tab reads the server again exactly once for the ended job.
    ASSERT_TRUE(d->wait_idle());
    // A second, unwanted read would start from a later frame, so thirty more are drawn before the
    // count is compared with 1.
    for (int i = 0; i < 30; ++i) d->frame();
    EXPECT_EQ(d->ui.refreshes_started - before, 1u);
    EXPECT_TRUE(d->record.has_text("baked"));
    EXPECT_TRUE(d->record.find("Publish / bake all"));
    // With nothing left to publish the button stays on screen without a count and cannot be
    // pressed.
    EXPECT_FALSE(d->record.find("Publish / bake all")->enabled);
}

// Takes one model through publish, re-bake and unpublish. Each click waits for the window to be
// idle first, because the row's buttons are disabled while a job runs.
TEST_P(PublishWindowRoad, ReBakeAndUnpublishOfAPublishedRowEndDone) {
    add_sources({"sample-frame.kskp"});
    auto d = open_road();
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Publish / bake all (1)"));
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    // An assert and not an expect: begin() is dereferenced next, which needs an entry. With a
    // single published row the labels "Re-bake" and "Unpublish" can mean only that row.
    ASSERT_EQ(d->ui.published.size(), 1u);
    const std::string key = d->ui.published.begin()->first;
    EXPECT_TRUE(
        d->record.has_text(d->ui.published.begin()->second.code + "  " + d->ui.published.begin()->second.displayName));

    ASSERT_TRUE(d->click("Re-bake"));
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    EXPECT_EQ(d->jobs().back().title, "Bake " + key);
    EXPECT_TRUE(d->record.has_text("Bake " + key + " \xE2\x80\x94 done")) << d->jobs().back().state.message;

    ASSERT_TRUE(d->click("Unpublish"));
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    EXPECT_TRUE(d->record.has_text("Unpublish " + key + " \xE2\x80\x94 done"));
    // The whole list is compared, so an extra progress line in the unpublish job would fail here
    // too.
    EXPECT_EQ(
        d->jobs().back().lines,
        std::vector<std::string>{key + " is no longer published; its files are in the archive folder on the server."});
    EXPECT_TRUE(d->ui.published.empty());

    // The Jobs tab lists every job newest first, each header in its state's words.
    ASSERT_TRUE(d->click("Jobs"));
    std::vector<std::string> headers;
    // rfind with position 0 is a prefix test: it matches only labels that start with "#", which
    // leaves the job headers and drops other areas on the tab.
    for (const auto& w : d->record.widgets)
        if (w.kind == "area" && w.label.rfind("#", 0) == 0) headers.push_back(w.label);
    EXPECT_EQ(headers, (std::vector<std::string>{"#3  Unpublish " + key + "  \xE2\x80\x94  done",
                                                 "#2  Bake " + key + "  \xE2\x80\x94  done",
                                                 "#1  Publish / bake all (1 model)  \xE2\x80\x94  done"}));
}

// Signed in as the staff login, the jobs ask the server's model list (the
// HTTPS stand-in serving this server folder) until it shows what they made.
TEST_P(PublishWindowRoad, SignedInJobsWaitUntilTheServersListShowsTheirWork) {
    // Runs the same publish and re-bake with a session set, so each job has one more step after
    // its files are in place: asking the site's model list. The last part spoils the session to
    // see how that step fails.
    add_sources({"sample-frame.kskp"});
    auto d = open_road();
    // The site is given the very folder the store writes to, so its model list changes when a job
    // publishes. With another folder the jobs would wait for a model that never appears.
    const kivoro::test::Scenario site("{}", "\"server_folder\":" + core::strict_json::quote(testing::service_side_path(
                                                                       server.local(testing::kServerRoot))));
    auto signed_in = core::sign_in(site.https(), "calvorin", "staff-secret", kivoro::test::trusted());
    ASSERT_TRUE(signed_in.ok());
    d->session = signed_in.value();
    // The replacement passes the test server's trust settings to the request, as the sign-in above
    // does; the loopback server's certificate is not one a system would know.
    d->ui.fetch_manifest = [](const core::Session& s) { return core::fetch_manifest(s, kivoro::test::trusted()); };
    const std::string confirmed = "Confirmed: the server lists 24017AB/sample-frame for Windows, the web and phones.";
    auto has_line = [](const core::PublishJob& job, const std::string& line) {
        return std::find(job.lines.begin(), job.lines.end(), line) != job.lines.end();
    };

    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Publish / bake all (1)"));
    // These jobs go on until the server's list shows the model, so they are given an explicit
    // limit of 200.
    ASSERT_TRUE(d->run_until([&] { return d->idle(); }, 200));
    auto job = d->jobs().back();
    EXPECT_EQ(job.state.kind, JobState::Kind::Done) << job.state.message;
    EXPECT_TRUE(has_line(job, "Asking the server whether it lists them\xE2\x80\xA6"));
    EXPECT_TRUE(has_line(job, confirmed));
    // The two ways a job can end exclude each other: this line belongs to a window without a
    // session, so its absence shows that the session reached the job.
    EXPECT_FALSE(has_line(job, "Not signed in, so the server was not asked whether it lists the models."));

    ASSERT_TRUE(d->wait_idle());
    ASSERT_TRUE(d->click("Re-bake"));
    ASSERT_TRUE(d->run_until([&] { return d->idle(); }, 200));
    job = d->jobs().back();
    EXPECT_EQ(job.state.kind, JobState::Kind::Done) << job.state.message;
    // Guards the `end() - 2` below, which would point before the first element of a shorter list.
    // Only the last two lines are compared because the bake writes its own progress before them.
    ASSERT_GE(job.lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(job.lines.end() - 2, job.lines.end()),
              (std::vector<std::string>{"Asking the server whether it lists the model\xE2\x80\xA6", confirmed}));

    // A session the server no longer accepts ends the wait at once, failed.
    d->session->token = "not-a-token";
    ASSERT_TRUE(d->wait_idle());
    ASSERT_TRUE(d->click("Re-bake"));
    ASSERT_TRUE(d->run_until([&] { return d->idle(); }, 200));
    // The files were published, yet the job counts as failed because nobody confirmed it. The
    // message has to say both, so the whole state is compared and not only its kind.
    EXPECT_EQ(d->jobs().back().state,
              (JobState{JobState::Kind::Failed,
                        "Published to Calvorin Models, but the server refused this sign-in when asked to confirm it. "
                        "Sign in again and use Rescan."}));
}

// Each TEST_P of the class runs twice, and the lambda makes the suffix readable: a test X is
// listed as Stores/PublishWindowRoad.X/FolderStore and Stores/PublishWindowRoad.X/OverSsh.
INSTANTIATE_TEST_SUITE_P(Stores, PublishWindowRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OverSsh" : "FolderStore"; });

// The jobs run the plan steps the screen's maker gives them.
TEST_F(PublishWindow, PublishBakeAllRunsTheScreensStepsAndShowsTheirFailures) {
    // Plan steps that fail without touching the server: publishing and baking both return the same
    // sentence, and archiving returns an empty outcome. Whichever step the plan picks for a model,
    // that model fails.
    struct NoRoom : core::PublishOps {
        core::Publish<core::ListingTarget> publish_and_bake(const fs::path&, const core::StatusFn&) override {
            return core::PublishError::message("There is no room left on the server.");
        }
        core::Publish<core::ListingTarget> bake(const std::string&, const core::StatusFn&) override {
            return core::PublishError::message("There is no room left on the server.");
        }
        core::ArchiveOutcome archive(const fs::path&, const core::StatusFn&) override { return {}; }
    };
    add_sources({"sample-frame.kskp", "sample-frame-b.kskp"});
    auto d = open();
    int made = 0;
    // Counts how often the screen asks for steps. The check below expects 1 for two models, so one
    // set of steps serves the whole job. `made` is captured by reference and read only after
    // wait_idle(), when the job has ended.
    d->ui.make_publish_ops = [&](const core::PublisherSettings&, const core::PublishServer&) {
        ++made;
        return std::make_unique<NoRoom>();
    };
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Publish / bake all (2)"));
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    EXPECT_EQ(made, 1);
    const auto job = d->jobs().back();
    ASSERT_EQ(job.state.kind, JobState::Kind::Failed);
    // The message opens with the count and goes on with the reason: two models, both turned down,
    // give "2 of 2 failed. " followed by the steps' sentence. The job goes on to the second model
    // after the first one fails.
    EXPECT_EQ(job.state.message.rfind("2 of 2 failed. ", 0), 0u) << job.state.message;
    EXPECT_NE(job.state.message.find("There is no room left on the server."), std::string::npos);
    EXPECT_TRUE(d->record.has_text("Publish / bake all (2 models) \xE2\x80\x94 failed: " + job.state.message));
    EXPECT_TRUE(d->ui.published.empty());
}

// Three failures in a row on one window: a job that runs and fails, a job whose thread does not
// start, and a read whose thread does not start. After each of them the next button must still be
// clickable.
TEST_F(PublishWindow, AJobThatFailsOrCannotStartEndsFailedAndTheScreenIsFree) {
    auto d = open();
    // A key that is not a model fails with the core's sentence.
    d->ui.published["24017AB/ghost"] = {};
    // The row was put straight into the list, without a read, so a frame is needed before its
    // "Unpublish" button exists.
    d->frame();
    ASSERT_TRUE(d->click("Unpublish"));
    ASSERT_TRUE(d->wait_idle());
    ASSERT_EQ(d->jobs().back().state.kind, JobState::Kind::Failed);
    d->frame();
    EXPECT_TRUE(d->record.has_text("Unpublish 24017AB/ghost \xE2\x80\x94 failed: " + d->jobs().back().state.message));

    // The returned text is the reason why no thread was started, and the function passed in is
    // dropped without running. The replacement stays for the Rescan below, which therefore gets no
    // answer either.
    d->ui.start_thread = [](std::function<void()>) { return std::string("Resource temporarily unavailable"); };
    ASSERT_TRUE(d->click("Restart API"));
    EXPECT_EQ(d->jobs().back().state,
              (JobState{JobState::Kind::Failed, "could not start a worker thread: Resource temporarily unavailable"}));
    // The job is already in the log when its thread fails to start. If it stayed in the running
    // state, the buttons would remain disabled with no worker left to end it.
    EXPECT_FALSE(running_job(d->ui));
    // A refresh whose worker never reports leaves the reason in the status line.
    ASSERT_TRUE(d->click("Rescan"));
    d->frame();
    EXPECT_EQ(d->ui.status, "The server could not be read.");
    EXPECT_TRUE(d->record.find("Restart API")->enabled);
}

// The bake is queued while two things are lacking, a password and a sources folder. It must stay
// queued until the password is there, then run with the hand-off folder's working sources as the
// sources folder.
TEST_F(PublishWindow, AHandedOverModelIsBakedIntoTheWorkingSourcesOnceTheLoginIsComplete) {
    auto d = open();
    // Two blanks and not an empty text: the field must count as unset, which the check of
    // sources_root at the end confirms.
    d->settings.sources_root = "  ";
    d->settings.ssh_password.clear();
    d->ui.handoff = core::HandoffFolder(server.base() / "Handoff");
    // Outside the hand-off folder on purpose. That decides whether the file is left in place after
    // the bake, as the last check expects.
    const fs::path handed = server.base() / "elsewhere" / "sample-frame.kskp";
    fs::create_directories(handed.parent_path());
    fs::copy_file(sample_model(), handed);
    const std::string requester = "/opt/calvorin-kivoro/calvorin-kivoro (process 4242)";
    queue_incoming_bake(d->ui, handed, requester);
    d->frame();
    // Waiting for the password: Folders and tools opens, nothing starts.
    EXPECT_TRUE(d->record.find("Connect and load"));
    EXPECT_TRUE(d->jobs().empty());
    // Set directly in the settings, as if typed into the field; no button is pressed, so the
    // queued bake has to start from the frames that follow.
    d->settings.ssh_password = "typed";
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    // The frame between the two waits lets the window start work that became possible when the
    // first wait ended; this second wait covers that work, so the job list is complete when it is
    // counted.
    ASSERT_TRUE(d->wait_idle());
    ASSERT_EQ(d->jobs().size(), 1u);
    const auto job = d->jobs().back();
    EXPECT_EQ(job.title, "Bake sample-frame");
    EXPECT_EQ(job.state.kind, JobState::Kind::Done) << job.state.message;
    EXPECT_EQ(job.lines.front(), "Handed over for baking: " + handed.string() + " (by " + requester + ")");
    EXPECT_TRUE(d->ui.bake_requesters.empty());
    EXPECT_EQ(d->settings.sources_root, d->ui.handoff->working_sources_dir().string());
    EXPECT_TRUE(d->ui.incoming_bakes.empty());
    EXPECT_TRUE(fs::exists(handed));  // not from the hand-off folder: left where it was
}

// Writes a log file into the server folder, then reads it through the Views tab. Nothing is
// connected first: Refresh on this tab makes its own read.
TEST_P(PublishWindowRoad, ViewsAreReadFilteredAndCopiedAsCsv) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // One minute in the past, so the entries are inside the last 24 hours. The file's month is cut
    // from this text and not from the current time, so name and entries agree even when the month
    // has just turned.
    const std::string t = core::utc_date_time_text(now - 60);
    // Builds one JSON object on a line of its own. The two values are inserted as they are, so
    // they must not contain a quote or a backslash.
    auto line = [&](const std::string& who, const std::string& agent) {
        return R"({"t":")" + t + R"(","model":"24017AB/sample-frame","name":"Sample frame","who":")" + who +
               R"(","ip":"10.0.0.7","via":"kskp","agent":")" + agent + "\"}\n";
    };
    const std::string month = t.substr(0, 7);
    // Three entries chosen for the search: fitter1 with Chrome, fitter2 with Chrome, and fitter1
    // with an app name that begins with "=".
    testing::PublishServerFixture::write(
        server.local(std::string(testing::kServerRoot) + "/Server/view_log/" + month + ".jsonl"),
        line("fitter1", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0") + line("fitter2", "Chrome/120.0") +
            line("fitter1", "=HYPERLINK(evil)"));
    auto d = open_road();
    ASSERT_TRUE(d->click("Views"));
    ASSERT_TRUE(d->click("Refresh"));
    // The log is read by a task of its own, so this waits for that task and not for a job.
    ASSERT_TRUE(d->run_until([&] { return !d->ui.views_task; }));
    d->frame();
    ASSERT_EQ(d->ui.views_error, "");
    ASSERT_TRUE(d->ui.view_log);
    ASSERT_EQ(d->ui.view_log->views.size(), 3u) << d->ui.view_log->problem;
    // Every word has to match, in any field and without regard to case. The second entry has only
    // "chrome" and the third only "fitter1", which leaves 1 of 3.
    d->ui.views_search = "fitter1 chrome";
    d->frame();
    EXPECT_TRUE(d->record.has_text_containing("1 of 3 views shown (since "));
    EXPECT_TRUE(d->record.has_text_containing(" \xC2\xB7 1 login or code \xC2\xB7 1 address"));
    // The copy takes the filtered rows: "fitter1" alone matches the first and third entries, hence
    // the 2 views in the notice and three line ends in the text, one of them the header's.
    d->ui.views_search = "fitter1";
    ASSERT_TRUE(d->click("Copy as CSV"));
    const std::string csv = ImGui::GetClipboardText();
    EXPECT_EQ(csv.rfind("Time (UTC),Model,Name,Who,How,Address,App\r\n", 0), 0u);
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3);
    // A spreadsheet treats a cell that starts with "=" as a formula, so the app name must not
    // follow its comma unchanged.
    EXPECT_EQ(csv.find(",=HYPERLINK"), std::string::npos);
    EXPECT_EQ(d->ui.views_notice, "Copied 2 views as CSV.");
    // The period drop-down, the totals section and no proxy warning for real addresses.
    ASSERT_TRUE(d->click("Everything read"));
    ASSERT_TRUE(d->click("Last 24 hours"));
    EXPECT_EQ(d->ui.view_period, ViewPeriod::Day);
    EXPECT_TRUE(d->record.has_text_containing("2 of 3 views shown"));
    EXPECT_TRUE(d->record.has_text("Models (0)"));
    EXPECT_FALSE(d->record.has_text_containing("Nearly every address is 127.0.0.1"));
}

// Makes several access edits, publishes a model in between and edits again. The danger is the last
// save: writing back a list read before the publish would drop the code that the publish added to
// the same file.
TEST_P(PublishWindowRoad, AccessEditsAreWrittenInOrderAndKeepACodePublishedMeanwhile) {
    add_sources({"sample-frame.kskp"});
    auto d = open_road();
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Folders and tools"));  // closed again, so the tab has the room
    ASSERT_TRUE(d->click("Access"));
    d->ui.add_id = "fitter9";
    d->ui.add_display_name = "Fitter, nine";
    d->ui.add_password = "s3cret pass";
    d->frame();
    EXPECT_FALSE(d->record.has_text_containing("s3cret"));  // dots until shown
    ASSERT_TRUE(d->click("Add"));
    // Both conditions are needed. Between two saves there may be no task while an edit is still
    // queued, and during the last save the queue may be empty while the task runs.
    ASSERT_TRUE(d->run_until([&] { return !d->ui.access_save_task && d->ui.access_edits.empty(); }));
    ASSERT_TRUE(d->click("fitter9   \xC2\xB7   no models"));
    ASSERT_TRUE(d->click("11111AA   Harbour shed"));
    d->frame();
    // The row is looked up by its code and the blanks after it, because the rest of the label is
    // the model's name, which this test does not spell out.
    std::string code_b;
    for (const auto& w : d->record.widgets)
        if (w.kind == "area" && w.label.rfind("22222BB   ", 0) == 0) code_b = w.label;
    ASSERT_TRUE(d->click(code_b));
    ASSERT_TRUE(d->run_until([&] { return !d->ui.access_save_task && d->ui.access_edits.empty(); }));
    EXPECT_EQ(d->ui.status, "");

    // A publish between two edits registers its code; the next edit keeps it.
    ASSERT_TRUE(d->click("Models"));
    ASSERT_TRUE(d->click("Publish / bake all (1)"));
    ASSERT_TRUE(d->wait_idle());
    ASSERT_TRUE(d->click("Access"));
    d->frame();
    EXPECT_TRUE(d->record.has_text("fitter9   \xC2\xB7   2 models"));  // still open from before
    ASSERT_TRUE(d->click("Change password"));
    d->ui.new_password = "n3w";
    ASSERT_TRUE(d->click("Set"));
    ASSERT_TRUE(d->run_until([&] { return !d->ui.access_save_task && d->ui.access_edits.empty(); }));
    EXPECT_EQ(d->ui.status, "");

    const std::string text = server.config_text();
    // The searches below start here, so they skip anything written before the login. 11111AA was
    // ticked first and must stand before 22222BB: the file keeps the order of the edits.
    const auto login = text.find("\"fitter9\"");
    ASSERT_NE(login, std::string::npos);
    EXPECT_NE(text.find("\"displayName\": \"Fitter, nine\"", login), std::string::npos);
    EXPECT_NE(text.find("\"password\": \"n3w\"", login), std::string::npos);
    const auto first = text.find("\"11111AA\"", login), second = text.find("\"22222BB\"", login);
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << text;
    EXPECT_NE(text.find("\"24017AB\""), std::string::npos) << "the published code was lost: " << text;
    EXPECT_TRUE(fs::exists(server.config_file().string() + ".publisher.bak"));
}

// A change whose save failed stays on screen and is written with the next change.
TEST_F(PublishWindow, AChangeWhoseSaveFailedIsSavedWithTheNextOne) {
    // Adds two logins, the first while saving is made impossible. The second save has to carry
    // both, since the first login is still in the window's list though not in the file.
    auto d = open();
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Folders and tools"));
    ASSERT_TRUE(d->click("Access"));
    // True once no save is running and no edit is queued, which is also the case after a save that
    // failed. Whether it worked is read from ui.status afterwards.
    auto saved = [&] { return d->run_until([&] { return !d->ui.access_save_task && d->ui.access_edits.empty(); }); };
    // A folder where the back-up goes makes the save fail.
    const fs::path in_the_way = server.config_file().string() + ".publisher.bak";
    // The folder is given a child so that it is not empty: a file cannot be renamed over it and a
    // plain remove does not clear it away.
    fs::create_directories(in_the_way / "x");
    d->ui.add_id = "first";
    d->ui.add_password = "one";
    ASSERT_TRUE(d->click("Add"));
    ASSERT_TRUE(saved());
    EXPECT_NE(d->ui.status, "");
    EXPECT_EQ(server.config_text().find("\"first\""), std::string::npos);
    // Must come before the second Add, or that save would fail in the same way.
    fs::remove_all(in_the_way);

    d->ui.add_id = "second";
    d->ui.add_password = "two";
    ASSERT_TRUE(d->click("Add"));
    ASSERT_TRUE(saved());
    EXPECT_EQ(d->ui.status, "");
    const std::string text = server.config_text();
    EXPECT_NE(text.find("\"first\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"second\""), std::string::npos) << text;
    d->frame();
    EXPECT_TRUE(d->record.has_text_containing("first   \xC2\xB7"));
    EXPECT_TRUE(d->record.has_text_containing("second   \xC2\xB7"));
}

// Unpublishing the last model of a code names the logins that lose the code
// and waits for the staff user's word.
TEST_F(PublishWindow, UnpublishingTheLastModelOfACodeNamesTheLoginsThatLoseIt) {
    // Gives a login access to the only model of a code, then unpublishes that model. The first
    // click may only ask; the job starts from the button of the question.
    add_sources({"sample-frame.kskp"});
    auto d = open();
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Publish / bake all (1)"));
    ASSERT_TRUE(d->wait_idle());
    // Parsed after the publish, so the text already holds 24017AB. The login is added behind the
    // window's back, straight into the server's file, and the window learns of it through the
    // Rescan below; without that it would have no login to name.
    auto config = core::parse_server_config(server.config_text());
    ASSERT_TRUE(core::add_login(config.value(), "fitter9", "Fitter", "pw").ok());
    ASSERT_TRUE(core::toggle_login_model(config.value(), "fitter9", "24017AB", true).ok());
    server.write_config(core::server_config_text(config.value()));
    ASSERT_TRUE(d->click("Rescan"));
    ASSERT_TRUE(d->wait_idle());
    const auto jobs_before = d->jobs().size();
    ASSERT_TRUE(d->click("Unpublish"));
    d->frame();
    // The click on "Unpublish" must not have started anything: the count is still the one taken
    // before it.
    EXPECT_EQ(d->jobs().size(), jobs_before);
    EXPECT_TRUE(d->record.has_text(
        "Unpublishing 24017AB/sample-frame, the last model of 24017AB, removes 24017AB from the model list of the "
        "login fitter9. Publishing it again does not give it back to them."));
    ASSERT_TRUE(d->click("Unpublish and remove the code"));
    ASSERT_TRUE(d->wait_idle());
    EXPECT_EQ(d->jobs().back().title, "Unpublish 24017AB/sample-frame");
    EXPECT_EQ(d->jobs().back().state.kind, JobState::Kind::Done) << d->jobs().back().state.message;
    // The code is gone from the whole file, so both its own entry and its place in the login's
    // list were removed.
    EXPECT_EQ(server.config_text().find("\"24017AB\""), std::string::npos);
}

// The hover of "Restart API" names the SSH label, not the address as typed;
// the add-login fields show their hints.
TEST_F(PublishWindow, RestartHoverAndAddLoginHints) {
    auto d = open();
    // Blanks, scheme and final slash must all disappear from the hover text: with the user
    // "publisher" from settings() the label becomes publisher@srv:2222.
    d->settings.ssh_host = " ssh://srv:2222/ ";
    d->frame();
    const auto* restart = d->record.find("Restart API");
    ASSERT_TRUE(restart);
    // A rectangle is left, top, right, bottom, so this is the button's middle. Two frames follow:
    // ImGui has to see the pointer there before the hover text shows up in a recorded frame.
    d->mouse = ImVec2((restart->rect[0] + restart->rect[2]) / 2, (restart->rect[1] + restart->rect[3]) / 2);
    d->frame();
    d->frame();
    EXPECT_TRUE(d->record.has_text_containing("Restarts the API on the server (publisher@srv:2222) and waits"));
    // An address of the usual form again before the connect; the hints checked below belong to the
    // Access tab, which needs the list to be read.
    d->settings.ssh_host = "127.0.0.1";
    ASSERT_TRUE(connect(*d));
    ASSERT_TRUE(d->click("Folders and tools"));
    ASSERT_TRUE(d->click("Access"));
    d->frame();
    for (const char* hint : {"login id", "display name", "password"}) EXPECT_TRUE(d->record.has_text(hint)) << hint;
}

// Shows that one frame is enough to restore a saved password, and that the restored login reads
// the server without a click.
TEST_F(PublishWindow, ASavedPasswordIsRestoredAndTheServerReadByItself) {
    add_sources({"sample-frame.kskp"});
    auto vault = std::make_shared<core::DataProtectVault>(dataprotect::Vault(server.base() / "vault"));
    if (!vault->is_available()) GTEST_SKIP() << "no data protection on this system";
    core::PublisherSettings stored = settings();
    // Saves the password while it is still in the settings. It is cleared right after, so the
    // window gets what a new start would have: settings without the password and a vault that can
    // supply it.
    ASSERT_TRUE(core::save_ssh_password(stored, stored, *vault));
    stored.ssh_password.clear();
    auto d = open();
    d->settings = stored;
    d->ui.vault = vault;
    d->frame();
    EXPECT_EQ(d->settings.ssh_password, "typed");
    ASSERT_TRUE(d->wait_idle());
    EXPECT_EQ(d->ui.sources.size(), 1u);
    // Exactly one read: the frames drawn while waiting must not start another.
    EXPECT_EQ(d->ui.refreshes_started, 1u);
    EXPECT_TRUE(d->ui.password_restore_done);
}

// The real sshd turns the saved password down: the screen drops it, says so
// after the server's own sentence and opens Folders and tools.
TEST_F(PublishWindow, ASavedPasswordTheServerRefusesIsDropped) {
    KIVORO_REQUIRE_SSHD();
    if (remote::test::sshd().password.empty()) GTEST_SKIP() << "password logins need the server to run as root";
    auto vault = std::make_shared<core::DataProtectVault>(dataprotect::Vault(server.base() / "vault"));
    if (!vault->is_available()) GTEST_SKIP() << "no data protection on this system";
    auto d = open_over_sshd();
    // This cache has neither the folder store nor the options used by the other connections, so
    // the login stands or falls with the password.
    d->ui.store_cache = std::make_shared<remote::StoreCache>(remote::SshOptions{});  // the password alone
    // Copied after open_over_sshd(), so the address and user are those of the running sshd and
    // only the password is wrong.
    core::PublisherSettings stored = d->settings;
    stored.ssh_password = "not the password";
    ASSERT_TRUE(core::save_ssh_password(stored, stored, *vault));
    stored.ssh_password.clear();
    d->settings = stored;
    d->ui.vault = vault;
    d->frame();
    // The wrong password is restored first like any other; only the server's answer, after the
    // wait, makes the window drop it.
    EXPECT_EQ(d->settings.ssh_password, "not the password");
    ASSERT_TRUE(d->wait_idle());
    d->frame();
    EXPECT_TRUE(d->settings.ssh_password.empty());
    EXPECT_EQ(d->ui.status, "The server refused the user name or password for " + remote::test::sshd().user +
                                ". The saved password was dropped: type the new one.");
    EXPECT_TRUE(d->record.has_text("Connect and load"));
}

TEST_F(PublishWindow, FoldersAndToolsSayWhereTheScreenWorks) {
    auto d = open();
    d->ui.store_cache = std::make_shared<remote::StoreCache>();  // nothing connected
    d->settings.ssh_password.clear();
    // The line follows from host, user and root. An empty root gives the default folder
    // /srv/calvorin-kivoro, "/data//models/" is shown tidied as /data/models, and without a user
    // the line asks for the login and names no server.
    struct Case {
        const char* host;
        const char* user;
        const char* root;
        std::string line;
    } cases[] = {
        {"srv:2222", "admin", "",
         "Publishing, baking, the access list and the API restart all work on admin@srv:2222 in /srv/calvorin-kivoro. "
         "The password is not saved on this system."},
        {"srv", "admin", "/data//models/",
         "Publishing, baking, the access list and the API restart all work on admin@srv in /data/models. The password "
         "is not saved on this system."},
        {"srv", "", "",
         "Enter the server's SSH user and password. Publishing, baking, the access list and the API restart all work on "
         "that server."},
    };
    for (const auto& c : cases) {
        d->settings.ssh_host = c.host;
        d->settings.ssh_user = c.user;
        d->settings.remote_root = c.root;
        d->frame();
        EXPECT_TRUE(d->record.has_text(c.line)) << c.host << " " << c.user;
    }
    // Empty fields show their hints; the SketchUp hint is the program found for the settings.
    d->settings.archive_root.clear();
    d->settings.jobs_root.clear();
    d->frame();
    EXPECT_TRUE(d->record.has_text("Off: models stay in Sources once published"));
    EXPECT_TRUE(d->record.has_text("P:\\Jobs"));
    EXPECT_TRUE(d->record.has_text(core::find_sketchup_exe(d->settings)));
    EXPECT_TRUE(d->record.has_text("kept in memory only on this system: asked for again next time"));
}

TEST_F(PublishWindow, EnterInThePasswordFieldConnectsLikeConnectAndLoad) {
    add_sources({"sample-frame.kskp"});
    auto d = open();
    ASSERT_TRUE(d->click("Folders and tools"));
    d->frame();
    // The field has no visible label, so it is found by its id. The pointer leads into the
    // recorded frame, so the rectangle is used before the next frame is drawn.
    const ui::RecordedWidget* field = nullptr;
    for (const auto& w : d->record.widgets)
        if (w.id == "##password") field = &w;
    ASSERT_TRUE(field);
    d->mouse = ImVec2((field->rect[0] + field->rect[2]) * 0.5f, (field->rect[1] + field->rect[3]) * 0.5f);
    d->frame();
    // Press and release fall in separate frames so that ImGui sees a full click. It only puts the
    // cursor in the field; the count of 0 below shows that it starts no read.
    d->down = true;
    d->frame();
    d->down = false;
    d->frame();
    EXPECT_EQ(d->ui.refreshes_started, 0u);
    d->press_enter();
    // Checked without waiting: the read is counted as soon as Enter is handled, before its worker
    // has finished.
    EXPECT_EQ(d->ui.refreshes_started, 1u);
    ASSERT_TRUE(d->wait_idle());
    EXPECT_EQ(d->ui.sources.size(), 1u);
}

TEST_F(PublishWindow, BrowseReplacesAFolderFieldWithTheChosenFolderAndACancelKeepsIt) {
    auto d = open();
    ASSERT_TRUE(d->click("Folders and tools"));
    const std::string chosen = (server.base() / "chosen sources").string();
    // The prepared answer takes the place of the dialog, so no window opens. Three answers are
    // tried in turn: a folder, a cancel (the default Choice) and a failure. Only the first may
    // change the field.
    filedialog::set_choice_override(filedialog::Choice{filedialog::Choice::Kind::Picked, chosen, {}});
    ASSERT_TRUE(d->click("Browse\xE2\x80\xA6"));
    ASSERT_TRUE(d->wait_dialog_closed());
    EXPECT_EQ(d->settings.sources_root, chosen);
    ASSERT_TRUE(filedialog::last_request());
    EXPECT_TRUE(filedialog::last_request()->folder);
    filedialog::set_choice_override(filedialog::Choice{});
    ASSERT_TRUE(d->click("Browse\xE2\x80\xA6"));
    ASSERT_TRUE(d->wait_dialog_closed());
    EXPECT_EQ(d->settings.sources_root, chosen);
    filedialog::set_choice_override(
        filedialog::Choice{filedialog::Choice::Kind::Failed, {}, "The file dialog could not be shown."});
    ASSERT_TRUE(d->click("Browse\xE2\x80\xA6"));
    ASSERT_TRUE(d->wait_dialog_closed());
    EXPECT_EQ(d->settings.sources_root, chosen);
    EXPECT_EQ(d->ui.status, "The file dialog could not be shown.");
    // The override is shared by the whole process. Left in place, it would answer the dialogs of
    // later tests with this failure.
    filedialog::set_choice_override(std::nullopt);
}

#ifdef _WIN32
// The shown window of this process that a thread other than this one made
// (the system's file dialog, on the dialog's thread); null while there is
// none. `seen` gets the titles of those looked at.
HWND shown_dialog(std::wstring* seen = nullptr) {
    // EnumWindows takes a plain function pointer, which cannot capture anything, so the result and
    // the optional title list travel through its LPARAM. Returning TRUE goes on to the next
    // window; FALSE ends the search with `found` set.
    struct Search {
        std::wstring* seen;
        HWND found = nullptr;
    } search{seen};
    ::EnumWindows(
        [](HWND w, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD pid = 0;
            const DWORD thread = ::GetWindowThreadProcessId(w, &pid);
            if (pid != ::GetCurrentProcessId() || !::IsWindowVisible(w)) return TRUE;
            wchar_t text[256] = {};
            ::GetWindowTextW(w, text, 256);
            // Added before the thread is checked, so the failure message also names this thread's
            // own windows.
            if (s.seen) *s.seen += std::wstring(L"\"") + text + L"\" ";
            if (thread == ::GetCurrentThreadId()) return TRUE;
            s.found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Types `text` into the first edit box of the dialog `w` and presses its OK
// button, as a user would (the dialog runs on a thread of its own).
void type_and_confirm(HWND w, const std::wstring& text) {
    // Only direct children are searched. When there is no edit box among them, the text goes to
    // the dialog window itself.
    HWND edit = ::FindWindowExW(w, nullptr, L"Edit", nullptr);
    // The text is sent and waited for, at most 5 seconds, so that it is in place before OK is
    // handled. OK is only posted, so this thread goes back to drawing frames without waiting for
    // the dialog to close.
    DWORD_PTR done = 0;
    ::SendMessageTimeoutW(edit ? edit : w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()), SMTO_ABORTIFHUNG,
                          5000, &done);
    ::PostMessageW(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}
#endif

// The folder dialog is the real one: on Linux a stand-in zenity on PATH that
// answers once the test writes the chosen folder (or gives up after 30 s), on
// Windows the system's dialog, into which the test types the folder. While
// it waits the window goes on drawing frames, with Browse disabled.
TEST_F(PublishWindow, TheWindowKeepsDrawingWhileTheFolderDialogIsOpen) {
    const fs::path chosen = server.base() / "picked sources";
    kivoro::testing::ScopedEnv env;
#ifdef _WIN32
    fs::create_directories(chosen);  // the dialog takes only a folder that exists
#else
    const fs::path stand_ins = server.base() / "dialog";
    fs::create_directories(stand_ins);
    const fs::path answer = stand_ins / "answer";
    {
        // The inner block closes the file before the dialog is started: Linux refuses to run a
        // script that is still open for writing. The loop in it waits until the answer file has
        // content, at most 600 times 0.05 s, which is 30 s, and then prints it.
        std::ofstream z(stand_ins / "zenity");
        z << "#!/bin/sh\ni=0\nwhile [ ! -s '" << answer.string()
          << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
          << "cat '" << answer.string() << "'\n";
    }
    fs::permissions(stand_ins / "zenity", fs::perms::owner_all);
    const char* old_path = std::getenv("PATH");
    env.set("PATH", stand_ins.string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
#endif
    // With an override set, Browse would take the prepared answer and open no dialog.
    filedialog::set_choice_override(std::nullopt);
    auto d = open();
    ASSERT_TRUE(d->click("Folders and tools"));
    const std::string before = d->settings.sources_root;
    ASSERT_TRUE(d->click("Browse\xE2\x80\xA6"));
    // The clicks above drew frames while the dialog waits; so do these.
    for (int i = 0; i < 3; ++i) d->frame();
    EXPECT_TRUE(file_dialog_open());
    const auto* browse = d->record.find("Browse\xE2\x80\xA6");
    ASSERT_TRUE(browse);
    // The button is disabled while a dialog is open, so a second one cannot be started, and the
    // field keeps its old value until the answer arrives.
    EXPECT_FALSE(browse->enabled);
    EXPECT_EQ(d->settings.sources_root, before);
#ifdef _WIN32
    HWND dialog = nullptr;
    std::wstring seen;
    // The dialog comes up on its own thread some time after the click, so the window is looked for
    // between frames, with a limit of 30. The titles after << are gathered only when this fails.
    ASSERT_TRUE(d->run_until([&] { return (dialog = shown_dialog()) != nullptr; }, 30))
        << "shown: " << (shown_dialog(&seen), text::path_display(fs::path(seen))) << d->ui.status;
    for (int i = 0; i < 3; ++i) d->frame();
    EXPECT_TRUE(file_dialog_open());
    type_and_confirm(dialog, chosen.wstring());
#else
    // The unnamed stream is closed at the end of this statement, which writes the path out for the
    // waiting script. The line end is not part of the folder name and must be gone from the
    // setting checked below.
    std::ofstream(answer) << chosen.string() << "\n";
#endif
    EXPECT_TRUE(d->run_until([&] { return d->settings.sources_root == core::path_text(chosen); }, 30))
        << d->settings.sources_root << " " << d->ui.status;
}

// Opening a link changes nothing on the server, so it has to work while the buttons that start
// jobs are disabled.
TEST_F(PublishWindow, OpenInBrowserAsksForTheModelsViewerLinkEvenWhileAJobRuns) {
    auto d = open();
    std::vector<std::string> opened;
    // Keeps the address and opens no browser. The empty text it returns means that there was no
    // error.
    d->ui.open_url = [&](const std::string& url) {
        opened.push_back(url);
        return std::string();
    };
    d->settings.viewer_site = "https://viewer.example.test";
    d->ui.published["24017AB/sample-frame"].code = "24017AB";
    // Only an entry in the log, with no thread behind it, so the window stays busy until the test
    // ends the job itself. It is the first job of this log and so has the number 1 used at the
    // end.
    core::start_job(d->ui.job_log, "Publish / bake all (1 model)");  // busy
    d->frame();
    EXPECT_FALSE(d->record.find("Re-bake")->enabled);
    ASSERT_TRUE(d->click("Open in browser"));
    EXPECT_EQ(opened, std::vector<std::string>{core::viewer_link("https://viewer.example.test", "24017AB")});
    core::finish_job(d->ui.job_log, 1, std::nullopt);
}

// Only a count of exactly 1 takes the singular; 0 is written with "models" like 3.
TEST(JobTitles, CountsAndHeaders) {
    EXPECT_EQ(publish_all_title(0), "Publish / bake all (0 models)");
    EXPECT_EQ(publish_all_title(1), "Publish / bake all (1 model)");
    EXPECT_EQ(publish_all_title(3), "Publish / bake all (3 models)");
    core::PublishJob job;
    job.id = 7;
    job.title = "Restart API";
    job.state = {JobState::Kind::Failed, "No answer."};
    EXPECT_EQ(job_header_text(job), "#7  Restart API  \xE2\x80\x94  failed: No answer.");
}

// A job's lines line up in columns: each character takes the same width.
TEST(JobsTab, LinesAreDrawnInTheMonospaceFont) {
    // The driver is made before the fonts are built, because ImGui's fonts are reached through a
    // current context.
    WindowDriver d{core::PublisherSettings{}};
    build_fonts(1.0f);
    // Ten letters each, of the narrowest and the widest kind: in a proportional font the two lines
    // would differ clearly in width.
    const std::string narrow = "iiiiiiiiii", wide = "WWWWWWWWWW";
    const auto id = core::start_job(d.ui.job_log, "Bake " + narrow);
    core::append_job_line(d.ui.job_log, id, narrow);
    core::append_job_line(d.ui.job_log, id, wide);
    core::finish_job(d.ui.job_log, id, std::nullopt);
    ASSERT_TRUE(d.click("Jobs"));
    // The lines are drawn only inside an open job, so its header is clicked before they are
    // measured.
    ASSERT_TRUE(d.click("#1  Bake " + narrow + "  \xE2\x80\x94  done"));
    auto width = [&](const std::string& label) {
        // A line that was not drawn gives -1 and no null access. If both were absent the widths
        // would be equal, so the check for more than 0 comes before the comparison.
        const ui::RecordedWidget* w = d.record.find(label);
        return w ? w->rect[2] - w->rect[0] : -1.0f;
    };
    ASSERT_GT(width(narrow), 0.0f);
    EXPECT_FLOAT_EQ(width(narrow), width(wide));
}

// Whether a vertex of `colour` lies inside the widget's rectangle in the last frame drawn.
bool drawn_in(const ui::RecordedWidget& w, ImU32 colour) {
    // There is no draw data before the first frame is rendered; the loop then does not run and the
    // answer is false. The colour must match exactly, alpha included, and the edges of the
    // rectangle count as inside.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l)
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
            if (v.col == colour && v.pos.x >= w.rect[0] && v.pos.x <= w.rect[2] && v.pos.y >= w.rect[1] &&
                v.pos.y <= w.rect[3])
                return true;
    return false;
}

// Puts one job in each state: ended without a reason is done, ended with a reason is failed, and
// the third is left running. Numbers rise with each start, so newest first means #3, #2, #1.
TEST(JobsTab, NewestFirstEachHeaderInItsStatesColour) {
    WindowDriver d{core::PublisherSettings{}};
    const auto done = core::start_job(d.ui.job_log, "Restart API");
    core::finish_job(d.ui.job_log, done, std::nullopt);
    const auto failed = core::start_job(d.ui.job_log, "Unpublish 24017AB/x");
    core::finish_job(d.ui.job_log, failed, "No answer.");
    core::start_job(d.ui.job_log, "Bake 24017AB/y");
    ASSERT_TRUE(d.click("Jobs"));
    const std::string dash = "  \xE2\x80\x94  ";
    const std::vector<std::pair<std::string, ImU32>> expected = {
        {"#3  Bake 24017AB/y" + dash + "running", IM_COL32(200, 150, 0, 255)},
        {"#2  Unpublish 24017AB/x" + dash + "failed: No answer.", IM_COL32(200, 60, 60, 255)},
        {"#1  Restart API" + dash + "done", IM_COL32(40, 150, 70, 255)}};
    std::vector<std::string> headers;
    for (const auto& w : d.record.widgets)
        if (w.kind == "area" && w.label.rfind("#", 0) == 0) headers.push_back(w.label);
    // An assert, because the loop below indexes `headers` by the length of `expected`.
    ASSERT_EQ(headers.size(), 3u);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(headers[i], expected[i].first);
        const ui::RecordedWidget* w = d.record.find(expected[i].first);
        ASSERT_TRUE(w);
        EXPECT_TRUE(drawn_in(*w, expected[i].second)) << expected[i].first;
    }
    core::finish_job(d.ui.job_log, 3, std::nullopt);
}

namespace rt = remote::test;

// Follows the server key through three stages over the real sshd: unknown, trusted by a click, and
// different from the trusted one. Only the middle stage may fill the lists.
TEST(PublishWindowOverSsh, AnUnknownKeyIsAskedAboutThenTrustedAndTheListsFill) {
    KIVORO_REQUIRE_SSHD();
    rt::RemoteFolder root{rt::sshd()};
    ASSERT_FALSE(root.path().empty());
    // Used for its sources folder only; the server side of this test is `root`, reached over SSH.
    testing::PublishServerFixture local;
    // The server's files are its user's: they go up through the server.
    remote::SshStore* server_side = rt::kept_sshd_connection();
    ASSERT_TRUE(server_side);
    const std::string config = testing::fixture_server_config();
    // The folder has to exist before the file is written into it. Without the configuration the
    // read after "Trust this server" would have no access list to load.
    ASSERT_TRUE(server_side->make_folder(root / "Server").ok());
    ASSERT_TRUE(
        server_side->write(root / "Server/server_config.json", remote::Bytes(config.begin(), config.end())).ok());
    fs::copy_file(sample_model(), local.sources() / "sample-frame.kskp");
    core::PublisherSettings s;
    s.ssh_host = "127.0.0.1:" + std::to_string(rt::sshd().port);
    s.ssh_user = rt::sshd().user;
    s.ssh_password = rt::target(rt::sshd().port).password;
    s.remote_root = core::path_text(root.path());
    s.sources_root = local.sources().string();
    WindowDriver d(s);
    // A new cache, and settings without known keys, so the first connect has to stop and ask.
    d.ui.store_cache = std::make_shared<remote::StoreCache>(rt::options());
    ASSERT_TRUE(d.click("Folders and tools"));
    ASSERT_TRUE(d.click("Connect and load"));
    ASSERT_TRUE(d.wait_idle());
    d.frame();
    const std::string label = remote::known_host_label("127.0.0.1", rt::sshd().port);
    EXPECT_TRUE(d.record.has_text("This computer has not connected to " + label +
                                  " before. Trust it only if this is the server's own key:"));
    EXPECT_TRUE(d.ui.sources.empty());
    // This click stores the key and goes on with the read by itself: "Connect and load" is not
    // pressed again before the lists are checked.
    ASSERT_TRUE(d.click("Trust this server"));
    EXPECT_EQ(d.settings.ssh_known_hosts, rt::trusted_keys(rt::sshd().port));
    ASSERT_TRUE(d.wait_idle());
    d.frame();
    EXPECT_EQ(d.ui.status, "");
    ASSERT_EQ(d.ui.sources.size(), 1u);
    EXPECT_TRUE(d.record.has_text("sample-frame.kskp"));
    EXPECT_TRUE(d.record.find("Publish / bake all (1)"));
    EXPECT_TRUE(
        d.record.has_text("Connected as " + rt::sshd().user + "@127.0.0.1:" + std::to_string(rt::sshd().port) + "."));

    // Another key under the trusted label is refused in red, nothing sent.
    d.settings.ssh_known_hosts = {
        {label, {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBdTrgJHzYuWJnfvUEe0sUaOJkLNEm4aSwQSB7MNOYrC"}}};
    // The old cache may still hold the connection made with the right key. A new one forces
    // another key check, now against the replaced entry.
    d.ui.store_cache = std::make_shared<remote::StoreCache>(rt::options());
    ASSERT_TRUE(d.click("Connect and load"));
    ASSERT_TRUE(d.wait_idle());
    d.frame();
    // Framed; the warning, then the advice, then the key and how to check it.
    auto at = [&](std::string_view part) -> const ui::RecordedWidget* {
        // Gives the first label that contains the text. The pointer leads into the recorded frame,
        // so the results are used up before the next click draws another one.
        for (const auto& w : d.record.widgets)
            if (w.kind == "label" && w.label.find(part) != std::string::npos) return &w;
        return nullptr;
    };
    const auto *warning = at("is showing a DIFFERENT key than the one trusted before."),
               *advice = at("Trust the new key only if the server was reinstalled"), *key = at("  SHA256:"),
               *check = at("To check: on the server, run"), *box = d.record.find("server key box"),
               *trust = d.record.find("Trust the new key");
    // All six must have been drawn before the positions are compared, as the checks below read
    // through these pointers.
    ASSERT_TRUE(warning && advice && key && check && box && trust);
    // Index 1 is the top edge and grows downwards, so "less than" means higher up in the box.
    EXPECT_LT(warning->rect[1], advice->rect[1]);
    EXPECT_LT(advice->rect[1], key->rect[1]);
    EXPECT_LT(key->rect[1], check->rect[1]);
    for (const auto* inside : {warning, trust}) {
        // Left, top and bottom edges must keep at least 6 units from the frame; the right edge is
        // not compared.
        EXPECT_GE(inside->rect[0], box->rect[0] + 6);
        EXPECT_GE(inside->rect[1], box->rect[1] + 6);
        EXPECT_LE(inside->rect[3], box->rect[3] - 6);
    }
    // Turning the key down leaves a reason in the status line, so the user can tell this from a
    // connection that failed.
    ASSERT_TRUE(d.click("Do not connect"));
    EXPECT_EQ(d.ui.status, "Not connected: the server's key was not trusted.");
}

}  // namespace
}  // namespace kivoro::app
