// The loopback OpenSSH server of the SSH tests. scripts/test starts it once
// and exports KIVORO_TEST_SSH_*; without those variables the first test that
// asks starts scripts/services.d/sshd.sh itself and stops it when the program
// ends, so `ctest` alone works too.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::remote::test {

struct SshServer {
    std::string host;
    std::uint16_t port = 0, kbd_port = 0, pubkey_port = 0, nocmd_port = 0, mute_port = 0, nosftp_port = 0;
    std::string user, password;
    std::filesystem::path key, host_key_pub, ecdsa_key_pub;
};

inline std::string run_shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

class SshdEnvironment : public ::testing::Environment {
public:
    static SshdEnvironment& instance() {
        static SshdEnvironment* env = [] {
            auto* e = new SshdEnvironment;
            ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
            return e;
        }();
        return *env;
    }

    const SshServer& server() {
        if (!ready_) start();
        return server_;
    }

    void TearDown() override {
        if (!state_.empty()) {
            run_shell("bash '" + script() + "' stop '" + state_.string() + "' 2>&1");
            std::error_code ec;
            std::filesystem::remove_all(state_, ec);
            state_.clear();
        }
    }

private:
    static std::string script() {
        const char* src = std::getenv("KIVORO_SOURCE_DIR");
        return std::string(src ? src : ".") + "/scripts/services.d/sshd.sh";
    }

    void start() {
        ready_ = true;
        std::map<std::string, std::string> vars;
        for (const char* name : {"KIVORO_TEST_SSH_HOST", "KIVORO_TEST_SSH_PORT", "KIVORO_TEST_SSH_KBD_PORT",
                                 "KIVORO_TEST_SSH_PUBKEY_PORT", "KIVORO_TEST_SSH_NOCMD_PORT", "KIVORO_TEST_SSH_MUTE_PORT",
                                 "KIVORO_TEST_SSH_NOSFTP_PORT", "KIVORO_TEST_SSH_USER", "KIVORO_TEST_SSH_KEY",
                                 "KIVORO_TEST_SSH_HOST_KEY_PUB", "KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB",
                                 "KIVORO_TEST_SSH_PASSWORD"})
            if (const char* v = std::getenv(name)) vars[name] = v;
        if (!vars.count("KIVORO_TEST_SSH_PORT")) {
            char dir[] = "/tmp/kivoro-sshd-XXXXXX";
            if (!::mkdtemp(dir)) return;
            state_ = dir;
            // Given this program's id, the server also goes when the program dies without TearDown.
            std::istringstream lines(run_shell("bash '" + script() + "' start '" + state_.string() + "' " +
                                               std::to_string(::getpid()) + " 2>/dev/null"));
            for (std::string line; std::getline(lines, line);)
                if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (!vars.count("KIVORO_TEST_SSH_PORT")) return;
        server_.host = vars["KIVORO_TEST_SSH_HOST"];
        server_.port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_PORT"]));
        server_.kbd_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_KBD_PORT"]));
        server_.pubkey_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_PUBKEY_PORT"]));
        server_.nocmd_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_NOCMD_PORT"]));
        server_.mute_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_MUTE_PORT"]));
        server_.nosftp_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_NOSFTP_PORT"]));
        server_.user = vars["KIVORO_TEST_SSH_USER"];
        server_.password = vars["KIVORO_TEST_SSH_PASSWORD"];
        server_.key = vars["KIVORO_TEST_SSH_KEY"];
        server_.host_key_pub = vars["KIVORO_TEST_SSH_HOST_KEY_PUB"];
        server_.ecdsa_key_pub = vars["KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB"];
    }

    bool ready_ = false;
    SshServer server_;
    std::filesystem::path state_;
};

// The server, or a skip (a failure under CI=true) when none could be started.
#define KIVORO_REQUIRE_SSHD()                                                            \
    do {                                                                                 \
        if (::kivoro::remote::test::SshdEnvironment::instance().server().port == 0) {    \
            const char* ci = std::getenv("CI");                                          \
            if (ci && std::string(ci) == "true") FAIL() << "no test SSH server";         \
            GTEST_SKIP() << "no test SSH server (scripts/services.d/sshd.sh failed)";    \
        }                                                                                \
    } while (0)

inline const SshServer& sshd() { return SshdEnvironment::instance().server(); }

// The trusted line of a public key file ("type base64 comment").
inline std::string trusted_line_of(const std::filesystem::path& pub) {
    std::ifstream in(pub);
    std::string type, b64;
    in >> type >> b64;
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> blob;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
        auto v = alphabet.find(c);
        if (v == std::string::npos) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if ((bits += 6) >= 8) blob.push_back(static_cast<std::uint8_t>(acc >> (bits -= 8)));
    }
    return host_key_algorithm_name(type) + " " + key_fingerprint(blob);
}

inline TrustedKeys trusted_keys(std::uint16_t port) {
    return {{known_host_label(sshd().host, port), {trusted_line_of(sshd().host_key_pub)}}};
}

// The login the tests use: the password when the server has one, else the key.
inline SshTarget target(std::uint16_t port = 0) {
    return {sshd().host, sshd().user, sshd().password.empty() ? "unused" : sshd().password,
            port ? port : sshd().port};
}

inline SshOptions options() {
    SshOptions o;
    if (sshd().password.empty()) o.identity_file = sshd().key;
    return o;
}

// A fresh folder that the server's user may write, removed at the end.
class RemoteFolder {
public:
    RemoteFolder() {
        char dir[] = "/tmp/kivoro-remote-XXXXXX";
        path_ = ::mkdtemp(dir);
        if (const passwd* pw = ::getpwnam(sshd().user.c_str())) {
            [[maybe_unused]] int rc = ::chown(path_.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    ~RemoteFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_.string() + "/" + name; }

private:
    std::filesystem::path path_;
};

}  // namespace kivoro::remote::test
