// The SSH store: a FileStore over one SSH connection and its SFTP file service.
// ssh_connect blocks the calling thread (never call it, or any store operation,
// from the connection's own threads) and gives a ready store or a ConnectError
// with a finished sentence or the server's untrusted key. Each store owns two
// threads named "ssh": one owns the session and runs its poll loop and timers,
// the other looks up names and opens the TCP connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/store.hpp"

namespace kivoro::remote {

struct SshTarget {
    std::string host;      // as written, without IPv6 brackets
    std::string user;      // trimmed
    std::string password;  // as typed
    std::uint16_t port = 22;
    bool operator==(const SshTarget&) const = default;
};

// None when the address names no host.
std::optional<SshTarget> parse_ssh_target(std::string_view address, std::string_view user, std::string_view password);
// "user@host", with ":port" when the port is not 22.
std::string ssh_target_label(const SshTarget& target);

// LoginRefused: the server turned the user name or password down, or takes
// no password login at all; Failed: any other reason (the sentence says which).
enum class ConnectErrorKind : std::uint8_t { Failed, LoginRefused };

struct ConnectError {
    // A sentence to show unchanged, or the server key the user may trust.
    std::variant<std::string, UntrustedHostKey> reason;
    ConnectErrorKind kind = ConnectErrorKind::Failed;
    bool is_untrusted_key() const { return reason.index() == 1; }
    const std::string& message() const { return std::get<0>(reason); }
    const UntrustedHostKey& untrusted_key() const { return std::get<1>(reason); }
};

// Time limits and connection settings; the defaults are the program's.
struct SshOptions {
    std::chrono::milliseconds connect_limit{15000};  // name lookup, TCP, key exchange
    std::chrono::milliseconds login_limit{30000};
    std::chrono::milliseconds sftp_start_limit{30000};       // opening the file service
    std::chrono::milliseconds sftp_request_limit{10000};     // one request of the file service
    std::chrono::milliseconds server_command_limit{600000};  // sha256sum and cp of sha256/copy
    std::chrono::milliseconds keepalive_interval{30000};
    int keepalive_limit = 4;  // unanswered keep-alives before the connection is given up
    // A private key tried with "publickey" before the password (unattended use
    // and tests); the publisher never sets it.
    std::filesystem::path identity_file;
};

class SshConnection;  // the session, its threads and channels
class SftpClient;
struct SftpAttrs;

class SshStore final : public FileStore {
public:
    SshStore(std::unique_ptr<SshConnection> connection, std::string label, SshOptions options);
    ~SshStore() override;

    std::string label() const override { return label_; }
    bool is_usable() const override;
    Result<Bytes> read(const std::string& path) override;
    Result<Bytes> read_part(const std::string& path, std::uint64_t offset, std::size_t length) override;
    Status write(const std::string& path, const Bytes& bytes) override;
    Result<std::optional<StoreEntry>> look_at(const std::string& path) override;
    Result<std::vector<StoreEntry>> list(const std::string& folder) override;
    Status make_folder(const std::string& path) override;
    Status rename(const std::string& from, const std::string& to) override;
    Status remove(const std::string& path) override;
    Status copy(const std::string& from, const std::string& to) override;
    Status upload(const std::filesystem::path& local, const std::string& path,
                  const TransferProgress& progress) override;
    Status download(const std::string& path, const std::filesystem::path& local,
                    const TransferProgress& progress) override;
    Result<std::string> sha256(const std::string& path) override;
    Result<CommandOutput> run(const std::string& command, std::chrono::milliseconds limit) override;
    Status remove_leftovers(const std::string& path) override;
    Status set_modified(const std::string& path, std::uint64_t unix_seconds) override;
    Status write_if_unchanged(const std::string& path, const Bytes& bytes, const std::string& expected) override;
    Result<std::shared_ptr<void>> lock_for_writing(const std::string& path) override;

private:
    SftpClient& sftp();
    // `expected`: when given, the SHA-256 `path` must still have just before
    // the move (empty: nothing there), else AlreadyExists.
    Status sftp_write(const std::string& path, const Bytes& bytes, const SftpAttrs* attrs,
                      const std::optional<std::string>& expected = std::nullopt);
    // Creates "{path}.lock" exclusively on the server, waiting while another
    // writer holds it, and taking over one left for longer than the stale
    // limit by the server's clock (the time of `own`, a file just written;
    // empty: a probe file is made for it when needed).
    // The lock file holds this store's token, so a release removes only a lock
    // it still holds, never one another writer took over as stale.
    Result<std::string> take_write_lock(const std::string& path, const std::string& own);
    // Removes the lock when it still holds this store's token; one left
    // because the connection went is taken over at once by this process.
    void release_write_lock(const std::string& lock);
    // What a lock file holds; none when it cannot be read.
    std::optional<std::string> read_lock_token(const std::string& lock);
    // Renews the time of the lock of `path` when this store holds it.
    void refresh_write_lock(const std::string& path);
    // Whether this store holds the lock of `path` through lock_for_writing.
    bool holds_lock(const std::string& path) const;
    // The SHA-256 of a file read over SFTP; empty when nothing is there.
    Result<std::string> current_sha256(const std::string& path);
    struct RenameFailure {
        StoreError error;
        bool target_removed = false;
    };
    std::optional<RenameFailure> sftp_rename(const std::string& from, const std::string& to);
    void inherit_folder_owner(const std::string& path);
    // Gives the temporary `temp` the owner and mode of the file it replaces
    // (`carried`), or the folder's owner for a new file; a server that
    // refuses either leaves what a new file gets.
    void carry_attributes(const std::string& temp, const std::optional<SftpAttrs>& carried);
    // An upload's steps: the whole of it in the operation's frame; the local
    // file's bytes sent to the open temporary `part` (renewing the lock of
    // `path` on the way; the temporary is left for the caller to discard on
    // failure); and the local file's time given to `part` when it fits.
    Status upload_file(const std::filesystem::path& local, const std::string& path, const TransferProgress& progress);
    Status send_file(std::FILE* in, std::uint64_t size, const std::string& path, const std::string& part,
                     const std::string& handle, const TransferProgress& progress);
    void stamp_modified(const std::string& part, std::int64_t mtime);
    // A download's steps: the whole of it in the operation's frame; and the
    // open remote file's bytes written at their offsets of the descriptor
    // `fd` (the local temporary, left for the caller to discard on failure).
    Status download_file(const std::string& path, const std::filesystem::path& local, const TransferProgress& progress);
    Status receive_file(const std::string& path, const std::string& handle, int fd, std::uint64_t size,
                        const TransferProgress& progress);
    // The nearest file above `path`, when a look-up on the way up finds one before a folder.
    std::optional<std::string> file_above(const std::string& path);
    // fsync@openssh.com on an open file when the server offers it.
    Result<Done, SftpFailure> flush_on_server(const std::string& handle);
    // Temporaries of `path` other than `own` (a name in the same folder)
    // that this process gave up on, or untouched for longer than the command
    // limit by the server's clock (the time of `own`); all of them while this
    // store holds the writers' lock of `path`.
    std::vector<std::string> stale_temporaries(const std::string& path, const std::string& own);
    // Removes a temporary file; one that cannot be removed is remembered for the next clean-up.
    void discard_temporary(const std::string& path);
    // Removes them; a sentence saying so, or empty.
    std::string remove_stale_parts(const std::string& path, const std::vector<std::string>& stale);
    // Opens "{path}.{pid}-{n}{suffix}" for writing, exclusively (mode 0600
    // from the start when `owner_only`); gives its name and handle.
    Result<std::pair<std::string, std::string>> create_sibling(const std::string& path, std::string_view suffix,
                                                               bool owner_only);
    // "{path}.{pid}-{n}{suffix}" with the next number of the process.
    static std::string temporary_name(const std::string& path, std::string_view suffix);
    Result<CommandOutput> run_with_deadline(const std::string& command, std::chrono::milliseconds limit);
    Result<std::string> remote_sha256(const std::string& path);
    Status remote_copy(const std::string& from, const std::string& to);

    std::unique_ptr<SshConnection> connection_;
    std::string label_;
    SshOptions options_;
    std::atomic<bool> broken_{false};
    std::atomic<bool> owner_change_refused_{false};
    mutable std::mutex locks_mutex_;
    std::set<std::string> held_locks_;
    std::string lock_token_;  // what this store writes into the locks it takes
};

using SshConnectResult = Result<std::shared_ptr<SshStore>, ConnectError>;
SshConnectResult ssh_connect(const SshTarget& target, const TrustedKeys& trusted, const SshOptions& options = {});

// One copy of the password per prompt.
std::vector<std::string> keyboard_answers(std::size_t prompts, const SshTarget& target);
// SSH names of the login methods in the libssh bit mask, in the protocol's order.
std::vector<std::string> auth_method_names(int methods);

}  // namespace kivoro::remote
