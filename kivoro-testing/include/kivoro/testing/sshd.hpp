// The loopback SFTP servers of the SSH tests: OpenSSH's sshd and ProFTPD's
// mod_sftp. scripts/test starts each once and exports KIVORO_TEST_SSH_* and
// KIVORO_TEST_PROFTPD_*; without those variables the first test that asks
// starts scripts/services.d/{sshd,proftpd}.sh itself and stops it when the
// program ends, so `ctest` alone works too.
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
#include <vector>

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

// A loopback service of scripts/services.d: its KEY=VALUE lines come from the
// environment when scripts/test started it, else from starting the script
// once for this program (stopped at the end, or when the program dies).
template <class Server>
class LoopbackService : public ::testing::Environment {
public:
    // The running server; its port is 0 when none could be started.
    const Server& server() {
        if (!ready_) {
            ready_ = true;
            auto vars = start_service();
            if (!vars.empty()) server_ = parse(vars);
        }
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

protected:
    LoopbackService(std::string name, std::vector<std::string> keys) : name_(std::move(name)), keys_(std::move(keys)) {}

    // The service's lines, empty when it could not be started.
    std::map<std::string, std::string> start_service() {
        std::map<std::string, std::string> vars;
        for (const auto& name : keys_)
            if (const char* v = std::getenv(name.c_str())) vars[name] = v;
        if (vars.count(keys_[1])) return vars;
        std::string dir = "/tmp/kivoro-" + name_ + "-XXXXXX";
        if (!::mkdtemp(dir.data())) return {};
        state_ = dir;
        // Given this program's id, the server also goes when the program dies without TearDown.
        std::istringstream lines(run_shell("bash '" + script() + "' start '" + state_.string() + "' " +
                                           std::to_string(::getpid()) + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        if (!vars.count(keys_[1])) return {};
        return vars;
    }

    static std::uint16_t port_of(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text)); }

private:
    std::string script() const {
        const char* src = std::getenv("KIVORO_SOURCE_DIR");
        return std::string(src ? src : ".") + "/scripts/services.d/" + name_ + ".sh";
    }

    virtual Server parse(std::map<std::string, std::string>& vars) const = 0;

    std::string name_;
    std::vector<std::string> keys_;  // the host first, then the main port
    std::filesystem::path state_;
    bool ready_ = false;
    Server server_;
};

template <class Service>
Service& registered_service() {
    static Service* env = [] {
        auto* e = new Service;
        ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
        return e;
    }();
    return *env;
}

class SshdEnvironment : public LoopbackService<SshServer> {
public:
    SshdEnvironment()
        : LoopbackService("sshd", {"KIVORO_TEST_SSH_HOST", "KIVORO_TEST_SSH_PORT", "KIVORO_TEST_SSH_KBD_PORT",
                                   "KIVORO_TEST_SSH_PUBKEY_PORT", "KIVORO_TEST_SSH_NOCMD_PORT",
                                   "KIVORO_TEST_SSH_MUTE_PORT", "KIVORO_TEST_SSH_NOSFTP_PORT", "KIVORO_TEST_SSH_USER",
                                   "KIVORO_TEST_SSH_KEY", "KIVORO_TEST_SSH_HOST_KEY_PUB",
                                   "KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB", "KIVORO_TEST_SSH_PASSWORD"}) {}
    static SshdEnvironment& instance() { return registered_service<SshdEnvironment>(); }

private:
    SshServer parse(std::map<std::string, std::string>& vars) const override {
        SshServer s;
        s.host = vars["KIVORO_TEST_SSH_HOST"];
        s.port = port_of(vars["KIVORO_TEST_SSH_PORT"]);
        s.kbd_port = port_of(vars["KIVORO_TEST_SSH_KBD_PORT"]);
        s.pubkey_port = port_of(vars["KIVORO_TEST_SSH_PUBKEY_PORT"]);
        s.nocmd_port = port_of(vars["KIVORO_TEST_SSH_NOCMD_PORT"]);
        s.mute_port = port_of(vars["KIVORO_TEST_SSH_MUTE_PORT"]);
        s.nosftp_port = port_of(vars["KIVORO_TEST_SSH_NOSFTP_PORT"]);
        s.user = vars["KIVORO_TEST_SSH_USER"];
        s.password = vars["KIVORO_TEST_SSH_PASSWORD"];
        s.key = vars["KIVORO_TEST_SSH_KEY"];
        s.host_key_pub = vars["KIVORO_TEST_SSH_HOST_KEY_PUB"];
        s.ecdsa_key_pub = vars["KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB"];
        return s;
    }
};

// A skip (a failure under CI=true) when a loopback server could not be started.
#define KIVORO_REQUIRE_SERVICE(started, what, script)                                 \
    do {                                                                              \
        if (!(started)) {                                                             \
            const char* ci = std::getenv("CI");                                       \
            if (ci && std::string(ci) == "true") FAIL() << "no test " what;           \
            GTEST_SKIP() << "no test " what " (scripts/services.d/" script " failed)"; \
        }                                                                             \
    } while (0)

// The OpenSSH server, or a skip.
#define KIVORO_REQUIRE_SSHD() \
    KIVORO_REQUIRE_SERVICE(::kivoro::remote::test::SshdEnvironment::instance().server().port != 0, "SSH server", "sshd.sh")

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

// The loopback ProFTPD mod_sftp server, a second SFTP server that answers
// some requests differently and refuses commands. Started like the sshd:
// from KIVORO_TEST_PROFTPD_* when scripts/test set them, else by the first
// test that asks, with scripts/services.d/proftpd.sh.
struct ProftpdServer {
    std::string host;
    std::uint16_t port = 0, norename_port = 0;  // with and without posix-rename
    std::string user, password;
    std::filesystem::path key, host_key_pub, trace_log;
};

class ProftpdEnvironment : public LoopbackService<ProftpdServer> {
public:
    ProftpdEnvironment()
        : LoopbackService("proftpd", {"KIVORO_TEST_PROFTPD_HOST", "KIVORO_TEST_PROFTPD_PORT",
                                      "KIVORO_TEST_PROFTPD_NORENAME_PORT", "KIVORO_TEST_PROFTPD_USER",
                                      "KIVORO_TEST_PROFTPD_PASSWORD", "KIVORO_TEST_PROFTPD_KEY",
                                      "KIVORO_TEST_PROFTPD_HOST_KEY_PUB", "KIVORO_TEST_PROFTPD_TRACE_LOG"}) {}
    static ProftpdEnvironment& instance() { return registered_service<ProftpdEnvironment>(); }

private:
    ProftpdServer parse(std::map<std::string, std::string>& vars) const override {
        ProftpdServer s;
        s.host = vars["KIVORO_TEST_PROFTPD_HOST"];
        s.port = port_of(vars["KIVORO_TEST_PROFTPD_PORT"]);
        s.norename_port = port_of(vars["KIVORO_TEST_PROFTPD_NORENAME_PORT"]);
        s.user = vars["KIVORO_TEST_PROFTPD_USER"];
        s.password = vars["KIVORO_TEST_PROFTPD_PASSWORD"];
        s.key = vars["KIVORO_TEST_PROFTPD_KEY"];
        s.host_key_pub = vars["KIVORO_TEST_PROFTPD_HOST_KEY_PUB"];
        s.trace_log = vars["KIVORO_TEST_PROFTPD_TRACE_LOG"];
        return s;
    }
};

// The ProFTPD server, or a skip.
#define KIVORO_REQUIRE_PROFTPD()                                                                          \
    KIVORO_REQUIRE_SERVICE(::kivoro::remote::test::ProftpdEnvironment::instance().server().port != 0, \
                           "ProFTPD server", "proftpd.sh")

inline const ProftpdServer& proftpd() { return ProftpdEnvironment::instance().server(); }

inline TrustedKeys proftpd_trusted_keys(std::uint16_t port) {
    return {{known_host_label(proftpd().host, port), {trusted_line_of(proftpd().host_key_pub)}}};
}

// The password login to the ProFTPD server on `port` (its main port when 0).
inline SshTarget proftpd_target(std::uint16_t port = 0) {
    return {proftpd().host, proftpd().user, proftpd().password, port ? port : proftpd().port};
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
