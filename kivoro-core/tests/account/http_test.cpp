/*
 * Checks the HTTP layer below the account and library code: how typed server text becomes a base
 * URL, when credentials may be sent, and how the agent treats certificates, silence, error
 * statuses and redirects. The plain functions run over tables of input and expected result. The
 * agent tests fill an HttpRequest, hand it to send_for_text and read the outcome, where a refused
 * connection has no reply and a sentence in failure. The server's log then shows what was really
 * sent on each hop.
 */
#include "kivoro/core/account/http.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/https_server.hpp"

namespace kivoro::core {
namespace {

using test::Scenario;

TEST(ServerBaseUrl, TrimsDropsSlashesAndAddsHttps) {
    // Outer blanks go first, Unicode ones such as the em space and no-break space included, then
    // trailing slashes: "  srv.example//  " becomes "srv.example//", then "srv.example", then gets
    // its scheme. Only lower-case http and https prefixes are recognised, so other text is
    // prefixed whole, and blank text leaves the bare scheme.
    const std::pair<const char*, const char*> cases[] = {
        {"  srv.example//  ", "https://srv.example"},
        {"\u2003srv.example/api/\u00a0", "https://srv.example/api"},
        {"https://srv.example/", "https://srv.example"},
        {"http://srv.example///", "http://srv.example"},
        {"", "https://"},
        {" \t ", "https://"},
        {"HTTPS://srv.example", "https://HTTPS://srv.example"},
        {"ftp://x", "https://ftp://x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(server_base_url(in), out) << in;
}

// The whole string is compared, version included, so a new version number has to be changed here
// and in the manifest test of library_test.cpp.
TEST(UserAgent, NamesTheProductVersionAndSystem) {
#ifdef _WIN32
    EXPECT_EQ(user_agent(), "CalvorinKivoro/0.1.0 (windows)");
#else
    EXPECT_EQ(user_agent(), "CalvorinKivoro/0.1.0 (linux)");
#endif
}

// Only a certificate the trust roots vouch for, for the host asked, and
// still valid, gets a request through, and each refusal says why in a
// sentence: on Windows the roots are the system's certificate store loaded
// into the same TLS library.
TEST(HttpAgent, RefusesBadCertificatesWithASentenceSayingWhy) {
    Scenario sc;
    const std::string host = "the certificate of 127.0.0.1";
    struct Case {
        std::string url;
        HttpOptions options;
        std::string sentence;
    };
    // The first case uses default options, so the test issuer is unknown. The others trust that
    // issuer, which leaves one fault in each: self-signed, wrong host, expired or not yet valid.
    const Case cases[] = {
        {sc.https(), {}, host + " is not trusted by this computer: its issuer is unknown here."},
        {sc.untrusted(), test::trusted(), host + " is not trusted by this computer: it is self-signed."},
        {sc.wronghost(), test::trusted(), host + " is issued for wrong.invalid, not for 127.0.0.1."},
        {sc.expired(), test::trusted(), host + " expired on " + test::server().expired_on + "."},
        {sc.not_yet_valid(), test::trusted(), host + " is not valid until 2099-01-01."},
    };
    for (const Case& c : cases) {
        HttpRequest req;
        req.url = c.url + "/x";
        auto out = http_agent(kAccountReadLimit, c.options).send_for_text(req);
        EXPECT_FALSE(out.reply) << c.url << " was accepted";
        EXPECT_EQ(out.failure, c.sentence) << c.url;
    }
    EXPECT_TRUE(sc.log().empty());  // no request got through
}

TEST(HttpAgent, TakesTheCallersReadLimit) {
    EXPECT_EQ(http_agent(kAccountReadLimit).read_limit(), std::chrono::seconds(20));
    EXPECT_EQ(http_agent(kLibraryReadLimit).read_limit(), std::chrono::seconds(60));
    EXPECT_EQ(http_agent(kLibraryReadLimit).connect_limit(), std::chrono::seconds(15));
}

TEST(Loopback, HostsAndCredentialRefusal) {
    // The whole 127 block counts as loopback, and names match in any letter case. The lists below
    // also show that an address needs exactly four parts of at most 255, and that a name merely
    // beginning with localhost does not pass.
    for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "[::1]"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (const char* h : {"127.0.0", "127.0.0.256", "128.0.0.1", "localhost.example", "10.0.0.1", "", "127.0.0.1.5"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
    // No value means the credentials may be sent; otherwise the value is the sentence to show the
    // user.
    EXPECT_EQ(credential_refusal("https://srv.example/auth/login"), std::nullopt);
    EXPECT_EQ(credential_refusal("http://127.0.0.1:8080/auth/login"), std::nullopt);
    EXPECT_EQ(credential_refusal("http://localhost/x"), std::nullopt);
    EXPECT_EQ(credential_refusal("http://[::1]:9/x"), std::nullopt);
    EXPECT_EQ(credential_refusal("http://srv.example/auth/login"),
              "Nothing was sent: http://srv.example/auth/login is a plain http address, and Calvorin Kivoro sends "
              "passwords and tokens only over https.");
    // The host is judged whole, so one that only begins like a loopback address is refused.
    EXPECT_NE(credential_refusal("http://127.0.0.1.evil.example/"), std::nullopt);
    // An upper-case scheme is still seen as plain http here.
    EXPECT_NE(credential_refusal("HTTP://srv.example/"), std::nullopt);
    EXPECT_EQ(credential_refusal("https:///auth/login"), std::nullopt);  // left to the agent to refuse
}

TEST(HttpReply, ContentLengthIsAnUnsignedDecimal) {
    // 18446744073709551615 is the largest 64-bit value; one more gives no value instead of
    // wrapping to 0. A leading plus is taken if digits follow, and a blank between digits spoils
    // the value.
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"+12", 12},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-1", std::nullopt},
        {"1 2", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& [value, n] : cases) {
        HttpReply r;
        // The odd letter case is deliberate input: content_length has to find the header however
        // it is spelt.
        r.headers = {{"Content-length", value}};
        EXPECT_EQ(r.content_length(), n) << value;
    }
    EXPECT_EQ(HttpReply{}.content_length(), std::nullopt);
}

TEST(HttpAgent, SlowButSteadyRepliesNeverTripTheReadLimit) {
    // Six pieces half a second apart: three seconds in all, never silent for two.
    Scenario sc(R"({"GET /slow": [{"body": "abcdef", "delay": 0.5,
                                   "chunks": [[0.5, 1], [0.5, 1], [0.5, 1], [0.5, 1], [0.5, 1]]}]})");
    HttpRequest req;
    req.url = sc.https() + "/slow";
    // The limit counts silence, not the whole transfer. If it did not start again with each piece,
    // this three-second reply would be cut at two seconds.
    auto out = http_agent(std::chrono::milliseconds(2000), test::trusted()).send_for_text(req);
    ASSERT_TRUE(out.reply) << out.failure;
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.body, "abcdef");
}

TEST(HttpAgent, ErrorStatusesStillDeliverTheBody) {
    Scenario sc(R"({"GET /e": [{"status": 418, "headers": [["X-Thing", "v"]], "body": "teapot"}]})");
    HttpRequest req;
    req.url = sc.https() + "/e";
    auto out = http_agent(kAccountReadLimit, test::trusted()).send_for_text(req);
    // An error status still counts as a reply. The failure text is for requests that got none, so
    // callers have to look at status themselves.
    ASSERT_TRUE(out.reply) << out.failure;
    EXPECT_EQ(out.reply->status, 418);
    EXPECT_EQ(out.reply->header("x-thing"), "v");
    EXPECT_EQ(out.body, "teapot");
    EXPECT_FALSE(out.reply->redirected());
}

TEST(HttpAgent, SeeOtherTurnsAPostIntoAGetOnTheSameServer) {
    // The Location is relative and resolves against /form to /done on the same server.
    Scenario sc(R"({"POST /form": [{"status": 303, "headers": [["Location", "done"]]}],
                   "GET /done": [{"body": "ok"}]})");
    HttpRequest req;
    req.method = "POST";
    req.url = sc.https() + "/form";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    req.body = "{}";
    auto out = http_agent(kAccountReadLimit, test::trusted()).send_for_text(req);
    ASSERT_TRUE(out.reply) << out.failure;
    EXPECT_EQ(out.body, "ok");
    EXPECT_EQ(out.reply->url, sc.https() + "/done");
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer t");  // same origin keeps it
    // The GET carries no body, so the header describing one must go as well.
    EXPECT_FALSE(log[1].has_header("Content-Type"));
}

TEST(HttpAgent, RedirectToPlainHttpOnLoopbackIsFollowed) {
    Scenario sc(
        R"({"GET /a": [{"status": 302, "headers": [["Location", "{http}/b"]]}], "GET /b": [{"body": "plain"}]})");
    HttpRequest req;
    req.url = sc.https() + "/a";
    req.headers = {{"Authorization", "Bearer t"}};
    auto out = http_agent(kAccountReadLimit, test::trusted()).send_for_text(req);
    ASSERT_TRUE(out.reply) << out.failure;
    EXPECT_EQ(out.body, "plain");
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    // The hop leaves the TLS listener for the plain one, which is a different origin although the
    // host is the same.
    EXPECT_EQ(log[1].listener, "http");
    EXPECT_FALSE(log[1].has_header("Authorization"));  // another origin
}

}  // namespace
}  // namespace kivoro::core
