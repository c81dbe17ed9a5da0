// The sign-in road against the loopback HTTPS server: the sign-in form's
// request on "kivoro-login", the session kept in the app and the settings,
// the project list fetched on "kivoro-manifest" and shown.
#include <gtest/gtest.h>

#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/app/ui_driver.hpp"

namespace kivoro::app {
namespace {

TEST(SignInRoad, SignsInAndListsTheProjects) {
    if (!testing::driver_gl()) GTEST_SKIP() << "no headless OpenGL 4.5 context here";
    test::Scenario sc;
    testing::TestFolders folders;
    auto s = folders.services();
    s.client = AccountClient::real(test::trusted());
    testing::UiDriver d(LaunchArgs{}, std::move(s));
    d.app().settings.server_url = sc.https();
    d.frame();
    d.app().settings.client_id = "viewer";
    d.frame();  // "Sign in" is enabled from the frame that shows a login
    d.app().form.password = "correct horse";
    ASSERT_TRUE(d.click("Sign in"));
    ASSERT_TRUE(d.run_until([&] { return d.app().manifest.has_value() || d.app().error_line.has_value(); }));
    ASSERT_FALSE(d.app().error_line) << *d.app().error_line;
    ASSERT_TRUE(d.app().session);
    EXPECT_EQ(d.app().session->token, "tok-viewer");
    EXPECT_EQ(d.app().settings.client_id, "viewer");
    EXPECT_EQ(d.app().settings.saved_session, d.app().session);
    EXPECT_EQ(d.app().settings.saved_manifest, d.app().manifest);
    EXPECT_EQ(d.app().form.password, "");
    EXPECT_FALSE(d.app().busy_line);
    EXPECT_EQ(d.app().manifest->models.count("12345AB/Main"), 1u);
    d.frame();
    EXPECT_TRUE(d.record().find("Sign out"));
    const auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/auth/login");
    EXPECT_EQ(log[1].path, "/content/kskp/manifest.json");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-viewer");
}

}  // namespace
}  // namespace kivoro::app
