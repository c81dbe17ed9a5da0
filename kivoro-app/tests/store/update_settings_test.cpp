/*
 * Checks the reading of update-settings.json in its three layers, and the saving of the answer to
 * the install offer. parse_update_settings judges only the JSON and the types of its fields,
 * decode_update_settings adds the rules for the feed address and the time limit, and
 * read_update_settings takes the text from a folder.
 */
#include "kivoro/app/store/update_settings.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

TEST(UpdateSettings, ParserRules) {
    auto ok = [](std::string_view text) {
        auto r = parse_update_settings(text);
        EXPECT_TRUE(r.ok()) << text;
        return r.ok() ? r.value() : UpdateSettings{};
    };
    EXPECT_EQ(ok("{}"), (UpdateSettings{"", 5}));
    // The parser keeps the largest uint64_t as given; the upper limit of 60 comes only with
    // decode_update_settings.
    EXPECT_EQ(ok(" {\"UpdateTimeoutSeconds\":18446744073709551615,\"FeedUrl\":\"x\",\"Other\":[1,{}]}\n"),
              (UpdateSettings{"x", 18446744073709551615ull}));
    for (auto bad : {"{\"UpdateTimeoutSeconds\":-1}", "{\"UpdateTimeoutSeconds\":2.5}",
                     "{\"UpdateTimeoutSeconds\":1e1}", "{\"UpdateTimeoutSeconds\":18446744073709551616}",
                     "{\"FeedUrl\":1}", "{\"FeedUrl\":\"a\",\"FeedUrl\":\"b\"}", "{} x", "[]", "\xEF\xBB\xBF{}"})
        EXPECT_FALSE(parse_update_settings(bad).ok()) << bad;
}

TEST(UpdateSettings, DecodeChecksTheFeedAndClampsTheTimeLimit) {
    // Both byte order marks are dropped, blanks around the address are trimmed, the scheme is
    // matched without regard to case but kept as written, and 0 seconds is raised to 1.
    auto decoded = decode_update_settings(
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"FeedUrl\":\"  HTTPS://Feed.Example/x \",\"UpdateTimeoutSeconds\":0}");
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value(), (UpdateSettings{"HTTPS://Feed.Example/x", 1}));
    EXPECT_EQ(
        decode_update_settings("{\"FeedUrl\":\"file:///f\",\"UpdateTimeoutSeconds\":61}").value().UpdateTimeoutSeconds,
        60u);
    EXPECT_EQ(decode_update_settings("{}").error().message,
              "update-settings.json: FeedUrl must be an absolute http, https or file URL (it is \"\")");
    // The message shows the address after trimming, with its quote and backslash escaped again.
    EXPECT_EQ(decode_update_settings("{\"FeedUrl\":\" ftp://a\\\"b\\\\ \"}").error().message,
              "update-settings.json: FeedUrl must be an absolute http, https or file URL (it is \"ftp://a\\\"b\\\\\")");
    EXPECT_TRUE(decode_update_settings("{").error().message.starts_with("update-settings.json is not valid: "));
    EXPECT_EQ(
        decode_update_settings("{\"FeedUrl\":\"x\\u0001\\u0085\\ty é\"}").error().message,
        "update-settings.json: FeedUrl must be an absolute http, https or file URL (it is \"x\\u{1}\\u{85}\\ty é\")");
}

// A suite of its own, because GoogleTest does not let TEST and TEST_F share a suite name.
class UpdateSettingsFile : public StoreTest {};

TEST_F(UpdateSettingsFile, MissingUnreadableAndPresent) {
    // A missing file is a success that holds no settings, so callers must tell it apart from an
    // error.
    EXPECT_EQ(read_update_settings(roaming).value(), std::nullopt);
    write_file(roaming / "update-settings.json", "{\"FeedUrl\":\"https://f\"}");
    EXPECT_EQ(read_update_settings(roaming).value(), (UpdateSettings{"https://f", 5}));
    write_file(roaming / "update-settings.json", "{\"FeedUrl\":\"\xFF\"}");
    auto bad = read_update_settings(roaming);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(
        bad.error().message.starts_with("could not read " + (roaming / "update-settings.json").string() + ": "));
}

TEST_F(UpdateSettingsFile, InstallOfferKeepsTheFirstAnswer) {
    InstallOfferAnswer offer;
    offer.location.path = app / "install-offer.json";
    EXPECT_EQ(core::failure_text(save_install_offer_answer(offer, false)), std::nullopt);
    EXPECT_EQ(offer.answer, InstallOfferAnswer::Answer::Declined);
    EXPECT_EQ(read_file(app / "install-offer.json"), "{\n  \"version\": 1,\n  \"answer\": \"declined\"\n}");
    // The file is removed so that a second write would show. The later true changes neither the
    // answer nor the disk, as the offer already holds Declined.
    fs::remove(app / "install-offer.json");
    EXPECT_EQ(core::failure_text(save_install_offer_answer(offer, true)), std::nullopt);
    EXPECT_EQ(offer.answer, InstallOfferAnswer::Answer::Declined);
    EXPECT_FALSE(fs::exists(app / "install-offer.json"));

    InstallOfferAnswer nowhere;
    // Without a path the answer is still kept in the object, and the call counts as a success.
    EXPECT_EQ(core::failure_text(save_install_offer_answer(nowhere, true)), std::nullopt);
    EXPECT_EQ(nowhere.answer, InstallOfferAnswer::Answer::Download);
}

}  // namespace
}  // namespace kivoro::app
