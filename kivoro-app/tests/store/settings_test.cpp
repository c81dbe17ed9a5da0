/*
 * Checks how a Settings record is turned into text and back, and how that text lives in the
 * key-value storage. settings_to_text and settings_from_text both take a Vault, because the
 * session token is protected on the way out and unlocked on the way in. store_settings and
 * load_settings put that pair on top of a KvStorage, and apply_start_rules adjusts a record after
 * it is read. The fixture gives each test its own vault over app, while the storage is opened on
 * roaming.
 */
#include "kivoro/app/store/settings.hpp"

#include <gtest/gtest.h>

#include "kivoro/app/store/session_store.hpp"
#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

class SettingsTest : public StoreTest {
protected:
    // An optional, since the vault is built from app and has to wait until the base SetUp has run.
    std::optional<dataprotect::Vault> vault;
    void SetUp() override {
        StoreTest::SetUp();
        vault.emplace(app);
    }
    core::Outcome<Settings> read(std::string_view text) { return settings_from_text(text, *vault); }
    Settings read_ok(std::string_view text) {
        auto r = read(text);
        EXPECT_TRUE(r.ok()) << r.error().message;
        return r.ok() ? r.value() : Settings{};
    }
};

std::vector<std::string> top_level_fields(const std::string& text) {
    auto v = parse_text_value(text).value();
    std::vector<std::string> names;
    for (auto& f : v.fields) names.push_back(f.name);
    return names;
}

// Its values differ from the defaults checked below (gamma 2.05 against 1.4, magnifier_zoom 50
// against 4, a tier against none), so a field lost in writing or reading shows when records are
// compared. The quotes in client_id and the backslashes in last_dir need escaping in the text.
Settings full_settings() {
    Settings s;
    s.client_id = "jane \"J\"";
    s.tier = Tier::Ultra;
    s.auto_quality = false;
    s.show_edges = false;
    s.show_shadows = false;
    s.gamma = 2.05f;
    s.last_dir = "C:\\Models\\Bay 1";
    s.weld_done = {"w1", "w2"};
    s.publisher.ssh_user = "pub";
    s.publisher.ssh_known_hosts["h"] = {"ssh-rsa SHA256:abc"};
    s.mobile_toolbar_collapsed = true;
    s.touch_help_shown = true;
    s.system_keyboard = true;
    s.magnifier_zoom = 50.0f;
    s.saved_session = core::Session{"https://kivoro.example", "secret-token", "jane", "Jane", -1, {"b"}};
    core::Manifest m;
    m.models["k"].code = "J1";
    s.saved_manifest = m;
    s.project_sort = {core::SortKey::Updated, true};
    return s;
}

TEST_F(SettingsTest, DefaultsAreWrittenAsSixteenFields) {
    Settings d = Settings::defaults();
    EXPECT_EQ(d.tier, std::nullopt);
    EXPECT_EQ(d.gamma, 1.4f);
    EXPECT_EQ(d.magnifier_zoom, 4.0f);
    EXPECT_EQ(d.server_url, site_url);
    std::string text = settings_to_text(d, *vault);
    // The order is checked too. server_url is missing because it is not stored, annotations
    // because that field is written only while it holds something.
    EXPECT_EQ(top_level_fields(text),
              (std::vector<std::string>{"client_id", "tier", "auto_quality", "show_edges", "show_shadows", "gamma",
                                        "last_dir", "weld_done", "publisher", "mobile_toolbar_collapsed",
                                        "touch_help_shown", "system_keyboard", "magnifier_zoom", "saved_session",
                                        "saved_manifest", "project_sort"}));
    // An unset tier is written as 18446744073709551615, the largest uint64_t, so the field stays a
    // plain number instead of None or Some.
    EXPECT_TRUE(
        text.starts_with("(client_id:\"\",tier:18446744073709551615,auto_quality:true,show_edges:true,"
                         "show_shadows:true,gamma:1.4,last_dir:\"\",weld_done:[],publisher:(sources_root:\"\","));
    EXPECT_TRUE(
        text.ends_with(",magnifier_zoom:4.0,saved_session:None,saved_manifest:None,"
                       "project_sort:(key:Name,descending:false))"));
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(read_ok(text), d);
}

TEST_F(SettingsTest, FullRecordRoundTripsWithTheTokenProtected) {
    Settings s = full_settings();
    s.server_url = "https://changed.example";  // never stored
    s.publisher.ssh_password = "typed";        // never stored
    std::string text = settings_to_text(s, *vault);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(text.find("typed"), std::string::npos);
    EXPECT_EQ(text.find("server_url"), std::string::npos);
    EXPECT_NE(text.find("token:\"protected:"), std::string::npos);
    // Writing twice has to protect the token to the same characters, or a comparison of texts
    // would see a change where the record has none.
    EXPECT_EQ(settings_to_text(s, *vault), text);  // an unchanged record gives the same text
    Settings back = read_ok(text);
    Settings expected = s;
    expected.server_url = std::string(site_url);
    expected.publisher.ssh_password.clear();
    EXPECT_EQ(back, expected);
}

TEST_F(SettingsTest, PlainTokensOfEarlierVersionsAreRead) {
    Settings s = read_ok(R"((saved_session:Some((server:"s",token:"plain",client_id:"c",display_name:"d",)"
                         R"(expires_at_unix:1,bundle_ids:[]))))");
    ASSERT_TRUE(s.saved_session);
    EXPECT_EQ(s.saved_session->token, "plain");
}

TEST_F(SettingsTest, ATokenThatNoLongerUnlocksDropsOnlyTheSession) {
    Settings s = full_settings();
    std::string text = settings_to_text(s, *vault);
#ifdef _WIN32
    // DPAPI's key is the user's, whatever the folder: a damaged token stands
    // for one that no longer unlocks.
    const auto at = text.find(protected_token_prefix);
    ASSERT_NE(at, std::string::npos) << text;
    // One character well inside the protected part is swapped for a different one. Length and
    // quotes stay as they were, so the text still parses and only the unlocking fails.
    char& digit = text[at + protected_token_prefix.size() + 40];
    digit = digit == '0' ? '1' : '0';
    const dataprotect::Vault& other = *vault;
#else
    dataprotect::Vault other(roaming / "another-user");
#endif
    LogCapture log{{settings_log_target}};
    auto back = settings_from_text(text, other);
    // A token that cannot be unlocked is not a fault of the text: the read succeeds, the session
    // is left empty and the other fields come through, with one warning that does not quote the
    // token.
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back.value().saved_session);
    EXPECT_EQ(back.value().client_id, s.client_id);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0].find("secret-token"), std::string::npos);
}

TEST_F(SettingsTest, WithoutAVaultTheSessionIsNotKeptInTheClear) {
    Settings s = full_settings();
    LogCapture log{{settings_log_target}};
    std::string text = settings_to_text(s, dataprotect::Vault(std::nullopt));
#ifndef _WIN32
    // With no folder there is nowhere to keep a key, so the session is written as None with a
    // warning. On Windows the result is not checked, as the key there does not depend on a folder.
    EXPECT_NE(text.find("saved_session:None"), std::string::npos);
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_EQ(log.warnings().size(), 1u);
#endif
}

TEST_F(SettingsTest, MissingFieldsTakeTheirDefaults) {
    // server_url is skipped as an unknown field, like extra and other, so the address in the text
    // does not replace site_url.
    Settings s = read_ok(
        "(client_id:\"x\",tier:0,gamma:5.0,server_url:\"https://evil.example\",extra:123,"
        "other:(a:[1,\"b\"]))");
    EXPECT_EQ(s.client_id, "x");
    EXPECT_EQ(s.tier, Tier::Low);
    EXPECT_EQ(s.gamma, 5.0f);  // not clamped
    EXPECT_EQ(s.server_url, site_url);
    EXPECT_EQ(s.magnifier_zoom, 4.0f);
    EXPECT_EQ(s.project_sort, core::Sorting{});
    EXPECT_EQ(read_ok("Settings()"), Settings::defaults());
    EXPECT_EQ(read_ok(" Settings ( tier : 1 , ) // saved\n").tier, Tier::Medium);
    EXPECT_EQ(settings_to_text(s, *vault).find("extra"), std::string::npos);
}

// There is no partial result: one bad value fails the read. 18446744073709551616 is one above the
// largest uint64_t. Top-level fields may be left out, but project_sort and the session need their
// own fields, so a key without descending is a fault.
TEST_F(SettingsTest, AnyFaultMakesTheWholeTextUnreadable) {
    for (auto text : {
             "(gamma:\"1.4\")",
             "(client_id:\"a\",client_id:\"b\")",
             "(tier:18446744073709551616)",
             "(tier:-1)",
             "(publisher:(ssh_user:1))",
             "(project_sort:(key:Updated))",
             "(project_sort:(key:Date,descending:false))",
             "(saved_session:Some((server:\"s\")))",
             "(saved_session:Nonesuch)",
             "(saved_manifest:Some((models:{\"k\":(bytes:\"1\")})))",
             "(annotations:{\"m\":(dimensions:[(id:\"1\")])})",
             "(weld_done:[1])",
             "Publisher(tier:1)",
             "(tier:1) trailing",
             "",
         })
        EXPECT_FALSE(read(text).ok()) << text;
}

TEST_F(SettingsTest, LegacyAnnotationsAreReadAndKeptUntilTheStoreTakesThem) {
    Settings s = read_ok(
        "(annotations:{\"Model_J1\":(dimensions:[(id:\"1\",start:(0,0,0),end:(1.5,2,3),anchor_start:(0,0,0),"
        "anchor_end:(1,2,3),offset_dir:(0,0,1),frame:Some(((1,0,0),(0,1,0))))],comments:[(id:\"1\",text:\"hi\","
        "position:(1,1,1))]),\"File_x\":(dimensions:[(id:\"2\",start:(0,0,0),end:(0,0,0),anchor_start:(0,0,0),"
        "anchor_end:(0,0,0),offset_dir:(0,0,1),attach_start:\"endpoint\",frame:None)])})");
    ASSERT_EQ(s.annotations.size(), 2u);
    const auto& dim = s.annotations["Model_J1"].dimensions.at(0);
    EXPECT_EQ(dim.end, (Point3{1.5f, 2, 3}));
    ASSERT_TRUE(dim.frame);
    // frame is an optional pair of points. Some holds one value, the pair itself, hence the
    // doubled brackets in the text; index 1 is its second point.
    EXPECT_EQ((*dim.frame)[1], (Point3{0, 1, 0}));
    EXPECT_EQ(s.annotations["Model_J1"].comments.at(0).text, "hi");
    EXPECT_EQ(s.annotations["File_x"].dimensions.at(0).attach_start, "endpoint");
    EXPECT_FALSE(s.annotations["File_x"].dimensions.at(0).frame);

    // Not yet taken by the store: still written, so nothing is lost.
    std::string text = settings_to_text(s, *vault);
    EXPECT_EQ(read_ok(text).annotations, s.annotations);
    // Clearing the map stands for the store having taken the annotations; an empty map leaves the
    // whole field out. dim refers into this map and must not be used from here on.
    s.annotations.clear();
    EXPECT_EQ(settings_to_text(s, *vault).find("annotations"), std::string::npos);
}

TEST_F(SettingsTest, StartRules) {
    // Each pair is a stored tier and the tier after the start rules. 0 and 3 stay; 4, 7 and
    // 18446744073709551615, the value for an unset tier, become 2.
    for (auto [stored, started] :
         std::vector<std::pair<uint64_t, uint64_t>>{{UINT64_MAX, 2}, {7, 2}, {4, 2}, {3, 3}, {0, 0}}) {
        auto read = settings_from_text("(tier:" + std::to_string(stored) + ")", *vault);
        ASSERT_TRUE(read.ok());
        Settings s = read.value();
        apply_start_rules(s);
        EXPECT_EQ(s.tier, tier_from_stored(started));
    }
    Settings s = full_settings();
    s.server_url = "x";
    apply_start_rules(s);
    EXPECT_EQ(s.server_url, site_url);
    EXPECT_EQ(s.saved_session->server, site_url);
}

TEST_F(SettingsTest, SurvivesARestartThroughTheStorage) {
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    EXPECT_FALSE(load_settings(*storage, settings_key, *vault));
    Settings s = full_settings();
    ASSERT_EQ(core::failure_text(store_settings(*storage, settings_key, s, *vault)), std::nullopt);
    // A second KvStorage on the same folder has to find the record on disk, so store_settings must
    // have written it by the time it returns.
    auto reopened = KvStorage::open(roaming);
    auto loaded = load_settings(*reopened, settings_key, *vault);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, s);
    EXPECT_EQ(read_file(app / "storage.json").find("secret-token"), std::string::npos);
#ifdef _WIN32
    EXPECT_EQ(file_names(app), (std::vector<std::string>{"storage.json"}));  // DPAPI keeps its key with the user
#else
    EXPECT_EQ(file_names(app), (std::vector<std::string>{"protect.key", "storage.json"}));
#endif
}

TEST_F(SettingsTest, AnUnreadableTextIsKeptAsideBeforeTheNextSave) {
    auto storage = KvStorage::open(roaming);
    ASSERT_EQ(core::failure_text(storage->set(settings_key, "(gamma:\"bad\",client_id:\"kept\")")), std::nullopt);
    LogCapture log{{settings_log_target}};
    EXPECT_FALSE(load_settings(*storage, settings_key, *vault));
    ASSERT_EQ(core::failure_text(store_settings(*storage, settings_key, Settings::defaults(), *vault)), std::nullopt);
    auto reopened = KvStorage::open(roaming);
    // The whole earlier text is kept, not just the bad field, so client_id can still be recovered
    // after the defaults are saved over it.
    EXPECT_EQ(reopened->get("settings.unreadable"), "(gamma:\"bad\",client_id:\"kept\")");
    ASSERT_FALSE(log.lines().empty());
    // Column 8 is where the bad value begins: the bracket is column 1, gamma fills 2 to 6 and the
    // colon is 7.
    EXPECT_TRUE(log.lines()[0].starts_with("debug|The stored settings could not be read: line 1, column 8:"))
        << log.lines()[0];
}

}  // namespace
}  // namespace kivoro::app
