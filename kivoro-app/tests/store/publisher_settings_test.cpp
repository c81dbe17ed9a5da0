/*
 * Checks how the publisher settings are written as text, read back and filled with defaults.
 * read_from joins the parser and the settings reader, so a test sees one fault whichever of the
 * two refused the text. The effective_ functions supply a fallback where a setting is blank, and
 * leave the stored field as it is.
 */
#include "kivoro/app/store/publisher_settings.hpp"

#include <gtest/gtest.h>

#include "kivoro/app/store/settings_text.hpp"

namespace kivoro::app {
namespace {

// The fault reading `text` gives, none when it reads.
std::optional<std::string> read_from(std::string_view text, PublisherSettings& out) {
    // The reader needs a parsed value, so a syntax fault returns here and out is left untouched.
    auto parsed = parse_text_value(text);
    if (!parsed.ok()) return parsed.error().message;
    return core::failure_text(read_publisher_settings(parsed.value(), out));
}

TEST(PublisherSettings, DefaultsAndEffectiveValues) {
    PublisherSettings d;
    EXPECT_TRUE(d.ssh_known_hosts.empty());
    EXPECT_FALSE(d.publish_after_upload);
    EXPECT_FALSE(d.open_in_place);
    EXPECT_EQ(effective_remote_root(d), "/srv/calvorin-kivoro");
    EXPECT_EQ(effective_jobs_root(d), "P:\\Jobs");
    EXPECT_EQ(effective_viewer_site(d), site_url);

    PublisherSettings set;
    // Spaces and tabs alone count as blank, so the default root is used just as for an empty text.
    set.remote_root = " \t ";
    EXPECT_EQ(effective_remote_root(set), "/srv/calvorin-kivoro");
    set.remote_root = "/data";
    set.ssh_host = "ssh.example:2222";
    set.ssh_password = "typed";
    EXPECT_EQ(effective_remote_root(set), "/data");
}

TEST(PublisherSettings, RoundTripWithoutTheTypedPassword) {
    PublisherSettings s;
    s.sources_root = "C:\\Sources";
    s.archive_root = "D:\\Archive";
    s.ssh_host = "srv";
    s.ssh_user = "pub";
    s.ssh_password_saved = "00ff";
    s.ssh_password_for = "pub@[srv]:2222";
    // The hosts are given out of order and come out in byte order: "[" (0x5B) sorts before "a", so
    // [srv]:2222 precedes alpha and zeta. A host with an empty list is kept.
    s.ssh_known_hosts = {{"zeta", {"ssh-ed25519 SHA256:x"}}, {"alpha", {"a", "b"}}, {"[srv]:2222", {}}};
    s.remote_root = "/r";
    s.sketchup_exe = "S.exe";
    s.jobs_root = "J:";
    s.viewer_site = "https://v";
    s.publish_after_upload = true;
    s.open_in_place = true;
    s.ssh_password = "never written";
    std::string out;
    write_publisher_settings(out, s);
    EXPECT_EQ(out.find("never written"), std::string::npos);
    EXPECT_EQ(out,
              "(sources_root:\"C:\\\\Sources\",archive_root:\"D:\\\\Archive\",ssh_host:\"srv\",ssh_user:\"pub\","
              "ssh_password_saved:\"00ff\",ssh_password_for:\"pub@[srv]:2222\",ssh_known_hosts:{\"[srv]:2222\":[],"
              "\"alpha\":[\"a\",\"b\"],\"zeta\":[\"ssh-ed25519 SHA256:x\"]},remote_root:\"/r\",sketchup_exe:\"S.exe\","
              "jobs_root:\"J:\",viewer_site:\"https://v\",publish_after_upload:true,open_in_place:true)");
    PublisherSettings back;
    ASSERT_EQ(read_from(out, back), std::nullopt);
    // The typed password is not in the text, so it must be cleared here before the two can compare
    // equal.
    s.ssh_password.clear();
    EXPECT_EQ(back, s);
}

TEST(PublisherSettings, ReaderRules) {
    PublisherSettings s;
    // A typed password found in the text is accepted but dropped. A repeated host is no fault, and
    // the later list wins: z ends with "3". Fields that are absent, such as remote_root, stay
    // empty.
    ASSERT_EQ(
        read_from(
            R"(PublisherSettings(ssh_password:"typed",ssh_known_hosts:{"z":["1"],"a":["2"],"z":["3"]},ssh_user:"u"))",
            s),
        std::nullopt);
    EXPECT_EQ(s.ssh_password, "");
    EXPECT_EQ(s.ssh_user, "u");
    EXPECT_EQ(s.ssh_known_hosts, (KnownHosts{{"a", {"2"}}, {"z", {"3"}}}));
    EXPECT_EQ(s.remote_root, "");
    // A repeated field is refused, unlike a repeated host in the map above. The record's name may
    // be left out, but a wrong one is a fault, as are values of the wrong type.
    for (auto bad : {"(ssh_user:1)", "(open_in_place:\"true\")", "(ssh_known_hosts:{\"a\":\"b\"})",
                     "(ssh_user:\"a\",ssh_user:\"b\")", "Settings(ssh_user:\"a\")"})
        EXPECT_NE(read_from(bad, s), std::nullopt) << bad;
}

}  // namespace
}  // namespace kivoro::app
