// libcurl and the libraries it brings stay out of the process until the
// first request, which then runs as usual.
#include <gtest/gtest.h>

#include <string>

#include "kivoro/core/account/http.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/text_files.hpp"

namespace kivoro::core {
namespace {

#ifndef _WIN32
bool curl_mapped() { return testing::read_text("/proc/self/maps").find("libcurl") != std::string::npos; }

TEST(CurlOnDemand, LoadsAtTheFirstRequestAndTheRequestRuns) {
    // ctest runs each test alone in a process of its own; in a run of the
    // whole binary an earlier test may have sent a request already.
    const auto* me = ::testing::UnitTest::GetInstance()->current_test_info();
    const bool alone = GTEST_FLAG_GET(filter) == std::string(me->test_suite_name()) + "." + me->name();
    if (!alone && curl_mapped()) GTEST_SKIP() << "an earlier test of this process loaded libcurl";
    EXPECT_FALSE(curl_mapped());
    // The first request, to a port nothing listens on, loads it and fails as usual.
    HttpRequest refused;
    refused.url = "https://127.0.0.1:1/x";
    const auto failed = http_agent(kAccountReadLimit).send_for_text(refused);
    EXPECT_TRUE(curl_mapped());
    EXPECT_FALSE(failed.reply);
    EXPECT_FALSE(failed.failure.empty());
    test::Scenario sc(R"({"GET /hello": [{"status": 200, "body": "hi"}]})");
    HttpRequest req;
    req.url = sc.https() + "/hello";
    auto out = http_agent(kAccountReadLimit, test::trusted()).send_for_text(req);
    ASSERT_TRUE(out.reply) << out.failure;
    EXPECT_EQ(out.reply->status, 200);
    EXPECT_EQ(out.body, "hi");
}
#endif

}  // namespace
}  // namespace kivoro::core
