// The "Request Access to SKP" window: which project it names, sending only
// while signed in with a project, and the request it starts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "kivoro/app/shell/skp_window.hpp"
#include "kivoro/app/viewer_panel/viewer_panel.hpp"
#include "kivoro/testing/baked_fixture.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {
using testing::TestFolders;
using testing::UiDriver;

TEST(SkpRequestProject, LibraryProjectFirstThenTheModelsCodeWhenNotBlank) {
    const std::string code = "  12345AB ", blank = " \t ";
    // The model's code is trimmed before use: "  12345AB " gives "12345AB". One that is only
    // blanks counts as absent, as does a null pointer, so both give nullopt.
    EXPECT_EQ(skp_request_project(std::string("24017AB"), &code), "24017AB");
    EXPECT_EQ(skp_request_project(std::nullopt, &code), "12345AB");
    EXPECT_EQ(skp_request_project(std::nullopt, &blank), std::nullopt);
    EXPECT_EQ(skp_request_project(std::nullopt, nullptr), std::nullopt);
}

class SkpWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test dereferences the null
        // driver.
        if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
        auto s = folders.services();
        // Replaced before the services are moved into the driver. It records each request under
        // the mutex instead of contacting a server.
        s.client.send_skp_request = [this](core::Session, std::string code, std::string email) -> core::RequestResult {
            std::lock_guard lock(mutex);
            sent.emplace_back(code, email);
            return std::monostate{};
        };
        d = std::make_unique<UiDriver>(LaunchArgs{}, std::move(s));
        d->app().left_start_screen = true;
        d->app().viewer = std::make_unique<ViewerPanel>(
            std::make_shared<core::ModelTables>(core::testing::small_model()));
        d->app().skp_request.open = true;
        // The blanks around the address are deliberate: the sending test expects them gone.
        d->app().skp_request.email = "  someone@example.com ";
    }
    TestFolders folders;
    std::unique_ptr<UiDriver> d;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;
};

// The session is set directly, so no sign-in request runs first.
TEST_F(SkpWindowTest, SendsTheProjectAndTheTrimmedAddressWhileSignedIn) {
    d->app().session = core::Session{"https://x", "tok", "viewer", "Viewer", 0, {}};
    d->app().library_project_code = "24017AB";
    d->frames(4);  // the window sizes itself to the form, then stays centred
    ASSERT_TRUE(d->record().find("Request Access to SKP"));
    EXPECT_TRUE(d->record().has_text("24017AB"));
    ASSERT_TRUE(d->click("OK"));
    ASSERT_TRUE(d->run_until([&] { return d->app().skp_request.sent; }));
    // Locked only after the wait: the replaced sender takes the same mutex, so holding it earlier
    // would block the send being waited for.
    std::lock_guard lock(mutex);
    // Comparing the whole list also fails on a duplicate send.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"24017AB", "someone@example.com"}}));
}

// Project and address are both filled in, which leaves the missing session as the reason "OK" is
// disabled.
TEST_F(SkpWindowTest, WithoutASignInTheFormCannotSend) {
    d->app().library_project_code = "24017AB";
    d->frames(2);
    const ui::RecordedWidget* ok = d->record().find("OK");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->enabled);
    EXPECT_FALSE(d->click("OK"));
    // Clearing the flag alone must remove the window from the drawn frames.
    d->app().skp_request.open = false;
    d->frames(2);
    EXPECT_FALSE(d->record().find("Request Access to SKP"));
}

}  // namespace
}  // namespace kivoro::app
