/*
 * Keeps one SSH session on a thread of its own: other threads hand it work as posted closures or
 * queued SFTP packets, and that thread makes the libssh calls. Logging in runs as one such task,
 * which leaves the TCP connect to a second thread because a name lookup can hang. Once logged in,
 * the session thread alternates between running tasks and a poll turn that writes packets, moves
 * commands forward and checks that the server still answers. A command's result travels through a
 * shared state with its own mutex and condition variable, so a waiter can give up without
 * disturbing the session. start() has to come before any connect or command.
 */
#include "ssh/connection.hpp"

#include "kivoro/core/base/crypto_init.hpp"
#include "kivoro/core/base/utf8_path.hpp"
#include "ssh/net.hpp"

namespace kivoro::remote {

using Clock = std::chrono::steady_clock;

namespace {

void name_thread() { net::name_this_thread("ssh"); }

// Time left in milliseconds, held between 0 and cap: 3 seconds left with a cap of 500 gives 500,
// and a deadline already past gives 0. A negative number must not get out, since poll calls take
// it as "wait for ever".
int remaining_ms(Clock::time_point deadline, int cap) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, cap));
}

// Whole seconds, rounded down: 1500 ms reads "1".
std::string seconds_text(std::chrono::milliseconds limit) { return std::to_string(limit.count() / 1000); }

constexpr const char* preferred_ciphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

// Gathers 6 bits per character and emits a byte as soon as 8 are there. "TWFu" has the values 19,
// 22, 5, 46: after two characters 12 bits are held and the top 8 give 77 ('M'), then come 97 ('a')
// and 110 ('n').
std::vector<std::uint8_t> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        // Padding, line breaks and other foreign characters are skipped, not refused. Leftover
        // bits are dropped at the end: "TQ==" yields 77 and leaves 4 bits unused.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // acc is not masked: bits already emitted stay above the new ones, the cast cuts them
            // off here, and in time they shift out of the unsigned 32-bit value.
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// A failure to connect other than a refused login.
SshConnection::LoginFailure connect_failure(std::string text) { return {ConnectErrorKind::Failed, std::move(text)}; }

}  // namespace

// --- The connector thread ------------------------------------------------

struct ConnectJob {
    // Guards the fields below. The job is held by shared_ptr on both the waiting and the
    // connecting side, so it lasts until the slower of the two is through with it.
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    // Set by the waiter when its deadline passes. From then on nobody will read fd, so the
    // connector has to close the socket it gets.
    bool abandoned = false;
    net::Socket fd = net::no_socket;
    std::string error;
};

// The connector runs one connect at a time. Every step of a connect ends by
// its deadline except the system's name lookup, which cannot be interrupted:
// only while `resolving` may the thread outlive its connection.
struct ConnectorState {
    // Guards tasks, stop and resolving, which the connector thread shares with the session thread
    // and the destructor.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    bool resolving = false;
    std::thread thread;

    void run() {
        name_thread();
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stop || !tasks.empty(); });
            // stop is looked at before the queue, so connects still waiting are dropped at
            // shutdown.
            if (stop) return;
            auto task = std::move(tasks.front());
            tasks.pop_front();
            // Raised under the same lock that takes the task, before any lookup can begin. The
            // destructor reads it under that lock too, so it cannot take a thread about to enter a
            // lookup for one it may join.
            resolving = true;
            lock.unlock();
            task();
            lock.lock();
            resolving = false;
        }
    }
};

namespace {

void resolve_and_connect(ConnectorState& connector, const std::string& host, std::uint16_t port,
                         Clock::time_point deadline, const std::shared_ptr<ConnectJob>& job) {
    // The callback marks the end of the name lookup. After it the deadline bounds what is left,
    // and the destructor may wait for this thread again.
    auto connected = net::connect_tcp(host, port, deadline, [&connector] {
        std::lock_guard lock(connector.mutex);
        connector.resolving = false;
    });
    std::lock_guard lock(job->mutex);
    // The waiter sets abandoned under this same mutex, so the socket ends up with exactly one
    // owner: it is either closed here or handed over through job->fd.
    if (job->abandoned) {
        if (connected) net::close_socket(connected.value());
        return;
    }
    job->fd = connected ? connected.value() : net::no_socket;
    if (!connected) job->error = connected.error().message;
    job->finished = true;
    job->cv.notify_all();
}

}  // namespace

// --- Command channels ------------------------------------------------------

struct SshConnection::ExecOp {
    // Shared with the caller waiting for the command; its mutex guards the output, the exit status
    // and the failure.
    std::shared_ptr<ExecState> state;
    std::string command;
    ssh_channel channel = nullptr;
    // advance_execs moves the phase forward. The libssh calls do not block, so a command may stay
    // in Opening or Requesting over several turns.
    enum class Phase { Opening, Requesting, Running } phase = Phase::Opening;
    // Set when the server closes the channel. It decides whether this record may be erased at the
    // end or has to be kept in retired_.
    bool closed = false;
    bool overflowed = false;  // printed past kMaxCommandOutput: ended at the next turn
    SshConnection* owner = nullptr;
    // libssh keeps the address of this struct, and its userdata points at the ExecOp. The record
    // must therefore not move while the channel can call back, which is why it lives on the heap
    // and changes lists by splice.
    ssh_channel_callbacks_struct callbacks{};
};

// --- Life cycle ---------------------------------------------------------

SshConnection::SshConnection(const SshOptions& options)
    : options_(options),
      sftp_([this](std::string packet) { return send_sftp(std::move(packet)); },
            SftpOptions{options.sftp_request_limit, 32768}) {}

// The wake sockets come first because the session thread is woken through them. If a thread cannot
// be created, std::thread throws and the error is returned; a connector already running by then is
// joined by the destructor.
core::Done SshConnection::start() {
    if (auto opened = net::open_wake_pair(wake_fds_); !opened) return opened;
    try {
        connector_ = std::make_shared<ConnectorState>();
        // The thread holds its own reference to the state, so a thread detached during a name
        // lookup still has a valid mutex and queue after the connection is gone.
        connector_->thread = std::thread([c = connector_] { c->run(); });
        io_thread_ = std::thread([this] { io_main(); });
    } catch (const std::system_error& e) { return core::failed(e.what()); }
    return core::done();
}

SshConnection::~SshConnection() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    wake();
    // The session thread goes first, since it hands work to the connector and reads the wake
    // sockets. If it is in the middle of a login, the join lasts until that login task returns.
    if (io_thread_.joinable()) io_thread_.join();
    if (connector_) {
        bool resolving = false;
        {
            std::lock_guard lock(connector_->mutex);
            connector_->stop = true;
            resolving = connector_->resolving;
        }
        connector_->cv.notify_all();
        // A name lookup cannot be interrupted: that thread finishes on its own
        // and closes what it connected. Any other step ends by its deadline.
        if (connector_->thread.joinable()) {
            if (resolving) connector_->thread.detach();
            else connector_->thread.join();
        }
    }
    for (net::Socket s : wake_fds_) net::close_socket(s);
}

// Tasks run on the session thread in the order they were posted. Both signals are needed: the
// condition variable reaches a thread that is not serving yet, the wake socket one that sits in
// the poll.
void SshConnection::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    wake();
}

void SshConnection::wake() {
    if (wake_fds_[1] != net::no_socket) net::send_wake(wake_fds_[1]);
}

int SshConnection::on_wake(socket_t fd, int, void*) {
    // The bytes carry no meaning; ending the poll was their purpose. Left unread, they would make
    // each following poll return at once.
    net::drain_wake(fd);
    return 0;
}

// --- The session thread ----------------------------------------------------

void SshConnection::io_main() {
    name_thread();
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock lock(mutex_);
            // The thread sleeps here only while there is no session to poll; otherwise the waiting
            // happens inside serve(). It writes serving_ and lost_ itself, under mutex_, so its
            // own reads elsewhere need no lock.
            if (!serving_ || lost_) cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
            if (stop_) break;
            // The whole queue is taken at once and run without the mutex. login_steps locks mutex_
            // itself, so running it under the lock would deadlock.
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
        if (serving_ && !lost_) serve();
    }
    // Shutting down: channels first, then the session.
    for (auto& op : execs_) {
        drop_channel(*op);
        std::lock_guard lock(op->state->mutex);
        // Waiters are released with what was gathered so far; no failure is recorded here.
        op->state->finished = true;
        op->state->cv.notify_all();
    }
    execs_.clear();
    retired_.clear();
    sftp_.on_closed("the connection was closed");
    if (sftp_channel_) ssh_channel_free(sftp_channel_);
    if (event_) {
        // The wake socket and the session join the event at the very end of login_steps, just
        // before serving_ is set. After a login that failed earlier there is nothing to take out.
        if (session_ && serving_) {
            ssh_event_remove_fd(event_, wake_fds_[0]);
            ssh_event_remove_session(event_, session_);
        }
        ssh_event_free(event_);
    }
    if (session_) {
        if (ssh_is_connected(session_)) ssh_silent_disconnect(session_);
        ssh_free(session_);
    }
}

// One turn of the loop. Packets and commands are moved on before the poll, so that nothing ready
// waits for it, and again after it, because what the poll brought may have opened a window or a
// channel.
void SshConnection::serve() {
    flush_sftp();
    advance_execs();
    keepalive_tick();
    if (lost_) return;
    int timeout = remaining_ms(next_keepalive_, 500);
    bool more_to_send = false;
    {
        std::lock_guard lock(mutex_);
        // Counts work queued since the flush above, for which the poll must not wait. Packets left
        // in sftp_pending_ do not count: they wait for the server to widen the window, and that
        // message ends the poll by itself.
        more_to_send = !sftp_out_.empty() || !tasks_.empty();
    }
    if (more_to_send) timeout = 0;
    ssh_event_dopoll(event_, timeout);
    // Checked before anything else is written, since the steps below would work on a dead session.
    if (!ssh_is_connected(session_) || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
        connection_lost(ssh_get_error(session_));
        return;
    }
    keep_receive_window_open();
    flush_sftp();
    advance_execs();
}

// Any channel data since the last tick resets the count. With a keepalive_limit of 3, three quiet
// ticks in a row are borne and the fourth ends the connection, because the count of 4 is the first
// above the limit.
void SshConnection::keepalive_tick() {
    if (Clock::now() < next_keepalive_) return;
    // Counted from now and not from the tick that was due, so a loop held up for a while does not
    // make up for lost ticks in a burst.
    next_keepalive_ = Clock::now() + options_.keepalive_interval;
    if (activity_) {
        missed_keepalives_ = 0;
    } else if (++missed_keepalives_ > options_.keepalive_limit) {
        connection_lost("the server stopped answering");
        return;
    }
    activity_ = false;
    sftp_.ping();
}

// Takes a packet from any thread and returns without waiting for it to be written. False means the
// packet was not queued: the login is not complete, or the connection is lost or closing.
bool SshConnection::send_sftp(std::string packet) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (lost_ || stop_ || !serving_) return false;
        was_empty = sftp_out_.empty();
        sftp_out_.push_back(std::move(packet));
    }
    // One wake-up per batch: the session thread takes every queued packet
    // when it wakes, so a packet behind others needs no wake-up of its own.
    if (was_empty) wake();
    return true;
}

// Moves the queue into sftp_pending_, which belongs to the session thread, so the mutex is not
// held while writing. Then it writes as far as the server's window allows. A 40,000-byte packet
// meeting a window of 32,768 goes out in part; the offset stays at 32,768 and a later call sends
// the other 7,232 bytes.
void SshConnection::flush_sftp() {
    {
        std::lock_guard lock(mutex_);
        while (!sftp_out_.empty()) {
            sftp_pending_.push_back(std::move(sftp_out_.front()));
            sftp_out_.pop_front();
        }
    }
    if (!sftp_channel_) return;
    while (!sftp_pending_.empty()) {
        const std::string& front = sftp_pending_.front();
        const std::uint32_t window = ssh_channel_window_size(sftp_channel_);
        if (window == 0) break;
        // The smallest of three: the rest of this packet, the window, and 1 MiB per write.
        const std::size_t n = std::min<std::size_t>(
            {front.size() - sftp_pending_offset_, window, std::size_t(1) << 20});
        const int wrote = ssh_channel_write(sftp_channel_, front.data() + sftp_pending_offset_,
                                            static_cast<std::uint32_t>(n));
        if (wrote == SSH_ERROR) {
            // A packet may have gone out in part, and the server would read whatever follows as
            // its remainder. So the file service is given up as a whole and the queue dropped.
            sftp_.on_closed(std::string("writing to the file service failed: ") + ssh_get_error(session_));
            sftp_pending_.clear();
            sftp_pending_offset_ = 0;
            return;
        }
        if (wrote == 0) break;
        sftp_pending_offset_ += static_cast<std::size_t>(wrote);
        if (sftp_pending_offset_ == front.size()) {
            sftp_pending_.pop_front();
            sftp_pending_offset_ = 0;
        }
    }
}

void SshConnection::keep_receive_window_open() {
    // libssh tops the channel's receive window up to about 1.2 MB only, which
    // caps a download at that much per round trip; asking to read more than
    // the window (nothing is buffered: the callbacks take every byte) makes it
    // offer the server a window of the transfer's size.
    if (!sftp_channel_ || sftp_received_ < receive_window / 4) return;
    sftp_received_ = 0;
    // Allocated at the first top-up, so a connection that receives little does without the buffer.
    if (!receive_scratch_) receive_scratch_ = std::make_unique<char[]>(receive_window);
    // Called for its effect on the window, so the result is ignored. The timeout of 0 makes it
    // return at once; the buffer has to be as large as the count asked for.
    ssh_channel_read_timeout(sftp_channel_, receive_scratch_.get(), receive_window, 0, 0);
}

void SshConnection::connection_lost(const std::string& why) {
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that empties the queue: send_sftp refuses from here on, so no
        // packet can slip in after the clear.
        lost_ = true;
        sftp_out_.clear();
    }
    sftp_.on_closed("the connection to the server was lost (" + why + ")");
    // Commands keep what they gathered; the server's exit status never came.
    for (auto& op : execs_) finish_exec(*op);
    retired_.splice(retired_.end(), execs_);
    // Disconnecting frees every channel of the session: let go of ours first,
    // so that nothing frees it a second time at shutdown.
    if (sftp_channel_) {
        ssh_channel_free(sftp_channel_);
        // The null pointer makes flush_sftp and the shutdown code pass over the freed channel.
        // session_ itself stays until shutdown, so its error text can still be read.
        sftp_channel_ = nullptr;
    }
    if (ssh_is_connected(session_)) ssh_silent_disconnect(session_);
}

StoreError SshConnection::connection_error() const {
    // Tells a dead connection from a request the server turned down on a live one: the first is
    // BrokenPipe, the second Other. session_ is null until login_steps has made it.
    const bool gone = lost_ || !session_ || !ssh_is_connected(session_);
    return {gone ? ErrorKind::BrokenPipe : ErrorKind::Other,
            std::string("The server connection failed: ") +
                (session_ ? ssh_get_error(session_) : "the connection is closed")};
}

// --- SFTP channel callbacks --------------------------------------------------

int SshConnection::on_sftp_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    auto* c = static_cast<SshConnection*>(self);
    c->activity_ = true;
    // Error-stream bytes count as traffic and towards the window but are not parsed. Returning the
    // full length tells libssh that everything was taken; a smaller number would leave the rest in
    // its buffer.
    c->sftp_received_ += len;
    if (!is_stderr) c->sftp_.on_data(std::string_view(static_cast<const char*>(data), len));
    return static_cast<int>(len);
}

void SshConnection::on_sftp_close(ssh_session, ssh_channel, void* self) {
    static_cast<SshConnection*>(self)->sftp_.on_closed("the server closed the file service");
}

// --- Commands -------------------------------------------------------------

std::shared_ptr<ExecState> SshConnection::exec(const std::string& command) {
    // Returns at once. The caller waits on state->cv, and failures too are reported through the
    // state, since the channel is made later on the session thread.
    auto state = std::make_shared<ExecState>();
    post([this, state, command] {
        // Without this answer the waiter would sit until its deadline, or for ever if it has none,
        // as commands are not moved on without a live session.
        if (lost_ || !serving_) {
            std::lock_guard lock(state->mutex);
            state->failure = connection_error();
            state->finished = true;
            state->cv.notify_all();
            return;
        }
        auto op = std::make_unique<ExecOp>();
        op->state = state;
        op->command = command;
        op->owner = this;
        op->channel = ssh_channel_new(session_);
        if (!op->channel) {
            std::lock_guard lock(state->mutex);
            state->failure = connection_error();
            state->finished = true;
            state->cv.notify_all();
            return;
        }
        ssh_callbacks_init(&op->callbacks);
        op->callbacks.userdata = op.get();
        op->callbacks.channel_data_function = &SshConnection::on_exec_data;
        op->callbacks.channel_close_function = &SshConnection::on_exec_close;
        op->callbacks.channel_exit_status_function = &SshConnection::on_exec_status;
        // Registered before the channel is opened, so that output, exit status and close are
        // caught even when they arrive together with the reply to the request. advance_execs does
        // the opening in a later step.
        ssh_set_channel_callbacks(op->channel, &op->callbacks);
        execs_.push_back(std::move(op));
    });
    return state;
}

// For a caller that gives up on a command. finished is not set here, so nobody may still be
// waiting on the state. A command that ended in the meantime is no longer in execs_, and the
// search then finds nothing.
void SshConnection::release(const std::shared_ptr<ExecState>& state) {
    post([this, state] {
        for (auto it = execs_.begin(); it != execs_.end(); ++it) {
            if ((*it)->state != state) continue;
            retire(it);
            break;
        }
    });
}

void SshConnection::retire(std::list<std::unique_ptr<ExecOp>>::iterator it) {
    ExecOp& op = **it;
    const bool server_closed = op.closed;
    drop_channel(op);
    // Once the server has closed its side, no more messages come for this channel and the record
    // can go.
    if (server_closed) {
        execs_.erase(it);
        return;
    }
    // libssh may still hold the channel until the server closes it; the
    // record stays (small) until the session ends, whatever libssh does.
    op.command.clear();
    op.command.shrink_to_fit();
    // splice moves the list node and not the record, so an address libssh may still hold stays
    // valid.
    retired_.splice(retired_.end(), execs_, it);
}

void SshConnection::drop_channel(ExecOp& op) {
    if (!op.channel) return;
    // libssh keeps a channel the server has not closed yet and still delivers
    // its messages: nothing of ours may be called for it from here on.
    ssh_remove_channel_callbacks(op.channel, &op.callbacks);
    // Closing sends a message to the server, so it is done only on a live session with an open
    // channel.
    if (ssh_is_connected(session_) && ssh_channel_is_open(op.channel)) ssh_channel_close(op.channel);
    ssh_channel_free(op.channel);
    // Makes a second call for the same record do nothing.
    op.channel = nullptr;
}

int SshConnection::on_exec_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* o) {
    auto* op = static_cast<ExecOp*>(o);
    op->owner->activity_ = true;
    std::lock_guard lock(op->state->mutex);
    // Past the cap nothing more is kept; the channel is closed at the loop's next turn.
    if (op->overflowed || op->state->out.size() + op->state->err.size() + len > kMaxCommandOutput) {
        // Both streams count towards one limit, and a piece that would cross it is dropped whole:
        // with 10 bytes of room, a piece of 32 adds none. The failure is written once, at the
        // first crossing; later pieces are still reported as taken.
        if (!op->overflowed)
            op->state->failure = StoreError{
                ErrorKind::Other,
                "The command printed more than " + std::to_string(kMaxCommandOutput) + " bytes, so it was ended."};
        op->overflowed = true;
        return static_cast<int>(len);
    }
    (is_stderr ? op->state->err : op->state->out).append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
}

// Only leaves a note: this runs inside libssh's handling of the channel, so advance_execs frees it
// later, outside the callback.
void SshConnection::on_exec_close(ssh_session, ssh_channel, void* o) { static_cast<ExecOp*>(o)->closed = true; }

void SshConnection::on_exec_status(ssh_session, ssh_channel, int status, void* o) {
    auto* op = static_cast<ExecOp*>(o);
    std::lock_guard lock(op->state->mutex);
    // Does not end the command, since output and the close may still follow. A command killed by a
    // signal sends no status, and the field then stays as it was.
    op->state->exit_status = static_cast<std::uint32_t>(status);
}

// The channel goes first, so no callback can change the results once finished tells the waiter to
// read them.
void SshConnection::finish_exec(ExecOp& op) {
    drop_channel(op);
    std::lock_guard lock(op.state->mutex);
    op.state->finished = true;
    op.state->cv.notify_all();
}

// Takes each command as far as it can go without waiting. A phase that succeeds falls through to
// the next within the same pass, while SSH_AGAIN matches neither branch and leaves the phase to be
// tried again next turn.
void SshConnection::advance_execs() {
    for (auto it = execs_.begin(); it != execs_.end();) {
        ExecOp& op = **it;
        bool finished = false;
        if (op.phase == ExecOp::Phase::Opening) {
            const int rc = ssh_channel_open_session(op.channel);
            if (rc == SSH_OK) {
                op.phase = ExecOp::Phase::Requesting;
            } else if (rc == SSH_ERROR) {
                // The lock ends with this branch; finish_exec below locks the same mutex and would
                // otherwise hang.
                std::lock_guard lock(op.state->mutex);
                op.state->failure = connection_error();
                finished = true;
            }
        }
        if (!finished && op.phase == ExecOp::Phase::Requesting) {
            const int rc = ssh_channel_request_exec(op.channel, op.command.c_str());
            if (rc == SSH_OK) {
                op.phase = ExecOp::Phase::Running;
            } else if (rc == SSH_ERROR) {
                // A refusal of the request (the server answered "failure" and
                // the connection is still up) is not a running command.
                std::lock_guard lock(op.state->mutex);
                op.state->failure = connection_error();
                finished = true;
            }
        }
        if (!finished && op.phase == ExecOp::Phase::Running &&
            (op.closed || op.overflowed || ssh_channel_is_closed(op.channel)))
            finished = true;
        if (finished) {
            const bool server_closed = op.closed;
            finish_exec(op);
            // Taken before the record leaves the list: after the splice, it would lead on through
            // retired_.
            auto next = std::next(it);
            if (server_closed) execs_.erase(it);
            else retired_.splice(retired_.end(), execs_, it);
            it = next;
        } else {
            ++it;
        }
    }
}

// --- Connecting and logging in ---------------------------------------------

SshConnection::LoginResult<std::monostate> SshConnection::connect_and_login(
    const SshTarget& target, const HostKeyChecker& checker, const std::string& address,
    const std::vector<std::string>& algorithms) {
    // The task holds its own references to these three, so its notify still works on living
    // objects if the waiter has already returned.
    auto result = std::make_shared<std::optional<LoginResult<Clock::time_point>>>();
    auto done_mutex = std::make_shared<std::mutex>();
    auto done_cv = std::make_shared<std::condition_variable>();
    post([=, this] {
        auto logged_in = login_steps(target, checker, address, algorithms);
        std::lock_guard lock(*done_mutex);
        result->emplace(std::move(logged_in));
        done_cv->notify_all();
    });
    // Set when the session thread began to open the channel, so one limit covers both that step
    // and the handshake below.
    Clock::time_point sftp_deadline;
    {
        std::unique_lock lock(*done_mutex);
        // Waits without a limit of its own: the network steps of the login each have a deadline.
        done_cv->wait(lock, [&] { return result->has_value(); });
        if (!**result) return (*result)->error();
        sftp_deadline = (*result)->value();
    }
    // The file service starts over the running poll loop.
    if (auto started = sftp_.start(sftp_deadline); !started) {
        if (started.error().kind == SftpFailure::Kind::Timeout)
            return connect_failure("The server took too long to open its file service.");
        return connect_failure("The server's file service did not start: " + sftp_failure_text(started.error()));
    }
    return std::monostate{};
}

// Returns false once the deadline has passed. Otherwise it waits at most 20 ms and returns true
// even if nothing came, and the caller repeats its libssh call. Only incoming data is watched, so
// the short slice also moves on a call held up by something else.
bool SshConnection::wait_socket(Clock::time_point deadline) {
    if (Clock::now() >= deadline) return false;
    net::wait_readable(ssh_get_fd(session_), remaining_ms(deadline, 20));
    return true;
}

core::Done SshConnection::open_tcp(const SshTarget& target, const std::string& address, Clock::time_point deadline,
                                   socket_t& fd) {
    auto job = std::make_shared<ConnectJob>();
    {
        std::lock_guard lock(connector_->mutex);
        // Host and port are copied because the task may run after this call has given up. The
        // plain pointer is enough for the connector: it owns the queue the task sits in, and a
        // shared_ptr there would form a cycle.
        connector_->tasks.push_back([c = connector_.get(), host = target.host, port = target.port, deadline, job] {
            resolve_and_connect(*c, host, port, deadline, job);
        });
    }
    connector_->cv.notify_all();
    std::unique_lock lock(job->mutex);
    // The deadline also covers time spent in the queue behind an earlier connect whose name lookup
    // still hangs.
    if (!job->cv.wait_until(lock, deadline, [&] { return job->finished; })) {
        job->abandoned = true;
        return core::failed(address + " did not answer within " + seconds_text(options_.connect_limit) + " seconds.");
    }
    if (job->fd == net::no_socket) {
        // A connect that failed because time ran out gets the same message as one that never
        // reported back.
        if (Clock::now() >= deadline)
            return core::failed(address + " did not answer within " + seconds_text(options_.connect_limit) +
                                " seconds.");
        return core::failed("Could not reach " + address + ": " + job->error);
    }
    fd = job->fd;
    return core::done();
}

SshConnection::LoginResult<Clock::time_point> SshConnection::login_steps(const SshTarget& target,
                                                                         const HostKeyChecker& checker,
                                                                         const std::string& address,
                                                                         const std::vector<std::string>& algorithms) {
    // 1. Connect and check the server's key.
    const auto deadline = Clock::now() + options_.connect_limit;
    socket_t fd = net::no_socket;
    if (auto opened = open_tcp(target, address, deadline, fd); !opened) return connect_failure(opened.error().message);
    core::keep_crypto_through_exit();
    session_ = ssh_new();
    event_ = ssh_event_new();
    if (!session_ || !event_) {
        // No session owns the socket yet, so it is closed by hand. Whichever of session_ and
        // event_ was made is freed when the session thread ends.
        net::close_socket(fd);
        return connect_failure("Could not start the SSH connection: out of memory");
    }
    set_session_options(target, fd, algorithms);
    if (auto shaken = exchange_keys(address, deadline); !shaken) return shaken.error();
    auto server_key = read_server_key(address);
    if (!server_key) return server_key.error();
    // The checker runs between two deadlines: the connect limit is no longer looked at and the
    // login limit starts after it returns, so a slow decision costs the login no time. The
    // password has not been sent yet.
    if (!check_server_key(checker, server_key.value()))
        return connect_failure("Could not connect to " + address + ": the server's key was refused.");

    // 2. Log in.
    if (auto logged_in = authenticate(target, Clock::now() + options_.login_limit); !logged_in)
        return logged_in.error();

    // 3. The file service's channel; the SFTP handshake follows on the caller's thread.
    const auto sftp_deadline = Clock::now() + options_.sftp_start_limit;
    if (auto opened = open_file_service(sftp_deadline); !opened) return opened.error();
    // Up to here each step waited on the socket by itself; from now on the polling is done in
    // serve().
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(event_, wake_fds_[0], net::readable, &SshConnection::on_wake, this);
    next_keepalive_ = Clock::now() + options_.keepalive_interval;
    {
        std::lock_guard lock(mutex_);
        // Set last, when everything serve() uses is in place. It also opens send_sftp to the
        // caller's thread, which the SFTP handshake needs.
        serving_ = true;
    }
    return sftp_deadline;
}

void SshConnection::set_session_options(const SshTarget& target, socket_t& fd,
                                        const std::vector<std::string>& algorithms) {
    int no = 0;
    const int port = target.port;
    std::string joined;
    // Builds the comma-separated list libssh expects: "ssh-ed25519" and "rsa-sha2-512" become
    // "ssh-ed25519,rsa-sha2-512".
    for (const auto& a : algorithms) joined += (joined.empty() ? "" : ",") + a;
    // Keeps libssh from reading the user's and the system's ssh configuration, which could change
    // the settings made here.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_HOST, target.host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session_, SSH_OPTIONS_USER, target.user.c_str());
    // The server's key is judged by the HostKeyChecker, so libssh gets no known-hosts files of its
    // own to consult.
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, joined.c_str());
    // The same ciphers libssh offers, AES-GCM first: with the processor's AES
    // instructions it costs a fraction of libssh's own ChaCha20-Poly1305.
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, preferred_ciphers);
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, preferred_ciphers);
    // libssh uses the connected socket instead of looking up the host and dialling itself.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    // Makes the calls return SSH_AGAIN instead of blocking. The loops around wait_socket rely on
    // it to keep their deadlines.
    ssh_set_blocking(session_, 0);
}

SshConnection::LoginResult<std::monostate> SshConnection::exchange_keys(const std::string& address,
                                                                        Clock::time_point deadline) {
    int rc = SSH_AGAIN;
    while ((rc = ssh_connect(session_)) == SSH_AGAIN) {
        if (!wait_socket(deadline))
            return connect_failure(address + " did not answer within " + seconds_text(options_.connect_limit) +
                                   " seconds.");
    }
    if (rc == SSH_OK) return std::monostate{};
    const std::string error = ssh_get_error(session_);
    // libssh names failures of the network stream "Socket error: ..." and the like.
    const bool network = error.find("Socket error") != std::string::npos ||
                         error.find("onnection") != std::string::npos ||
                         error.find("disconnected") != std::string::npos;
    return connect_failure((network ? "Could not reach " : "Could not connect to ") + address + ": " + error);
}

SshConnection::LoginResult<ServerKey> SshConnection::read_server_key(const std::string& address) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK)
        return connect_failure("Could not connect to " + address + ": " + ssh_get_error(session_));
    ServerKey server_key;
    const ssh_keytypes_e type = ssh_key_type(key);
    const char* type_name = ssh_key_type_to_char(type);
    server_key.algorithm = type_name ? type_name : "unknown";
    server_key.is_certificate = server_key.algorithm.find("-cert-v01@openssh.com") != std::string::npos;
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
        server_key.blob = base64_decode(base64);
        ssh_string_free_char(base64);
    }
    ssh_key_free(key);
    return server_key;
}

SshConnection::LoginResult<std::monostate> SshConnection::open_file_service(Clock::time_point deadline) {
    sftp_channel_ = ssh_channel_new(session_);
    if (!sftp_channel_)
        return connect_failure(std::string("The server would not open a session: ") + ssh_get_error(session_));
    int rc = SSH_AGAIN;
    while ((rc = ssh_channel_open_session(sftp_channel_)) == SSH_AGAIN) {
        if (!wait_socket(deadline)) return connect_failure("The server took too long to open its file service.");
    }
    if (rc != SSH_OK)
        return connect_failure(std::string("The server would not open a session: ") + ssh_get_error(session_));
    ssh_callbacks_init(&sftp_callbacks_);
    sftp_callbacks_.userdata = this;
    sftp_callbacks_.channel_data_function = &SshConnection::on_sftp_data;
    sftp_callbacks_.channel_close_function = &SshConnection::on_sftp_close;
    ssh_set_channel_callbacks(sftp_channel_, &sftp_callbacks_);
    // The reply to the request is not awaited: a refusal shows when the file service does not start.
    rc = ssh_channel_request_subsystem(sftp_channel_, "sftp");
    // SSH_AGAIN is the usual result here, as the reply has not come yet, and it passes. An error
    // counts only if the connection or the channel is gone with it.
    if (rc == SSH_ERROR && (!ssh_is_connected(session_) || !ssh_channel_is_open(sftp_channel_)))
        return connect_failure("The server has no SFTP file service for this account.");
    return std::monostate{};
}

// Gives libssh's login result, and a failure only when time runs out. With no key file set, or one
// that cannot be loaded, it answers "denied", so the caller goes on to the password.
core::Outcome<int> SshConnection::authenticate_by_key(Clock::time_point deadline) {
    if (options_.identity_file.empty()) return SSH_AUTH_DENIED;
    ssh_key key = nullptr;
    // No passphrase and no way to ask for one are passed, so a key locked with a passphrase does
    // not load.
    if (ssh_pki_import_privkey_file(core::path_text(options_.identity_file).c_str(), nullptr, nullptr, nullptr, &key) !=
        SSH_OK)
        return SSH_AUTH_DENIED;
    int rc = SSH_AUTH_AGAIN;
    while ((rc = ssh_userauth_publickey(session_, nullptr, key)) == SSH_AUTH_AGAIN) {
        if (!wait_socket(deadline)) break;
    }
    ssh_key_free(key);
    // The loop was left by its deadline. Testing it after the loop lets the key be freed in one
    // place for every outcome.
    if (rc == SSH_AUTH_AGAIN) return core::failed("the login took too long");
    return rc;
}

// Tries the key, then the password, then the keyboard-interactive dialogue, all under one
// deadline. A "no" from the server becomes LoginRefused; timeouts and protocol errors become
// Failed, so a wrong password can be told from a broken connection.
SshConnection::LoginResult<std::monostate> SshConnection::authenticate(const SshTarget& target,
                                                                       Clock::time_point deadline) {
    const std::string too_long = "The server took too long to answer the login.";
    auto refusal = [](std::string text) { return LoginFailure{ConnectErrorKind::LoginRefused, std::move(text)}; };
    const std::string refused = "The server refused the user name or password for " + target.user + ".";
    auto login_failed = [&] { return connect_failure(std::string("The login failed: ") + ssh_get_error(session_)); };
    int rc = SSH_AUTH_AGAIN;

    const auto by_key = authenticate_by_key(deadline);
    if (!by_key) return connect_failure(too_long);
    if (by_key.value() == SSH_AUTH_SUCCESS) return std::monostate{};
    if (by_key.value() == SSH_AUTH_ERROR) return login_failed();

    while ((rc = ssh_userauth_password(session_, nullptr, target.password.c_str())) == SSH_AUTH_AGAIN)
        if (!wait_socket(deadline)) return connect_failure(too_long);
    if (rc == SSH_AUTH_SUCCESS) return std::monostate{};
    if (rc == SSH_AUTH_ERROR) return login_failed();

    // The server names its methods when it refuses an attempt, so the list is read only after one
    // has been made.
    const int methods = ssh_userauth_list(session_, nullptr);
    if (!(methods & SSH_AUTH_METHOD_INTERACTIVE)) {
        // If the server does take passwords, this one was wrong; otherwise the message names the
        // methods it offers.
        if (methods & SSH_AUTH_METHOD_PASSWORD) return refusal(refused);
        std::string names;
        for (const auto& n : auth_method_names(methods)) names += (names.empty() ? "" : ", ") + n;
        return refusal("The server does not accept a password for " + target.user + " (it offers: " + names + ").");
    }

    while ((rc = ssh_userauth_kbdint(session_, nullptr, nullptr)) == SSH_AUTH_AGAIN)
        if (!wait_socket(deadline)) return connect_failure(too_long);
    // A server may ask in several rounds. Typically turn 0 answers the password prompt, turn 1
    // meets a round without prompts and sends nothing, and turn 2 finds the success.
    for (int turn = 0; turn < 4; ++turn) {
        if (rc == SSH_AUTH_SUCCESS) return std::monostate{};
        if (rc == SSH_AUTH_ERROR) return login_failed();
        if (rc != SSH_AUTH_INFO) return refusal(refused);
        const int prompts = ssh_userauth_kbdint_getnprompts(session_);
        // A negative prompt count, libssh's sign of an error, is treated as no prompts.
        const auto answers = keyboard_answers(prompts > 0 ? static_cast<std::size_t>(prompts) : 0, target);
        for (std::size_t i = 0; i < answers.size(); ++i)
            if (ssh_userauth_kbdint_setanswer(session_, static_cast<unsigned>(i), answers[i].c_str()) < 0)
                return login_failed();
        while ((rc = ssh_userauth_kbdint(session_, nullptr, nullptr)) == SSH_AUTH_AGAIN)
            if (!wait_socket(deadline)) return connect_failure(too_long);
    }
    // The reply to the fourth set of answers is not looked at.
    return refusal(refused);
}

}  // namespace kivoro::remote
