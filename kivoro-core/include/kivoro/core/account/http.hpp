// The HTTP agent of every request to the company server, and the server's
// base address. One agent per request: nothing is kept between requests.
//
// An agent speaks HTTP/1.1 directly (no proxy, proxy variables ignored), over
// TLS 1.2 or newer with the system's trusted roots and host-name checks. It
// waits at most 15 s to connect and at most its read limit for each wait for
// data; nothing bounds a request's total time. Redirects (up to 5) are
// followed by the agent itself: only to "https" (or "http" on a loopback
// address), without the "Authorization" header when the origin changes, and
// not at all across origins when the request asks for that. Failures are
// finished one-line descriptions (a refused certificate: a sentence saying
// why, e.g. "the certificate of {host} expired on 2026-01-31."); a reply of
// any status is not a failure.
// Any thread: agents share nothing (libcurl is set up once per process); a
// request blocks its caller.
#pragma once

#include "kivoro/core/base/site.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivoro::core {

// Reads from the server wait at most this long for data.
inline constexpr std::chrono::seconds kAccountReadLimit{20};  // the four account requests
inline constexpr std::chrono::seconds kLibraryReadLimit{60};  // manifest, downloads, demo
inline constexpr std::chrono::seconds kConnectLimit{15};
// Longest reply body read whole as text.
inline constexpr std::size_t kMaxReplyText = 10'485'760;

// "CalvorinKivoro/0.1.0 (windows)" on Windows, "(linux)" here.
std::string user_agent();

// True for "localhost", 127.0.0.0/8 and [::1] (the host part of a URL).
bool is_loopback_host(std::string_view host);
// The sentence that refuses to send a password or token to `url`, or none
// when `url` is "https://" or plain "http://" to a loopback address.
std::optional<std::string> credential_refusal(std::string_view url);

// What a test may change about the agents a request builds; production
// callers pass nothing.
struct HttpOptions {
    std::filesystem::path extra_ca_file;                  // trusted besides the system's roots
    std::optional<std::chrono::milliseconds> read_limit;  // replaces the request's read limit
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<HttpHeader> headers;  // sent in this order after the agent's own
    std::optional<std::string> body;  // sent with its length
    bool same_origin_redirects_only = false;
};

struct HttpReply {
    uint16_t status = 0;
    std::vector<HttpHeader> headers;
    std::string url;        // the address that answered
    std::string first_url;  // the address first requested
    // First header of that name, compared ignoring ASCII case.
    std::optional<std::string> header(std::string_view name) const;
    // Content-Length as an unsigned decimal ("+" allowed) that fits in 64 bits.
    std::optional<uint64_t> content_length() const;
    bool redirected() const { return url != first_url; }
    // "{url}: status code {status}" with " (redirected from {first_url})".
    std::string status_text() const;
};

struct HttpOutcome {
    std::optional<HttpReply> reply;  // none: transport failure
    // Transport failure when there is no reply; otherwise empty, or why the
    // body did not arrive whole (the reader's description).
    std::string failure;
};

// Called once with the final reply's status and headers; false skips the body.
using ReplyHandler = std::function<bool(const HttpReply&)>;
// Called for each piece of the body as it arrives; false stops reading.
using BodyHandler = std::function<bool(std::string_view piece)>;

struct TextOutcome {
    std::optional<HttpReply> reply;  // none: transport failure in `failure`
    std::string body;                // valid UTF-8, at most kMaxReplyText bytes
    std::string failure;             // transport or body-read failure; empty when whole
    bool too_long = false;           // the body ran past kMaxReplyText: reading stopped there
};

class HttpAgent {
public:
    HttpAgent(std::chrono::milliseconds read_limit, std::filesystem::path extra_ca_file);
    std::chrono::milliseconds read_limit() const { return read_limit_; }
    std::chrono::milliseconds connect_limit() const { return kConnectLimit; }
    // Blocks until the reply has been read or the request failed. Pieces are
    // at most `piece_size` bytes.
    HttpOutcome send(const HttpRequest& request, const ReplyHandler& on_reply, const BodyHandler& on_body,
                     std::size_t piece_size = 16384) const;
    // The reply with its body read whole as text.
    TextOutcome send_for_text(const HttpRequest& request) const;

private:
    std::chrono::milliseconds read_limit_;
    std::filesystem::path extra_ca_file_;
};

// Builds the agent of one request; touches no network.
HttpAgent http_agent(std::chrono::milliseconds read_limit, const HttpOptions& options = {});

}  // namespace kivoro::core
