/*
 * Checks the text form of sessions, manifests and sorting choices, and the protection of stored
 * tokens. Records go through a write function and come back through read_from, which parses the
 * text and hands the value to the reader passed in. The samples hold awkward values on purpose,
 * and the refusal cases show how strict each reader is. The token tests use a vault in the scratch
 * app folder.
 */
#include "kivoro/app/store/session_store.hpp"

#include <gtest/gtest.h>

#include "kivoro/app/store/settings_text.hpp"
#include "kivoro/testing/app/store_support.hpp"

namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

// The fault reading `text` gives, none when it reads.
template <class T, class Reader>
std::optional<std::string> read_from(std::string_view text, T& out, Reader reader) {
    // Faults of the parser and of the reader come back the same way, so the refusal tests below do
    // not tell which of them objected.
    auto parsed = parse_text_value(text);
    if (!parsed.ok()) return parsed.error().message;
    return core::failure_text(reader(parsed.value(), out));
}

// The token holds a double quote, a single quote and a backslash, and the writer has to escape all
// three. The expiry is negative to show that the sign survives.
core::Session sample_session() { return {"https://kivoro.example", "tok\"en'\\", "jane", "Jane Ø", -42, {"b1", "b2"}}; }

core::Manifest sample_manifest() {
    core::Manifest m;
    m.formatVersion = 3;
    core::ManifestEntry e;
    e.code = "J-1";
    e.displayName = "Hall";
    e.file = "hall.kskp";
    e.sha256 = std::string(64, 'a');
    // 2^63 + 5 does not fit a signed 64-bit number, so a reader or writer that went through one
    // would spoil it. It must appear as 9223372036854775813.
    e.bytes = 9223372036854775808ull + 5;
    e.publishedAtUnix = -1;
    e.sourceName = "Hall.skp";
    e.scenes = {"Front", "Back"};
    e.bakedFile = "hall.kivoro";
    e.bakedSha256 = std::string(64, 'b');
    e.bakedBytes = 18446744073709551615ull;
    e.bakedAtUnix = 1700000000;
    m.models["b/x"] = e;
    // An entry with nothing but default values must survive the round trip too. The keys mix upper
    // and lower case, so byte order puts A/y before a/z and b/x.
    m.models["A/y"] = core::ManifestEntry{};
    m.models["a/z"] = e;
    return m;
}

TEST(SessionStore, RecordsRoundTrip) {
    std::string out;
    write_session(out, sample_session());
    EXPECT_EQ(out, R"((server:"https://kivoro.example",token:"tok\"en\'\\",client_id:"jane",display_name:"Jane Ø",)"
                   R"(expires_at_unix:-42,bundle_ids:["b1","b2"]))");
    core::Session s;
    ASSERT_EQ(read_from(out, s, read_session), std::nullopt);
    EXPECT_EQ(s, sample_session());

    out.clear();
    write_manifest(out, sample_manifest());
    EXPECT_LT(out.find("\"A/y\""), out.find("\"a/z\""));
    EXPECT_LT(out.find("\"a/z\""), out.find("\"b/x\""));
    EXPECT_NE(out.find("bytes:9223372036854775813,publishedAtUnix:-1"), std::string::npos);
    core::Manifest m;
    ASSERT_EQ(read_from(out, m, read_manifest), std::nullopt);
    EXPECT_EQ(m, sample_manifest());

    for (core::Sorting sorting : {core::Sorting{core::SortKey::Updated, true}, core::Sorting{}}) {
        out.clear();
        write_sorting(out, sorting);
        core::Sorting back{core::SortKey::Updated, true};
        ASSERT_EQ(read_from(out, back, read_sorting), std::nullopt);
        EXPECT_EQ(back, sorting);
    }
    out.clear();
    // The sort key is written as a bare name without quotes, and the reader refuses a quoted one.
    write_sorting(out, {core::SortKey::Updated, true});
    EXPECT_EQ(out, "(key:Updated,descending:true)");
}

TEST(SessionStore, MissingFieldsFollowEachRecordsRule) {
    core::Session s;
    // A session has no optional fields here: the first text lacks only bundle_ids, the second only
    // server, and the last has nothing.
    for (auto text : {R"((server:"",token:"",client_id:"",display_name:"",expires_at_unix:0))",
                      R"((token:"",client_id:"",display_name:"",expires_at_unix:0,bundle_ids:[]))", "()"})
        EXPECT_NE(read_from(text, s, read_session), std::nullopt) << text;
    // A manifest, by contrast, may leave out everything. An empty record reads as the default,
    // with format version 2.
    core::Manifest m;
    ASSERT_EQ(read_from("()", m, read_manifest), std::nullopt);
    EXPECT_EQ(m, core::Manifest{});
    EXPECT_EQ(m.formatVersion, 2u);
    ASSERT_EQ(read_from(R"((models:{"k":(code:"C"),"k":(code:"D"),"j":ManifestEntry(bytes:1)}))", m, read_manifest),
              std::nullopt);
    ASSERT_EQ(m.models.size(), 2u);
    EXPECT_EQ(m.models["k"].code, "D");  // the later entry wins
    EXPECT_EQ(m.models["k"].scenes, std::vector<std::string>{});
    EXPECT_EQ(m.models["j"].bytes, 1u);
    core::Sorting sorting;
    // Sorting needs both fields, and the key must match a known name exactly: name in lower case,
    // the unknown Date and the quoted "Name" all fail. So does a record that carries another
    // type's name.
    for (auto text : {"(key:Updated)", "(descending:true)", "(key:name,descending:true)", "(key:Date,descending:true)",
                      "(key:\"Name\",descending:true)", "Session(key:Name,descending:true)"})
        EXPECT_NE(read_from(text, sorting, read_sorting), std::nullopt) << text;
}

TEST(SessionStore, NumbersMustFitAndFieldsMayNotRepeat) {
    core::Manifest m;
    // The numbers lie just outside their types: 4294967296 is 2^32, one past the largest u32, and
    // 9223372036854775808 is 2^63, one past the largest signed 64-bit value. Repeated fields of an
    // entry, a key that is not text and a list in place of the map are refused as well.
    for (auto text : {"(formatVersion:4294967296)", "(formatVersion:-1)", "(models:{\"k\":(bytes:-1)})",
                      "(models:{\"k\":(publishedAtUnix:9223372036854775808)})",
                      "(models:{\"k\":(code:\"a\",code:\"b\")})", "(models:{1:(code:\"a\")})", "(models:[])"})
        EXPECT_NE(read_from(text, m, read_manifest), std::nullopt) << text;
    // The largest u32 still fits. The unknown field extra is skipped along with its nested value,
    // and the trailing comma is allowed.
    ASSERT_EQ(read_from("Manifest(formatVersion:4294967295,extra:(a:[1,{}]),)", m, read_manifest), std::nullopt);
    EXPECT_EQ(m.formatVersion, 4294967295u);
}

class TokenProtection : public StoreTest {};

TEST_F(TokenProtection, ProtectsAndReadsPlainTokensOfEarlierVersions) {
    dataprotect::Vault vault(app);
    auto stored = protect_token(vault, "bearer-123");
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored.value().starts_with(protected_token_prefix));
    EXPECT_EQ(stored.value().find("bearer"), std::string::npos);
    EXPECT_EQ(unprotect_token(vault, stored.value()).value(), "bearer-123");
    // Text without the prefix is taken as a plain token and returned as it is.
    EXPECT_EQ(unprotect_token(vault, "plain-token").value(), "plain-token");
    // Text marked as protected that the vault cannot open is a fault, and is not handed back as if
    // it were a plain token.
    EXPECT_TRUE(!unprotect_token(vault, "protected:00ff").ok());
}

}  // namespace
}  // namespace kivoro::app
