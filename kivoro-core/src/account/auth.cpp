/*
 * Builds the JSON requests for sign-in, project-code access, SketchUp requests and password
 * changes, posts them, and turns the replies into a session, a confirmation or a worded error.
 * Each action has a request builder, a sender, and a reply reader that needs just a status and a
 * body. The first two actions go through send_for_session, which carries no token and yields a
 * Session. The other two go through send_with_token, which takes both the server address and the
 * bearer token from that Session. Both senders refuse a plain http address before anything is
 * sent.
 */
#include "kivoro/core/account/auth.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kivoro/core/base/json_writer.hpp"
#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/env/environment.hpp"

namespace kivoro::core {
namespace {

namespace sj = strict_json;

// Both session requests send this value as it stands, on whatever system the program runs.
constexpr std::string_view kPlatform = "StandaloneWindows64";
constexpr std::string_view kClient = "kivoro-desk";
// read_model_access_reply recognises a missing token by comparing against this exact text, so both
// places must keep using the one constant.
constexpr std::string_view kNoToken = "The server did not return a session token.";

// Holds the reply's fields until read_login_reply has judged them. The optional success keeps "not
// stated" apart from an explicit false.
struct LoginResponse {
    std::string token;
    std::optional<bool> success;
    std::string error;
    std::string client_id;
    std::string display_name;
    // Stays 0 when the reply gives no time, and that 0 is copied into the Session unchanged.
    int64_t expires_at_unix = 0;
    std::vector<std::string> bundle_ids;
};

Outcome<LoginResponse> read_login_response(std::string_view body) {
    auto parsed = sj::parse(body);
    if (!parsed) return parsed.error();
    // Eight names share seven slots: "token" and "accessToken" both fill slot 0, so either
    // spelling gives the token. The slot numbers must match the cases of the switch, and the 7
    // passed below counts slots, not names.
    static constexpr sj::Field fields[] = {{"token", 0},    {"accessToken", 0}, {"success", 1},       {"error", 2},
                                           {"clientId", 3}, {"displayName", 4}, {"expiresAtUnix", 5}, {"bundleIds", 6}};
    LoginResponse r;
    auto read = sj::read_record(
        parsed.value(), "struct LoginResponse", fields, 7, true, [&](std::size_t slot, const sj::Value& v) -> Done {
            switch (slot) {
            case 0: return sj::read_string(v, r.token);
            case 1:
                return sj::read_nullable(v, r.success, [](const sj::Value& x, bool& b) { return sj::read_bool(x, b); });
            case 2: return sj::read_string(v, r.error);
            case 3: return sj::read_string(v, r.client_id);
            case 4: return sj::read_string(v, r.display_name);
            case 5: return sj::read_i64(v, r.expires_at_unix);
            default: return sj::read_string_list(v, r.bundle_ids);
            }
        });
    if (!read) return read.error();
    return r;
}

// The reply record of the SketchUp-model and password-change requests;
// none when unreadable.
struct R {
    bool success = false;
    std::string error;
};

// Malformed JSON and a wrong record shape both give none. The readers below treat that as "no
// success" and let the HTTP status choose the wording.
std::optional<R> read_r(std::string_view body) {
    auto parsed = sj::parse(body);
    if (!parsed) return std::nullopt;
    static constexpr sj::Field fields[] = {{"success", 0}, {"error", 1}};
    R r;
    auto read = sj::read_record(parsed.value(), "struct R", fields, 2, true, [&](std::size_t slot, const sj::Value& v) {
        return slot == 0 ? sj::read_bool(v, r.success) : sj::read_string(v, r.error);
    });
    if (!read) return std::nullopt;
    return r;
}

std::string http_status_text(uint16_t status) { return "The server answered HTTP " + std::to_string(status) + "."; }

// An environment variable that is set and holds Unicode text, as UTF-8.
std::optional<std::string> env_text(const char* name) { return env::environment_text(name); }

// A null token leaves out the Authorization header, as sign-in and project-code access need, since
// they have no session yet.
HttpRequest json_post(const JsonRequest& req, const std::string* token) {
    HttpRequest r;
    r.method = "POST";
    r.url = req.url;
    r.headers.push_back({"Content-Type", "application/json"});
    if (token) r.headers.push_back({"Authorization", "Bearer " + *token});
    r.body = req.body;
    // The body or the header carries a password, code or token, and a 307 or 308 would repeat the
    // body at the new address. With this flag HttpAgent::send stops at a redirect to another
    // scheme, host or port.
    r.same_origin_redirects_only = true;
    return r;
}

// Sign-in and access by project code share the sending and the reading.
template <typename Read>
SessionResult send_for_session(const JsonRequest& req, const HttpOptions& options, Read read) {
    // Must come before the agent is used: the body already holds the credentials in readable form.
    if (auto refusal = credential_refusal(req.url)) return auth_message(*refusal);
    TextOutcome o = http_agent(kAccountReadLimit, options).send_for_text(json_post(req, nullptr));
    if (!o.reply) return auth_unreachable(o.failure);
    // A reply head arrived but its body could not be used. Below 400 the token would have been in
    // that body, so the attempt counts as unreachable. From 400 up the status alone is enough: a
    // 502 with an unreadable page becomes "The server answered HTTP 502."
    if (!o.failure.empty()) {
        if (o.reply->status < 400) return auth_unreachable(o.failure);
        o.body.clear();
    }
    return read(o.reply->status, o.body);
}

Failure<RequestFailureKind> not_taken(std::string text) { return {RequestFailureKind::NotTaken, std::move(text)}; }
Failure<RequestFailureKind> sign_in_expired(std::string text) {
    return {RequestFailureKind::SignInExpired, std::move(text)};
}

// The two requests of a signed-in user.
template <typename Read>
RequestResult send_with_token(const Session& session, const JsonRequest& req, const HttpOptions& options, Read read) {
    if (auto refusal = credential_refusal(req.url)) return not_taken(*refusal);
    TextOutcome o = http_agent(kAccountReadLimit, options).send_for_text(json_post(req, &session.token));
    // The transport's own reason is dropped here for a fixed text, unlike in send_for_session,
    // which passes it on.
    if (!o.reply) return not_taken(std::string(kUnreachableText));
    // With an empty body a 200 cannot confirm success and ends as not taken, while a 401 is still
    // recognised by its status.
    if (!o.failure.empty()) o.body.clear();
    return read(o.reply->status, o.body);
}

}  // namespace

// The text is shown as given, whereas auth_unreachable puts its own words before the reason. The
// kind lets a caller tell a refusal from a connection problem.
AuthError auth_message(std::string text) { return {AuthFailureKind::Message, std::move(text)}; }
AuthError auth_unreachable(std::string_view reason) {
    return {AuthFailureKind::Unreachable, "could not reach the server: " + std::string(reason)};
}

// The login id is trimmed but the password is sent exactly as typed, because spaces in it may be
// part of it.
JsonRequest login_request(std::string_view server_text, std::string_view login_id, std::string_view password) {
    std::string body = json_text(JsonRecord{{"clientId", unicode::trim(login_id)},
                                            {"password", password},
                                            {"platform", kPlatform},
                                            {"deviceId", device_id()},
                                            {"client", kClient}});
    return {server_base_url(server_text) + "/auth/login", std::move(body)};
}

SessionResult sign_in(std::string_view server_text, std::string_view login_id, std::string_view password,
                      const HttpOptions& options) {
    std::string server(server_text), login(login_id);
    return send_for_session(
        login_request(server_text, login_id, password), options,
        [&](uint16_t status, std::string_view body) { return read_login_reply(server, login, status, body); });
}

SessionResult read_login_reply(std::string_view server_text, std::string_view typed_login_id, uint16_t status,
                               std::string_view body) {
    // Outside 2xx the server's own words are preferred: "error" first, then "message" if there is
    // no "error" at all. An "error" that is not a string does not lead on to "message"; the plain
    // status text is used instead.
    if (status < 200 || status > 299) {
        auto parsed = sj::parse(body);
        if (const sj::Value* v = sj::of_kind(parsed ? &parsed.value() : nullptr, sj::Value::Kind::Object)) {
            const sj::Value* taken = v->find("error");
            if (!taken) taken = v->find("message");
            if ((taken = sj::of_kind(taken, sj::Value::Kind::String))) return auth_message(taken->text);
        }
        return auth_message(http_status_text(status));
    }
    auto read = read_login_response(body);
    // A 2xx body that cannot be read as the expected record is reported as unreachable, with the
    // parser's message as the reason.
    if (!read) return auth_unreachable(read.error().message);
    auto& r = read.value();
    // An optional equals false only when it holds false, so a reply without "success" goes on to
    // the token check.
    if (r.success == false) {
        std::string error = unicode::trim(r.error);
        return auth_message(error.empty() ? "The server did not accept the request." : error);
    }
    if (r.token.empty()) return auth_message(std::string(kNoToken));
    Session s;
    s.server = server_base_url(server_text);
    s.token = r.token;
    // The server's spelling of the id wins, and the typed one fills in when the reply has none.
    // Project-code access passes an empty typed id, so there the field can stay empty.
    s.client_id = r.client_id.empty() ? unicode::trim(typed_login_id) : r.client_id;
    s.display_name = r.display_name;
    s.expires_at_unix = r.expires_at_unix;
    s.bundle_ids = r.bundle_ids;
    return s;
}

// The min keeps first() within the span; asking it for more bytes than exist is undefined.
std::string hex_lower_prefix(std::span<const uint8_t> bytes, std::size_t n) {
    return hex_lower(bytes.first(std::min(n, bytes.size())));
}

// Derives a stable id from host and user name: the same pair gives the same id, and a missing name
// counts as empty text. The SHA-256 of "host|user" is cut to its first 8 bytes, written as 16 hex
// digits. Changing the variables, their order or the separator changes the id the server sees.
std::string device_id() {
    std::string host = env_text("COMPUTERNAME").value_or(env_text("HOSTNAME").value_or(""));
    std::string user = env_text("USERNAME").value_or(env_text("USER").value_or(""));
    std::string digest_hex = sha256_hex(host + "|" + user);
    std::vector<uint8_t> digest;
    // Turns each pair of hex digits back into a byte, "0f" becoming 15, so 64 digits give 32
    // bytes.
    for (std::size_t i = 0; i + 1 < digest_hex.size(); i += 2)
        digest.push_back(static_cast<uint8_t>(std::stoul(digest_hex.substr(i, 2), nullptr, 16)));
    return hex_lower_prefix(digest, 8);
}

// A session without a token is not a staff session, whatever its id. The session's id is trimmed
// before the comparison, but staff_login_id is used as passed.
bool is_staff_session(const Session& session, std::string_view staff_login_id) {
    if (session.token.empty()) return false;
    return equals_ignore_ascii_case(unicode::trim(session.client_id), staff_login_id);
}

// Differs from login_request in sending a trimmed modelCode in place of the id and password; the
// reply has the same shape and is read by the same function.
JsonRequest model_access_request(std::string_view server_text, std::string_view project_code) {
    std::string body = json_text(JsonRecord{{"modelCode", unicode::trim(project_code)},
                                            {"platform", kPlatform},
                                            {"deviceId", device_id()},
                                            {"client", kClient}});
    return {server_base_url(server_text) + "/auth/model", std::move(body)};
}

SessionResult request_model_access(std::string_view server_text, std::string_view project_code,
                                   const HttpOptions& options) {
    std::string server(server_text), code(project_code);
    return send_for_session(
        model_access_request(server_text, project_code), options,
        [&](uint16_t status, std::string_view body) { return read_model_access_reply(server, code, status, body); });
}

SessionResult read_model_access_reply(std::string_view server_text, std::string_view project_code, uint16_t status,
                                      std::string_view body) {
    std::string code = unicode::trim(project_code);
    SessionResult r = read_login_reply(server_text, "", status, body);
    if (!r) {
        // A 2xx reply without a token is how an unknown code shows itself here, so that one error
        // is reworded. Other errors pass through unchanged.
        if (r.error() == auth_message(std::string(kNoToken)))
            return auth_message("Project code " + code + " was not found.");
        return r;
    }
    auto& s = r.value();
    // Gives the session something to display when the reply names nobody: the code " A12 " yields
    // "Project A12".
    if (unicode::trim(s.display_name).empty() && unicode::trim(s.client_id).empty()) s.display_name = "Project " + code;
    return r;
}

JsonRequest skp_request(std::string_view server_text, std::string_view project, std::string_view email) {
    std::string body = json_text(JsonRecord{{"project", project}, {"email", unicode::trim(email)}});
    return {server_base_url(server_text) + "/auth/access/skp", std::move(body)};
}

RequestResult send_skp_request(const Session& session, std::string_view project, std::string_view email,
                               const HttpOptions& options) {
    // The address comes from the session, so the token goes back to the server it was obtained
    // from.
    return send_with_token(session, skp_request(session.server, project, email), options, read_skp_reply);
}

// Success needs both a 2xx status and success set to true in the body. A 200 that says false
// therefore falls through to the general text at the end.
RequestResult read_skp_reply(uint16_t status, std::string_view body) {
    auto r = read_r(body);
    if (status >= 200 && status <= 299 && r && r->success) return std::monostate{};
    if (status == 401 || status == 403)
        return sign_in_expired("Your sign-in has expired. Sign in again and retry the request.");
    if (status == 404) return not_taken("SketchUp requests are not available on this server yet.");
    return not_taken("The SketchUp request could not be sent. Please try again or contact Calvorin Structures.");
}

bool is_valid_email(std::string_view text) {
    std::string a = unicode::trim(text);
    if (a.empty() || a.size() > 254) return false;
    for (char32_t cp : unicode::to_utf32(a))
        if (unicode::is_whitespace(cp)) return false;
    if (a.find("..") != std::string::npos) return false;
    std::size_t at = a.rfind('@');
    if (at == std::string::npos || at == 0 || at == a.size() - 1) return false;
    // The last "@" must also be the first, which allows exactly one.
    if (a.find('@') != at) return false;
    std::string_view domain = std::string_view(a).substr(at + 1);
    std::size_t dot = domain.find('.');
    return dot != std::string_view::npos && dot != 0 && dot != domain.size() - 1;
}

// Returns the first complaint, or none when the password is acceptable. Length is counted in code
// points, not bytes: eight "é" take 16 bytes but count as 8 and pass.
std::optional<std::string> validate_new_password(std::string_view new_password, std::string_view again) {
    if (new_password.empty()) return "Enter the new password you want.";
    std::size_t n = unicode::code_point_count(new_password);
    if (n < 8) return "The new password must be at least 8 characters.";
    if (n > 128) return "The new password must be no longer than 128 characters.";
    // Testing bytes is enough, because every byte of a multi-byte UTF-8 character is 128 or more.
    // The cast matters where char is signed: such bytes would be negative and look like control
    // characters.
    for (char c : new_password)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            return "The new password cannot contain line breaks or control characters.";
    if (new_password != again) return "The two passwords do not match.";
    return std::nullopt;
}

JsonRequest password_change_request(std::string_view server_text, std::string_view new_password) {
    return {server_base_url(server_text) + "/auth/password-change",
            json_text(JsonRecord{{"newPassword", new_password}})};
}

RequestResult send_password_change(const Session& session, std::string_view new_password, const HttpOptions& options) {
    return send_with_token(session, password_change_request(session.server, new_password), options,
                           read_password_change_reply);
}

RequestResult read_password_change_reply(uint16_t status, std::string_view body) {
    // An unreadable body becomes a record with no success and no error text, so the status alone
    // decides below.
    R r = read_r(body).value_or(R{});
    if (status >= 200 && status <= 299 && r.success) return std::monostate{};
    std::string error = unicode::trim(r.error);
    const std::string general =
        "The password change request could not be sent. Please try again or contact Calvorin Structures.";
    // The server's own words are shown just for the statuses grouped first. A 403 here is a
    // refusal, not an expired sign-in as in read_skp_reply. A 2xx without success reaches the
    // default and gets the general text.
    switch (status) {
    case 400:
    case 403:
    case 429:
    case 502:
    case 503: return not_taken(error.empty() ? general : error);
    case 401: return sign_in_expired("Your sign-in has expired. Sign in again.");
    case 404: return not_taken("Password change requests are not available on this server yet.");
    default: return not_taken(general);
    }
}

}  // namespace kivoro::core
