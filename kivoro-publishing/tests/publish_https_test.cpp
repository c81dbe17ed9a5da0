// The wait for the server's model list against the loopback HTTPS stand-in
// serving the manifest of a server folder and signing in that folder's logins.
#include <gtest/gtest.h>

#include "kivoro/core/account/auth.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using testing::PublishServerFixture;

// A scenario of the HTTPS stand-in that stands for the server in `root`.
std::string folder_site(const fs::path& root) {
    HttpRequest req;
    req.method = "POST";
    req.url = test::server().https + "/_scenario";
    req.headers.push_back({"Content-Type", "application/json"});
    // The path is written as a JSON string, so a backslash or quote in it cannot break the body.
    req.body = "{\"routes\":{},\"server_folder\":" + strict_json::quote(testing::service_side_path(root)) + "}";
    auto out = http_agent(std::chrono::seconds(20), test::trusted()).send_for_text(req);
    if (!out.reply || out.reply->status != 200) {
        ADD_FAILURE() << "no folder scenario: " << out.failure;
        return {};
    }
    auto v = strict_json::parse(out.body).value();
    return test::server().https + "/s/" + v.find("id")->text;
}

TEST(ListingOverHttps, APublishAndBakeIsConfirmedByTheServersList) {
    PublishServerFixture f;
    // The site serves the same folder that the publish below writes through f.store(), so the list
    // it returns reflects that publish.
    const std::string site = folder_site(f.local(testing::kServerRoot));
    ASSERT_FALSE(site.empty());
    auto signed_in = sign_in(site, "calvorin", "staff-secret", test::trusted());
    ASSERT_TRUE(signed_in.ok());
    const Session session = signed_in.value();
    // A wrong password must fail, or the successful sign-in above would prove nothing about the
    // logins.
    EXPECT_FALSE(sign_in(site, "calvorin", "wrong", test::trusted()).ok());

    const char* src = std::getenv("KIVORO_SOURCE_DIR");
    fs::copy_file(fs::path(src ? src : ".") / "platform/sketchup-sdk/samples/sample-frame.kskp",
                  f.sources() / "sample-frame.kskp");
    PublisherSettings settings;
    settings.sources_root = f.sources().string();
    auto ops = server_publish_ops(settings, build_publish_server(f.store(), testing::kServerRoot));
    auto target = ops->publish_and_bake(f.sources() / "sample-frame.kskp", {});
    ASSERT_TRUE(target.ok()) << target.error().display();

    // The wait is handed a function rather than a list, so it can ask for a fresh manifest.
    ManifestFetch fetch = [&] { return fetch_manifest(session, test::trusted()); };
    std::vector<std::string> lines;
    auto waited = wait_for_model_listing(fetch, target.value().key, target.value().sha256, target.value().baked_sha256,
                                         std::chrono::seconds(90), std::chrono::seconds(3),
                                         [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(failure_text(waited), std::nullopt);
    // The files are already in place when the wait starts, so the confirmation is the only line
    // expected.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "Confirmed: the server lists 24017AB/sample-frame for Windows, the web and phones."});

    // A copy the list does not show yet: the reason, after the time runs out.
    auto late = wait_for_model_listing(fetch, "24017AB/other", "00", "", std::chrono::seconds(0),
                                       std::chrono::seconds(3), {});
    // With a limit of zero the wait gives up without a real delay, and the error names the key
    // that is missing.
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("the server has not listed 24017AB/other yet."), std::string::npos);

    // Only the token is changed, so a refusal can come from nothing else.
    Session stale = session;
    stale.token = "not-a-token";
    auto refused = wait_for_listing([&] { return fetch_manifest(stale, test::trusted()); }, {target.value()},
                                    std::chrono::seconds(90), std::chrono::seconds(3), {});
    // The publish itself succeeded, so the text says so first and then asks for a new sign-in. It
    // must differ from the "has not listed" text of a wait that ran out of time.
    EXPECT_EQ(failure_text(refused),
              "Published to Calvorin Models, but the server refused this sign-in when asked to confirm it. "
              "Sign in again and use Rescan.");
}

}  // namespace
}  // namespace kivoro::core
