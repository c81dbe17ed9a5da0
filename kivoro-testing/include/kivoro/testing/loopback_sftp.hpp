// The loopback SFTP servers of the SSH tests and benchmarks, without
// GoogleTest: OpenSSH's sshd and ProFTPD's mod_sftp of scripts/services.d.
// A service's KEY=VALUE lines come from the environment when scripts/test
// started it (KIVORO_TEST_SSH_*, KIVORO_TEST_PROFTPD_*), else from starting
// its script once for this program; it is stopped by stop(), with the
// object, or when the program dies. Scripts are found below
// $KIVORO_SOURCE_DIR, else the current folder. On Windows (under Wine) a
// program cannot start a Linux server: there only the environment names one
// (scripts/test-windows passes it on), and the servers' paths are the Linux
// ones, reached through the current drive (Wine's Z:, the whole Linux tree).
// One thread at a time per service (the first start is not guarded). A service
// that cannot start has port 0.
#pragma once

#include <memory>

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <iostream>
#else
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"

namespace kivoro::remote::test {

struct SshServer {
    std::string host;
    std::uint16_t port = 0, kbd_port = 0, pubkey_port = 0, nocmd_port = 0, mute_port = 0, nosftp_port = 0;
    std::string user, password;
    std::filesystem::path key, host_key_pub, ecdsa_key_pub;
};

// The loopback ProFTPD mod_sftp server, a second SFTP server that answers
// some requests differently and refuses commands.
struct ProftpdServer {
    std::string host;
    std::uint16_t port = 0, norename_port = 0;  // with and without posix-rename
    std::string user, password;
    std::string system_user;  // who its files belong to (its login exists only in its own user file)
    std::filesystem::path key, host_key_pub, trace_log;
};

#ifndef _WIN32
// What `command` prints on its standard output (sh -c).
inline std::string run_shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}
#endif

template <class Server>
class LoopbackService {
public:
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;
    virtual ~LoopbackService() { stop(); }

    // The running server; its port is 0 when none could be started.
    const Server& server() {
        if (!ready_) {
            ready_ = true;
            auto vars = start_service();
            if (!vars.empty()) server_ = parse(vars);
        }
        return server_;
    }

    // Stops the server this program started (nothing when scripts/test did).
    void stop() {
#ifndef _WIN32
        if (!state_.empty()) {
            run_shell("bash '" + script() + "' stop '" + state_.string() + "' 2>&1");
            std::error_code ec;
            std::filesystem::remove_all(state_, ec);
            state_.clear();
        }
#endif
    }

protected:
    LoopbackService(std::string name, std::vector<std::string> keys) : name_(std::move(name)), keys_(std::move(keys)) {}

    static std::uint16_t port_of(const std::string& text) { return static_cast<std::uint16_t>(std::stoi(text)); }

private:
    // The service's lines, empty when it could not be started.
    std::map<std::string, std::string> start_service() {
        std::map<std::string, std::string> vars;
        for (const auto& name : keys_)
            if (const char* v = std::getenv(name.c_str())) vars[name] = v;
        if (vars.count(keys_[1])) return vars;
#ifdef _WIN32
        return {};
#else
        std::string dir = "/tmp/kivoro-" + name_ + "-XXXXXX";
        if (!::mkdtemp(dir.data())) return {};
        state_ = dir;
        // Given this program's id, the server also goes when the program dies without stop().
        std::istringstream lines(run_shell("bash '" + script() + "' start '" + state_.string() + "' " +
                                           std::to_string(::getpid()) + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
        if (!vars.count(keys_[1])) return {};
        return vars;
#endif
    }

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

class SshdService : public LoopbackService<SshServer> {
public:
    SshdService()
        : LoopbackService("sshd", {"KIVORO_TEST_SSH_HOST", "KIVORO_TEST_SSH_PORT", "KIVORO_TEST_SSH_KBD_PORT",
                                   "KIVORO_TEST_SSH_PUBKEY_PORT", "KIVORO_TEST_SSH_NOCMD_PORT",
                                   "KIVORO_TEST_SSH_MUTE_PORT", "KIVORO_TEST_SSH_NOSFTP_PORT", "KIVORO_TEST_SSH_USER",
                                   "KIVORO_TEST_SSH_KEY", "KIVORO_TEST_SSH_HOST_KEY_PUB",
                                   "KIVORO_TEST_SSH_HOST_KEY_ECDSA_PUB", "KIVORO_TEST_SSH_PASSWORD"}) {}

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

class ProftpdService : public LoopbackService<ProftpdServer> {
public:
    ProftpdService()
        : LoopbackService(
              "proftpd",
              {"KIVORO_TEST_PROFTPD_HOST", "KIVORO_TEST_PROFTPD_PORT", "KIVORO_TEST_PROFTPD_NORENAME_PORT",
               "KIVORO_TEST_PROFTPD_USER", "KIVORO_TEST_PROFTPD_SYSTEM_USER", "KIVORO_TEST_PROFTPD_PASSWORD",
               "KIVORO_TEST_PROFTPD_KEY", "KIVORO_TEST_PROFTPD_HOST_KEY_PUB", "KIVORO_TEST_PROFTPD_TRACE_LOG"}) {}

private:
    ProftpdServer parse(std::map<std::string, std::string>& vars) const override {
        ProftpdServer s;
        s.host = vars["KIVORO_TEST_PROFTPD_HOST"];
        s.port = port_of(vars["KIVORO_TEST_PROFTPD_PORT"]);
        s.norename_port = port_of(vars["KIVORO_TEST_PROFTPD_NORENAME_PORT"]);
        s.user = vars["KIVORO_TEST_PROFTPD_USER"];
        s.system_user = vars["KIVORO_TEST_PROFTPD_SYSTEM_USER"];
        s.password = vars["KIVORO_TEST_PROFTPD_PASSWORD"];
        s.key = vars["KIVORO_TEST_PROFTPD_KEY"];
        s.host_key_pub = vars["KIVORO_TEST_PROFTPD_HOST_KEY_PUB"];
        s.trace_log = vars["KIVORO_TEST_PROFTPD_TRACE_LOG"];
        return s;
    }
};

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

// The sshd's own host key, trusted for `port`.
inline TrustedKeys sshd_trusted_keys(const SshServer& server, std::uint16_t port) {
    return {{known_host_label(server.host, port), {trusted_line_of(server.host_key_pub)}}};
}

// The login to the sshd on `port` (its main port when 0): the password when
// the server has one, else the key (then `options` names it).
inline SshTarget sshd_target(const SshServer& server, std::uint16_t port = 0) {
    return {server.host, server.user, server.password.empty() ? "unused" : server.password, port ? port : server.port};
}

inline SshOptions sshd_options(const SshServer& server) {
    SshOptions o;
    if (server.password.empty()) o.identity_file = server.key;
    return o;
}

// A connection to the sshd opened once and kept to the program's end, for the
// server side of tests (folders, owners, modes and signals of the server's own
// files and processes); null when there is no sshd.
inline SshStore* kept_sshd_connection() {
    static std::shared_ptr<SshStore>* store = [] {
        auto* held = new std::shared_ptr<SshStore>;
        static SshdService service;
        const SshServer& s = service.server();
        if (s.port == 0) return held;
        auto r = ssh_connect(sshd_target(s), sshd_trusted_keys(s, s.port), sshd_options(s));
        if (r) *held = r.value();
        return held;
    }();
    return store->get();
}

// What `command` prints when the sshd's user runs it on the server (its
// shell); none when it could not run or did not end with status 0.
inline std::optional<std::string> on_sshd(const std::string& command) {
    SshStore* sshd = kept_sshd_connection();
    if (!sshd) return std::nullopt;
    auto out = sshd->run(command, std::chrono::seconds(30));
    if (!out || out.value().exit_status != 0) return std::nullopt;
    return out.value().stdout_text;
}

// The server side of a test's files and processes, on the computer the
// servers run on: directly here, through on_sshd under Wine (which can
// neither chown nor signal a Linux process). Each says whether it was done.
// Makes the file at `path` the server user's own (the sshd's user under
// Wine, who remakes it as a copy of the same mode).
inline bool give_to_server_user(const std::string& path, [[maybe_unused]] const std::string& user) {
#ifdef _WIN32
    return on_sshd("cp -p " + shell_quote(path) + " " + shell_quote(path + ".mine") + " && mv " +
                   shell_quote(path + ".mine") + " " + shell_quote(path))
        .has_value();
#else
    const passwd* pw = ::getpwnam(user.c_str());
    return pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
#endif
}
inline bool set_server_mode(const std::string& path, unsigned mode) {
#ifdef _WIN32
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    return on_sshd(std::string("chmod ") + octal + " " + shell_quote(path)).has_value();
#else
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
#endif
}
// The permission bits (mode & 07777) of a server file; none when it cannot be looked at.
inline std::optional<unsigned> server_mode(const std::string& path) {
#ifdef _WIN32
    auto out = on_sshd("stat -c %a " + shell_quote(path));
    if (!out) return std::nullopt;
    return static_cast<unsigned>(std::stoul(*out, nullptr, 8));
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_mode & 07777);
#endif
}
// A symbolic link at `link` to `target`.
inline bool link_on_server(const std::string& target, const std::string& link) {
#ifdef _WIN32
    return on_sshd("ln -s " + shell_quote(target) + " " + shell_quote(link)).has_value();
#else
    return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}
// Sets the access and change times of a server file to `seconds` and
// `nanoseconds` (0 to 999999999) from 1970.
inline bool set_server_time(const std::string& path, std::int64_t seconds, long nanoseconds) {
#ifdef _WIN32
    const std::int64_t total = seconds * 1000000000 + nanoseconds;
    const std::uint64_t size = static_cast<std::uint64_t>(total < 0 ? -total : total);
    char when[48];
    std::snprintf(when, sizeof when, "@%s%llu.%09llu", total < 0 ? "-" : "",
                  static_cast<unsigned long long>(size / 1000000000),
                  static_cast<unsigned long long>(size % 1000000000));
    return on_sshd(std::string("touch -d ") + when + " " + shell_quote(path)).has_value();
#else
    const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                               {static_cast<time_t>(seconds), nanoseconds}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}
// A server file's last change in whole seconds from 1970; none when it cannot be looked at.
inline std::optional<std::int64_t> server_time(const std::string& path) {
#ifdef _WIN32
    auto out = on_sshd("stat -c %Y " + shell_quote(path));
    if (!out) return std::nullopt;
    return std::stoll(*out);
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
#endif
}
// Sends the signal named `name` ("STOP", "CONT", "KILL") to process `pid`.
inline bool signal_server_process(long pid, const std::string& name) {
#ifdef _WIN32
    return on_sshd("kill -" + name + " " + std::to_string(pid)).has_value();
#else
    const int sig = name == "STOP" ? SIGSTOP : name == "CONT" ? SIGCONT : SIGKILL;
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
#endif
}

// A fresh local folder that a server's user may write, removed with the object.
// On Windows the test's own files are not the server user's: there the sshd
// makes the folder (below $KIVORO_TEST_REMOTE_ROOT, else /tmp), owned by its
// user, who is also the ProFTPD server's system user; `owner` is not used.
class RemoteFolder {
public:
    explicit RemoteFolder(const SshServer& server) : RemoteFolder(server.user) {}
    explicit RemoteFolder(const ProftpdServer& server) : RemoteFolder(server.system_user) {}
    // Owned by the system user `owner` (left as made when there is none).
#ifdef _WIN32
    explicit RemoteFolder(const std::string&) {
        static std::atomic<int> made{0};
        const char* root = std::getenv("KIVORO_TEST_REMOTE_ROOT");
        const std::string base = std::string(root ? root : "/tmp") + "/kivoro-remote-" + std::to_string(::_getpid());
        std::string dir;
        do dir = base + "-" + std::to_string(made++);
        while (std::filesystem::exists(dir));
        SshStore* sshd = kept_sshd_connection();
        if (!sshd) {
            std::cerr << "RemoteFolder: no connection to the sshd\n";
            return;
        }
        if (auto folder = sshd->make_folder(dir)) path_ = dir;
        else std::cerr << "RemoteFolder: " << folder.error().message << "\n";
    }
#else
    explicit RemoteFolder(const std::string& owner) {
        char dir[] = "/tmp/kivoro-remote-XXXXXX";
        path_ = ::mkdtemp(dir);
        if (const passwd* pw = ::getpwnam(owner.c_str())) {
            [[maybe_unused]] int rc = ::chown(path_.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
#endif
    RemoteFolder(const RemoteFolder&) = delete;
    RemoteFolder& operator=(const RemoteFolder&) = delete;
    ~RemoteFolder() {
        if (path_.empty()) return;
#ifdef _WIN32
        // By the server's user, whose folder it is (and Wine's remove_all
        // goes through links to folders).
        on_sshd("rm -rf " + shell_quote(path_.string()));
#else
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
#endif
    }
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_.string() + "/" + name; }

private:
    std::filesystem::path path_;
};

}  // namespace kivoro::remote::test
