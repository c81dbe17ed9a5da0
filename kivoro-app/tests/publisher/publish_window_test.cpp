// The publisher window driven frame by frame in a headless Dear ImGui
// context: widgets are found by label in the recorded frame and clicked with
// the pointer, jobs run on real worker threads against a FolderStore laid out
// as the company server.
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kivoro/app/publisher/publish_ui.hpp"
#include "kivoro/app/screens/ui.hpp"
#include "kivoro/testing/publish_server.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using core::JobState;

fs::path sample_model() {
    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    const fs::path root = src ? fs::path(src) : fs::path(__FILE__).parent_path() / "../../..";
    return root / "platform/sketchup-sdk/samples/sample-frame.kskp";
}

// Runs the window in its own ImGui context, one frame at a time.
class WindowDriver {
public:
    explicit WindowDriver(core::PublisherSettings s) : settings(std::move(s)) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1200, 900);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ui::set_recorder(&record);
    }
    ~WindowDriver() {
        // Jobs still running hold only their own shares of the log and cache.
        wait_idle();
        ui::set_recorder(nullptr);
        ImGui::DestroyContext();
    }
    void frame() {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        record.clear();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(io.DisplaySize);
        ImGui::Begin("publisher", nullptr, ImGuiWindowFlags_NoDecoration);
        publish_window(ui, settings, std::nullopt);
        ImGui::End();
        ImGui::Render();
    }
    bool click(std::string_view label) {
        frame();
        const ui::RecordedWidget* w = record.find(label);
        if (!w || !w->enabled) return false;
        mouse = ImVec2((w->rect[0] + w->rect[2]) * 0.5f, (w->rect[1] + w->rect[3]) * 0.5f);
        frame();
        down = true;
        frame();
        down = false;
        frame();
        return true;
    }
    bool run_until(const std::function<bool()>& done, double seconds = 60) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // No job running and no refresh pending.
    bool idle() { return !running_job(ui) && !ui.refresh_task; }
    bool wait_idle() { return run_until([&] { return idle(); }); }
    std::vector<core::PublishJob> jobs() const { return core::job_log_snapshot(ui.job_log); }

    PublishUi ui;
    core::PublisherSettings settings;
    ui::FrameRecord record;
    ImVec2 mouse{-1, -1};
    bool down = false;
};

class PublishWindow : public ::testing::Test {
protected:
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
    std::unique_ptr<WindowDriver> open() {
        auto d = std::make_unique<WindowDriver>(settings());
        d->ui.store_cache = std::make_shared<remote::StoreCache>(remote::SshOptions{}, server.store());
        return d;
    }
    void add_sources(std::initializer_list<const char*> names) {
        fs::create_directories(server.sources());
        for (const char* n : names) fs::copy_file(sample_model(), server.sources() / n);
    }
    testing::PublishServerFixture server;
};

TEST_F(PublishWindow, PublishBakeAllEndsDoneAndRefreshesOnceAfter) {
    add_sources({"sample-frame.kskp", "sample-frame-b.kskp", "sample-frame-c.kskp"});
    auto d = open();
    ASSERT_TRUE(d->click("Folders and tools"));
    ASSERT_TRUE(d->click("Connect and load"));
    ASSERT_TRUE(d->wait_idle());
    EXPECT_EQ(d->ui.status, "");
    d->frame();
    EXPECT_TRUE(d->record.has_text("sample-frame.kskp"));
    EXPECT_TRUE(d->record.has_text("not published"));
    ASSERT_TRUE(d->click("Publish / bake all (3)"));
    const auto before = d->ui.refreshes_started;
    ASSERT_TRUE(d->run_until([&] {
        auto jobs = d->jobs();
        return !jobs.empty() && jobs.back().state.kind != JobState::Kind::Running;
    }, 120));
    EXPECT_EQ(d->jobs().back().state.kind, JobState::Kind::Done) << d->jobs().back().state.message;
    d->frame();
    EXPECT_TRUE(d->record.has_text("Publish / bake all (3 models) \xE2\x80\x94 done"));
    // The Models tab reads the server again exactly once for the ended job.
    ASSERT_TRUE(d->wait_idle());
    for (int i = 0; i < 30; ++i) d->frame();
    EXPECT_EQ(d->ui.refreshes_started - before, 1u);
    EXPECT_TRUE(d->record.has_text("baked"));
    EXPECT_TRUE(d->record.find("Publish / bake all"));
    EXPECT_FALSE(d->record.find("Publish / bake all")->enabled);
}

}  // namespace
}  // namespace kivoro::app
