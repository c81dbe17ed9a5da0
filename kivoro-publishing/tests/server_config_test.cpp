/*
 * Checks the path of server_config.json from finding it to saving it. A publish server is built
 * over a file store, the file is located and parsed into a tree that keeps members in order and
 * numbers as written, edits change that tree, and a write first backs up the old file. Tests of
 * the access list work mainly on a tree in memory; the others go through the fixture's store and
 * look at the file afterwards. Where an edit is refused, several tests compare the text before and
 * after, because a refusal must leave the configuration as it was.
 */
#include "kivoro/publishing/server_config.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/publish_server.hpp"

namespace kivoro::core {
namespace {

using testing::FailingStore;
using testing::PublishServerFixture;

// Returns a value, so it cannot use ASSERT, which needs a void function. A parse error is recorded
// as a failure and the test goes on with an empty configuration, without calling value() on an
// error.
ServerConfig parsed(std::string_view text) {
    auto c = parse_server_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
    return c.ok() ? c.value() : ServerConfig{};
}

// The models folder is settled while the server is built, so a test that changes modelsRoot calls
// this again to see the effect.
PublishServer server_of(const std::shared_ptr<remote::FileStore>& store, std::string_view root = testing::kServerRoot) {
    return build_publish_server(store, root);
}

TEST(ServerConfig, OpensTheRootAndFindsTheModelsFolder) {
    PublishServerFixture f;
    PublisherSettings s;
    // A root of blanks counts as not set and gives the default root. One that is set loses its
    // trailing slash, so /srv/x/ becomes /srv/x.
    s.remote_root = "  ";
    auto opened = open_publish_server(s, f.cache());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_EQ(opened.value().root, "/srv/calvorin-kivoro");
    EXPECT_EQ(opened.value().models_folder, "/srv/calvorin-kivoro/Calvorin Models");
    s.remote_root = "/srv/x/";
    EXPECT_EQ(open_publish_server(s, f.cache()).value().root, "/srv/x");

    // A relative modelsRoot is resolved from the Server folder that holds the configuration:
    // ../Models from /srv/calvorin-kivoro/Server gives /srv/calvorin-kivoro/Models, and Models
    // gives Server/Models below the root. A value that is no string, or only blanks, falls back to
    // Calvorin Models.
    for (auto [models_root, folder] :
         std::vector<std::pair<std::string, std::string>>{{"\"/data/models/\"", "/data/models"},
                                                          {"\"../Models\"", "/srv/calvorin-kivoro/Models"},
                                                          {"\"Models\"", "/srv/calvorin-kivoro/Server/Models"},
                                                          {"12", "/srv/calvorin-kivoro/Calvorin Models"},
                                                          {"null", "/srv/calvorin-kivoro/Calvorin Models"},
                                                          {"\"   \"", "/srv/calvorin-kivoro/Calvorin Models"}}) {
        // The strings in the table bring their own quotes, so 12 and null go into the file as a
        // bare number and a bare null.
        f.write_config("{\"modelsRoot\": " + models_root + "}");
        EXPECT_EQ(server_of(f.store()).models_folder, folder) << models_root;
    }
    // Valid JSON that is not an object has no modelsRoot to offer; the server is still built, with
    // the default folder.
    f.write_config("[1]");
    EXPECT_EQ(server_of(f.store()).models_folder, "/srv/calvorin-kivoro/Calvorin Models");
}

TEST(ServerConfig, WithoutSettingsTheStoreSaysWhatIsMissing) {
    remote::StoreCache cache;  // no folder: a real SSH attempt
    PublisherSettings s;
    // The bracket is not closed, so the address is unusable too, yet the missing user and password
    // are what the message has to name.
    s.ssh_host = "[::1";
    auto opened = open_publish_server(s, cache);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(),
              (Failure<OpenServerError>{OpenServerError::ConnectFailed,
                                        "Enter the server's SSH user and password under Folders and tools first."}));
}

TEST(ServerConfig, LocateRefusesWhatThePublisherCannotUse) {
    PublishServerFixture f;
    // Built once, while the file is there. The later calls reuse this server, which shows that
    // locating looks at the store each time and does not rely on what was found at the start.
    auto server = server_of(f.store());
    EXPECT_TRUE(locate_server_config(server).ok());
    const std::string not_found = "server_config.json was not found on the server in /srv/calvorin-kivoro/Server.";
    std::filesystem::remove(f.config_file());
    EXPECT_EQ(locate_server_config(server).error(), PublishError::message(not_found));
    // A folder with the file's name must count as not found, with the same message as no file at
    // all.
    std::filesystem::create_directory(f.config_file());
    EXPECT_EQ(locate_server_config(server).error(), PublishError::message(not_found));
    // The folder has to go, or write_config below could not create a file of that name.
    std::filesystem::remove(f.config_file());

    struct Case {
        std::string text;
        PublishError::Kind kind;
    };
    // The first four are not acceptable JSON: text after the object, a byte order mark, a broken
    // UTF-8 sequence (C3 needs a continuation byte and 28 is none) and 200 nested arrays, which is
    // too deep. The last one parses, so it is refused with a plain message about its shape.
    for (const Case& c : std::vector<Case>{{"{} trailing", PublishError::Kind::Json},
                                           {"\xEF\xBB\xBF{}", PublishError::Kind::Json},
                                           {"{\"a\": \"\xC3\x28\"}", PublishError::Kind::Json},
                                           {std::string(200, '[') + std::string(200, ']'), PublishError::Kind::Json},
                                           {"[]", PublishError::Kind::Message}}) {
        f.write_config(c.text);
        auto located = locate_server_config(server);
        ASSERT_FALSE(located.ok()) << c.text;
        EXPECT_EQ(located.error().kind, c.kind) << c.text << ": " << located.error().display();
    }
    // Relies on the last case above having left [] in the file.
    EXPECT_EQ(locate_server_config(server).error().text, "server_config.json must be an object");

    auto failing = std::make_shared<FailingStore>(f.store());
    // The failure must come out as an I/O error that names the operation. It must not turn into
    // the not found message, which would send the user looking for a file that may well be there.
    failing->fail("look_at");
    EXPECT_EQ(locate_server_config(server_of(failing)).error(),
              PublishError::io("Could not look_at: injected failure"));
    // Healing first lets the look at the file succeed again, so that reading is the step that
    // fails. The message then carries both the step and the cause.
    failing->heal();
    failing->fail("read");
    f.write_config("{}");
    EXPECT_EQ(read_server_config(server_of(failing)).error().display(),
              "Could not read server_config.json on the server: Could not read: injected failure");
}

TEST(ServerConfig, WritesTheIndentedFormAndKeepsEveryMember) {
    // The numbers are chosen so that a trip through a numeric type would show.
    // 12345678901234567890 is above the signed 64-bit limit and not exact as a double, and 1.50
    // and -0.0e+0 would lose their spelling.
    auto c = parsed(
        R"({"z":1,"a":{"n":12345678901234567890,"f":1.50,"e":-0.0e+0,"s":"q\"\\\u0001\ttab é","t":true,"x":null},"arr":[],"obj":{},"list":[1,[2]]})");
    const std::string text = server_config_text(c);
    // Two blanks per level, empty arrays and objects on one line, no line break at the end.
    // Control characters are escaped, while é stays as UTF-8.
    EXPECT_EQ(text,
              "{\n  \"z\": 1,\n  \"a\": {\n    \"n\": 12345678901234567890,\n    \"f\": 1.50,\n    \"e\": -0.0e+0,\n"
              "    \"s\": \"q\\\"\\\\\\u0001\\ttab é\",\n    \"t\": true,\n    \"x\": null\n  },\n  \"arr\": [],\n"
              "  \"obj\": {},\n  \"list\": [\n    1,\n    [\n      2\n    ]\n  ]\n}");
    // Parsing the written form and writing it again must give the same text, or each save would
    // change parts of the file nobody edited.
    EXPECT_EQ(server_config_text(parsed(text)), text);
}

TEST(ServerConfig, WriteBacksUpFirstAndAFailedCopyWritesNothing) {
    PublishServerFixture f;
    auto server = server_of(f.store());
    const std::string before = f.config_text();
    auto config = read_server_config(server);
    ASSERT_TRUE(config.ok());
    ASSERT_TRUE(register_model_code(config.value(), "33333CC", "New").ok());
    ASSERT_TRUE(write_server_config(config.value(), server).ok());
    // The backup holds the text from before the write, so it must equal what was read at the start
    // and lack the new code.
    EXPECT_EQ(PublishServerFixture::read(f.config_file().string() + ".publisher.bak"), before);
    EXPECT_NE(f.config_text().find("\"33333CC\""), std::string::npos);
    // Members the publisher does not use stay, in place, numbers as written.
    EXPECT_LT(f.config_text().find("serverName"), f.config_text().find("clients"));
    EXPECT_NE(f.config_text().find("12345678901234567890"), std::string::npos);
    EXPECT_NE(f.config_text().find("1.50"), std::string::npos);

    // If the copy for the backup fails, the write has to stop there. Going on would replace the
    // only good version with no way back.
    auto failing = std::make_shared<FailingStore>(f.store());
    failing->fail("copy");
    const std::string now = f.config_text();
    EXPECT_EQ(write_server_config(parsed("{}"), server_of(failing)).error().kind, PublishError::Kind::Io);
    EXPECT_EQ(f.config_text(), now);

    // With no file on the server there is nothing to back up, so the write goes ahead. The backup
    // of the earlier write is removed as well, otherwise the last check would find that one.
    std::filesystem::remove(f.config_file());
    std::filesystem::remove(f.config_file().string() + ".publisher.bak");
    ASSERT_TRUE(write_server_config(parsed("{}"), server).ok());
    EXPECT_EQ(f.config_text(), "{}");
    EXPECT_FALSE(std::filesystem::exists(f.config_file().string() + ".publisher.bak"));
}

// --- The access list -----------------------------------------------------------------

TEST(AccessList, RowsOfTheFixtureLogins) {
    auto rows = list_logins(parsed(testing::fixture_server_config()));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "calvorin");
    EXPECT_EQ(rows[0].password, (LoginPassword{LoginPassword::Kind::Plain, "staff-secret"}));
    // A login for all models is shown by the flag alone; its list of models stays empty and must
    // not be read as no access.
    EXPECT_TRUE(rows[0].all_models);
    EXPECT_TRUE(rows[0].models.empty());
    EXPECT_FALSE(rows[0].models_from_bundles);
    EXPECT_EQ(rows[1].display_name, "Hashed login");
    // Only a hash is stored for this login, so the row can say that a password exists but not what
    // it is.
    EXPECT_EQ(rows[1].password.kind, LoginPassword::Kind::HashOnly);
    EXPECT_TRUE(rows[1].models_from_bundles);
    EXPECT_EQ(rows[1].models, std::vector<std::string>{"11111AA"});  // the 20-digit bundle id matches as written
    EXPECT_EQ(rows[2].display_name, "fromenv");
    // The text is the name of the environment variable, not the password it holds.
    EXPECT_EQ(rows[2].password, (LoginPassword{LoginPassword::Kind::FromEnvironment, "KIVORO_FROMENV_PASSWORD"}));
    EXPECT_EQ(rows[2].models, std::vector<std::string>{"11111AA"});
}

TEST(AccessList, BundleMembershipNeedsEveryBundle) {
    // The login holds bundles a and b. 11111AA needs a and 22222AA needs both, so they match;
    // 33333AA also needs c. 44444AA has no bundles and must not match merely because none is
    // missing, and nocode does not have the form of a model code.
    auto c = parsed(R"({"clients":{"u":{"bundleIds":["a","b"]}},"modelCodes":{
        "11111AA":{"bundleIds":["a"]},"22222AA":{"bundleIds":["a","b"]},"33333AA":{"bundleIds":["a","c"]},
        "44444AA":{"bundleIds":[]},"nocode":{"bundleIds":["a"]}}})");
    EXPECT_EQ(list_logins(c)[0].models, (std::vector<std::string>{"11111AA", "22222AA"}));
}

TEST(AccessList, AddLogin) {
    auto c = parsed(R"({"modelsRoot":"x"})");
    // The name is trimmed, and a blank display name takes the login's name. The clients section is
    // missing here and is added after the existing members.
    ASSERT_TRUE(add_login(c, "  pat  ", "   ", "p").ok());
    EXPECT_EQ(server_config_text(c),
              "{\n  \"modelsRoot\": \"x\",\n  \"clients\": {\n    \"pat\": {\n      \"displayName\": \"pat\",\n"
              "      \"password\": \"p\",\n      \"bundleIds\": [],\n      \"modelCodes\": []\n    }\n  }\n}");
    // Names are compared without regard to case, so PAT collides with pat; the message repeats the
    // name as it was typed.
    EXPECT_EQ(add_login(c, "PAT", "", "x").error().text, "A login named PAT already exists.");
    EXPECT_EQ(add_login(c, "new", "", "").error().text, "A login needs a name and a password.");
    EXPECT_EQ(add_login(c, "  ", "", "x").error().text, "A login needs a name and a password.");
    // Unlike the name, the password is not trimmed: three blanks are a password, and only an empty
    // one is refused.
    EXPECT_TRUE(add_login(c, "spaces", "", "   ").ok());

    // A section of the wrong type is refused rather than replaced, which would throw away what the
    // file had there.
    auto arrays = parsed(R"({"clients":[]})");
    const std::string before = server_config_text(arrays);
    EXPECT_EQ(add_login(arrays, "a", "", "b").error().text, "section must be an object");
    EXPECT_EQ(server_config_text(arrays), before);
    auto top = parsed("[]");
    EXPECT_EQ(add_login(top, "a", "", "b").error().text, "server_config.json must be an object");
    EXPECT_EQ(register_model_code(top, "11111AA", "x").error().text, "server_config.json must be an object");
}

// Text that is not UTF-8 (a cut character) never reaches the file, which
// would not read back; the config is left as it was.
TEST(AccessList, EditsRefuseTextThatIsNotUtf8) {
    auto c = parsed(testing::fixture_server_config());
    const std::string before = server_config_text(c);
    // C3 begins a two-byte character whose second byte is missing.
    const std::string cut = "pat\xc3";
    const std::string refused = "Logins, passwords, names and codes must be valid text.";
    EXPECT_EQ(add_login(c, cut, "", "p").error().text, refused);
    EXPECT_EQ(add_login(c, "pat", cut, "p").error().text, refused);
    EXPECT_EQ(add_login(c, "pat", "", cut).error().text, refused);
    EXPECT_EQ(set_login_password(c, "calvorin", cut).error().text, refused);
    // One bad code refuses the whole call, although 12345AB before it is fine, so no list is
    // stored in part.
    EXPECT_EQ(set_login_models(c, "calvorin", {"12345AB", cut}).error().text, refused);
    EXPECT_EQ(toggle_login_model(c, "calvorin", cut, true).error().text, refused);
    EXPECT_EQ(register_model_code(c, cut, "x").error().text, refused);
    EXPECT_EQ(server_config_text(c), before);
    // The refusal is about broken bytes and not about letters outside ASCII: these are accepted
    // and the result parses again.
    EXPECT_TRUE(add_login(c, "Łukasz", "Łukasz K.", "hasło").ok());
    EXPECT_TRUE(parse_server_config(server_config_text(c)).ok());
}

TEST(AccessList, ModelsPasswordsFlagsAndRemoval) {
    auto c = parsed(testing::fixture_server_config());
    // Codes are trimmed and upper-cased before duplicates are dropped, so the first two become
    // one, and the empty entry goes. The result is sorted: 12345678 comes before 12345AB because
    // the digit 6 sorts before A.
    ASSERT_TRUE(set_login_models(c, "hashed", {" 12345ab", "12345AB", "", "12345678"}).ok());
    const auto* models = c.find("clients")->find("hashed")->find("modelCodes");
    ASSERT_EQ(models->items.size(), 2u);
    EXPECT_EQ(models->items[0].text, "12345678");
    EXPECT_EQ(models->items[1].text, "12345AB");
    EXPECT_EQ(set_login_models(c, "nobody", {}).error().text, "No login named nobody.");

    // Setting a plain password also removes passwordHash, so the login does not keep two passwords
    // that disagree.
    ASSERT_TRUE(set_login_password(c, "hashed", "new").ok());
    auto row = list_logins(c)[1];
    EXPECT_EQ(row.password, (LoginPassword{LoginPassword::Kind::Plain, "new"}));
    EXPECT_FALSE(c.find("clients")->find("hashed")->find("passwordHash"));
    EXPECT_EQ(set_login_password(c, "hashed", "").error().text, "The password cannot be empty.");

    // The flag is separate from the list: switching it on leaves modelCodes alone, so switching it
    // off needs no second entry of the codes.
    ASSERT_TRUE(set_login_all_models(c, "fromenv", true).ok());
    EXPECT_TRUE(list_logins(c)[2].all_models);
    ASSERT_TRUE(set_login_all_models(c, "fromenv", false).ok());
    EXPECT_EQ(list_logins(c)[2].models, std::vector<std::string>{"11111AA"});  // the earlier list is back

    // Toggling changes one code and leaves the other entries, unlike set_login_models, which
    // replaces the list. The code is upper-cased and put at the end.
    ASSERT_TRUE(toggle_login_model(c, "fromenv", "22222bb", true).ok());
    ASSERT_TRUE(toggle_login_model(c, "fromenv", "11111AA", false).ok());
    const auto* own = c.find("clients")->find("fromenv")->find("modelCodes");
    ASSERT_EQ(own->items.size(), 3u);  // the number and the non-code entry stay
    EXPECT_EQ(own->items[0].text, "42");
    EXPECT_EQ(own->items[1].text, "junk");
    EXPECT_EQ(own->items[2].text, "22222BB");

    // The protected login is recognised after trimming and without regard to case, so a different
    // spelling does not get round the rule.
    EXPECT_EQ(remove_login(c, " CALVORIN ").error().text, "The Calvorin login cannot be removed.");
    const std::string before = server_config_text(c);
    EXPECT_EQ(remove_login(c, "ghost").error().text, "No login named ghost.");
    EXPECT_EQ(server_config_text(c), before);
    ASSERT_TRUE(remove_login(c, "hashed").ok());
    EXPECT_EQ(list_logins(c).size(), 2u);
}

TEST(AccessList, TickingAModelOfABundleLoginKeepsItsBundleModels) {
    // "hashed" has its models from bundles only: 11111AA through bundle 12345678901234567890.
    auto c = parsed(testing::fixture_server_config());
    ASSERT_TRUE(list_logins(c)[1].models_from_bundles);
    // Once a login has codes of its own, the bundles no longer decide. The toggle therefore takes
    // over the bundle models first; storing 22222BB alone would silently take 11111AA away.
    ASSERT_TRUE(toggle_login_model(c, "hashed", "22222BB", true).ok());
    auto row = list_logins(c)[1];
    EXPECT_FALSE(row.models_from_bundles);
    EXPECT_EQ(row.models, (std::vector<std::string>{"11111AA", "22222BB"}));

    // Unticking the only bundle model leaves an empty list of the login's own. It has to count as
    // a choice, or the bundle would bring 11111AA straight back.
    auto off = parsed(testing::fixture_server_config());
    ASSERT_TRUE(toggle_login_model(off, "hashed", "11111AA", false).ok());
    EXPECT_TRUE(list_logins(off)[1].models.empty());
    EXPECT_FALSE(list_logins(off)[1].models_from_bundles);
}

TEST(AccessList, RegisteringAndUnregisteringCodes) {
    auto c = parsed(testing::fixture_server_config());
    ASSERT_TRUE(register_model_code(c, "33333CC", "Main").ok());
    // Refers into the configuration itself, so it is read before the next edit, which may move the
    // members.
    const auto& fresh = c.find("modelCodes")->members.back();
    EXPECT_EQ(fresh.key, "33333CC");
    ASSERT_EQ(fresh.value.members.size(), 3u);
    EXPECT_EQ(fresh.value.members[0].key, "bundleIds");
    EXPECT_EQ(fresh.value.members[1].key, "displayName");
    EXPECT_EQ(fresh.value.members[2].key, "kskp");
    // Registering a code that exists keeps its display name, so publishing again does not undo a
    // name already in the file.
    ASSERT_TRUE(register_model_code(c, "11111AA", "Other").ok());
    EXPECT_EQ(c.find("modelCodes")->find("11111AA")->find("displayName")->text, "Harbour shed");

    ASSERT_TRUE(set_login_models(c, "hashed", {"33333CC", "11111AA"}).ok());
    ASSERT_TRUE(unregister_model_code(c, "11111AA").ok());  // bundles hold it: only kskp goes
    EXPECT_TRUE(c.find("modelCodes")->find("11111AA"));
    EXPECT_FALSE(c.find("modelCodes")->find("11111AA")->find("kskp"));
    // No bundle holds this code, so its whole entry goes, and it also leaves the list of each
    // login that had it. 11111AA still has an entry and stays in the list.
    ASSERT_TRUE(unregister_model_code(c, "33333CC").ok());
    EXPECT_FALSE(c.find("modelCodes")->find("33333CC"));
    const auto* models = c.find("clients")->find("hashed")->find("modelCodes");
    ASSERT_EQ(models->items.size(), 1u);
    EXPECT_EQ(models->items[0].text, "11111AA");
}

TEST(AccessList, SavedEditsReadTheFileAfresh) {
    PublishServerFixture f;
    auto server = server_of(f.store());
    auto stale = read_server_config(server);  // what a screen loaded earlier
    ASSERT_TRUE(stale.ok());
    {  // a publish registers a code meanwhile
        auto c = read_server_config(server);
        ASSERT_TRUE(register_model_code(c.value(), "24017AB", "sample-frame").ok());
        ASSERT_TRUE(write_server_config(c.value(), server).ok());
    }
    AccessEdit edit;
    edit.kind = AccessEdit::Kind::AddLogin;
    edit.id = "site";
    edit.password = "pw";
    // Takes the edit and not a configuration: the file is read again, changed and written, and the
    // result is returned. The code registered in between is therefore kept, and the returned tree
    // matches the file exactly.
    auto saved = save_access_edit(server, edit);
    ASSERT_TRUE(saved.ok()) << saved.error().display();
    EXPECT_TRUE(saved.value().find("modelCodes")->find("24017AB"));
    EXPECT_NE(f.config_text().find("24017AB"), std::string::npos);
    EXPECT_EQ(server_config_text(saved.value()), f.config_text());

    // The same edit object is used again with a new kind and name. The refusal comes before the
    // write, so the file must be unchanged.
    edit.kind = AccessEdit::Kind::RemoveLogin;
    edit.id = "calvorin";
    const std::string before = f.config_text();
    EXPECT_EQ(save_access_edit(server, edit).error().text, "The Calvorin login cannot be removed.");
    EXPECT_EQ(f.config_text(), before);
}

}  // namespace
}  // namespace kivoro::core
