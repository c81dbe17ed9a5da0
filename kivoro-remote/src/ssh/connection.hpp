// One SSH connection with its two "ssh" threads. The session thread owns the
// non-blocking libssh session: it connects and logs in, then runs the poll loop
// that carries the SFTP channel, the command channels and the keep-alives. The
// connector thread looks up the host name and opens the TCP connection, so the
// connect limit holds for both. Callers only post work and wait on their own
// thread.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivoro/core/base/result.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::remote {

// What a command channel gathers; the session thread fills it, keeping at
// most kMaxCommandOutput bytes of output: past them the command is ended.
struct ExecState {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    std::optional<StoreError> failure;
    std::string out, err;
    std::optional<std::uint32_t> exit_status;
};

struct ConnectorState;

class SshConnection {
public:
    explicit SshConnection(const SshOptions& options);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Starts both threads; fails with the platform's reason when it cannot.
    core::Done start();
    // A failed connection: the sentence, and whether the server refused the login.
    using LoginFailure = core::Failure<ConnectErrorKind>;
    template <class T>
    using LoginResult = core::Result<T, LoginFailure>;
    // Connects, checks the key, logs in and starts the file service; blocks the
    // caller. Done when the store is ready.
    LoginResult<std::monostate> connect_and_login(const SshTarget& target, const HostKeyChecker& checker,
                                                  const std::string& address,
                                                  const std::vector<std::string>& host_key_algorithms);

    SftpClient& sftp() { return sftp_; }
    bool closed() const { return lost_.load(); }
    bool on_session_thread() const { return std::this_thread::get_id() == io_thread_.get_id(); }

    // Opens a channel and runs the command; the state finishes when the channel closes.
    std::shared_ptr<ExecState> exec(const std::string& command);
    // Gives up a command's channel without waiting for it.
    void release(const std::shared_ptr<ExecState>& state);

private:
    struct ExecOp;
    // Connects and logs in on the session thread; gives the file service's start deadline.
    LoginResult<std::chrono::steady_clock::time_point> login_steps(const SshTarget& target,
                                                                   const HostKeyChecker& checker,
                                                                   const std::string& address,
                                                                   const std::vector<std::string>& algorithms);
    core::Done open_tcp(const SshTarget& target, const std::string& address,
                        std::chrono::steady_clock::time_point deadline, socket_t& fd);
    // The steps of login_steps: the session's options (the socket `fd`, the
    // host key algorithms in order), the key exchange, and the key the server
    // showed; after the login, the file service's channel opened.
    void set_session_options(const SshTarget& target, socket_t& fd, const std::vector<std::string>& algorithms);
    LoginResult<std::monostate> exchange_keys(const std::string& address,
                                              std::chrono::steady_clock::time_point deadline);
    LoginResult<ServerKey> read_server_key(const std::string& address);
    LoginResult<std::monostate> open_file_service(std::chrono::steady_clock::time_point deadline);
    LoginResult<std::monostate> authenticate(const SshTarget& target, std::chrono::steady_clock::time_point deadline);
    // The libssh answer to a login with the identity file (SSH_AUTH_DENIED
    // when there is none or it cannot be read); a failure when the deadline passed.
    core::Outcome<int> authenticate_by_key(std::chrono::steady_clock::time_point deadline);
    bool wait_socket(std::chrono::steady_clock::time_point deadline);
    void post(std::function<void()> task);
    void wake();
    void io_main();
    void serve();
    void flush_sftp();
    void keep_receive_window_open();
    void advance_execs();
    void finish_exec(ExecOp& op);
    void drop_channel(ExecOp& op);
    void retire(std::list<std::unique_ptr<ExecOp>>::iterator it);
    void connection_lost(const std::string& why);
    void keepalive_tick();
    bool send_sftp(std::string packet);
    StoreError connection_error() const;

    static int on_sftp_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self);
    static void on_sftp_close(ssh_session, ssh_channel, void* self);
    static int on_exec_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* op);
    static void on_exec_close(ssh_session, ssh_channel, void* op);
    static void on_exec_status(ssh_session, ssh_channel, int status, void* op);
    static int on_wake(socket_t fd, int revents, void* self);

    SshOptions options_;
    SftpClient sftp_;
    std::thread io_thread_;
    std::shared_ptr<ConnectorState> connector_;

    // Guarded by mutex_: posted tasks, outgoing SFTP bytes, stop request.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::deque<std::string> sftp_out_;  // whole packets, in order
    bool stop_ = false;

    std::atomic<bool> lost_{false};
    socket_t wake_fds_[2] = {SSH_INVALID_SOCKET, SSH_INVALID_SOCKET};

    // Session thread only.
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    ssh_channel sftp_channel_ = nullptr;
    ssh_channel_callbacks_struct sftp_callbacks_{};
    std::deque<std::string> sftp_pending_;  // taken from sftp_out_, not yet all written
    std::size_t sftp_pending_offset_ = 0;   // bytes of the first one written
    static constexpr std::uint32_t receive_window = 4u << 20;
    std::size_t sftp_received_ = 0;  // since the window was last topped up
    std::unique_ptr<char[]> receive_scratch_;
    std::list<std::unique_ptr<ExecOp>> execs_;
    // Commands whose channels were given up: kept until the session ends.
    std::list<std::unique_ptr<ExecOp>> retired_;
    bool serving_ = false;
    bool activity_ = false;
    int missed_keepalives_ = 0;
    std::chrono::steady_clock::time_point next_keepalive_;
};

}  // namespace kivoro::remote
