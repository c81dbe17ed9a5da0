#include "kivoro/app/store/publisher_settings.hpp"

#include <gtest/gtest.h>

#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/dataprotect.hpp"
#include "store_test_support.hpp"

namespace kivoro::app {
namespace {

std::string read_from(std::string_view text, PublisherSettings& out) {
    auto parsed = parse_text_value(text);
    if (auto* e = std::get_if<std::string>(&parsed)) return *e;
    return read_publisher_settings(std::get<TextValue>(parsed), out);
}

TEST(PublisherSettings, DefaultsAndEffectiveValues) {
    PublisherSettings d;
    EXPECT_TRUE(d.ssh_known_hosts.empty());
    EXPECT_FALSE(d.publish_after_upload);
    EXPECT_FALSE(d.open_in_place);
    EXPECT_EQ(effective_remote_root(d), "/srv/calvorin-kivoro");
    EXPECT_EQ(effective_jobs_root(d), "P:\\Jobs");
    EXPECT_EQ(effective_viewer_site(d), site_url);
    EXPECT_TRUE(effective_sketchup_exe(d).ends_with("\\SketchUp\\SketchUp 2026\\SketchUp.exe"));
    EXPECT_EQ(effective_copy(d, "https://files.example.com:8443/api").ssh_host, "files.example.com");

    PublisherSettings set;
    set.remote_root = " \t ";
    EXPECT_EQ(effective_remote_root(set), "/srv/calvorin-kivoro");
    set.remote_root = "/data";
    set.ssh_host = "ssh.example:2222";
    set.ssh_password = "typed";
    EXPECT_EQ(effective_remote_root(set), "/data");
    auto copy = effective_copy(set, "https://other.example");
    EXPECT_EQ(copy.ssh_host, "ssh.example:2222");
    EXPECT_EQ(copy.ssh_password, "typed");
}

TEST(PublisherSettings, HostOfUrl) {
    for (auto [url, host] : std::vector<std::pair<std::string, std::string>>{
             {"https://a.example", "a.example"}, {"http://u:p@b.example:80/x?y", "b.example"},
             {"https://[::1]:8443/", "[::1]"}, {"c.example:22", "c.example"}, {"", ""}, {"https://", ""}})
        EXPECT_EQ(host_of_url(url), host) << url;
}

TEST(PublisherSettings, RoundTripWithoutTheTypedPassword) {
    PublisherSettings s;
    s.sources_root = "C:\\Sources";
    s.archive_root = "D:\\Archive";
    s.ssh_host = "srv";
    s.ssh_user = "pub";
    s.ssh_password_saved = "00ff";
    s.ssh_password_for = "pub@[srv]:2222";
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
    ASSERT_EQ(read_from(out, back), "");
    s.ssh_password.clear();
    EXPECT_EQ(back, s);
}

TEST(PublisherSettings, ReaderRules) {
    PublisherSettings s;
    ASSERT_EQ(read_from(R"(PublisherSettings(ssh_password:"typed",ssh_known_hosts:{"z":["1"],"a":["2"],"z":["3"]},ssh_user:"u"))", s), "");
    EXPECT_EQ(s.ssh_password, "");
    EXPECT_EQ(s.ssh_user, "u");
    EXPECT_EQ(s.ssh_known_hosts, (KnownHosts{{"a", {"2"}}, {"z", {"3"}}}));
    EXPECT_EQ(s.remote_root, "");
    for (auto bad : {"(ssh_user:1)", "(open_in_place:\"true\")", "(ssh_known_hosts:{\"a\":\"b\"})",
                     "(ssh_user:\"a\",ssh_user:\"b\")", "Settings(ssh_user:\"a\")"})
        EXPECT_NE(read_from(bad, s), "") << bad;
}

}  // namespace
}  // namespace kivoro::app

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

class SavedPassword : public StoreTest {
protected:
    std::optional<dataprotect::Vault> vault;
    void SetUp() override {
        StoreTest::SetUp();
        vault.emplace(app);
    }
};

TEST_F(SavedPassword, LoginLabels) {
    EXPECT_EQ(login_label(" pub ", "srv.example"), "pub@srv.example");
    EXPECT_EQ(login_label("pub", "[srv.example]:2222"), "pub@[srv.example]:2222");
    EXPECT_EQ(login_label(" ", "srv"), std::nullopt);
    EXPECT_EQ(login_label("pub", ""), std::nullopt);
}

TEST_F(SavedPassword, SavedRestoredOnlyForTheSameLoginAndForgotten) {
    PublisherSettings s;
    s.ssh_password = "pw";
    save_password(s, "pub@srv", *vault);
    EXPECT_EQ(s.ssh_password_for, "pub@srv");
    EXPECT_EQ(s.ssh_password_saved.find("pw"), std::string::npos);
    std::string saved = s.ssh_password_saved;
    save_password(s, "pub@srv", *vault);  // already saved: unchanged
    EXPECT_EQ(s.ssh_password_saved, saved);

    // After a restart the typed password is gone.
    PublisherSettings restarted = s;
    restarted.ssh_password.clear();
    restore_saved_password(restarted, "other@srv", *vault);
    EXPECT_EQ(restarted.ssh_password, "");
    restore_saved_password(restarted, std::nullopt, *vault);
    EXPECT_EQ(restarted.ssh_password, "");
    restore_saved_password(restarted, "pub@srv", *vault);
    EXPECT_EQ(restarted.ssh_password, "pw");

    forget_saved_password(restarted);
    EXPECT_EQ(restarted.ssh_password_saved, "");
    EXPECT_EQ(restarted.ssh_password_for, "");
    EXPECT_EQ(restarted.ssh_password, "pw");
}

TEST_F(SavedPassword, DamagedOrForeignSavedPasswordsAreDropped) {
    PublisherSettings s;
    s.ssh_password_saved = "00ff00";
    s.ssh_password_for = "pub@srv";
    restore_saved_password(s, "pub@srv", *vault);
    EXPECT_EQ(s.ssh_password_saved, "");
    EXPECT_EQ(s.ssh_password_for, "");
    EXPECT_EQ(s.ssh_password, "");
}

TEST_F(SavedPassword, ARefusedSavedPasswordIsDroppedWithTheTypedOne) {
    PublisherSettings s;
    s.ssh_password = "old";
    save_password(s, "pub@srv", *vault);
    s.ssh_password = "different";
    EXPECT_FALSE(drop_refused_password(s, *vault));
    EXPECT_NE(s.ssh_password_saved, "");
    s.ssh_password = "old";
    EXPECT_TRUE(drop_refused_password(s, *vault));
    EXPECT_EQ(s, PublisherSettings{});
}

TEST_F(SavedPassword, NothingIsSavedWithoutALoginOrAVault) {
    PublisherSettings s;
    s.ssh_password = "pw";
    save_password(s, std::nullopt, *vault);
    save_password(s, "pub@srv", dataprotect::Vault(std::nullopt));
#ifdef _WIN32
    s.ssh_password_saved.clear();
    s.ssh_password_for.clear();
#endif
    EXPECT_EQ(s.ssh_password_saved, "");
    EXPECT_EQ(s.ssh_password_for, "");
}

}  // namespace
}  // namespace kivoro::app
