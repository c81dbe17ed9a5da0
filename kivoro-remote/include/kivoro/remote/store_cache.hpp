// The publisher's cache of one open SSH store. open_store hands the cached
// store out again while it is usable and was opened for the same host (any
// letter case), port, user and password; only one connection attempt runs at a
// time. The server key of the last attempt that met an untrusted key is kept
// as the pending key until the user decides. All functions are thread-safe;
// only open_store waits for the network.
// open_store gives the store or a ConnectError; nothing throws.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kivoro/remote/folder_store.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::remote {

// The folder store, a cached live SSH store, or why none could be opened.
using OpenStoreResult = Result<std::shared_ptr<FileStore>, ConnectError>;

class StoreCache {
public:
    explicit StoreCache(SshOptions options = {}, std::shared_ptr<FolderStore> folder = nullptr)
        : options_(std::move(options)), folder_(std::move(folder)) {}

private:
    friend OpenStoreResult open_store(StoreCache&, const SshTarget&, const TrustedKeys&);
    friend std::optional<std::string> live_store_label(StoreCache&);
    friend std::optional<UntrustedHostKey> pending_host_key(StoreCache&);
    friend void clear_pending_host_key(StoreCache&);

    SshOptions options_;
    std::mutex lock_;  // guards the fields below
    std::shared_ptr<FolderStore> folder_;
    std::optional<std::string> cached_key_;
    std::shared_ptr<FileStore> cached_store_;
    std::optional<UntrustedHostKey> pending_key_;
    std::mutex connect_lock_;  // held for a whole connection attempt
};

// SHA-256 over the lower-cased host, port, user and password, each followed by a zero byte.
std::string store_cache_key(const SshTarget& target);

OpenStoreResult open_store(StoreCache& cache, const SshTarget& target, const TrustedKeys& trusted);
std::optional<std::string> live_store_label(StoreCache& cache);
std::optional<UntrustedHostKey> pending_host_key(StoreCache& cache);
void clear_pending_host_key(StoreCache& cache);

}  // namespace kivoro::remote
