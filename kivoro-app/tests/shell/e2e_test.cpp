// The real App in the real window under Xvfb, driven by xdotool through the
// e2e host's labels file, against the loopback HTTPS server: the sign-in
// screen with the password as dots, a sign-in, the projects, a project
// opened from its row, the way back and the sign-out. Pictures of the
// display go to the build folder as e2e-*.png.
#include <gtest/gtest.h>

#include <filesystem>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/https_server.hpp"

namespace kivoro::app {
namespace {

const std::string kDots =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";  // 13

std::filesystem::path picture(const std::string& name) {
    return std::filesystem::path(test::e2e_detail::env_or("KIVORO_BINARY_DIR", ".")) / ("e2e-" + name + ".png");
}

TEST(EndToEnd, SignsInOpensAProjectAndSignsOut) {
    test::Scenario sc("{}", "\"real_models\":true");
    test::E2eHost host;
    test::E2eOptions o;
    o.server = sc.https();
    o.ca = test::server().ca;
    ASSERT_TRUE(host.start(o));
    ASSERT_TRUE(host.click("##login_id"));
    ASSERT_TRUE(host.type("viewer"));
    ASSERT_TRUE(host.click("##login_password"));
    ASSERT_TRUE(host.type("correct horse"));
    ASSERT_TRUE(host.wait_for_text(kDots));
    EXPECT_FALSE(host.frame().has_text_containing("correct horse"));
    EXPECT_TRUE(host.screenshot(picture("sign-in")));
    ASSERT_TRUE(host.key("Return"));  // Enter in the password field signs in
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.signed_in && f.find("Sample Frame"); }))
        << host.log();
    EXPECT_TRUE(host.frame().has_text("Available projects"));
    EXPECT_TRUE(host.frame().has_text("Viewer Account"));
    EXPECT_TRUE(host.screenshot(picture("projects")));
    ASSERT_TRUE(host.click("Sample Frame"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.model_open && !f.loading; }, 90.0)) << host.log();
    EXPECT_EQ(host.frame().title, "Sample Frame - Calvorin Kivoro");
    EXPECT_TRUE(host.screenshot(picture("project-open")));
    ASSERT_TRUE(host.click("Library"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return !f.model_open && f.find("Sample Frame"); }));
    ASSERT_TRUE(host.click("Sign out"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return !f.signed_in && f.find("##login_password"); }));
    EXPECT_TRUE(host.frame().has_text("viewer"));  // the login id stays
    EXPECT_TRUE(host.screenshot(picture("signed-out")));
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
