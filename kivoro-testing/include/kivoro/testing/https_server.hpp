// The loopback HTTPS test server (scripts/services.d/https.sh) for the
// account client's tests: taken from the KIVORO_TEST_HTTPS_* variables that
// scripts/test exports, or started here on first use and stopped when the
// test program ends. Each test scripts its own scenario under its own path.
// The test's own thread. A server that cannot start is a GoogleTest failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "kivoro/core/account/http.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/core/base/text.hpp"

namespace kivoro::test {

struct TestServer {
    std::string https;            // https://127.0.0.1:port
    std::string https_localhost;  // the same server as https://localhost:port
    std::string ca;               // the CA file that signed its certificate
    std::string untrusted;        // a self-signed certificate
    std::string wronghost;        // a certificate for another name
    std::string expired;          // a certificate of the CA that has expired
    std::string expired_on;       // its last day, "YYYY-MM-DD"
    std::string not_yet_valid;    // a certificate of the CA valid only from 2099-01-01
    std::string http;             // plain http on loopback
    bool ok = false;
};

class TestServerEnvironment : public ::testing::Environment {
public:
    const TestServer& server() {
        if (!tried_) start();
        return server_;
    }
    void TearDown() override {
        if (state_.empty()) return;
        std::string cmd = "bash '" + script() + "' stop '" + state_ + "'";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        std::error_code ec;
        std::filesystem::remove_all(state_, ec);
    }

private:
    TestServer server_;
    bool tried_ = false;
    std::string state_;

    static std::string script() {
        if (const char* src = std::getenv("KIVORO_SOURCE_DIR"))
            return std::string(src) + "/scripts/services.d/https.sh";
        return "./scripts/services.d/https.sh";  // run from the source folder, as the sshd fixture is
    }
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "";
    }
    void read_env() {
        server_.https = env("KIVORO_TEST_HTTPS_URL");
        server_.https_localhost = env("KIVORO_TEST_HTTPS_LOCALHOST_URL");
        server_.ca = env("KIVORO_TEST_HTTPS_CA");
        server_.untrusted = env("KIVORO_TEST_HTTPS_UNTRUSTED_URL");
        server_.wronghost = env("KIVORO_TEST_HTTPS_WRONG_HOST_URL");
        server_.expired = env("KIVORO_TEST_HTTPS_EXPIRED_URL");
        server_.expired_on = env("KIVORO_TEST_HTTPS_EXPIRED_ON");
        server_.not_yet_valid = env("KIVORO_TEST_HTTPS_NOT_YET_VALID_URL");
        server_.http = env("KIVORO_TEST_HTTP_URL");
        server_.ok = !server_.https.empty() && !server_.ca.empty() && !server_.http.empty();
    }
    void start() {
        tried_ = true;
        read_env();
        if (server_.ok) return;
#ifdef _WIN32
        // Under Windows the test run (scripts/test-windows) starts the server.
    }
#else
        char tmpl[] = "/tmp/kivoro-https-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        state_ = tmpl;
        std::string cmd = "KIVORO_HTTPS_WATCH_PID=" + std::to_string(::getpid()) + " bash '" + script() + "' start '" +
                          state_ + "'";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) return;
        char line[4096];
        while (std::fgets(line, sizeof line, p)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            auto eq = l.find('=');
            if (eq != std::string::npos) setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
        }
        pclose(p);
        read_env();
    }
#endif
};

inline TestServerEnvironment* const test_server_environment = static_cast<TestServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new TestServerEnvironment));

// The running server; the calling test fails (never skips) when it cannot start.
inline const TestServer& server() {
    const TestServer& s = test_server_environment->server();
    if (!s.ok) ADD_FAILURE() << "the loopback HTTPS test server could not be started (scripts/services.d/https.sh)";
    return s;
}

inline core::HttpOptions trusted() {
    core::HttpOptions o;
    o.extra_ca_file = server().ca;
    return o;
}

inline core::HttpOptions trusted_with_read_limit(std::chrono::milliseconds limit) {
    core::HttpOptions o = trusted();
    o.read_limit = limit;
    return o;
}

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string listener;
    std::vector<core::HttpHeader> headers;
    std::string body;
    // Body bytes the server wrote before its reply ended; none while it runs.
    std::optional<uint64_t> sent;
    std::string header(std::string_view name) const {
        for (const auto& h : headers)
            if (core::equals_ignore_ascii_case(h.name, name)) return h.value;
        return "";
    }
    bool has_header(std::string_view name) const {
        for (const auto& h : headers)
            if (core::equals_ignore_ascii_case(h.name, name)) return true;
        return false;
    }
};

// One test's own routes on the server (JSON: {"METHOD /path": [reply, ...]}).
class Scenario {
public:
    // `members`: further members of the scenario request, e.g. "\"real_models\":true".
    explicit Scenario(const std::string& routes_json = "{}", const std::string& members = "") {
        const TestServer& s = server();
        core::HttpRequest req;
        req.method = "POST";
        req.url = s.https + "/_scenario";
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = "{\"routes\":" + routes_json + (members.empty() ? "" : "," + members) + "}";
        auto out = core::http_agent(std::chrono::seconds(20), trusted()).send_for_text(req);
        if (!out.reply || out.reply->status != 200) {
            ADD_FAILURE() << "could not make a scenario: " << out.failure;
            return;
        }
        auto v = core::strict_json::parse(out.body).value();
        id_ = v.find("id")->text;
    }
    std::string https() const { return server().https + "/s/" + id_; }
    std::string localhost() const { return server().https_localhost + "/s/" + id_; }
    std::string http() const { return server().http + "/s/" + id_; }
    std::string untrusted() const { return server().untrusted + "/s/" + id_; }
    std::string wronghost() const { return server().wronghost + "/s/" + id_; }
    std::string expired() const { return server().expired + "/s/" + id_; }
    std::string not_yet_valid() const { return server().not_yet_valid + "/s/" + id_; }

    std::vector<LoggedRequest> log() const {
        core::HttpRequest req;
        req.url = server().https + "/_scenario/" + id_ + "/log";
        auto out = core::http_agent(std::chrono::seconds(20), trusted()).send_for_text(req);
        std::vector<LoggedRequest> list;
        if (!out.reply) return list;
        auto v = core::strict_json::parse(out.body).value();
        for (const auto& item : v.items) {
            LoggedRequest r;
            r.method = item.find("method")->text;
            r.path = item.find("path")->text;
            r.listener = item.find("listener")->text;
            r.body = item.find("body")->text;
            if (const auto* sent = item.find("sent")) r.sent = static_cast<uint64_t>(std::stoull(sent->text));
            for (const auto& h : item.find("headers")->items) r.headers.push_back({h.items[0].text, h.items[1].text});
            list.push_back(std::move(r));
        }
        return list;
    }

private:
    std::string id_;
};

}  // namespace kivoro::test
