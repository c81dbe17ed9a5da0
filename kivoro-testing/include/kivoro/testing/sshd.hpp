// The loopback SFTP servers (kivoro/testing/loopback_sftp.hpp) for
// GoogleTest programs: scripts/test starts each once and exports
// KIVORO_TEST_SSH_* and KIVORO_TEST_PROFTPD_*; without those variables the
// first test that asks starts scripts/services.d/{sshd,proftpd}.sh itself and
// stops it when the program ends, so `ctest` alone works too.
// The test's own thread. A server that cannot start is a skip (a failure under
// CI=true).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kivoro/testing/loopback_sftp.hpp"

namespace kivoro::remote::test {

// A service stopped at the end of the test program.
template <class Service>
class ServiceEnvironment : public Service, public ::testing::Environment {
public:
    void TearDown() override { this->stop(); }
};

template <class Service>
Service& registered_service() {
    static Service* env = [] {
        auto* e = new ServiceEnvironment<Service>;
        ::testing::AddGlobalTestEnvironment(e);  // gtest owns it from here
        return e;
    }();
    return *env;
}

inline const SshServer& sshd() { return registered_service<SshdService>().server(); }
inline const ProftpdServer& proftpd() { return registered_service<ProftpdService>().server(); }

// A skip (a failure under CI=true) when a loopback server could not be started.
#define KIVORO_REQUIRE_SERVICE(started, what, script)                                  \
    do {                                                                               \
        if (!(started)) {                                                              \
            const char* ci = std::getenv("CI");                                        \
            if (ci && std::string(ci) == "true") FAIL() << "no test " what;            \
            GTEST_SKIP() << "no test " what " (scripts/services.d/" script " failed)"; \
        }                                                                              \
    } while (0)

// The OpenSSH server, or a skip.
#define KIVORO_REQUIRE_SSHD() KIVORO_REQUIRE_SERVICE(::kivoro::remote::test::sshd().port != 0, "SSH server", "sshd.sh")

// The ProFTPD server, or a skip.
#define KIVORO_REQUIRE_PROFTPD() \
    KIVORO_REQUIRE_SERVICE(::kivoro::remote::test::proftpd().port != 0, "ProFTPD server", "proftpd.sh")

inline TrustedKeys trusted_keys(std::uint16_t port) { return sshd_trusted_keys(sshd(), port); }

// The login the tests use: the password when the server has one, else the key.
inline SshTarget target(std::uint16_t port = 0) { return sshd_target(sshd(), port); }
inline SshOptions options() { return sshd_options(sshd()); }

inline TrustedKeys proftpd_trusted_keys(std::uint16_t port) {
    return {{known_host_label(proftpd().host, port), {trusted_line_of(proftpd().host_key_pub)}}};
}

// The password login to the ProFTPD server on `port` (its main port when 0).
inline SshTarget proftpd_target(std::uint16_t port = 0) {
    return {proftpd().host, proftpd().user, proftpd().password, port ? port : proftpd().port};
}

// A store connected to one of the servers (a test failure and none when it
// cannot be), and a fresh folder that the server's user may write.
template <class Base = ::testing::Test>
class StoreWithFolder : public Base {
protected:
    template <class Server>
    void open(const Server& server, const SshTarget& login, const TrustedKeys& trusted, const SshOptions& o = {}) {
        auto r = ssh_connect(login, trusted, o);
        if (!r) {
            ADD_FAILURE() << (r.error().is_untrusted_key() ? std::string("untrusted key") : r.error().message());
            return;
        }
        store = r.value();
        folder = std::make_unique<RemoteFolder>(server);
    }
    std::string at(const std::string& name) const { return *folder / name; }

    std::shared_ptr<SshStore> store;
    std::unique_ptr<RemoteFolder> folder;
};

}  // namespace kivoro::remote::test
