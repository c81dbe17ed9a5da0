/*
 * Checks the account code at two levels. Readers that turn a status and a body into a session or a
 * message, request builders, the device id and the input checks are called directly, with wording
 * compared as exact text. The network calls then run against a local Scenario server, which
 * answers from a script or from its default replies and logs what it received, so a test can check
 * both the result and the bytes sent. Passing trusted() makes the client accept that server's
 * certificate; leaving it out is how the certificate failures are provoked.
 */
#include "kivoro/core/account/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {

using test::Scenario;
using test::trusted;

// Null stands for success. The pointer refers into the result passed in, so it is good only until
// that result is reassigned or destroyed.
const AuthError* error_of(const SessionResult& r) { return r ? nullptr : &r.error(); }

AuthError msg(std::string t) { return auth_message(std::move(t)); }
// Rows give only the cause: auth_unreachable puts "could not reach the server: " in front of it,
// which the prefix check in the success-reply table relies on.
AuthError unreachable(std::string t) { return auth_unreachable(t); }

TEST(ReadLoginReply, ErrorStatusesTakeTheServersTextOrTheStatus) {
    struct Case {
        uint16_t status;
        const char* body;
        AuthError error;
    };
    // "message" is read only when "error" is absent: a null "error" gives the status text even
    // though "message" is there. The text is taken as it stands, with its spaces, and an empty
    // "error" yields an empty message. A 302 is handled like the 4xx and 5xx rows.
    const Case cases[] = {
        {401, R"({"error":"Wrong password."})", msg("Wrong password.")},
        {401, R"({"error":null,"message":"from message"})", msg("The server answered HTTP 401.")},
        {401, R"({"message":"  from message "})", msg("  from message ")},
        {500, "", msg("The server answered HTTP 500.")},
        {500, "<html><body>Oops</body></html>", msg("The server answered HTTP 500.")},
        {403, R"({"error":""})", msg("")},
        {404, R"(["error"])", msg("The server answered HTTP 404.")},
        {302, R"({"error":"moved"})", msg("moved")},
    };
    for (const auto& c : cases) {
        auto r = read_login_reply("srv", "me", c.status, c.body);
        ASSERT_NE(error_of(r), nullptr) << c.body;
        EXPECT_EQ(*error_of(r), c.error) << c.body;
    }
}

TEST(ReadLoginReply, SuccessRepliesThatRefuseOrLackAToken) {
    struct Case {
        const char* body;
        AuthError error;
    };
    // A false "success" is decided before the token is looked at, so the row with token "t" is
    // still refused. Here the server's text is trimmed, and a blank one gives way to the general
    // sentence. "accessToken" is another name for "token", so sending both counts as a duplicate.
    // Columns count from 1 and point at the start of the value concerned: in
    // {"token":"t","token":"t"} the second value's opening quote is character 22.
    const Case cases[] = {
        {R"({"success":false})", msg("The server did not accept the request.")},
        {R"({"success":false,"error":"  Account locked.  "})", msg("Account locked.")},
        {R"({"success":false,"error":"  ","token":"t"})", msg("The server did not accept the request.")},
        {R"({"success":true,"token":""})", msg("The server did not return a session token.")},
        {R"({})", msg("The server did not return a session token.")},
        {R"({"token":"a","accessToken":"b"})", unreachable("duplicate field `accessToken` at line 1 column 28")},
        {R"({"token":null})", unreachable("invalid type: null, expected a string at line 1 column 10")},
        {"", unreachable("EOF while parsing a value at line 1 column 1")},
        {"5", unreachable("invalid type: integer `5`, expected struct LoginResponse at line 1 column 1")},
        {R"({"token":"t","token":"t"})", unreachable("duplicate field `token` at line 1 column 22")},
        {R"({"token":"t","expiresAtUnix":1.5})",
         unreachable("invalid type: floating point `1.5`, expected i64 at line 1 column 30")},
        {R"({"token":"t","bundleIds":[1]})",
         unreachable("invalid type: integer `1`, expected a string at line 1 column 27")},
        {R"(["t",null,"","","","",[],"extra"])",
         unreachable("invalid length 8, expected struct LoginResponse with 7 elements at line 1 column 1")},
        {R"({"token":"t"} {})", unreachable("trailing characters at line 1 column 15")},
    };
    for (const auto& c : cases) {
        auto r = read_login_reply("srv", "me", 200, c.body);
        ASSERT_NE(error_of(r), nullptr) << c.body;
        EXPECT_EQ(*error_of(r), c.error) << c.body;
        // An unreadable reply is reported as Unreachable although the server did answer, so its
        // message must carry the same prefix as a transport failure.
        if (c.error.kind == AuthFailureKind::Unreachable) {
            EXPECT_TRUE(error_of(r)->message.starts_with("could not reach the server: ")) << error_of(r)->message;
        }
    }
}

TEST(ReadLoginReply, BuildsTheSession) {
    auto r = read_login_reply(" srv.example// ", "  typed  ", 200, R"({"accessToken":"tok"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Session{"https://srv.example", "tok", "typed", "", 0, {}}));

    // Any value that is present wins over a default: the token " " is not empty and is kept, the
    // server's id replaces the typed one, and a negative expiry passes through. A null "success"
    // is no refusal here, and unknown keys are skipped whatever they hold.
    r = read_login_reply("https://srv", "typed", 201,
                         R"({"token":" ","success":null,"clientId":"Server-Id","displayName":"Name",)"
                         R"("expiresAtUnix":-5,"bundleIds":["b1","b2"],"extra":{"x":[null,{}]},"other":null})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (Session{"https://srv", " ", "Server-Id", "Name", -5, {"b1", "b2"}}));

    // The array form, values missing at its end take their defaults.
    r = read_login_reply("https://srv", "typed", 200, R"(["tok", true, "", "id"])");
    // The fourth array place is the client id, so "id" replaces "typed".
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().client_id, "id");
}

TEST(ReadModelAccessReply, SpeaksOfTheProjectCode) {
    // A reply without a token is what an unknown code looks like, so the missing-token sentence is
    // swapped for one naming the trimmed code.
    auto r = read_model_access_reply("srv", " 12345AB ", 200, R"({"token":""})");
    EXPECT_EQ(*error_of(r), msg("Project code 12345AB was not found."));
    r = read_model_access_reply("srv", "12345AB", 200, R"({"success":false})");
    EXPECT_EQ(*error_of(r), msg("The server did not accept the request."));
    r = read_model_access_reply("srv", "12345AB", 200, R"({"success":false,"error":"Expired code."})");
    EXPECT_EQ(*error_of(r), msg("Expired code."));
    r = read_model_access_reply("srv", "12345AB", 404, "");
    EXPECT_EQ(*error_of(r), msg("The server answered HTTP 404."));
    // The swap goes by the message text and not by the status: a 400 whose "error" is that same
    // sentence also becomes "not found".
    r = read_model_access_reply("srv", "12345AB", 400, R"({"error":"The server did not return a session token."})");
    EXPECT_EQ(*error_of(r), msg("Project code 12345AB was not found."));

    // With no display name in the reply, one is made from the trimmed code. The client id stays
    // empty, as there is no typed login to fall back on, and so the session is not a staff one.
    r = read_model_access_reply("srv", " 12345AB ", 200, R"({"token":"t"})");
    EXPECT_EQ(r.value().display_name, "Project 12345AB");
    EXPECT_EQ(r.value().client_id, "");
    EXPECT_FALSE(is_staff_session(r.value()));
    // A display name of blanks is still a name sent by the server, so the made-up one does not
    // replace it.
    r = read_model_access_reply("srv", "12345AB", 200, R"({"token":"t","displayName":"  ","clientId":"c"})");
    EXPECT_EQ(r.value().display_name, "  ");
    EXPECT_EQ(r.value().client_id, "c");
}

TEST(Requests, BodiesAreCompactWithKeysInOrder) {
    const std::string dev = device_id();
    // The login id is trimmed but the password is sent exactly as typed, since spaces may belong
    // to it. Bodies are compared as whole strings, so a change in key order or spacing fails here.
    auto login = login_request(" srv.example/ ", "  me  ", " pass word ");
    EXPECT_EQ(login.url, "https://srv.example/auth/login");
    EXPECT_EQ(login.body,
              "{\"clientId\":\"me\",\"password\":\" pass word \",\"platform\":\"StandaloneWindows64\","
              "\"deviceId\":\"" +
                  dev + "\",\"client\":\"kivoro-desk\"}");
    auto model = model_access_request("http://127.0.0.1:9", " 12345ab ");
    EXPECT_EQ(model.url, "http://127.0.0.1:9/auth/model");
    EXPECT_EQ(model.body, "{\"modelCode\":\"12345ab\",\"platform\":\"StandaloneWindows64\",\"deviceId\":\"" + dev +
                              "\",\"client\":\"kivoro-desk\"}");
    // This request trims the email only; the project goes out with its spaces, unlike the code in
    // the model access request.
    auto skp = skp_request("https://srv", " 12345AB ", "  me@example.com ");
    EXPECT_EQ(skp.url, "https://srv/auth/access/skp");
    EXPECT_EQ(skp.body, R"({"project":" 12345AB ","email":"me@example.com"})");
    auto pw = password_change_request("https://srv", " new \"pass\" ");
    EXPECT_EQ(pw.url, "https://srv/auth/password-change");
    EXPECT_EQ(pw.body, R"({"newPassword":" new \"pass\" "})");
}

TEST(DeviceId, HashesHostAndUserNames) {
    kivoro::testing::ScopedEnv env;
    // All four variables are cleared first, because whichever are set on the machine running the
    // test would change the hash.
    for (const char* v : {"COMPUTERNAME", "HOSTNAME", "USERNAME", "USER"}) env.set(v, std::nullopt);
    std::string empty = device_id();
    // With no names at all the separator is still hashed. The id is the first 16 hex digits, which
    // is 8 bytes of the digest.
    EXPECT_EQ(empty, sha256_hex("|").substr(0, 16));
    env.set("HOSTNAME", "box");
    env.set("USER", "ann");
    EXPECT_EQ(device_id(), sha256_hex("box|ann").substr(0, 16));
    // USERNAME is asked before USER, and COMPUTERNAME before HOSTNAME, so setting the first of a
    // pair hides the second: "Ann" now takes the place of "ann".
    env.set("USERNAME", "Ann");
#ifndef _WIN32                    // Windows keeps no variable set to nothing
    env.set("COMPUTERNAME", "");  // set but empty still counts
    EXPECT_EQ(device_id(), sha256_hex("|Ann").substr(0, 16));
#endif
    // Not Unicode: the next variable is used.
#ifdef _WIN32
    ::_wputenv_s(L"COMPUTERNAME", L"\xD800");
#else
    env.set("COMPUTERNAME", "\xff");
#endif
    // A lone surrogate on Windows, or the byte 0xFF elsewhere, makes COMPUTERNAME count as
    // missing, unlike the empty value above. HOSTNAME therefore supplies "box" again.
    EXPECT_EQ(device_id(), sha256_hex("box|Ann").substr(0, 16));
    EXPECT_EQ(device_id().size(), 16u);
}

TEST(HexLowerPrefix, TwoDigitsPerByteUpToN) {
    const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    // The limit counts bytes and not digits: 3 gives six digits, and 10 stops at the four bytes
    // there are. Leading zeros are kept, so 0x0f is "0f".
    EXPECT_EQ(hex_lower_prefix(bytes, 3), "000fa0");
    EXPECT_EQ(hex_lower_prefix(bytes, 10), "000fa0ff");
    EXPECT_EQ(hex_lower_prefix(bytes, 0), "");
    EXPECT_EQ(hex_lower_prefix({}, 4), "");
}

TEST(IsStaffSession, StaffLoginIdInAnyAsciiCase) {
    Session s;
    // The id alone is not enough; a session without a token is refused before the id can make it a
    // staff one.
    s.client_id = "calvorin";
    EXPECT_FALSE(is_staff_session(s));  // no token
    s.token = "t";
    EXPECT_TRUE(is_staff_session(s));
    s.client_id = "  CalVORin \t";
    EXPECT_TRUE(is_staff_session(s));
    // The whole trimmed id has to match, so a longer id that merely begins with the staff one is
    // refused.
    s.client_id = "calvorin2";
    EXPECT_FALSE(is_staff_session(s));
    s.client_id = "staff";
    // The second argument replaces the id compared against, and case is ignored on that side too.
    EXPECT_TRUE(is_staff_session(s, "STAFF"));
}

TEST(IsValidEmail, TheFewRules) {
    // Outer whitespace is trimmed, while whitespace inside, the no-break space included, is
    // refused. The part after the single @ needs a dot that is neither its first nor its last
    // character: "b.c." passes through its inner dot, "bcd." has none. Two dots in a row fail on
    // either side of the @, yet a dot at the start or end of the first part is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"a@b.cd", true},   {"  a@b.cd \t", true}, {"a@b.c.", true},    {".a.@b.cd", true},       {"", false},
        {"   ", false},     {"a b@c.de", false},   {"a\t@c.de", false}, {"a@b\u00a0c.de", false}, {"a..b@c.de", false},
        {"a@b..de", false}, {"@b.cd", false},      {"a@", false},       {"a@b@c.de", false},      {"a@bcd", false},
        {"a@.bcd", false},  {"a@bcd.", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_email(text), ok) << text;
    // 248 letters plus the 6 bytes of "@b.cde" make 254, the largest length accepted; one more
    // letter gives 255.
    std::string at_limit = std::string(248, 'a') + "@b.cde";  // 254 bytes
    EXPECT_TRUE(is_valid_email(at_limit));
    EXPECT_FALSE(is_valid_email("a" + at_limit));
}

TEST(ValidateNewPassword, RulesInOrder) {
    const std::string too_short = "The new password must be at least 8 characters.";
    const std::string control = "The new password cannot contain line breaks or control characters.";
    struct Case {
        std::string first, second;
        std::optional<std::string> message;
    };
    // The first rule broken decides the message: "1234567" against "other" is reported as too
    // short, not as a mismatch. Length is counted in characters, as eight two-byte letters pass
    // while seven of them, 14 bytes, do not. Nothing is trimmed, so "password1" and "password1 "
    // differ, and 128 characters are still allowed.
    const Case cases[] = {
        {"", "x", "Enter the new password you want."},
        {"1234567", "1234567", too_short},
        {"1234567", "other", too_short},
        {std::string(128, 'p'), std::string(128, 'p'), std::nullopt},
        {std::string(129, 'p'), std::string(129, 'p'), "The new password must be no longer than 128 characters."},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         std::nullopt},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", too_short},
        {"pass\tword", "pass\tword", control},
        {"pass\nword", "pass\nword", control},
        {"pass\x7fword", "pass\x7fword", control},
        {" pass word ", " pass word ", std::nullopt},
        {"Password1", "password1", "The two passwords do not match."},
        {"password1", "password1 ", "The two passwords do not match."},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_new_password(c.first, c.second), c.message) << c.first;
}

// A request's result against a table row: taken when `message` is none, else
// that message, of kind SignInExpired exactly when `expired`.
void expect_result(const RequestResult& r, const std::optional<std::string>& message, bool expired) {
    if (!message) {
        // gtest evaluates the streamed text only when the check fails, so error() is not called on
        // a successful result.
        EXPECT_TRUE(r.ok()) << r.error().message;
        return;
    }
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // row or step.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, *message);
    EXPECT_EQ(r.error().kind, expired ? RequestFailureKind::SignInExpired : RequestFailureKind::NotTaken);
}

TEST(ReadSkpReply, MessagesByStatusOnly) {
    const std::string general =
        "The SketchUp request could not be sent. Please try again or contact Calvorin Structures.";
    const std::string expired = "Your sign-in has expired. Sign in again and retry the request.";
    struct Case {
        uint16_t status;
        const char* body;
        std::optional<std::string> message;
    };
    // Acceptance takes a 2xx status and a "success" that is true; null, a missing key or a
    // duplicate does not do. The reply may also be an array, but one with three places is refused.
    // The server's own text is ignored in every row, so "custom" does not show up in an expected
    // message.
    const Case cases[] = {
        {200, R"({"success":true})", std::nullopt},
        {204, R"([true])", std::nullopt},
        {200, "not json", general},
        {200, "{}", general},
        {200, R"({"success":null})", general},
        {200, R"({"success":true,"success":true})", general},
        {403, R"({"success":false,"error":"custom"})", expired},
        {401, "", expired},
        {404, "", "SketchUp requests are not available on this server yet."},
        {500, R"({"error":"custom"})", general},
        {200, R"([true,"",3])", general},
    };
    for (const auto& c : cases) {
        // A failure inside expect_result is reported at the helper's own lines, so the trace is
        // what tells which row caused it.
        SCOPED_TRACE(std::to_string(c.status) + c.body);
        expect_result(read_skp_reply(c.status, c.body), c.message, c.status == 401 || c.status == 403);
    }
}

TEST(ReadPasswordChangeReply, ServersWordsOnlyForFiveStatuses) {
    const std::string general =
        "The password change request could not be sent. Please try again or contact Calvorin Structures.";
    struct Case {
        uint16_t status;
        const char* body;
        std::optional<std::string> message;
    };
    // The server's trimmed text is shown for 400, 403, 429, 502 and 503, and blank text falls back
    // to the general sentence. A null "success" makes the body unreadable, so "Too weak." is lost
    // in that 400 row. A 200 that says false gives the general sentence too.
    const Case cases[] = {
        {200, R"({"success":true})", std::nullopt},
        {429, R"({"error":"  Slow down.  "})", "Slow down."},
        {429, R"({"error":"   "})", general},
        {400, R"({"error":"Too weak."})", "Too weak."},
        {403, R"({"error":"No."})", "No."},
        {502, R"({"error":"Upstream."})", "Upstream."},
        {503, R"({"error":"Later."})", "Later."},
        {401, R"({"error":"custom"})", "Your sign-in has expired. Sign in again."},
        {404, R"({"error":"custom"})", "Password change requests are not available on this server yet."},
        {200, R"({"success":false,"error":"custom"})", general},
        {400, R"({"success":null,"error":"Too weak."})", general},
        {500, R"({"error":"custom"})", general},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + c.body);
        // Only 401 means an expired sign-in here. For the SketchUp request 403 means that as well,
        // while here it carries the server's words.
        expect_result(read_password_change_reply(c.status, c.body), c.message, c.status == 401);
    }
}

// Against the loopback HTTPS server.

TEST(SignIn, SucceedsAndSendsTheAgentHeaders) {
    Scenario sc;
    // The extra slashes and the spaces around the id must be gone from both the session and the
    // request, which the comparisons below check.
    auto r = sign_in(sc.https() + "//", " viewer ", "correct horse", trusted());
    ASSERT_TRUE(r.ok()) << error_of(r)->message;
    const Session& s = r.value();
    EXPECT_EQ(s, (Session{sc.https(), "tok-viewer", "viewer", "Viewer Account", 1893456000, {"bundle-a", "bundle-b"}}));
    auto log = sc.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/auth/login");
#ifdef _WIN32
    EXPECT_EQ(log[0].header("User-Agent"), "CalvorinKivoro/0.1.0 (windows)");
#else
    EXPECT_EQ(log[0].header("User-Agent"), "CalvorinKivoro/0.1.0 (linux)");
#endif
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    // The expected body is built from input that is already clean, so equality shows that " viewer
    // " was trimmed before sending.
    EXPECT_EQ(log[0].body, login_request(sc.https(), "viewer", "correct horse").body);
}

TEST(SignIn, ServerRefusalAndUnreadableReplies) {
    // The four replies are handed out in order, one to each sign_in below, so adding or moving a
    // call shifts the replies of those after it. The third body is one byte over the limit of
    // 10485760.
    Scenario sc(R"({
        "POST /auth/login": [
            {"status": 401, "body": "{\"error\":\"Wrong login id or password.\"}"},
            {"status": 200, "body": "<html>proxy page</html>"},
            {"status": 200, "body_fill": {"byte": " ", "count": 10485761}},
            {"status": 200, "body_b64": "/w=="}
        ]})");
    auto r = sign_in(sc.https(), "viewer", "wrong", trusted());
    EXPECT_EQ(error_of(r)->message, "Wrong login id or password.");
    r = sign_in(sc.https(), "viewer", "x", trusted());
    // Status 200 with a page that is not JSON counts as a failure to reach the server, and the
    // parser's complaint becomes the cause.
    EXPECT_EQ(error_of(r)->message, "could not reach the server: expected value at line 1 column 1");
    r = sign_in(sc.https(), "viewer", "x", trusted());
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);
    EXPECT_NE(error_of(r)->message.find("is longer than 10485760 bytes"), std::string::npos) << error_of(r)->message;
    r = sign_in(sc.https(), "viewer", "x", trusted());
    EXPECT_NE(error_of(r)->message.find("is not valid UTF-8"), std::string::npos) << error_of(r)->message;
}

TEST(SignIn, ReadsAReplyOfExactlyTheLargestSize) {
    std::string token_reply = "{\"token\":\"t\"}";
    // The padding is worked out from the plain reply of 13 bytes, not from the escaped text in the
    // script, since the escapes are gone once the script is parsed. 13 bytes and 10485747 spaces
    // make exactly 10485760, and JSON allows the trailing spaces.
    std::string routes = R"({"POST /auth/login": [{"status": 200, "body": ")" +
                         std::string("{\\\"token\\\":\\\"t\\\"}") + std::string(10485760 - token_reply.size(), ' ') +
                         "\"}]}";
    Scenario sc(routes);
    auto r = sign_in(sc.https(), "viewer", "x", trusted());
    ASSERT_TRUE(r.ok()) << error_of(r)->message;
}

TEST(SignIn, TransportFailuresAreUnreachable) {
    Scenario sc;
    auto r = sign_in("https://127.0.0.1:1", "viewer", "correct horse", trusted());
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);
    EXPECT_TRUE(error_of(r)->message.starts_with("could not reach the server: ")) << error_of(r)->message;
    r = sign_in("  ", "viewer", "correct horse", trusted());  // "https://" alone
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);

    // Without the test CA the server's certificate is not trusted; a
    // certificate for another name fails its host check even with the CA.
    for (const std::string& url : {sc.https(), sc.untrusted()}) {
        // No trusted() here: the default trust settings are what must turn the certificate down.
        r = sign_in(url, "viewer", "correct horse");
        ASSERT_NE(error_of(r), nullptr) << url;
        EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable) << url;
        EXPECT_NE(error_of(r)->message.find("certificate"), std::string::npos) << error_of(r)->message;
    }
    r = sign_in(sc.wronghost(), "viewer", "correct horse", trusted());
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);
    EXPECT_NE(error_of(r)->message.find("certificate"), std::string::npos) << error_of(r)->message;
    // The certificate is checked during the TLS handshake, before an HTTP request is written, so
    // the password was not sent in these attempts.
    EXPECT_TRUE(sc.log().empty());  // no request got through
}

TEST(SignIn, PlainHttpOnlyToLoopback) {
    auto r = sign_in("http://192.0.2.1", "viewer", "secret");
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(*error_of(r), msg("Nothing was sent: http://192.0.2.1/auth/login is a plain http address, and Calvorin "
                                "Kivoro sends passwords and tokens only over https."));
    Scenario sc;
    // Loopback is the exception to the https rule, and no trusted() is needed as plain http has no
    // certificate to check.
    r = sign_in(sc.http(), "viewer", "correct horse");
    ASSERT_TRUE(r.ok()) << error_of(r)->message;
}

TEST(SignIn, SilenceLongerThanTheReadLimitFails) {
    Scenario sc(R"({"POST /auth/login": [{"delay": 2.5, "body": "{\"token\":\"t\"}"}]})");
    // The server waits 2.5 seconds against a limit of 1, and the message names the limit in
    // seconds, not the time the server took.
    auto r = sign_in(sc.https(), "viewer", "x", test::trusted_with_read_limit(std::chrono::milliseconds(1000)));
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);
    EXPECT_NE(error_of(r)->message.find("the server sent nothing for 1 second"), std::string::npos)
        << error_of(r)->message;
}

TEST(ModelAccess, SessionForAKnownCodeAndNotFoundForOthers) {
    Scenario sc;
    auto r = request_model_access(sc.https(), " 12345AB ", trusted());
    ASSERT_TRUE(r.ok()) << error_of(r)->message;
    // The server gives no client id and the typed code is not used as one, so that field stays
    // empty.
    EXPECT_EQ(r.value(), (Session{sc.https(), "tok-project", "", "Project 12345AB", 0, {}}));
    r = request_model_access(sc.https(), "7654321", trusted());
    EXPECT_EQ(*error_of(r), msg("Project code 7654321 was not found."));
    auto log = sc.log();
    // The refused code is logged as well: whether a code exists is for the server to say, not the
    // client.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, model_access_request(sc.https(), "12345AB").body);
}

TEST(ModelAccess, RedirectsStayOnTheSameServer) {
    // The two replies for /auth/model serve the two calls below: the first leads to another path
    // on the same server, the second to the same machine under the name localhost, which counts as
    // a different server.
    Scenario sc(R"({
        "POST /auth/model": [{"status": 307, "headers": [["Location", "{https}/auth/model2"]]},
                             {"status": 307, "headers": [["Location", "{https_localhost}/auth/model"]]}],
        "POST /auth/model2": [{"body": "{\"token\":\"moved\"}"}]})");
    auto r = request_model_access(sc.https(), "12345AB", trusted());
    ASSERT_TRUE(r.ok()) << error_of(r)->message;
    EXPECT_EQ(r.value().token, "moved");
    auto log = sc.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].body, log[0].body);  // 307 keeps the method and the body

    r = request_model_access(sc.https(), "12345AB", trusted());
    ASSERT_NE(error_of(r), nullptr);
    EXPECT_EQ(error_of(r)->kind, AuthFailureKind::Unreachable);
    EXPECT_NE(error_of(r)->message.find("redirected to another server"), std::string::npos) << error_of(r)->message;
    // Two entries come from the first call and its redirect, and one from the second call, whose
    // redirect was not followed.
    EXPECT_EQ(sc.log().size(), 3u);  // nothing went to localhost
}

TEST(SkpRequest, SendsTheBearerAndReadsTheReply) {
    Scenario sc;
    Session s{sc.https(), "tok-viewer", "viewer", "", 0, {}};
    EXPECT_TRUE(send_skp_request(s, " 12345AB ", " me@example.com ", trusted()).ok());
    auto log = sc.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Authorization"), "Bearer tok-viewer");
    EXPECT_EQ(log[0].body, R"({"project":" 12345AB ","email":"me@example.com"})");
    // The session is not checked before sending; it is the server's refusal of the unknown token
    // that gives the expired message.
    s.token = "stale";
    expect_result(send_skp_request(s, "12345AB", "me@example.com", trusted()),
                  "Your sign-in has expired. Sign in again and retry the request.", true);
}

TEST(SkpRequest, TransportFailureAndPlainHttp) {
    Session s{"https://127.0.0.1:1", "tok", "", "", 0, {}};
    // Unlike sign_in, which reports the cause, this call gives one fixed sentence for a transport
    // failure, with the kind NotTaken.
    expect_result(send_skp_request(s, "p", "a@b.cd", trusted()), std::string(kUnreachableText), false);
    s.server = "http://192.0.2.1";
    // The plain http refusal keeps its own wording, with the full address, instead of the fixed
    // unreachable sentence.
    auto m = send_skp_request(s, "p", "a@b.cd", trusted());
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(
        m.error().message.starts_with("Nothing was sent: http://192.0.2.1/auth/access/skp is a plain http address"))
        << m.error().message;
}

TEST(PasswordChange, AcceptedRefusedAndUnreachable) {
    // This server only delays, to run into the read limit at the end; the default one, plain,
    // answers the first two requests. The session is pointed at each in turn.
    Scenario sc(R"({"POST /auth/password-change": [{"delay": 2.5, "body": "{\"success\":true}"}]})");
    Session s{"", "tok-viewer", "viewer", "", 0, {}};
    Scenario plain;
    s.server = plain.https();
    EXPECT_TRUE(send_password_change(s, "a longer password", trusted()).ok());
    EXPECT_EQ(plain.log().at(0).body, R"({"newPassword":"a longer password"})");
    // The wording is the server's and differs from that of validate_new_password, so the short
    // password was sent: the length rule is not applied by this call, and callers have to validate
    // first.
    expect_result(send_password_change(s, "short", trusted()), "That password is too short.", false);
    s.server = sc.https();
    expect_result(
        send_password_change(s, "a longer password", test::trusted_with_read_limit(std::chrono::milliseconds(1000))),
        std::string(kUnreachableText), false);
}

}  // namespace
}  // namespace kivoro::core
