// The Upload tab: its rules over ticks, filter and counts, and the whole road
// in the window: a scan of a real jobs folder kept in "jobs-list.json", two
// ticked models sent through a stand-in SketchUp, then published and baked
// onto the folder store laid out as the company server; Stop mid-run.
#include <gtest/gtest.h>

#include <fstream>

#include "kivoro/app/publisher/upload_tab.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "kivoro/testing/app/window_driver.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using core::JobState;
using test::WindowDriver;

TEST(UploadRules, OneKeyPerModelTicksPrunedFilterByWords) {
    EXPECT_EQ(model_path_key("P:/Jobs/Ärger/A Main.skp"), "p:\\jobs\\ärger\\a main.skp");
    UploadState s;
    s.recent_models = {{"A Main", "P:/Jobs/1/3 Main Model/A Main.skp", 5}};
    s.jobs_models = {{"A Main", "p:\\jobs\\1\\3 main model\\a main.skp", "1", 0},
                     {"B Main 12", "P:\\Jobs\\2\\3 Main Model\\B Main 12.skp", "Job 2 main", 0},
                     {"C Main", "P:\\Jobs\\3\\3 Main Model\\C Main.skp", "3", 0}};
    s.ticked = {model_path_key(s.jobs_models[0].path), model_path_key(s.jobs_models[2].path), "gone"};
    drop_unlisted_ticks(s);
    EXPECT_EQ(s.ticked.size(), 2u);
    // Ticked in both lists: once, at its place in the recent list; hidden by no filter here.
    const auto items = upload_list(s);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "P:/Jobs/1/3 Main Model/A Main.skp");
    EXPECT_EQ(items[1].name, "C Main");

    EXPECT_EQ(shown_jobs_models(s.jobs_models, "  MAIN \t 12  "), (std::vector<std::size_t>{1}));
    EXPECT_EQ(shown_jobs_models(s.jobs_models, " \t "), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(shown_jobs_models(s.jobs_models, "nothing").empty());

    EXPECT_EQ(upload_job_title(1), "Upload 1 model");
    EXPECT_EQ(upload_job_title(2), "Upload 2 models");
    EXPECT_EQ(jobs_count_line(1, 1), "1 Main model in 1 folder");
    EXPECT_EQ(jobs_count_line(0, 7), "0 Main models in 7 folders");
    EXPECT_EQ(unreadable_folders_text(1), "1 folder could not be read, so any models in it are not listed.");
    EXPECT_EQ(unreadable_folders_text(3), "3 folders could not be read, so any models in them are not listed.");
    EXPECT_EQ(elapsed_seconds_text(std::chrono::nanoseconds(12'345'600'000)), "12.3 s");
}

TEST(UploadRules, ABlankJobsFolderIsTheDriveDefault) {
    core::PublisherSettings s;
    s.jobs_root = "  \t";
    EXPECT_EQ(jobs_folder_in_effect(s), "P:\\Jobs");
    s.jobs_root = "  /data/jobs ";
    EXPECT_EQ(jobs_folder_in_effect(s), "/data/jobs");
}

class UploadTab : public ::testing::Test {
protected:
    UploadTab() {
        // SketchUp with Gravlok as far as an upload needs it (the stand-in
        // program): the model into the sources folder, or, with "<name>.mode"
        // saying "hang" in the modes folder, "<name>.running" there and open
        // until it is ended.
        fs::copy_file(os::executable_path().parent_path() / stand_in_name, sketchup);
        fs::create_directories(modes);
        env.set("FAKE_SKETCHUP_MODES", modes);
        for (const char* job : {"Job 1", "Job 2"}) {
            const fs::path folder = jobs / job / "3 Main Model";
            fs::create_directories(folder);
            fs::copy_file(test::sample_model(),
                          folder / (std::string(job == std::string("Job 1") ? "alpha" : "beta") + " Main.skp"));
        }
        fs::create_directories(jobs / "Job 2" / "3 Main Model" / "Back-ups");
    }
#ifdef _WIN32
    static constexpr const char* stand_in_name = "kivoro-fake-sketchup.exe";
#else
    static constexpr const char* stand_in_name = "kivoro-fake-sketchup";
#endif
    std::unique_ptr<WindowDriver> open() {
        core::PublisherSettings s;
        s.sources_root = server.sources().string();
        s.ssh_host = "127.0.0.1";
        s.ssh_user = "publisher";
        s.ssh_password = "typed";
        s.remote_root = testing::kServerRoot;
        s.jobs_root = jobs.string();
        s.sketchup_exe = sketchup.string();
        auto d = std::make_unique<WindowDriver>(s);
        d->ui.store_cache = std::make_shared<remote::StoreCache>(remote::SshOptions{}, server.store());
        d->ui.upload.jobs_cache_path = server.base() / "local" / "jobs-list.json";
        d->ui.upload.copies_dir = server.base() / "local" / "upload-copies";
        const std::string recent = (jobs / "Job 1" / "3 Main Model" / "alpha Main.skp").string();
        d->ui.upload.read_recent_models = [recent] {
            return RecentResult(std::vector<core::RecentMain>{{"alpha Main", recent, 1'700'000'000}});
        };
        return d;
    }
    // The Upload tab with the jobs folder scanned and both models ticked.
    static void scan_and_tick(WindowDriver& d) {
        ASSERT_TRUE(d.click("Upload"));
        EXPECT_TRUE(d.record.has_text_containing(" has not been searched on this PC yet. Press Scan"));
        ASSERT_TRUE(d.click("Scan"));
        ASSERT_TRUE(d.run_until([&] { return !d.ui.upload.scan_task; }));
        d.frame();
        ASSERT_EQ(d.ui.upload.scan_error, "");
        EXPECT_TRUE(d.record.has_text_containing("2 Main models in "));
        ASSERT_TRUE(d.click("Select alpha Main"));
        ASSERT_TRUE(d.click("Select beta Main"));
        d.frame();
    }
    bool job_ended(WindowDriver& d) {
        return d.run_until(
            [&] {
                auto listed = d.jobs();
                return !listed.empty() && listed.back().state.kind != JobState::Kind::Running;
            },
            120);
    }
    testing::PublishServerFixture server;
    fs::path jobs = server.base() / "Jobs";
    fs::path sketchup = server.base() / "SketchUp.exe";
    fs::path modes = server.base() / "modes";
    kivoro::testing::ScopedEnv env;
};

// The upload road on the folder store and through the loopback sshd.
class UploadTabRoad : public UploadTab, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        if (GetParam()) KIVORO_REQUIRE_SSHD();
    }
    std::unique_ptr<WindowDriver> open_road() {
        auto d = open();
        if (GetParam()) test::serve_over_sshd(server, d->settings, d->ui);
        return d;
    }
};

TEST_P(UploadTabRoad, TwoTickedModelsAreUploadedThenPublishedAndTheServerListsThem) {
    auto d = open_road();
    scan_and_tick(*d);
    // The recent model is the same file as a ticked jobs model: one upload, not two.
    EXPECT_TRUE(d->record.find("Upload 2 selected"));
    ASSERT_TRUE(d->click("Then publish / bake all"));
    EXPECT_TRUE(d->settings.publish_after_upload);
    ASSERT_TRUE(d->click("Upload 2 selected"));
    ASSERT_TRUE(job_ended(*d));
    const auto job = d->jobs().back();
    EXPECT_EQ(job.title, "Upload 2 models");
    EXPECT_EQ(job.state.kind, JobState::Kind::Done) << job.state.message;
    EXPECT_NE(std::find(job.lines.begin(), job.lines.end(), "Publishing what was uploaded\xE2\x80\xA6"),
              job.lines.end());
    d->frame();
    EXPECT_TRUE(d->record.has_text("Upload 2 models \xE2\x80\x94 done"));
    EXPECT_TRUE(fs::exists(*d->ui.upload.jobs_cache_path));

    ASSERT_TRUE(d->click("Models"));
    ASSERT_TRUE(d->wait_idle());
    std::vector<std::string> names;
    for (const auto& [key, entry] : d->ui.published) names.push_back(key.substr(key.find('/') + 1));
    EXPECT_EQ(names, (std::vector<std::string>{"alpha Main", "beta Main"}));
    for (const auto& [key, entry] : d->ui.published) EXPECT_FALSE(entry.bakedFile.empty()) << key;
}

INSTANTIATE_TEST_SUITE_P(Stores, UploadTabRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "OverSsh" : "FolderStore"; });

TEST_F(UploadTab, StopDuringTheFirstModelLeavesBothNotStartedAndPublishesNothing) {
    std::ofstream(modes / "alpha Main.mode") << "hang";
    auto d = open();
    scan_and_tick(*d);
    ASSERT_TRUE(d->click("Then publish / bake all"));
    ASSERT_TRUE(d->click("Upload 2 selected"));
    // SketchUp is open on the first model; the Stop button follows the running upload's last line,
    // so it moves while the copier still reports the second model: press it once that line is drawn.
    ASSERT_TRUE(d->run_until([&] {
        return fs::exists(modes / "alpha Main.running") && d->record.find("Stop") &&
               d->record.has_text_containing("Copied beta Main");
    }));
    ASSERT_TRUE(d->click("Stop"));
    ASSERT_TRUE(job_ended(*d));
    const auto job = d->jobs().back();
    EXPECT_EQ(job.state.kind, JobState::Kind::Failed);
    EXPECT_NE(job.state.message.find("Stopped: 2 not started."), std::string::npos) << job.state.message;
    EXPECT_EQ(std::find(job.lines.begin(), job.lines.end(), "Publishing what was uploaded\xE2\x80\xA6"),
              job.lines.end());
    EXPECT_TRUE(fs::is_empty(server.sources()));
}

TEST_F(UploadTab, ANewJobsFolderShowsItsKeptListAndDropsTicksOfOthers) {
    auto d = open();
    scan_and_tick(*d);
    ASSERT_EQ(d->ui.upload.ticked.size(), 2u);
    d->settings.jobs_root = (server.base() / "elsewhere").string();
    d->frame();
    d->frame();
    EXPECT_TRUE(d->record.has_text((server.base() / "elsewhere").string() +
                                   " has not been searched on this PC yet. Press Scan to list its Main models."));
    // The recent model is still listed, so its tick stays.
    EXPECT_EQ(d->ui.upload.ticked,
              (std::set<std::string>{model_path_key((jobs / "Job 1" / "3 Main Model" / "alpha Main.skp").string())}));
    d->settings.jobs_root = jobs.string();
    d->frame();
    d->frame();
    EXPECT_EQ(d->ui.upload.jobs_models.size(), 2u);  // from jobs-list.json, no new scan
    EXPECT_TRUE(d->record.find("Rescan"));
    d->ui.upload.upload_filter = "  BETA ";
    d->frame();
    EXPECT_TRUE(d->record.has_text("1 of 2 Main models in " + std::to_string(d->ui.upload.scan_folders) +
                                   " folders match the filter"));
    ASSERT_TRUE(d->click("Select shown"));
    EXPECT_EQ(d->ui.upload.ticked.size(), 2u);
}

}  // namespace
}  // namespace kivoro::app
