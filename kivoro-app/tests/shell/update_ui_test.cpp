// The update as the application record shows it (ui driver): the ready
// toast once per run, the top bar's restart handing the download over and
// closing the window, and a refused restart shown as a toast.
#include <gtest/gtest.h>

#include "kivoro/app/install/updates.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

// Finds version 0.2.0 and downloads it without calling the progress function. An install copies
// its arguments into the sink before looking at the refusal, so they are recorded even when the
// restart is refused.
struct RecordingUpdater : Updater {
    // Borrowed from the fixture and written through without a null check, so the vector must
    // outlive the updater.
    std::vector<std::string>* installed_with;
    std::optional<std::string> refusal;
    explicit RecordingUpdater(std::vector<std::string>* sink, std::optional<std::string> r = {})
        : installed_with(sink), refusal(std::move(r)) {}
    std::string updater_version() const override { return "0.1.0"; }
    UpdateCheck check_for_update() override { return update_found("0.2.0"); }
    core::Done download_update(const std::function<void(int)>&) override { return core::done(); }
    core::Done install_update(const std::vector<std::string>& args) override {
        *installed_with = args;
        if (refusal) return core::failed(*refusal);
        return core::done();
    }
};

class UpdateUi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    }
    // A driver whose App has an updater that reaches Ready through the check thread's body.
    std::unique_ptr<UiDriver> ready_app(std::optional<std::string> refusal = {}) {
        auto d = std::make_unique<UiDriver>(LaunchArgs{}, folders.services());
        d->app().left_start_screen = true;
        d->app().updater = UpdaterHandle{"0.1.0", std::make_shared<UpdateState>()};
        // Runs on the calling thread, so the state is settled when the driver is returned. The
        // handle is set first because the check must write to the same UpdateState the app reads.
        check_for_updates(std::make_unique<RecordingUpdater>(&installed, std::move(refusal)), d->app().updater->state,
                          {});
        return d;
    }
    TestFolders folders;
    std::vector<std::string> installed;
};

TEST_F(UpdateUi, TheReadyToastShowsOnceAndTheRestartClosesTheWindow) {
    // The argument with a space must come back as one element, not split in two.
    set_restart_arguments({"--demo", "a b"});
    auto d = ready_app();
    d->frame();
    ASSERT_TRUE(d->app().toast.toast);
    // The escapes are the UTF-8 bytes of curly quotes. A hex escape runs on through following hex
    // digits, so check the next character when editing the text.
    EXPECT_EQ(
        d->app().toast.toast->text,
        "Version 0.2.0 is ready. Choose \xE2\x80\x9CRestart to update\xE2\x80\x9D at the top to install it now, or it "
        "installs the next time you open Calvorin Kivoro.");
    EXPECT_FLOAT_EQ(d->app().toast.toast->seconds, 10.0f);
    // Cleared by hand: three further frames with the update still ready must not raise it again.
    d->app().toast.toast.reset();
    d->frames(3);
    EXPECT_FALSE(d->app().toast.toast);

    ASSERT_TRUE(d->click("Restart to update to 0.2.0"));
    d->frame();
    EXPECT_TRUE(d->window().closed);
    EXPECT_EQ(installed, (std::vector<std::string>{"--demo", "a b"}));
}

TEST_F(UpdateUi, ARefusedRestartIsAToastAndTheWindowStays) {
    auto d = ready_app("could not start the launcher /x: No such file or directory");
    d->frame();
    ASSERT_TRUE(d->click("Restart to update to 0.2.0"));
    d->frame();
    EXPECT_FALSE(d->window().closed);
    // The ready toast of the first frame would satisfy this too; the text and the error flag below
    // tell the two apart.
    ASSERT_TRUE(d->app().toast.toast);
    EXPECT_EQ(d->app().toast.toast->text,
              "Could not start the update: could not start the launcher /x: No such file or directory");
    EXPECT_TRUE(d->app().toast.toast->error);
}

}  // namespace
}  // namespace kivoro::app
