/*
 * Carries out HTTP and HTTPS requests through libcurl and follows redirects itself, so that each
 * new address is judged before anything is sent to it. HttpAgent::send loops over exchanges,
 * giving each one a fresh Hop and a fresh curl handle in perform. The curl callbacks fill that
 * Hop, pass the final reply and its body to the caller's handlers, and stop a server that has gone
 * silent. An OpenSSL callback notes what the certificate check saw, which certificate_refusal
 * turns into a sentence. send_for_text builds on send and collects a bounded UTF-8 body.
 */
#include "kivoro/core/account/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "kivoro/core/base/crypto_init.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::core {
namespace {

using Clock = std::chrono::steady_clock;
// Five redirects are followed and the sixth is refused, so one request makes at most six
// exchanges.
constexpr int kMaxRedirects = 5;

#ifdef _WIN32
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "linux";
#endif

// Set up once per process; a failure leaves every request failing.
const std::string& global_init_failure() {
    static std::once_flag once;
    // Written only inside call_once and unchanged afterwards, so handing out a reference to it is
    // fine from several threads. Empty means the set-up worked.
    static std::string failure;
    std::call_once(once, [] {
        keep_crypto_through_exit();
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            failure = std::string("the secure connection could not be set up: ") + curl_easy_strerror(rc);
    });
    return failure;
}

// Scheme and host are kept in lower case and the port is filled in from the scheme, so an https
// address with and without ":443" compares equal.
struct UrlParts {
    std::string scheme;
    std::string host;
    std::string port;
};

// curl allocates the string, so it is copied and then released with curl_free. A part the address
// does not have gives empty text.
std::string url_part(CURLU* u, CURLUPart what, unsigned flags = 0) {
    char* part = nullptr;
    std::string out;
    if (curl_url_get(u, what, &part, flags) == CURLUE_OK && part) out = part;
    curl_free(part);
    return out;
}

// None when curl cannot parse the address, which includes one without a scheme. Callers must
// handle that case, since no origin can be compared then.
std::optional<UrlParts> split_url(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        out = UrlParts{ascii_lower(url_part(u, CURLUPART_SCHEME)), ascii_lower(url_part(u, CURLUPART_HOST)),
                       url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    }
    curl_url_cleanup(u);
    return out;
}

// The absolute address a Location header points to, resolved against `base`.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    // Setting a second URL on a handle that already holds one resolves it as relative: from the
    // path /x/y, a Location of "z" gives /x/z. A full address simply replaces the base.
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        std::string full = url_part(u, CURLUPART_URL);
        if (!full.empty()) out = full;
    }
    curl_url_cleanup(u);
    return out;
}

// Plain comparison is enough because split_url has already evened out letter case and default
// ports.
bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Whole seconds are written without decimals: 30000 ms gives "30" and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

std::string trim_ascii(std::string_view s) {
    // The two ends move towards each other and meet on blank text, giving an empty string.
    // on_header_line relies on that to recognise the line that ends a head.
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// One exchange with one address; redirects are the caller's loop.
struct Hop {
    std::chrono::milliseconds read_limit;
    const ReplyHandler* on_reply = nullptr;
    const BodyHandler* on_body = nullptr;
    CURL* curl = nullptr;

    uint16_t status = 0;
    std::vector<HttpHeader> headers;
    bool head_done = false;
    bool redirect = false;             // a 3xx with a Location: its body is not read
    bool read_body = true;             // the reply handler wants the body
    bool stopped = false;              // the body handler stopped
    bool silent = false;               // the read limit ran out
    bool timing = false;               // the connection stands; silence is being timed
    bool certificate_refused = false;  // the failure text is the sentence that says why
    // Moved on by header lines, body pieces and upload progress; on_progress measures silence from
    // here.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_upload = 0;
    // send fills in the addresses beforehand; status and headers are added once the final head is
    // complete.
    HttpReply reply;

    void active() { last_activity = Clock::now(); }
};

// curl calls this once per head line, including the status line and the closing blank line.
// Returning anything but n makes curl end the transfer with CURLE_WRITE_ERROR, which is how a body
// is declined.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    size_t n = size * count;
    hop.active();
    std::string_view line(data, n);
    // A status line starts a new head. An interim 1xx reply is followed by another one, so
    // whatever was collected so far is dropped to keep the two apart.
    if (line.starts_with("HTTP/")) {
        hop.headers.clear();
        hop.head_done = false;
        hop.redirect = false;
        size_t sp = line.find(' ');
        hop.status = 0;
        if (sp != std::string_view::npos) {
            // Reads the digits after the first space, so "HTTP/1.1 404 Not Found" gives 404. The
            // result is capped to fit 16 bits, and a line without a number leaves 0.
            unsigned v = 0;
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                v = v * 10 + static_cast<unsigned>(line[i] - '0');
            hop.status = static_cast<uint16_t>(std::min(v, 65535u));
        }
        return n;
    }
    if (trim_ascii(line).empty()) {
        if (hop.status < 200) return n;  // an interim reply; the real one follows
        hop.head_done = true;
        bool has_location = false;
        // A 3xx without a usable Location, such as a 304, is not a redirect and reaches the reply
        // handler as an ordinary reply.
        for (const auto& h : hop.headers)
            if (equals_ignore_ascii_case(h.name, "location") && !h.value.empty()) has_location = true;
        if (hop.status >= 300 && hop.status < 400 && has_location) {
            hop.redirect = true;
            return 0;  // its body is of no use; stop here
        }
        hop.reply.status = hop.status;
        hop.reply.headers = hop.headers;
        // No handler means the body is wanted. When the handler declines, the 0 returned makes
        // curl report an error, which send recognises by read_body being false.
        hop.read_body = !*hop.on_reply || (*hop.on_reply)(hop.reply);
        return hop.read_body ? n : 0;
    }
    // Splits at the first colon, so later colons stay in the value. Lines without one are skipped.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        hop.headers.push_back({trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1))});
    return n;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    Hop& hop = *static_cast<Hop*>(user);
    size_t n = size * count;
    hop.active();
    if (hop.redirect || !hop.read_body) return 0;
    // The flag tells a stop asked for by the caller from a genuine write error, since curl reports
    // both with the same code.
    if (*hop.on_body && !(*hop.on_body)(std::string_view(data, n))) {
        hop.stopped = true;
        return 0;
    }
    return n;
}

// curl calls this regularly, even while no data moves, which makes it the place to notice silence.
// A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    Hop& hop = *static_cast<Hop*>(user);
    auto now = Clock::now();
    // Until the connection and its TLS handshake are finished, the connect limit applies instead.
    // The clock starts afresh at that moment, so a slow handshake does not use up the read limit.
    if (!hop.timing) {
        curl_off_t pre = 0;
        if (curl_easy_getinfo(hop.curl, CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
            hop.timing = true;
            hop.last_activity = now;
        }
        return 0;
    }
    // A large upload may go on for long before the server answers, so bytes sent count as activity
    // too.
    if (ulnow != hop.last_upload) {
        hop.last_upload = ulnow;
        hop.last_activity = now;
    }
    // The limit is on the gap between signs of life, not on the whole transfer: with 30 seconds, a
    // download may take an hour as long as no pause exceeds 30.
    if (now - hop.last_activity > hop.read_limit) {
        hop.silent = true;
        return 1;
    }
    return 0;
}

// What the certificate check saw: the first fault with the dates of the
// certificate it was found in, and the names the server's own certificate
// is issued for.
struct CertificateSeen {
    int fault = X509_V_OK;
    std::string not_before, not_after;  // "YYYY-MM-DD", UTC
    std::vector<std::string> names;     // of the server's certificate
};

// Both pointers are borrowed and must stay valid until curl_easy_perform returns; perform keeps
// their targets alive for that long.
struct TlsSetUp {
    const std::filesystem::path* extra_ca = nullptr;
    CertificateSeen* seen = nullptr;
};

// Reserves one OpenSSL ex-data slot for the process. Set and get must use the same index, and a
// static initialiser runs once even with several threads.
int certificate_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::string date_text(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
    char buf[48];
    // tm_year counts from 1900 and tm_mon from 0, so 130 and 0 are written as 2030 and 01.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// Collects DNS names and four-byte IP addresses from the subject alternative names, and turns to
// the common name only if that gave nothing. The list serves the error text; it does not decide
// whether the host matches.
std::vector<std::string> certificate_names(X509* cert) {
    std::vector<std::string> names;
    // Returns an allocated list, or null when the extension is absent. The loop tests for null,
    // and GENERAL_NAMES_free accepts it.
    auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(alt, i);
        if (n->type == GEN_DNS) {
            const ASN1_STRING* dns = n->d.dNSName;
            // The length is passed along because an ASN.1 string need not end in a zero byte.
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               static_cast<std::size_t>(ASN1_STRING_length(dns)));
        } else if (n->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = n->d.iPAddress;
            const unsigned char* b = ASN1_STRING_get0_data(ip);
            if (ASN1_STRING_length(ip) == 4) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                names.emplace_back(buf);
            }
        }
    }
    GENERAL_NAMES_free(alt);
    if (names.empty()) {
        char cn[256] = {0};
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
            names.emplace_back(cn);
    }
    return names;
}

// OpenSSL calls this during the chain check, for accepted certificates as well as faults. It
// returns preverify_ok unchanged, so it never alters the verdict.
int on_certificate(int preverify_ok, X509_STORE_CTX* store) {
    // OpenSSL passes no user pointer here, so the notes are reached from the store context by way
    // of the connection and its SSL_CTX, where set_up_tls put them.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* seen = ssl ? static_cast<CertificateSeen*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), certificate_index()))
                     : nullptr;
    if (!seen) return preverify_ok;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // Depth 0 is the server's own certificate; names of issuers higher in the chain would mean
    // nothing to the user.
    if (cert && X509_STORE_CTX_get_error_depth(store) == 0 && seen->names.empty())
        seen->names = certificate_names(cert);
    // Later faults often follow from the first, so the first is kept, with the dates of the
    // certificate it belongs to.
    if (!preverify_ok && seen->fault == X509_V_OK) {
        seen->fault = X509_STORE_CTX_get_error(store);
        if (cert) {
            seen->not_before = date_text(X509_get0_notBefore(cert));
            seen->not_after = date_text(X509_get0_notAfter(cert));
        }
    }
    return preverify_ok;
}

CURLcode set_up_tls(CURL*, void* ssl_ctx, void* user) {
    const auto* set_up = static_cast<const TlsSetUp*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    // The extra file adds to the authorities already trusted and does not replace them. If it
    // cannot be loaded, the exchange fails here instead of going on without it.
    if (set_up->extra_ca && !set_up->extra_ca->empty()) {
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        if (X509_STORE_load_file(store, set_up->extra_ca->string().c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    // The verdict stays OpenSSL's; the callback only notes what it saw.
    SSL_CTX_set_ex_data(ctx, certificate_index(), set_up->seen);
    // Passing back the current mode keeps peer verification as curl configured it and changes just
    // the callback.
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), on_certificate);
    return CURLE_OK;
}

// A refused certificate as a sentence; none when the refusal was not about it.
std::optional<std::string> certificate_refusal(CURLcode rc, long verify_result, const CertificateSeen& seen,
                                               const std::string& host) {
    if (rc != CURLE_PEER_FAILED_VERIFICATION) return std::nullopt;
    // A chain the check passed (its names were seen) was refused by the host
    // name check; without the check's notes curl's own result tells.
    const int fault = seen.fault != X509_V_OK ? seen.fault
                      : seen.names.empty()    ? static_cast<int>(verify_result)
                                              : X509_V_OK;
    const std::string whose = "the certificate of " + host;
    switch (fault) {
    case X509_V_OK: {
        // The chain was sound: the host name check refused it.
        std::string names;
        // Joins the names with commas, so a certificate for two hosts reads "is issued for a, b,
        // not for c."
        for (const auto& n : seen.names) names += (names.empty() ? "" : ", ") + n;
        if (names.empty()) return whose + " is not issued for that name.";
        return whose + " is issued for " + names + ", not for " + host + ".";
    }
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return whose + " is not trusted by this computer: it is self-signed.";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return whose + " is not trusted by this computer: its issuer is unknown here.";
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return whose + (seen.not_after.empty() ? " has expired." : " expired on " + seen.not_after + ".");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return whose +
               (seen.not_before.empty() ? " is not valid yet." : " is not valid until " + seen.not_before + ".");
    case X509_V_ERR_CERT_REVOKED: return whose + " has been revoked.";
    default: return whose + " was refused: " + X509_verify_cert_error_string(fault) + ".";
    }
}

// A working copy of the request that send changes from one redirect to the next, leaving the
// caller's request intact.
struct HopRequest {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
};

// The options every exchange has: HTTP/1.1 or HTTPS without redirects or
// proxies, TLS 1.2 or later with the peer and host checked, a connect limit.
void set_transport_options(CURL* c, const std::string& url, char* errbuf, const std::string& ua) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // curl keeps this pointer instead of copying the buffer, so it must outlive the handle's use.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its timeouts, which is needed when requests run on
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // curl must not follow redirects by itself, or the address checks and header removal in send
    // would be skipped.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy overrides proxy settings from the environment, which libcurl would otherwise
    // pick up.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    // Zero means no limit on the total time; a stalled transfer is ended by on_progress instead.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // On Windows the authorities come from the system's certificate store.
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
}

// The TLS set-up and the header, body and progress callbacks, all over `hop`.
void set_callbacks(CURL* c, Hop& hop, const TlsSetUp& tls, std::size_t piece_size) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, set_up_tls);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &tls);
    // Keeps the buffer between 1 KiB and 512 KiB: 262144 passes unchanged, while 100 becomes 1024.
    // This is an upper bound, so the body handler may get smaller pieces.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<std::size_t>(piece_size, 1024, 512 * 1024)));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Progress calls are off by default; without this line on_progress would never run and silence
    // would go unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
}

// The method, headers and body; the header list is the caller's to free
// after the exchange. curl reads the body from `req` while it runs; nothing
// is copied.
curl_slist* set_request(CURL* c, const HopRequest& req) {
    // An empty "Expect:" removes the header libcurl may add to larger POSTs, and with it the wait
    // for a "100 Continue".
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : req.headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // Static because curl reads from the pointer after this function has returned. The empty
        // text gives a POST without a body something to point to.
        static const std::string no_body;
        const std::string& body = req.body ? *req.body : no_body;
        // An explicit size lets the body contain zero bytes, at which curl would otherwise end it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    } else {
        // Any method other than POST goes out as GET.
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    return list;
}

// Runs one exchange; fills `hop` and returns curl's code and description.
std::pair<CURLcode, std::string> perform(const HopRequest& req, Hop& hop, std::chrono::milliseconds read_limit,
                                         const std::filesystem::path& extra_ca, std::size_t piece_size) {
    CURL* c = curl_easy_init();
    if (!c) return {CURLE_FAILED_INIT, "the HTTP client could not be started"};
    hop.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};
    std::string ua = user_agent();
    set_transport_options(c, req.url, errbuf, ua);
    // These, like errbuf above, are reached through pointers during the exchange, so they have to
    // live in this frame until curl_easy_perform is done.
    CertificateSeen seen;
    const TlsSetUp tls{&extra_ca, &seen};
    set_callbacks(c, hop, tls, piece_size);
    curl_slist* list = set_request(c, req);
    hop.read_limit = read_limit;
    CURLcode rc = curl_easy_perform(c);
    std::string text;
    // Checked first because curl itself would just say that a callback aborted the transfer.
    if (hop.silent)
        text = "the server sent nothing for " + seconds_text(read_limit) +
               (read_limit.count() == 1000 ? " second" : " seconds");
    else if (rc != CURLE_OK) text = errbuf[0] ? trim_ascii(errbuf) : curl_easy_strerror(rc);
    long verify_result = X509_V_OK;
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    auto parts = split_url(req.url);
    // Replaces curl's text with a full sentence. The flag tells send to show it as it is, without
    // its usual "error sending request" prefix.
    if (auto refusal = certificate_refusal(rc, verify_result, seen, parts ? parts->host : req.url)) {
        text = *refusal;
        hop.certificate_refused = true;
    }
    // The list has to last through the exchange, and text already holds its own copy of the
    // message, so both can be released now.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    return {rc, text};
}

}  // namespace

std::string user_agent() { return std::string("CalvorinKivoro/0.1.0 (") + kOsName + ")"; }

// Accepts localhost, the IPv6 loopback with or without brackets, and 127.x.x.x with all four
// numbers. No name is looked up, so another name that resolves to this machine does not count.
bool is_loopback_host(std::string_view host) {
    std::string h = ascii_lower(host);
    // A single closing dot marks a fully qualified name, so "localhost." is the same host.
    if (h.ends_with(".")) h.pop_back();
    if (h == "localhost" || h == "[::1]" || h == "::1") return true;
    // 127.a.b.c in dotted decimal
    if (!h.starts_with("127.")) return false;
    int parts = 0;
    size_t i = 0;
    while (i <= h.size()) {
        size_t j = h.find('.', i);
        if (j == std::string::npos) j = h.size();
        std::string_view p(h.data() + i, j - i);
        // Allowing three digits at most also keeps std::stoi within range, so it cannot throw.
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        if (std::stoi(std::string(p)) > 255) return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

// Returns the sentence to show when credentials must not go to this address, or none when they
// may. An address that cannot be split is judged by its first seven characters, in any letter
// case.
std::optional<std::string> credential_refusal(std::string_view url) {
    auto parts = split_url(url);
    bool plain = parts ? parts->scheme == "http" && !is_loopback_host(parts->host)
                       : ascii_lower(url.substr(0, 7)) == "http://";
    if (!plain) return std::nullopt;  // https, loopback, or an address the agent itself refuses
    return "Nothing was sent: " + std::string(url) +
           " is a plain http address, and Calvorin Kivoro sends passwords and tokens only over https.";
}

// The name is matched without regard to ASCII case, and the first of several equal headers wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_ignore_ascii_case(h.name, name)) return h.value;
    return std::nullopt;
}

// None when the header is absent or not a plain number. One leading "+" is tolerated.
std::optional<uint64_t> HttpReply::content_length() const {
    auto v = header("content-length");
    if (!v) return std::nullopt;
    std::string_view s = *v;
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying so that the sum cannot wrap. With n at 1844674407370955161 a
        // further digit 5 still fits, exactly reaching the maximum, while 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string HttpReply::status_text() const {
    std::string out = url + ": status code " + std::to_string(status);
    if (redirected()) out += " (redirected from " + first_url + ")";
    return out;
}

HttpAgent::HttpAgent(std::chrono::milliseconds read_limit, std::filesystem::path extra_ca_file)
    : read_limit_(read_limit), extra_ca_file_(std::move(extra_ca_file)) {}

// A read limit given in the options takes precedence over the caller's default.
HttpAgent http_agent(std::chrono::milliseconds read_limit, const HttpOptions& options) {
    return HttpAgent(options.read_limit.value_or(read_limit), options.extra_ca_file);
}

// A reply is set once a final head has arrived, whatever its status, so a 404 is a reply and not a
// failure. Reply and failure can both be set, when the body broke off after the head.
HttpOutcome HttpAgent::send(const HttpRequest& request, const ReplyHandler& on_reply, const BodyHandler& on_body,
                            std::size_t piece_size) const {
    HttpOutcome out;
    if (!global_init_failure().empty()) {
        out.failure = global_init_failure();
        return out;
    }
    HopRequest hop_req{request.method, request.url, request.headers, request.body};
    auto first = split_url(request.url);
    for (int redirects = 0;; ++redirects) {
        // Made anew for each exchange so that no flag, header or time carries over from the
        // previous address.
        Hop hop;
        hop.on_reply = &on_reply;
        hop.on_body = &on_body;
        hop.reply.url = hop_req.url;
        hop.reply.first_url = request.url;
        auto [rc, text] = perform(hop_req, hop, read_limit_, extra_ca_file_, piece_size);
        if (hop.head_done && !hop.redirect) {
            out.reply = hop.reply;
            // A handler that turned the body down makes curl report a write error. That is the
            // caller's own choice, so it is not recorded as a failure.
            bool declined = rc == CURLE_WRITE_ERROR && (hop.stopped || !hop.read_body) && !hop.silent;
            if (rc != CURLE_OK && !declined) out.failure = "error reading the reply from " + hop_req.url + ": " + text;
            return out;
        }
        // No final head arrived: the connection, the certificate or the wait for an answer failed.
        // A redirect does not end here, although on_header_line cut it short with an error code.
        if (!hop.redirect) {
            out.failure = hop.certificate_refused ? text : "error sending request for " + hop_req.url + ": " + text;
            return out;
        }
        // Used just to look up Location regardless of letter case, since hop.reply has no headers
        // for a redirect.
        HttpReply seen;
        seen.headers = hop.headers;
        auto target = resolve_location(hop_req.url, seen.header("location").value_or(""));
        if (!target) {
            out.failure = "the server at " + hop_req.url + " redirected to an address that cannot be read";
            return out;
        }
        // The count is checked before the next address is taken up: at redirects = 5 the sum is 6
        // and the loop ends.
        if (redirects + 1 > kMaxRedirects) {
            out.failure = "error following redirect for " + request.url + ": too many redirects";
            return out;
        }
        auto from = split_url(hop_req.url);
        auto to = split_url(*target);
        // Applies to every request, with or without credentials: plain http is followed only to
        // this machine.
        if (!to || !(to->scheme == "https" || (to->scheme == "http" && is_loopback_host(to->host)))) {
            out.failure = "the server redirected to " + *target +
                          ", which is not an https address; it was not followed";
            return out;
        }
        // Compared with the previous address and the first one; if any of them could not be split,
        // the move counts as crossing to another origin.
        bool cross = !from || !same_origin(*from, *to) || !first || !same_origin(*first, *to);
        if (cross && request.same_origin_redirects_only) {
            out.failure = "the server redirected to another server (" + *target + "); it was not followed";
            return out;
        }
        // The header leaves the working copy for good, so a chain that later returns to the first
        // server does not get the token back.
        if (cross)
            std::erase_if(hop_req.headers,
                          [](const HttpHeader& h) { return equals_ignore_ascii_case(h.name, "authorization"); });
        // 307 and 308 keep the method and body; the others become a plain GET.
        if (hop.status != 307 && hop.status != 308 && hop_req.method != "GET") {
            // Content-Type goes along with the body, as it would describe something no longer
            // sent.
            hop_req.method = "GET";
            hop_req.body.reset();
            std::erase_if(hop_req.headers,
                          [](const HttpHeader& h) { return equals_ignore_ascii_case(h.name, "content-type"); });
        }
        // Also the base for the next Location, so relative redirects resolve against the latest
        // address.
        hop_req.url = *target;
    }
}

// On return, a non-empty failure means the body is empty. The reply is still handed over, so
// callers can judge by its status.
TextOutcome HttpAgent::send_for_text(const HttpRequest& request) const {
    TextOutcome out;
    HttpOutcome o = send(request, nullptr, [&](std::string_view piece) {
        // Checked before appending, so the body never exceeds kMaxReplyText; a piece that would
        // cross the limit is dropped whole.
        if (out.body.size() + piece.size() > kMaxReplyText) {
            out.too_long = true;
            return false;
        }
        out.body.append(piece);
        return true;
    });
    out.reply = std::move(o.reply);
    out.failure = std::move(o.failure);
    if (!out.reply) return out;
    // Stopping the handler counts as declined in send and leaves no failure there, so the
    // over-long case has to be worded here.
    if (out.too_long)
        out.failure = "the reply from " + out.reply->url + " is longer than " + std::to_string(kMaxReplyText) +
                      " bytes";
    else if (out.failure.empty() && !strict_json::is_valid_utf8(out.body))
        out.failure = "the reply from " + out.reply->url + " is not valid UTF-8 text";
    if (!out.failure.empty()) out.body.clear();
    return out;
}

}  // namespace kivoro::core
