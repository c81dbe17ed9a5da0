// The account: sign-in and its session, access by project code, and the
// SketchUp-model and password-change requests. The network calls block their
// thread (15 s to connect, 20 s per wait for data) and return finished
// English texts; the builders and reply readers are pure. Passwords and
// tokens go only to "https://" addresses (plain http only on loopback).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivoro/core/account/http.hpp"
#include "kivoro/core/base/result.hpp"

namespace kivoro::core {

// The signed-in account. Fields in stored order.
struct Session {
    std::string server;  // base address with scheme, without a trailing "/"
    std::string token;
    std::string client_id;
    std::string display_name;
    int64_t expires_at_unix = 0;
    std::vector<std::string> bundle_ids;
    bool operator==(const Session&) const = default;
};

// Why sign-in or access by project code failed: the server's or the
// program's sentence (Message), or "could not reach the server: {why}"
// (Unreachable).
enum class AuthFailureKind { Message, Unreachable };
using AuthError = Failure<AuthFailureKind>;
AuthError auth_message(std::string text);
AuthError auth_unreachable(std::string_view reason);

using SessionResult = Result<Session, AuthError>;

// A request's address and its compact JSON body.
struct JsonRequest {
    std::string url;
    std::string body;
};

// The login id of the company's staff account (a setting), compared ignoring
// ASCII case.
inline constexpr std::string_view kDefaultStaffLoginId = "calvorin";

// Sign-in: POST {base}/auth/login.
SessionResult sign_in(std::string_view server_text, std::string_view login_id, std::string_view password,
                      const HttpOptions& options = {});
JsonRequest login_request(std::string_view server_text, std::string_view login_id, std::string_view password);
SessionResult read_login_reply(std::string_view server_text, std::string_view typed_login_id, uint16_t status,
                               std::string_view body);
// 16 lower-case hex digits from the computer's and the user's names.
std::string device_id();
std::string hex_lower_prefix(std::span<const uint8_t> bytes, std::size_t n);
bool is_staff_session(const Session& session, std::string_view staff_login_id = kDefaultStaffLoginId);

// Access by project code: POST {base}/auth/model.
SessionResult request_model_access(std::string_view server_text, std::string_view project_code,
                                   const HttpOptions& options = {});
JsonRequest model_access_request(std::string_view server_text, std::string_view project_code);
SessionResult read_model_access_reply(std::string_view server_text, std::string_view project_code, uint16_t status,
                                      std::string_view body);

// Why a request of a signed-in user was not taken: SignInExpired when the
// server refused the session's token (401/403), NotTaken for any other fault.
enum class RequestFailureKind { NotTaken, SignInExpired };
// Taken, or the failure and the message to show.
using RequestResult = Result<std::monostate, Failure<RequestFailureKind>>;

// The SketchUp-model request: POST {session.server}/auth/access/skp.
RequestResult send_skp_request(const Session& session, std::string_view project, std::string_view email,
                               const HttpOptions& options = {});
JsonRequest skp_request(std::string_view server_text, std::string_view project, std::string_view email);
RequestResult read_skp_reply(uint16_t status, std::string_view body);
bool is_valid_email(std::string_view text);

// The password change: POST {session.server}/auth/password-change.
// The check of the typed password: none when it may be sent, else the message.
std::optional<std::string> validate_new_password(std::string_view new_password, std::string_view again);
RequestResult send_password_change(const Session& session, std::string_view new_password,
                                   const HttpOptions& options = {});
JsonRequest password_change_request(std::string_view server_text, std::string_view new_password);
RequestResult read_password_change_reply(uint16_t status, std::string_view body);

// Fixed texts of the two requests of a signed-in user.
inline constexpr std::string_view kUnreachableText =
    "Calvorin Kivoro could not be reached. Check your connection and try again.";

}  // namespace kivoro::core
