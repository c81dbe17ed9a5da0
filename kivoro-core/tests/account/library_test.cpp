/*
 * Follows a model from the server's manifest to a file in the library folder. read_manifest turns
 * JSON into a Manifest or a single error with its position, fetch_manifest gets that JSON with the
 * session's bearer token, and download_model writes one entry through a part file and checks size
 * and digest before the old copy is replaced. The network tests script a loopback server whose
 * replies come in list order, so calls and script must stay in step. Results are judged by error
 * sentences, files left behind and the server's log, including the bytes it sent.
 */
#include "kivoro/core/account/library.hpp"
#include "kivoro/core/base/text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/scratch_files.hpp"
#include "kivoro/testing/small_filesystem.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using test::Scenario;
using test::trusted;

// An empty result means the body was read without error, which lets one table hold both faults and
// valid input.
std::string manifest_fault(std::string_view body) {
    auto r = read_manifest(body);
    if (!r.ok()) return r.error().message;
    return "";
}

TEST(ReadManifest, DefaultsAndSkippedKeys) {
    // Absent keys take defaults, and the default formatVersion is 2, not 0.
    auto m = read_manifest("{}").value();
    EXPECT_EQ(m, Manifest{});
    EXPECT_EQ(m.formatVersion, 2u);

    // Unknown keys are skipped whatever they hold, null and nested values included. An empty entry
    // is valid and has all its defaults.
    m = read_manifest(R"({"other": {"a": [null, 1.5]}, "models": {"k": {}}, "x": null})").value();
    ASSERT_EQ(m.models.size(), 1u);
    EXPECT_EQ(m.models.at("k"), ManifestEntry{});

    // The numbers are the largest unsigned and the smallest signed 64-bit values. Reading them
    // through a double would lose the first, since a double holds 53 bits of precision. The blanks
    // after the last brace are allowed too.
    m = read_manifest(R"({"formatVersion": 7, "models": {
        "12345AB/Main": {"code": "12345AB", "displayName": "Shop", "file": "12345AB/Main.kskp",
                          "sha256": "ab", "bytes": 18446744073709551615, "publishedAtUnix": -9223372036854775808,
                          "sourceName": "Main.skp", "scenes": ["A", "B"], "bakedFile": "12345AB/Main.kmodel",
                          "bakedSha256": "cd", "bakedBytes": 5, "bakedAtUnix": 9, "future": {"x": [1, {}]}},
        "dup": {"displayName": "first"},
        "dup": {"displayName": "second"}}}
        )")
            .value();
    EXPECT_EQ(m.formatVersion, 7u);
    const ManifestEntry& e = m.models.at("12345AB/Main");
    // The values are matched by position, so a change in the order of ManifestEntry's fields has
    // to be repeated here.
    EXPECT_EQ(e, (ManifestEntry{"12345AB",
                                "Shop",
                                "12345AB/Main.kskp",
                                "ab",
                                UINT64_MAX,
                                INT64_MIN,
                                "Main.skp",
                                {"A", "B"},
                                "12345AB/Main.kmodel",
                                "cd",
                                5,
                                9}));
    // Among model keys the last duplicate wins, whereas a repeated field of the manifest or of an
    // entry is an error, as the next test shows.
    EXPECT_EQ(m.models.at("dup").displayName, "second");
}

TEST(ReadManifest, FaultsFailTheWholeRead) {
    // Columns count from one and point at the start of the offending value: in the first case the
    // minus sign is the 19th character. For a repeated field it is the second value, here the 26th
    // character of the models case. 4294967296 is one more than 32 bits hold. A null is not taken
    // as an absent key, and one bad entry fails the whole manifest.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"formatVersion": -1})",
         "Failed to read JSON: invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"formatVersion": 1.5})",
         "Failed to read JSON: invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
        {R"({"formatVersion": 4294967296})",
         "Failed to read JSON: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"models": {"k": {"bytes": null}}})",
         "Failed to read JSON: invalid type: null, expected u64 at line 1 column 28"},
        {R"({"models": {"k": {"bytes": -1}}})",
         "Failed to read JSON: invalid value: integer `-1`, expected u64 at line 1 column 28"},
        {R"({"models": {"k": {"bytes": "5"}}})",
         "Failed to read JSON: invalid type: string \"5\", expected u64 at line 1 column 28"},
        {R"({"models": {"k": {"displayName": null}}})",
         "Failed to read JSON: invalid type: null, expected a string at line 1 column 34"},
        {R"({"models": {}, "models": {}})", "Failed to read JSON: duplicate field `models` at line 1 column 26"},
        {R"({"models": {"k": {"code": "a", "code": "b"}}})",
         "Failed to read JSON: duplicate field `code` at line 1 column 40"},
        {R"({"models": []})", "Failed to read JSON: invalid type: sequence, expected a map at line 1 column 12"},
        {R"({"models": {"k": []}})",
         "Failed to read JSON: invalid type: sequence, expected struct ManifestEntry at line 1 column 18"},
        {R"({"models": {"k": {"scenes": [1]}}})",
         "Failed to read JSON: invalid type: integer `1`, expected a string at line 1 column 30"},
        {R"({} x)", "Failed to read JSON: trailing characters at line 1 column 4"},
        {"", "Failed to read JSON: EOF while parsing a value at line 1 column 1"},
        {"[]", "Failed to read JSON: invalid type: sequence, expected struct Manifest at line 1 column 1"},
        {"{}\n\n  ", ""},
    };
    for (const auto& [body, fault] : cases) EXPECT_EQ(manifest_fault(body), fault) << body;
}

TEST(LocalLibraryPath, ExactlyTwoUsableParts) {
    const fs::path lib = "/lib";
    EXPECT_EQ(local_library_path(lib, "12345AB/Main.kskp"), lib / "12345AB" / "Main.kskp");
    EXPECT_EQ(local_library_path(lib, "12345AB/Main Model \u00e9.kskp"),
              lib / "12345AB" / text::utf8_path("Main Model \u00e9.kskp"));
    // The path comes from the server and becomes a folder and a file name, so it must have exactly
    // two parts, neither of them empty or a dot name. Backslash and colon are refused on all
    // systems, because Windows reads them as a separator and as a drive or stream mark.
    for (const char* bad :
         {"Main.kskp", "a/b/c", "/a", "a/", "a//b", "./b", "../b", "a/..", "a/b:c", "a\\x/b", "", "/"})
        EXPECT_EQ(local_library_path(lib, bad), std::nullopt) << bad;
    // The length is given by hand so that the view keeps the NUL and the c after it. As a plain C
    // string it would end at "a/b" and be accepted.
    EXPECT_EQ(local_library_path(lib, std::string_view("a/b\0c", 5)), std::nullopt);
}

TEST(PercentEncode, UnreservedBytesKept) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    // Works on UTF-8 bytes, so é becomes the two escapes %C3%A9. A slash is encoded here as well.
    EXPECT_EQ(percent_encode("a b/c%\u00e9"), "a%20b%2Fc%25%C3%A9");
    // Encodes the parts between slashes and keeps the slashes themselves, even leading, doubled
    // and trailing ones, so the shape of the path is unchanged.
    EXPECT_EQ(encode_url_path("12345AB/Main Model.kskp"), "12345AB/Main%20Model.kskp");
    EXPECT_EQ(encode_url_path("/a//b/"), "/a//b/");
    EXPECT_EQ(encode_url_path("r\u00e9/x y"), "r%C3%A9/x%20y");
    const uint8_t bytes[] = {0xde, 0xad, 0x01};
    EXPECT_EQ(hex_lower(bytes), "dead01");
}

// Against the loopback HTTPS server.

Session viewer(const Scenario& sc) { return Session{sc.https(), "tok-viewer", "viewer", "", 0, {}}; }

TEST(FetchManifest, ReadsTheServersManifestWithTheBearer) {
    Scenario sc;
    auto r = fetch_manifest(viewer(sc), trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    const Manifest& m = r.value();
    EXPECT_EQ(m.formatVersion, 2u);
    ASSERT_EQ(m.models.count("12345AB/Main"), 1u);
    EXPECT_EQ(m.models.at("12345AB/Main").file, "12345AB/Main Model.kskp");
    auto log = sc.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/content/kskp/manifest.json");
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-viewer");
#ifdef _WIN32
    EXPECT_EQ(log[0].header("User-Agent"), "CalvorinKivoro/0.1.0 (windows)");
#else
    EXPECT_EQ(log[0].header("User-Agent"), "CalvorinKivoro/0.1.0 (linux)");
#endif
}

TEST(FetchManifest, StatusAndBodyFailures) {
    // Seven replies for seven calls of text() below. The redirect also uses the one reply of
    // /moved.json.
    Scenario sc(R"({"GET /content/kskp/manifest.json": [
        {"status": 401}, {"status": 403}, {"status": 404}, {"status": 500},
        {"status": 302, "headers": [["Location", "{https}/moved.json"]]},
        {"status": 200, "body": "{\"models\": {}, \"models\": {}}"},
        {"status": 200, "body": "{\"models\": {}}", "length": 100, "close_after": 5}],
      "GET /moved.json": [{"status": 500}]})");
    const std::string url = sc.https() + "/content/kskp/manifest.json";
    using Kind = LibraryFailureKind;
    Kind kind{};  // the last failure's, which callers branch on
    // Each call takes the next reply and leaves its kind in the variable above, so a check of kind
    // belongs straight after the text it goes with. A success would leave the former kind
    // standing.
    auto text = [&] {
        auto r = fetch_manifest(viewer(sc), trusted());
        if (!!r.ok()) return std::string("a manifest");
        kind = r.error().kind;
        return r.error().message;
    };
    EXPECT_EQ(text(), "The session was rejected. Sign in again.");
    EXPECT_EQ(kind, Kind::SessionRejected);
    EXPECT_EQ(text(), "The session was rejected. Sign in again.");
    EXPECT_EQ(kind, Kind::SessionRejected);
    EXPECT_EQ(text(), "The server does not have the model library yet (it needs the Calvorin Models update).");
    EXPECT_EQ(kind, Kind::NoLibrary);
    EXPECT_EQ(text(), url + ": status code 500");
    EXPECT_EQ(kind, Kind::Message);
    // After a redirect the sentence names both the address that failed and the one first asked.
    EXPECT_EQ(text(), sc.https() + "/moved.json: status code 500 (redirected from " + url + ")");
    EXPECT_EQ(text(), "Failed to read JSON: duplicate field `models` at line 1 column 26");
    // The reply announces 100 bytes and closes after 5. It has to be reported as a reading error,
    // not as JSON that ends early.
    std::string truncated = text();
    EXPECT_NE(truncated.find("error reading the reply from " + url), std::string::npos) << truncated;
}

TEST(FetchManifest, SilenceWithinTheLimitIsWaitedOut) {
    Scenario sc(R"({"GET /content/kskp/manifest.json": [
        {"body": "{\"models\": {}}", "delay": 1.5},
        {"body": "{\"models\": {}}", "chunks": [[0, 3], [2.5, 3]]}]})");
    // The first reply is silent for 1.5 seconds before it starts, which is inside this limit of
    // 3.5 seconds.
    auto r = fetch_manifest(viewer(sc), test::trusted_with_read_limit(std::chrono::milliseconds(3500)));
    EXPECT_TRUE(r.ok()) << r.error().message;
    // The second reply sends three bytes and then pauses for 2.5 seconds, so the limit of one
    // second runs out in the middle of the body.
    r = fetch_manifest(viewer(sc), test::trusted_with_read_limit(std::chrono::milliseconds(1000)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("the server sent nothing for 1 second"), std::string::npos) << r.error().message;
}

// What the server wrote of its reply to the request at `index` of the log,
// once the reply has ended (the server ends it when the client hangs up).
uint64_t bytes_sent(const Scenario& sc, std::size_t index) {
    std::optional<uint64_t> sent;
    EXPECT_TRUE(test::wait_until([&] {
        auto log = sc.log();
        if (log.size() > index) sent = log[index].sent;
        return sent.has_value();
    }));
    // If the count never appears, the largest value is returned, so the callers' upper bounds fail
    // too instead of passing on a zero.
    return sent.value_or(UINT64_MAX);
}

// Room for the socket buffers between the server and the client, far below
// the 200 MiB a hostile reply may make the client hold at most.
constexpr uint64_t kInFlight = 32u << 20;
// Where the hostile server stops by itself, so an unbounded client is seen
// taking all of it.
constexpr uint64_t kServerStop = 256u << 20;

// Endless bodies (plain, chunked, slow, a string in valid JSON that never
// ends): reading stops at the cap, with the cap's sentence.
TEST(FetchManifest, AnEndlessBodyStopsAtTheCap) {
    const std::string stop = std::to_string(kServerStop);
    // Each reply would end by itself only after 268435456 bytes, which is 256 MiB. The last one
    // opens as a valid manifest, so a parser has no reason to stop it and only the cap can.
    const std::string cases[] = {
        R"({"endless": {"count": )" + stop + "}}",
        R"({"endless": {"count": )" + stop + R"(}, "chunked": true})",
        R"({"endless": {"count": )" + stop + R"(, "piece": 524288, "delay": 0.01}})",
        R"({"endless": {"count": )" + stop + R"(, "prefix": "{\"models\": {\"a\": {\"displayName\": \""}})",
    };
    for (const std::string& reply : cases) {
        // A new Scenario for each reply starts a new log, so entry 0 is the request of this round.
        Scenario sc(R"({"GET /content/kskp/manifest.json": [)" + reply + "]}");
        auto r = fetch_manifest(viewer(sc), trusted());
        ASSERT_FALSE(r.ok()) << reply;
        EXPECT_EQ(r.error().message,
                  "The model list from " + sc.https() +
                      "/content/kskp/manifest.json is longer than 10485760 bytes, so it was not read.")
            << reply;
        // Bytes waiting in socket buffers count as sent though the client never read them, hence
        // the 32 MiB on top of the cap. The sum is still far below the 256 MiB that an unlimited
        // reader would draw.
        EXPECT_LE(bytes_sent(sc, 0), kMaxReplyText + kInFlight) << reply;
    }
}

TEST(FetchManifest, BearerIsNotCarriedToAnotherServer) {
    // The redirect leads to the same server under the name localhost instead of its numeric
    // address. Origins are compared by name, so that is enough to drop the token.
    Scenario sc(R"({"GET /content/kskp/manifest.json": [
        {"status": 302, "headers": [["Location", "{https_localhost}/content/kskp/manifest.json"]]},
        {"body": "{\"models\": {}}"}]})");
    auto r = fetch_manifest(viewer(sc), trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-viewer");
    EXPECT_FALSE(log[1].has_header("Authorization"));
}

TEST(FetchManifest, RedirectsGoToHttpsOnlyAndAtMostFive) {
    // The first reply points to plain http on an address reserved for documentation, which is not
    // loopback and is refused. The second starts a chain longer than the limit.
    Scenario sc(R"({"GET /content/kskp/manifest.json": [
        {"status": 301, "headers": [["Location", "http://192.0.2.1/manifest.json"]]},
        {"status": 302, "headers": [["Location", "{https}/r1"]]}],
      "GET /r1": [{"status": 302, "headers": [["Location", "{https}/r2"]]}],
      "GET /r2": [{"status": 302, "headers": [["Location", "{https}/r3"]]}],
      "GET /r3": [{"status": 302, "headers": [["Location", "{https}/r4"]]}],
      "GET /r4": [{"status": 302, "headers": [["Location", "{https}/r5"]]}],
      "GET /r5": [{"status": 302, "headers": [["Location", "{https}/r6"]]}]})");
    auto r = fetch_manifest(viewer(sc), trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("which is not an https address"), std::string::npos) << r.error().message;
    // Going to /r1 is the first redirect and going from /r4 to /r5 the fifth. The reply of /r5
    // asks for a sixth, so the fetch ends there and /r6 is never requested.
    r = fetch_manifest(viewer(sc), trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("too many redirects"), std::string::npos) << r.error().message;
    EXPECT_EQ(sc.log().size(), 1u + 6u);  // the first address and five redirects
}

TEST(FetchManifest, ProxyVariablesAreIgnored) {
    kivoro::testing::ScopedEnv env;
    // The variables point to a port where nothing is expected to listen, so the fetch can succeed
    // only if it does not use them.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        env.set(v, "http://127.0.0.1:1");
    // An inherited exception for loopback hosts would let the test pass even with a client that
    // obeys the proxy variables.
    env.set("NO_PROXY", std::nullopt);
    env.set("no_proxy", std::nullopt);
    Scenario sc;
    auto r = fetch_manifest(viewer(sc), trusted());
    EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(FetchManifest, TokenIsNotSentOverPlainHttp) {
    Session s{"http://192.0.2.1", "tok", "", "", 0, {}};
    // Needs no trust options, because the refusal comes before a connection is made.
    auto r = fetch_manifest(s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("Nothing was sent: http://192.0.2.1/content/kskp/manifest.json"));
}

class DownloadModel : public ::testing::Test {
protected:
    kivoro::testing::TempFolder scratch;
    // Not created here, so a first download has to make the folder and those below it.
    fs::path lib = scratch.path / "library";

    // Costs one request, so in tests that call it the download is entry 1 of the log, not entry 0.
    // A missing manifest or key throws here and fails the test.
    ManifestEntry published(const Scenario& sc) {
        auto m = fetch_manifest(viewer(sc), trusted()).value();
        return m.models.at("12345AB/Main");
    }
};

TEST_F(DownloadModel, DownloadsVerifiesAndReusesTheCopy) {
    Scenario sc;
    ManifestEntry e = published(sc);
    std::vector<float> fractions;
    auto r = download_model(
        viewer(sc), "12345AB/Main", e.file, e.sha256, e.bytes, lib, [&](float f) { fractions.push_back(f); }, nullptr,
        trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    const fs::path target = lib / "12345AB" / "Main Model.kskp";
    EXPECT_EQ(r.value(), target);
    EXPECT_EQ(sha256_file(target).value(), e.sha256);
    // The part file takes the model's name with the extension replaced, so .kskp gives way to
    // .part.
    EXPECT_FALSE(fs::exists(lib / "12345AB" / "Main Model.part"));
    ASSERT_FALSE(fractions.empty());
    EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
    // Progress must never step back, so a caller may show it as it comes.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/content/kskp/12345AB/Main%20Model.kskp");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok-viewer");

    // The verified copy is used with no request, even with the server gone.
    Session gone{"https://127.0.0.1:1", "tok-viewer", "", "", 0, {}};
    fractions.clear();
    r = download_model(
        gone, "12345AB/Main", e.file, e.sha256, e.bytes, lib, [&](float f) { fractions.push_back(f); }, nullptr,
        trusted());
    EXPECT_EQ(r.value(), target);
    // Reusing the copy reports no progress at all, so a caller must take the return value as the
    // end and not wait for a final 1.
    EXPECT_TRUE(fractions.empty());
}

TEST_F(DownloadModel, ShaMismatchLeavesNoFileAndKeepsTheOldCopy) {
    Scenario sc;
    ManifestEntry e = published(sc);
    // Has the 64 hex digits of a SHA-256 digest, so the file is downloaded and then fails in the
    // comparison.
    const std::string wrong(64, '0');
    auto r = download_model(viewer(sc), "12345AB/Main", e.file, wrong, e.bytes, lib, nullptr, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "download of 12345AB/Main failed its SHA-256 check");
    // The file and its part are gone, but the folder stays, and the old copy written below relies
    // on it.
    EXPECT_FALSE(fs::exists(lib / "12345AB" / "Main Model.kskp"));
    EXPECT_FALSE(fs::exists(lib / "12345AB" / "Main Model.part"));

    // An older copy with another digest stays when the new one fails.
    std::ofstream(lib / "12345AB" / "Main Model.kskp") << "old copy";
    r = download_model(viewer(sc), "12345AB/Main", e.file, wrong, e.bytes, lib, nullptr, nullptr, trusted());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(kivoro::testing::read_text(lib / "12345AB" / "Main Model.kskp"), "old copy");
    // ... and is replaced once a download passes.
    r = download_model(viewer(sc), "12345AB/Main", e.file, e.sha256, e.bytes, lib, nullptr, nullptr, trusted());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(sha256_file(r.value()).value(), e.sha256);
}

TEST_F(DownloadModel, WithoutADigestEveryOpenDownloads) {
    Scenario sc;
    ManifestEntry e = published(sc);
    for (int i = 0; i < 2; ++i) {
        auto r = download_model(viewer(sc), "k", e.file, "", 0, lib, nullptr, nullptr, trusted());
        ASSERT_TRUE(r.ok());
    }
    // One request for the manifest and one for each download. With no digest there is nothing to
    // check a stored copy against, so it is not reused.
    EXPECT_EQ(sc.log().size(), 3u);
}

TEST_F(DownloadModel, ProgressWithoutContentLengthUsesTheManifestSize) {
    // A length of false leaves out Content-Length. The 1000 bytes come as 250, 250 after a pause,
    // and the rest.
    Scenario sc(R"({"GET /content/kskp/A/B.kskp": [
        {"body_fill": {"byte": "x", "count": 1000}, "length": false, "chunks": [[0, 250], [0.3, 250]]},
        {"body_fill": {"byte": "x", "count": 1000}, "length": false, "chunks": [[0, 250], [0.3, 250]]},
        {"body_fill": {"byte": "x", "count": 1000}, "length": false, "chunks": [[0, 250], [0.3, 250]]}]})");
    std::vector<float> f;
    // The manifest's size drives the progress (the body then fails its size check).
    auto r = download_model(
        viewer(sc), "k", "A/B.kskp", "", 2000, lib, [&](float x) { f.push_back(x); }, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    ASSERT_GE(f.size(), 2u);
    // The first 250 of the manifest's 2000 bytes make 0.125, and all 1000 that arrive make 0.5.
    EXPECT_FLOAT_EQ(f.front(), 0.125f);
    EXPECT_FLOAT_EQ(f.back(), 0.5f);
    f.clear();
    r = download_model(
        viewer(sc), "k", "A/B.kskp", "", 0, lib, [&](float x) { f.push_back(x); }, nullptr, trusted());
    ASSERT_TRUE(r.ok());
    // With neither a Content-Length nor a manifest size the total is unknown, and progress is
    // reported as 1 from the first piece on.
    EXPECT_FLOAT_EQ(f.front(), 1.0f);
    // A body longer than the manifest's size never reports more than 1.
    f.clear();
    r = download_model(
        viewer(sc), "k", "A/B.kskp", "", 300, lib, [&](float x) { f.push_back(x); }, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    ASSERT_GE(f.size(), 2u);
    // 250 of 300 bytes make about 0.83. The second piece passes 300, so the last report is held at
    // 1 although the download fails.
    EXPECT_LT(f.front(), 1.0f);
    for (float x : f) EXPECT_LE(x, 1.0f);
    EXPECT_FLOAT_EQ(f.back(), 1.0f);
}

// A body of another length than the manifest's size (cut short without a
// Content-Length, or an error page sent as a success) never replaces the copy,
// even with no digest to check.
TEST_F(DownloadModel, ABodyOfAnotherSizeThanTheManifestKeepsTheOldCopy) {
    Scenario sc(R"({"GET /content/kskp/A/B.kskp": [
        {"body": "0123456789", "length": false},
        {"body": "<html><body>Service unavailable</body></html>"},
        {"body_fill": {"byte": "m", "count": 100}, "length": false}]})");
    fs::create_directories(lib / "A");
    std::ofstream(lib / "A" / "B.kskp") << "good old model";
    // The first body is cut short without a sign of it, and the second is an error page of 45
    // bytes. A body that is too short is read to its end and then counted, so the sentence can
    // give both numbers.
    for (const char* want : {"download of k failed: received 10 bytes, but the manifest gives 100",
                             "download of k failed: received 45 bytes, but the manifest gives 100"}) {
        auto r = download_model(viewer(sc), "k", "A/B.kskp", "", 100, lib, nullptr, nullptr, trusted());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, want);
        EXPECT_EQ(kivoro::testing::read_text(lib / "A" / "B.kskp"), "good old model");
        EXPECT_FALSE(fs::exists(lib / "A" / "B.part"));
    }
    // The third reply has exactly the 100 bytes the manifest gives, so now the old copy is
    // replaced.
    auto r = download_model(viewer(sc), "k", "A/B.kskp", "", 100, lib, nullptr, nullptr, trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(kivoro::testing::read_text(lib / "A" / "B.kskp"), std::string(100, 'm'));
}

// A body longer than the manifest's size is refused at its first byte too
// many, whether it says its length or not; nothing past the size is written.
TEST_F(DownloadModel, ABodyPastTheManifestSizeIsRefusedAtOnce) {
    const std::string stop = std::to_string(kServerStop);
    const std::string more = "download of k failed: the server sent more than the 1000000 bytes the manifest gives";
    // Three replies are stopped while they stream, when the count goes past 1000000. The last
    // announces twice that size, so it is refused by its header and gets a sentence with both
    // sizes.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"endless": {"count": )" + stop + "}}", more},
        {R"({"endless": {"count": )" + stop + R"(}, "chunked": true})", more},
        {R"({"endless": {"count": )" + stop + R"(, "piece": 262144, "delay": 0.01}})", more},
        {R"({"endless": {"count": )" + stop + R"(}, "length": 2000000})",
         "download of k failed: the server announces 2000000 bytes, but the manifest gives 1000000"},
    };
    for (const auto& [reply, want] : cases) {
        Scenario sc(R"({"GET /content/kskp/A/B.kskp": [)" + reply + "]}");
        std::vector<float> f;
        auto r = download_model(
            viewer(sc), "k", "A/B.kskp", "", 1'000'000, lib, [&](float x) { f.push_back(x); }, nullptr, trusted());
        ASSERT_FALSE(r.ok()) << reply;
        EXPECT_EQ(r.error().message, want) << reply;
        // The manifest size plus 32 MiB for the buffers comes to 34554432 bytes, against the
        // 268435456 the server is ready to send.
        EXPECT_LE(bytes_sent(sc, 0), 1'000'000 + kInFlight) << reply;
        EXPECT_FALSE(fs::exists(lib / "A" / "B.part")) << reply;
        EXPECT_FALSE(fs::exists(lib / "A" / "B.kskp")) << reply;
        for (float x : f) EXPECT_LE(x, 1.0f);
    }
}

#ifndef _WIN32
// A download that would leave the disk nearly full is refused before anything
// is written when its size is known, and as the disk fills when it is not.
TEST_F(DownloadModel, ADownloadThatWouldFillTheDiskIsRefused) {
    // Leaves 8 MiB that a download may use before it cuts into the reserve.
    kivoro::testing::SmallFilesystem disk(kDownloadDiskReserve + (8u << 20));
    if (!disk.mounted()) GTEST_SKIP() << disk.why;
    const fs::path small = disk.path() / "library";
    // The sentence names the folder that will hold the file, not the library root.
    const std::string folder = kivoro::core::path_text(small / "A");
    // The first reply announces 64 MiB, more than the 8 MiB to spare, so its size alone is enough
    // to refuse it. The second gives no length and has to be watched while it is written.
    Scenario sc(R"({"GET /content/kskp/A/B.kskp": [
        {"body_fill": {"byte": "x", "count": 100}, "length": 67108864, "close_after": 100},
        {"endless": {"count": 268435456}}]})");
    auto r = download_model(viewer(sc), "k", "A/B.kskp", "", 0, small, nullptr, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "download of k failed: its 67108864 bytes would leave less than 512 MiB free on the disk of " + folder);
    r = download_model(viewer(sc), "k", "A/B.kskp", "", 0, small, nullptr, nullptr, trusted());
    EXPECT_EQ(r.error().message,
              "download of k failed: it would leave less than 512 MiB free on the disk of " + folder);
    // Allows twice the spare 8 MiB plus the buffers, so free space must be looked at during the
    // download and not only at its end.
    EXPECT_LE(bytes_sent(sc, 1), (16u << 20) + kInFlight);
    EXPECT_FALSE(fs::exists(small / "A" / "B.part"));
    EXPECT_FALSE(fs::exists(small / "A" / "B.kskp"));
}
#endif

TEST_F(DownloadModel, RequestFailuresAndUnusablePaths) {
    Scenario sc(R"({"GET /content/kskp/A/B.kskp": [{"status": 401}],
                   "GET /content/kskp/A/C.kskp": [{"body": "0123456789", "length": 100, "close_after": 10}]})");
    // Passes neither size nor digest, so a failure here comes from the path, the request or the
    // transfer and not from a check of the content.
    auto text = [&](std::string_view path) {
        auto r = download_model(viewer(sc), "lbl", path, "", 0, lib, nullptr, nullptr, trusted());
        return !r.ok() ? r.error().message : "a file";
    };
    // A 401 stays a plain status sentence here, whereas fetch_manifest turns it into a rejected
    // session.
    EXPECT_EQ(text("A/B.kskp"), "download of lbl failed: " + sc.https() + "/content/kskp/A/B.kskp: status code 401");
    EXPECT_FALSE(fs::exists(lib / "A" / "B.part"));
    std::string truncated = text("A/C.kskp");
    EXPECT_TRUE(truncated.starts_with("io: error reading the reply from ")) << truncated;
    EXPECT_FALSE(fs::exists(lib / "A" / "C.part"));  // a body cut short leaves no partial file
    EXPECT_FALSE(fs::exists(lib / "A" / "C.kskp"));
    // Counted before and after the bad paths: they must be refused without asking the server, so
    // the log may not grow.
    const size_t before = sc.log().size();
    for (const char* bad : {"Main.kskp", "a/b/c", "../x", "a/..", "a:b/c", "a\\b/c"})
        EXPECT_EQ(text(bad), "lbl: the server sent an unusable file path.") << bad;
    EXPECT_EQ(sc.log().size(), before);
    Session gone{"https://127.0.0.1:1", "t", "", "", 0, {}};
    // With no stored copy and no server, the connection failure itself is reported under the
    // label.
    auto r = download_model(gone, "lbl", "A/B.kskp", "", 0, lib, nullptr, nullptr, trusted());
    EXPECT_TRUE(r.error().message.starts_with("download of lbl failed: error sending request for "));
}

TEST_F(DownloadModel, LocalFailuresAreIo) {
    Scenario sc;
    ManifestEntry e = published(sc);
    fs::create_directories(lib / "12345AB" / "Main Model.part");  // a folder where the part file goes
    auto r = download_model(viewer(sc), "k", e.file, e.sha256, e.bytes, lib, nullptr, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    // The io prefix marks faults in reading the body or using the disk; refused requests and
    // failed checks begin with "download of" instead.
    EXPECT_TRUE(
        r.error().message.starts_with("io: could not create " + (lib / "12345AB" / "Main Model.part").string() + ": "))
        << r.error().message;
    std::ofstream(lib / "plain") << "a file where a folder should be";
    r = download_model(viewer(sc), "k", "plain/x.kskp", "", 0, lib, nullptr, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message.starts_with("io: could not make " + (lib / "plain").string()));
}

TEST_F(DownloadModel, NonAsciiNamesTravelEncodedAndAreStoredPlain) {
    // The scripted path is the encoded form, so a name sent with raw bytes or another encoding
    // would not find this reply. The space becomes %20 and é becomes %C3%A9.
    Scenario sc(R"({"GET /content/kskp/12345AB/R%C3%A9vision%201.kskp": [{"body": "model"}]})");
    auto r = download_model(viewer(sc), "k", "12345AB/R\u00e9vision 1.kskp", sha256_hex("model"), 5, lib, nullptr,
                            nullptr, trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    const fs::path stored = lib / "12345AB" / text::utf8_path("R\u00e9vision 1.kskp");
    // The encoding is for the request alone; the stored file has the plain name from the manifest.
    EXPECT_EQ(r.value(), stored);
    EXPECT_EQ(kivoro::testing::read_text(stored), "model");
}

TEST_F(DownloadModel, AFileNamedPartIsNotItsOwnTemporary) {
    // Replacing the extension would give this model its own name as the temporary, so writing
    // would destroy the old copy and clearing up after a failure would delete it. The single
    // scripted reply answers both downloads below.
    Scenario sc(R"({"GET /content/kskp/A/Old.part": [{"body": "new copy"}]})");
    fs::create_directories(lib / "A");
    std::ofstream(lib / "A" / "Old.part") << "old copy";
    // The digest is of other text, so the download fails after the whole body was written to the
    // temporary, the moment at which a shared name would do harm.
    auto r = download_model(viewer(sc), "k", "A/Old.part", sha256_hex("other"), 0, lib, nullptr, nullptr, trusted());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "download of k failed its SHA-256 check");
    EXPECT_EQ(kivoro::testing::read_text(lib / "A" / "Old.part"), "old copy");
    r = download_model(viewer(sc), "k", "A/Old.part", sha256_hex("new copy"), 0, lib, nullptr, nullptr, trusted());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(kivoro::testing::read_text(lib / "A" / "Old.part"), "new copy");
    EXPECT_FALSE(fs::exists(lib / "A" / "Old.part.part"));
}

TEST_F(DownloadModel, CancelRemovesThePartFile) {
    // Sends 1000 of 600000 bytes and then pauses for a second, so the body is still far from
    // complete when the flag is set.
    Scenario sc(R"({"GET /content/kskp/A/B.kskp": [
        {"body_fill": {"byte": "x", "count": 600000}, "chunks": [[0, 1000], [1.0, 1000]]}]})");
    std::atomic<bool> cancel{false};
    bool part_seen = false;
    auto r = download_model(
        viewer(sc), "k", "A/B.kskp", "", 0, lib,
        [&](float) {
            // Remembers a sighting across calls. Without it the checks below would also pass for a
            // download that never made a part file.
            part_seen = part_seen || fs::exists(lib / "A" / "B.part");
            cancel = true;
        },
        &cancel, trusted());
    ASSERT_FALSE(r.ok());
    // Cancelling has its own kind, so callers can tell it from a real failure without comparing
    // the text.
    EXPECT_EQ(r.error(), (LibraryError{LibraryFailureKind::Cancelled, "loading was cancelled"}));
    EXPECT_TRUE(part_seen);
    EXPECT_FALSE(fs::exists(lib / "A" / "B.part"));
    EXPECT_FALSE(fs::exists(lib / "A" / "B.kskp"));
}

}  // namespace
}  // namespace kivoro::core
