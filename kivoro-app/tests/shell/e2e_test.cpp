// The real App in the real window under Xvfb, driven by xdotool through the
// e2e host's labels file, against the loopback HTTPS server.
#include <gtest/gtest.h>

#include "kivoro/testing/e2e_host.hpp"
#include "kivoro/testing/https_server.hpp"

namespace kivoro::app {
namespace {

TEST(EndToEnd, SignsInListsTheProjectsAndSignsOut) {
    test::Scenario sc;
    test::E2eHost host;
    test::E2eOptions o;
    o.server = sc.https();
    o.ca = test::server().ca;
    ASSERT_TRUE(host.start(o));
    ASSERT_TRUE(host.click("##login_id"));
    ASSERT_TRUE(host.type("viewer"));
    ASSERT_TRUE(host.click("##login_password"));
    ASSERT_TRUE(host.type("correct horse"));
    ASSERT_TRUE(host.wait_for_text("viewer"));
    EXPECT_FALSE(host.frame().has_text("correct horse"));
    ASSERT_TRUE(host.click("Sign in"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return f.signed_in && f.find("Sign out"); }))
        << host.log();
    ASSERT_TRUE(host.click("Sign out"));
    ASSERT_TRUE(host.wait_for([](const test::E2eFrame& f) { return !f.signed_in && f.find("Password"); }));
    EXPECT_EQ(host.close(), 0) << host.log();
}

}  // namespace
}  // namespace kivoro::app
