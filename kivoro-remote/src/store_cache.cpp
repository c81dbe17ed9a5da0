/*
 * Opens the SSH store for a target and keeps the latest one for reuse; a folder store set in the
 * cache takes precedence over both. connect_lock_ is held for the whole connection attempt and
 * lock_ only around the cached fields, so asking for the label or the pending key does not wait
 * for a connection being made. An untrusted key met on the way stays pending until a connection
 * succeeds or it is cleared.
 */
#include "kivoro/remote/store_cache.hpp"

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/unicode.hpp"

namespace kivoro::remote {

// The zero byte after each field keeps neighbours apart: user "ab" with password "c" must not
// share a key with user "a" and password "bc". Host names ignore case, so the host is lowered
// first.
std::string store_cache_key(const SshTarget& t) {
    std::string bytes = core::unicode::to_lower(t.host);
    bytes += '\0';
    bytes += std::to_string(t.port);
    bytes += '\0';
    bytes += t.user;
    bytes += '\0';
    bytes += t.password;
    bytes += '\0';
    return core::sha256_hex(bytes);
}

OpenStoreResult open_store(StoreCache& cache, const SshTarget& target, const TrustedKeys& trusted) {
    {
        std::lock_guard lock(cache.lock_);
        if (cache.folder_) return std::shared_ptr<FileStore>(cache.folder_);
    }
    if (target.host.empty() || target.user.empty() || target.password.empty())
        return ConnectError{"Enter the server's SSH user and password under Folders and tools first."};
    const std::string key = store_cache_key(target);
    auto cached = [&]() -> std::shared_ptr<FileStore> {
        if (cache.cached_key_ == key && cache.cached_store_ && cache.cached_store_->is_usable())
            return cache.cached_store_;
        return nullptr;
    };
    {
        std::lock_guard lock(cache.lock_);
        if (auto s = cached()) return s;
    }
    std::lock_guard connecting(cache.connect_lock_);
    {
        // Another caller may have connected to the same target while this one waited for
        // connect_lock_, so look again before connecting.
        std::lock_guard lock(cache.lock_);
        if (auto s = cached()) return s;
    }
    auto result = ssh_connect(target, trusted, cache.options_);
    // A store dropped here shuts its connection down after the cache lock is released.
    std::shared_ptr<FileStore> previous;
    std::lock_guard lock(cache.lock_);
    previous = std::move(cache.cached_store_);
    if (result) {
        cache.cached_key_ = key;
        cache.cached_store_ = result.value();
        cache.pending_key_.reset();
        return std::shared_ptr<FileStore>(result.value());
    }
    cache.cached_key_.reset();
    const ConnectError& error = result.error();
    // Other failures leave an earlier pending key as it was.
    if (error.is_untrusted_key()) cache.pending_key_ = error.untrusted_key();
    return error;
}

std::optional<std::string> live_store_label(StoreCache& cache) {
    std::lock_guard lock(cache.lock_);
    if (cache.cached_store_ && cache.cached_store_->is_usable()) return cache.cached_store_->label();
    return std::nullopt;
}

std::optional<UntrustedHostKey> pending_host_key(StoreCache& cache) {
    std::lock_guard lock(cache.lock_);
    return cache.pending_key_;
}

void clear_pending_host_key(StoreCache& cache) {
    std::lock_guard lock(cache.lock_);
    cache.pending_key_.reset();
}

}  // namespace kivoro::remote
