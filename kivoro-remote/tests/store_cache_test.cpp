// Opening stores through the cache: reuse, reconnecting, the pending key and
// one connection attempt at a time.
#include <thread>

#include "kivoro/remote/store_cache.hpp"
#include "kivoro/testing/silent_server.hpp"
#include "kivoro/testing/sshd.hpp"

namespace kivoro::remote {
namespace {

using test::sshd;

std::shared_ptr<FileStore> opened(StoreCache& cache, const SshTarget& t, const TrustedKeys& keys) {
    auto r = open_store(cache, t, keys);
    if (!r) {
        ADD_FAILURE() << (r.error().is_untrusted_key() ? "untrusted key" : r.error().message());
        return nullptr;
    }
    return r.value();
}

TrustedKeys localhost_keys() {
    TrustedKeys keys = test::trusted_keys(sshd().port);
    keys[known_host_label("localhost", sshd().port)] = {test::trusted_line_of(sshd().host_key_pub)};
    return keys;
}

TEST(StoreCache, MissingCredentialsAreRefusedWithoutTouchingTheCache) {
    StoreCache cache;
    for (const SshTarget& t : {SshTarget{}, SshTarget{"srv", "", "p", 22}, SshTarget{"srv", "u", "", 22}}) {
        auto r = open_store(cache, t, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "Enter the server's SSH user and password under Folders and tools first.");
    }
    EXPECT_FALSE(live_store_label(cache));
    EXPECT_FALSE(pending_host_key(cache));
}

TEST(StoreCache, FolderStoreComesFirst) {
    auto folder = std::make_shared<FolderStore>("/tmp");
    StoreCache cache({}, folder);
    auto r = open_store(cache, SshTarget{}, {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().get(), folder.get());
}

TEST(StoreCache, KeyDiffersByPortUserAndPasswordButNotHostCase) {
    const SshTarget t{"Srv", "u", "p", 22};
    EXPECT_EQ(store_cache_key(t), store_cache_key({"srv", "u", "p", 22}));
    EXPECT_EQ(store_cache_key(t).size(), 64u);
    EXPECT_NE(store_cache_key(t), store_cache_key({"srv", "u", "p", 2222}));
    EXPECT_NE(store_cache_key(t), store_cache_key({"srv", "v", "p", 22}));
    EXPECT_NE(store_cache_key(t), store_cache_key({"srv", "u", "q", 22}));
    // Zero bytes keep the fields apart.
    EXPECT_NE(store_cache_key({"srv", "ab", "c", 22}), store_cache_key({"srv", "a", "bc", 22}));
}

TEST(StoreCache, ReusesTheUsableStoreAndReconnectsWhenItIsLost) {
    KIVORO_REQUIRE_SSHD();
    StoreCache cache(test::options());
    const TrustedKeys keys = localhost_keys();
    SshTarget t = test::target();
    t.host = "localhost";
    auto first = opened(cache, t, keys);
    ASSERT_TRUE(first);
    SshTarget upper = t;
    upper.host = "LOCALHOST";
    EXPECT_EQ(opened(cache, upper, test::trusted_keys(0)).get(), first.get());  // no connection: the map is not used
    EXPECT_EQ(live_store_label(cache), sshd().user + "@localhost:" + std::to_string(sshd().port));

    // The server drops the connection: the label goes and the next open connects again.
    (void)first->run("sleep 0.5; kill -9 $PPID", std::chrono::seconds(30));  // the drop is the point
    for (int i = 0; i < 100 && first->is_usable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(live_store_label(cache));
    auto second = opened(cache, t, keys);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    EXPECT_TRUE(second->is_usable());

    // Another password is another login.
    SshTarget other = t;
    other.password += "-changed";
    auto r = open_store(cache, other, keys);
    if (r.ok()) {
        EXPECT_NE(r.value().get(), second.get());  // key login: the password is not checked
    } else {
        EXPECT_FALSE(live_store_label(cache));  // a failed attempt empties the cache
    }
}

TEST(StoreCache, PendingKeyOutlivesOtherFailuresUntilAConnectionWorks) {
    KIVORO_REQUIRE_SSHD();
    SshOptions o = test::options();
    o.connect_limit = std::chrono::milliseconds(500);
    StoreCache cache(o);
    auto good = opened(cache, test::target(), test::trusted_keys(sshd().port));
    ASSERT_TRUE(good);

    SshTarget by_name = test::target();
    by_name.host = "localhost";  // another label, with no trusted key yet
    auto r = open_store(cache, by_name, {});
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.error().is_untrusted_key());
    auto pending = pending_host_key(cache);
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, r.error().untrusted_key());
    EXPECT_FALSE(live_store_label(cache));  // the failed attempt dropped the cached store

    // A time-out elsewhere keeps the pending key.
    auto timed_out = [&] {
        kivoro::testing::SilentServer silent;
        return open_store(cache, {"127.0.0.1", "u", "p", silent.port()}, {});
    }();
    ASSERT_FALSE(timed_out.ok());
    EXPECT_FALSE(timed_out.error().is_untrusted_key());
    EXPECT_TRUE(pending_host_key(cache));

    // Trusting it and connecting again clears it.
    TrustedKeys keys;
    trust_host_key(*pending, keys);
    EXPECT_TRUE(opened(cache, by_name, keys));
    EXPECT_FALSE(pending_host_key(cache));
    clear_pending_host_key(cache);
}

TEST(StoreCache, TwoThreadsOpeningTheSameServerShareOneConnection) {
    KIVORO_REQUIRE_SSHD();
    StoreCache cache(test::options());
    std::shared_ptr<FileStore> a, b;
    std::thread ta([&] { a = opened(cache, test::target(), test::trusted_keys(sshd().port)); });
    std::thread tb([&] { b = opened(cache, test::target(), test::trusted_keys(sshd().port)); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
}

}  // namespace
}  // namespace kivoro::remote
