// Connecting and logging in against the loopback OpenSSH server, and the time
// limits of connecting against sockets that never answer.
#include <thread>

#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/testing/silent_server.hpp"
#include "kivoro/testing/sshd.hpp"
#include "kivoro/testing/text_files.hpp"
#include "kivoro/testing/thread_census.hpp"
#include "kivoro/testing/wait.hpp"

namespace kivoro::remote {
namespace {

using test::sshd;

// A failure is added without stopping the test and null is returned, so callers check the store
// before using it. An untrusted key is told apart first, because it is described by its
// fingerprint instead of a message.
std::shared_ptr<SshStore> connect_ok(const SshTarget& t, const TrustedKeys& keys, const SshOptions& o) {
    auto r = ssh_connect(t, keys, o);
    if (!r) {
        ADD_FAILURE() << (r.error().is_untrusted_key() ? "untrusted key " + r.error().untrusted_key().fingerprint
                                                       : r.error().message());
        return nullptr;
    }
    return r.value();
}

// Success comes back as the word "connected", so a comparison with the expected sentence fails
// readably. `kind` is written only on failure and otherwise keeps the caller's value. A store that
// did connect is not handed on.
std::string connect_failure(const SshTarget& t, const TrustedKeys& keys, const SshOptions& o,
                            ConnectErrorKind* kind = nullptr) {
    auto r = ssh_connect(t, keys, o);
    // Points into `r`, so it must not be used beyond this function.
    const ConnectError* e = r ? nullptr : &r.error();
    if (e && kind) *kind = e->kind;
    if (e) return e->is_untrusted_key() ? "untrusted" : e->message();
    return "connected";
}

using kivoro::testing::SilentServer;

TEST(SshConnect, LogsInWithTheTrustedKeyAndNamesTheStore) {
    KIVORO_REQUIRE_SSHD();
    auto store = connect_ok(test::target(), test::trusted_keys(sshd().port), test::options());
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->is_usable());
    EXPECT_EQ(store->label(), sshd().user + "@127.0.0.1:" + std::to_string(sshd().port));
}

int threads_named_ssh() { return kivoro::testing::count_threads("ssh"); }

// The count is compared with a baseline taken before connecting, since other connections in the
// same process may have threads of the same name: with 1 there before, 3 are expected while the
// store lives.
TEST(SshConnect, EachStoreOwnsTwoSshThreadsForItsLifetime) {
    KIVORO_REQUIRE_SSHD();
    const int others = threads_named_ssh();  // another store's (under Wine the tests' own server-side connection)
    auto store = connect_ok(test::target(), test::trusted_keys(sshd().port), test::options());
    ASSERT_TRUE(store);
    EXPECT_EQ(threads_named_ssh(), others + 2);
    store.reset();
    // Both are joined before the store is gone. A joined thread can still be
    // listed for a moment while the kernel finishes its exit, so the count is
    // awaited rather than read once.
    EXPECT_TRUE(kivoro::test::wait_until([&] { return threads_named_ssh() == others; }, 10)) << threads_named_ssh();
}

TEST(SshConnect, KeyLogin) {
    KIVORO_REQUIRE_SSHD();
    SshOptions o;
    o.identity_file = sshd().key;
    SshTarget t = test::target(sshd().pubkey_port);
    // This port accepts public keys only, and the password is wrong as well, so a login can
    // succeed only through the identity file.
    t.password = "wrong";
    auto store = connect_ok(t, test::trusted_keys(sshd().pubkey_port), o);
    ASSERT_TRUE(store);
    auto out = store->run("echo key", std::chrono::seconds(30));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out.value().stdout_text, "key\n");
}

TEST(SshConnect, UnknownServerKeyIsReportedBeforeAnyLogin) {
    KIVORO_REQUIRE_SSHD();
    // With no trusted keys at all, the result has to be the key report; a login result here would
    // mean that the password had been offered to an unconfirmed server.
    auto r = ssh_connect(test::target(), {}, test::options());
    ASSERT_FALSE(r.ok());
    const auto& e = r.error();
    ASSERT_TRUE(e.is_untrusted_key());
    const UntrustedHostKey& key = e.untrusted_key();
    EXPECT_EQ(key.label, "[127.0.0.1]:" + std::to_string(sshd().port));
    // A trusted line is the algorithm, one blank and the fingerprint, so joining the two fields
    // must give exactly the line that would be stored.
    EXPECT_EQ(key.algorithm + " " + key.fingerprint, test::trusted_line_of(sshd().host_key_pub));
    // Nothing was trusted under this label before, so there is no old line to list; a changed key
    // fills this list instead.
    EXPECT_TRUE(key.same_algorithm_lines.empty());
    // The fingerprint reads as OpenSSH writes it.
#ifdef _WIN32
    // Windows has no ssh-keygen: the server's computer reads the key's line.
    const std::string keygen = test::on_sshd("printf '%s\\n' " +
                                             shell_quote(kivoro::testing::read_text(sshd().host_key_pub)) +
                                             " | ssh-keygen -l -E sha256 -f -")
                                   .value_or("");
#else
    const std::string keygen = test::run_shell("ssh-keygen -l -E sha256 -f '" + sshd().host_key_pub.string() + "'");
#endif
    EXPECT_NE(keygen.find(key.fingerprint), std::string::npos) << keygen;
}

TEST(SshConnect, ChangedKeyListsTheOldLinesOfItsAlgorithm) {
    KIVORO_REQUIRE_SSHD();
    const std::string label = known_host_label(sshd().host, sshd().port);
    const std::string old_line = "ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // A near-miss of the real line (one extra blank) does not match either.
    const std::string near_miss = test::trusted_line_of(sshd().host_key_pub) + " ";
    // Two lines share the server key's algorithm and one does not. Lines are compared whole, so
    // the trailing blank makes the near miss count as an old line, not as a match.
    TrustedKeys keys{{label, {old_line, near_miss, "ecdsa-sha2-nistp256 SHA256:x"}}};
    auto r = ssh_connect(test::target(), keys, test::options());
    ASSERT_FALSE(r.ok());
    const auto& e = r.error();
    ASSERT_TRUE(e.is_untrusted_key());
    EXPECT_EQ(e.untrusted_key().same_algorithm_lines, (std::vector<std::string>{old_line, near_miss}));

    // Trusting it replaces the old lines of its algorithm and the next attempt logs in.
    trust_host_key(e.untrusted_key(), keys);
    // The lines of other algorithms stay, and the new line is added after them.
    EXPECT_EQ(keys[label],
              (std::vector<std::string>{"ecdsa-sha2-nistp256 SHA256:x", test::trusted_line_of(sshd().host_key_pub)}));
    EXPECT_TRUE(connect_ok(test::target(), keys, test::options()));
}

TEST(SshConnect, TrustedEcdsaLineMakesTheServerShowItsEcdsaKey) {
    KIVORO_REQUIRE_SSHD();
    // The ECDSA line is the only one trusted, so the login works only if the key exchange settles
    // on that algorithm. If the server showed another of its keys, the attempt would end as
    // untrusted.
    TrustedKeys keys{{known_host_label(sshd().host, sshd().port), {test::trusted_line_of(sshd().ecdsa_key_pub)}}};
    EXPECT_TRUE(connect_ok(test::target(), keys, test::options()));
}

TEST(SshConnect, WrongPasswordIsRefused) {
    KIVORO_REQUIRE_SSHD();
    if (sshd().password.empty()) GTEST_SKIP() << "password logins need the server to run as root";
    SshTarget t = test::target();
    t.password = "not the password";
    ConnectErrorKind kind{};
    // The empty options name no identity file, which leaves the password as the login that is
    // tested.
    EXPECT_EQ(connect_failure(t, test::trusted_keys(sshd().port), {}, &kind),
              "The server refused the user name or password for " + sshd().user + ".");
    EXPECT_EQ(kind, ConnectErrorKind::LoginRefused);
}

TEST(SshConnect, KeyboardInteractiveAnswersWithThePassword) {
    KIVORO_REQUIRE_SSHD();
    if (sshd().password.empty()) GTEST_SKIP() << "password logins need the server to run as root";
    // This port refuses the "password" method, so the login goes on with keyboard-interactive.
    SshTarget t = test::target(sshd().kbd_port);
    // The right password goes first, to show that this port can be logged in to; the refusal below
    // then comes from the changed password alone, and it reads the same as with the plain password
    // method.
    auto store = connect_ok(t, test::trusted_keys(sshd().kbd_port), {});
    ASSERT_TRUE(store);
    t.password = "not the password";
    ConnectErrorKind kind{};
    EXPECT_EQ(connect_failure(t, test::trusted_keys(sshd().kbd_port), {}, &kind),
              "The server refused the user name or password for " + sshd().user + ".");
    EXPECT_EQ(kind, ConnectErrorKind::LoginRefused);
}

TEST(SshConnect, ServerOfferingOnlyPublicKeysIsNamed) {
    KIVORO_REQUIRE_SSHD();
    ConnectErrorKind kind{};
    // Neither an identity file nor another method is available, so the sentence names what the
    // server offers instead of blaming the password. It still counts as a refused login.
    EXPECT_EQ(connect_failure(test::target(sshd().pubkey_port), test::trusted_keys(sshd().pubkey_port), {}, &kind),
              "The server does not accept a password for " + sshd().user + " (it offers: publickey).");
    EXPECT_EQ(kind, ConnectErrorKind::LoginRefused);
}

TEST(SshConnect, FileServiceThatNeverAnswersRunsIntoItsLimit) {
    KIVORO_REQUIRE_SSHD();
    SshOptions o = test::options();
    o.sftp_start_limit = std::chrono::milliseconds(800);
    // Starts as the wrong answer on purpose: the check below passes only if the attempt really
    // wrote Failed.
    ConnectErrorKind kind = ConnectErrorKind::LoginRefused;
    EXPECT_EQ(connect_failure(test::target(sshd().mute_port), test::trusted_keys(sshd().mute_port), o, &kind),
              "The server took too long to open its file service.");
    EXPECT_EQ(kind, ConnectErrorKind::Failed);  // logged in: not a refusal
}

TEST(SshConnect, FileServiceThatEndsAtOnceDidNotStart) {
    KIVORO_REQUIRE_SSHD();
    const std::string text = connect_failure(test::target(sshd().nosftp_port), test::trusted_keys(sshd().nosftp_port),
                                             test::options());
    // `rfind` with position 0 tests for a prefix. What follows "I/O: " is left open, because it
    // tells how the end of the channel was noticed.
    EXPECT_EQ(text.rfind("The server's file service did not start: I/O: ", 0), 0u) << text;
}

TEST(SshConnect, SlowLoginRunsIntoTheLoginLimit) {
    KIVORO_REQUIRE_SSHD();
    if (sshd().password.empty()) GTEST_SKIP() << "password logins need the server to run as root";
    // The server pauses before it refuses a wrong password.
    SshOptions o;
    // Must stay shorter than the server's pause; with a longer limit the refusal would arrive
    // first and the sentence would be a different one.
    o.login_limit = std::chrono::milliseconds(300);
    SshTarget t = test::target();
    t.password = "wrong";
    EXPECT_EQ(connect_failure(t, test::trusted_keys(sshd().port), o), "The server took too long to answer the login.");
}

TEST(SshConnect, SilentServerRunsIntoTheConnectLimit) {
    SilentServer silent;
    SshOptions o;
    o.connect_limit = std::chrono::milliseconds(1200);
    // The fields are host, user, password and port. User and password are placeholders, as the
    // attempt ends before any login.
    SshTarget t{"127.0.0.1", "u", "p", silent.port()};
    EXPECT_EQ(connect_failure(t, {}, o),
              "127.0.0.1:" + std::to_string(silent.port()) + " did not answer within 1 seconds.");
}

TEST(SshConnect, RefusedConnectionCannotReachTheServer) {
    std::uint16_t port = 0;
    {
        // The server lives just long enough to be given a free port. Once the block ends nothing
        // listens there, so the port is refused instead of staying silent.
        SilentServer closed_soon;
        port = closed_soon.port();
    }
    const std::string text = connect_failure({"127.0.0.1", "u", "p", port}, {}, {});
    // Only the beginning is compared, since the system's reason after the colon differs between
    // platforms.
    EXPECT_EQ(text.rfind("Could not reach 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << text;
}

TEST(SshConnect, UnknownHostNameCannotBeReached) {
    // The ending ".invalid" is reserved and never resolves, so the attempt fails at the name
    // look-up, before any connection is made.
    const std::string text = connect_failure({"no-such-host.invalid", "u", "p", 22}, {}, {});
    EXPECT_EQ(text.rfind("Could not reach no-such-host.invalid:22: ", 0), 0u) << text;
}

TEST(SshConnect, FailedAttemptsLeaveNoThreadsBehind) {
    SilentServer silent;
    SshOptions o;
    o.connect_limit = std::chrono::milliseconds(300);
    auto threads = [] { return kivoro::testing::count_threads(); };
    // Taken after the silent server exists, so that any threads it runs belong to the baseline.
    const auto before = threads();
    // Three attempts make a leak plain: one thread left by each would show as `before` + 3. The
    // numeric address needs no name look-up that could hold a connector thread back.
    for (int i = 0; i < 3; ++i) connect_failure({"127.0.0.1", "u", "p", silent.port()}, {}, o);
    // Every connector thread is joined, except one still inside the system's
    // resolver; a joined thread can be listed a moment longer while the
    // kernel finishes its exit, so the count is awaited.
    EXPECT_TRUE(kivoro::test::wait_until([&] { return threads() == before; }, 10))
        << threads() << " against " << before;
}

}  // namespace
}  // namespace kivoro::remote
