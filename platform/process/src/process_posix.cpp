/*
 * Starts and watches child processes through posix_spawn and waitpid. Child::start first lists
 * what the new process does to its descriptors and folder, then builds argv and the environment,
 * then spawns. The read ends of the pipes pass into the returned Child, and from there to the
 * caller through take_output and take_errors. The write ends close here when start returns, which
 * is what lets Pipe::read_all see the end of the output. poll and kill_and_wait share pid_ and
 * reaped_, so that a process number is not used again once its end has been collected.
 */
#ifndef _WIN32

#include "kivoro/process/process.hpp"

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivoro::process {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// The inherited environment with `added` put in (a name present takes the new value).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::string> env;
    // Inherited entries whose name is in `added` are left out here, so the second loop need not
    // look for old values.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : added) replaced = replaced || n == name;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [n, v] : added) {
        bool again = false;  // the last of two equal names wins
        // With A=1 and then A=2 in `added`, the second round rewrites the entry the first one
        // made, and the child sees A=2 once.
        for (std::string& e : env)
            if (e.starts_with(n + "=")) {
                e = n + "=" + v;
                again = true;
            }
        if (!again) env.push_back(n + "=" + v);
    }
    return env;
}

}  // namespace

Pipe::Pipe(Pipe&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}
Pipe::~Pipe() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Pipe::read_all() {
    std::string bytes;
    char buf[65536];
    while (fd_ >= 0) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // A signal can interrupt the read before any byte came, which is not the end. Zero means
        // no writer is left; any other error also ends the loop, with the bytes read so far.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return bytes;
}

std::variant<Child, int> Child::start(const Command& command, bool capture_output) {
    SpawnActions sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    Fd out_read, out_write, err_read, err_write;
    if (capture_output) {
        int p[2];
        // O_CLOEXEC keeps these descriptors out of the started program. The copies that dup2 makes
        // as 1 and 2 do not carry the flag and stay open there.
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        out_read = Fd(p[0]);
        out_write = Fd(p[1]);
        if (::pipe2(p, O_CLOEXEC) != 0) return errno;
        err_read = Fd(p[0]);
        err_write = Fd(p[1]);
        posix_spawn_file_actions_adddup2(&sa.actions, out_write.fd, 1);
        posix_spawn_file_actions_adddup2(&sa.actions, err_write.fd, 2);
    } else {
        for (int fd : {1, 2})
            if (!command.own_streams || ::fcntl(fd, F_GETFD) == -1)
                posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", O_WRONLY, 0);
    }
    if (command.working_folder) posix_spawn_file_actions_addchdir_np(&sa.actions, command.working_folder->c_str());

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program);
    for (const Argument& a : command.args) argv_text.push_back(a.text);
    std::vector<char*> argv;
    // Pointers are taken once argv_text is complete: a later push_back could move the strings and
    // leave the pointers dangling.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(command.env);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool bare = command.program.find('/') == std::string::npos;
    // Both spawn calls return the error number instead of setting errno, so rc is what the caller
    // gets. An empty name fails as a missing file without a spawn.
    const int rc = command.program.empty() ? ENOENT
                   : bare
                       ? ::posix_spawnp(&pid, command.program.c_str(), &sa.actions, nullptr, argv.data(), envp.data())
                       : ::posix_spawn(&pid, command.program.c_str(), &sa.actions, nullptr, argv.data(), envp.data());
    if (rc != 0) return rc;

    Child child;
    child.pid_ = pid;
    if (capture_output) {
        child.out_.emplace(Pipe());
        child.out_->fd_ = out_read.release();
        child.err_.emplace(Pipe());
        child.err_->fd_ = err_read.release();
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = other.reaped_;
    }
    return *this;
}

Child::~Child() = default;

Status Child::poll() {
    Status s;
    // After reaping, the system may give the number to another process, so it is not asked about
    // again. The end is therefore reported by one call, and later calls give ECHILD.
    if (pid_ < 0 || reaped_) {
        s.error = ECHILD;
        return s;
    }
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got < 0) {
            if (errno == EINTR) continue;
            s.error = errno;
            return s;
        }
        if (got == pid_) {
            reaped_ = true;
            s.ended = true;
            // A child ended by SIGKILL (9) reads 128 + 9 = 137, as in a shell.
            s.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
        }
        return s;
    }
}

void Child::kill_and_wait() {
    if (pid_ < 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    reaped_ = true;
}

// exchange leaves the member empty, so a second call gives none; a plain move would leave a Pipe
// without a descriptor behind.
std::optional<Pipe> Child::take_output() { return std::exchange(out_, std::nullopt); }
std::optional<Pipe> Child::take_errors() { return std::exchange(err_, std::nullopt); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 both iterators are argv itself and the result is empty.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::filesystem::path> system_program(std::string_view) { return std::nullopt; }

}  // namespace kivoro::process

#endif
