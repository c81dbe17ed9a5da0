#include "kivoro/core/base/utf8_path.hpp"
#include "kivoro/remote/ssh.hpp"

#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "kivoro/files/files.hpp"

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/unicode.hpp"
#include "kivoro/remote/local_files.hpp"
#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "ssh/connection.hpp"
#include "ssh/store_steps.hpp"

namespace kivoro::remote {

using namespace ssh_steps;

namespace {

StoreEntry entry_of(std::string name, const SftpAttrs& a) {
    return {std::move(name), a.size.value_or(0), a.mtime.value_or(0), a.is_dir()};
}

std::string pid_text() { return std::to_string(process_id()); }

std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A decimal number from 0 to 65535, leading zeros and one "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

constexpr std::size_t whole_file_piece = 1 << 20;

// Bytes of one transfer in flight at most: enough to fill a link of 100 MB/s
// with a round trip of 150 ms, and a bound on the memory a transfer holds.
constexpr std::size_t transfer_window = 16u << 20;

bool stopped(const TransferProgress& progress) {
    return progress.stop && progress.stop->load(std::memory_order_relaxed);
}

// Progress once per piece of a transfer, in order: (end of the piece, the
// larger of the size and that end).
struct PieceProgress {
    const TransferProgress& progress;
    std::uint64_t size;
    std::uint64_t reported = 0;
    std::uint64_t checked_piece = ~std::uint64_t(0);

    // Whether `offset` lies in a piece not yet started; the stop flag is
    // looked at once per piece, before its first read.
    bool starts_piece(std::uint64_t offset) {
        const std::uint64_t piece = offset / transfer_piece;
        if (piece == checked_piece) return false;
        checked_piece = piece;
        return true;
    }
    void report(std::uint64_t end) {
        reported = end;
        if (progress.progress) progress.progress(end, std::max(size, end));
    }
    void report_through(std::uint64_t done) {
        while (done >= reported + transfer_piece) report(reported + transfer_piece);
    }
    void finish(std::uint64_t total) {
        report_through(total);
        if (total > reported) report(total);
    }
};

// Writes all of `data` at `offset` of the open file `fd`.
bool write_at_offset(int fd, std::uint64_t offset, const char* data, std::size_t size) {
    return files::write_at(fd, offset, data, size);
}

// Whether `entry` is "{name}.{digits}-{digits}.part" or ".tmp", a temporary
// file of an upload, a write or a copy to `name`.
bool is_temporary_of(std::string_view entry, std::string_view name) {
    if (entry.size() <= name.size() + 1 || entry.substr(0, name.size()) != name || entry[name.size()] != '.')
        return false;
    std::string_view rest = entry.substr(name.size() + 1);
    if (rest.ends_with(".part")) rest.remove_suffix(5);
    else if (rest.ends_with(".tmp")) rest.remove_suffix(4);
    else return false;
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
    auto digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

// Temporary files this process made on a server and could not remove
// because the connection went first: "{store label}\n{path}". The next
// clean-up of the same target removes them whatever their age.
std::mutex abandoned_lock;
std::set<std::string> abandoned_temporaries;

void remember_abandoned(const std::string& label, const std::string& path) {
    std::lock_guard lock(abandoned_lock);
    abandoned_temporaries.insert(label + "\n" + path);
}
bool was_abandoned(const std::string& label, const std::string& path) {
    std::lock_guard lock(abandoned_lock);
    return abandoned_temporaries.count(label + "\n" + path) > 0;
}
void forget_abandoned(const std::string& label, const std::string& path) {
    std::lock_guard lock(abandoned_lock);
    abandoned_temporaries.erase(label + "\n" + path);
}

// One counter for the temporary names of every store of this process, so a
// store opened after a cut never takes the name of one it left behind.
std::atomic<std::uint64_t> temp_counter{0};

}  // namespace

// --- Targets -------------------------------------------------------------

std::optional<SshTarget> parse_ssh_target(std::string_view address, std::string_view user, std::string_view password) {
    std::string text = core::unicode::trim(address);
    if (text.rfind("ssh://", 0) == 0) text.erase(0, 6);
    while (!text.empty() && text.back() == '/') text.pop_back();
    std::string host;
    std::string port_text;
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') {
            port_text = text.substr(close + 2);
            has_port = true;
        }
    } else {
        const auto colons = std::count(text.begin(), text.end(), ':');
        if (colons == 1) {
            const std::size_t c = text.find(':');
            host = text.substr(0, c);
            port_text = text.substr(c + 1);
            has_port = true;
        } else {
            host = text;
        }
    }
    if (host.empty()) return std::nullopt;
    SshTarget t;
    t.host = host;
    t.user = core::unicode::trim(user);
    t.password = std::string(password);
    t.port = 22;
    if (has_port)
        if (auto p = parse_port(port_text)) t.port = *p;
    return t;
}

std::string ssh_target_label(const SshTarget& t) {
    std::string label = t.user;
    label += '@';
    label += t.host;
    if (t.port != 22) {
        label += ':';
        label += std::to_string(t.port);
    }
    return label;
}

std::vector<std::string> keyboard_answers(std::size_t prompts, const SshTarget& target) {
    return std::vector<std::string>(prompts, target.password);
}

std::vector<std::string> auth_method_names(int methods) {
    static const std::pair<int, const char*> names[] = {
        {SSH_AUTH_METHOD_NONE, "none"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::vector<std::string> out;
    for (auto [bit, name] : names)
        if (methods & bit) out.emplace_back(name);
    return out;
}

SshConnectResult ssh_connect(const SshTarget& target, const TrustedKeys& trusted, const SshOptions& options) {
    auto connection = std::make_unique<SshConnection>(options);
    if (auto started = connection->start(); !started)
        return ConnectError{"Could not start the SSH connection: " + started.error().message};
    HostKeyChecker checker;
    checker.label = known_host_label(target.host, target.port);
    if (auto it = trusted.find(checker.label); it != trusted.end()) checker.trusted_lines = it->second;
    checker.cell = std::make_shared<HostKeyOutcomeCell>();
    std::vector<std::string> trusted_names;
    for (const auto& line : checker.trusted_lines) trusted_names.push_back(line_algorithm(line));
    const auto algorithms = order_host_key_algorithms(client_host_key_algorithms(), trusted_names);
    const std::string address = target.host + ":" + std::to_string(target.port);

    auto logged_in = connection->connect_and_login(target, checker, address, algorithms);
    if (auto outcome = checker.cell->take()) {
        connection.reset();
        if (auto* refused = std::get_if<HostKeyRefused>(&*outcome)) return ConnectError{refused->message};
        return ConnectError{std::get<UntrustedHostKey>(*outcome)};
    }
    if (!logged_in) {
        connection.reset();
        return ConnectError{logged_in.error().message, logged_in.error().kind};
    }
    return std::make_shared<SshStore>(std::move(connection), ssh_target_label(target), options);
}

// --- The store -------------------------------------------------------------

SshStore::SshStore(std::unique_ptr<SshConnection> connection, std::string label, SshOptions options)
    : connection_(std::move(connection)),
      label_(std::move(label)),
      options_(std::move(options)),
      lock_token_(pid_text() + "-" + std::to_string(temp_counter.fetch_add(1)) + " " + label_) {}

SshStore::~SshStore() = default;

SftpClient& SshStore::sftp() { return connection_->sftp(); }

bool SshStore::is_usable() const {
    return !broken_.load(std::memory_order_relaxed) && !connection_->closed() && !connection_->sftp().closed();
}

Result<std::optional<StoreEntry>> SshStore::look_at(const std::string& path) {
    return framed(*connection_, broken_, [&]() -> Result<std::optional<StoreEntry>> {
        auto a = sftp().stat(path);
        if (!a) {
            if (a.error().is_status(sftp::no_such_file)) return std::optional<StoreEntry>();
            return sftp_error("look at " + path, a.error());
        }
        return std::optional<StoreEntry>(entry_of(display_name(path), a.value()));
    });
}

Result<std::vector<StoreEntry>> SshStore::list(const std::string& folder) {
    return framed(*connection_, broken_, [&]() -> Result<std::vector<StoreEntry>> {
        const std::string action = "list " + folder;
        auto handle = sftp().opendir(folder);
        if (!handle) return sftp_error(action, handle.error());
        std::vector<SftpName> names;
        for (;;) {
            auto batch = sftp().readdir(handle.value());
            if (!batch) {
                if (batch.error().is_status(sftp::eof)) break;
                sftp().close_without_waiting(handle.value());
                return sftp_error(action, batch.error());
            }
            for (auto& n : batch.value()) names.push_back(std::move(n));
        }
        if (auto closed = sftp().close(handle.value()); !closed) return sftp_error(action, closed.error());
        std::vector<StoreEntry> out;
        for (auto& n : names) {
            if (n.name == "." || n.name == "..") continue;
            if (n.attrs.is_link()) {
                auto target = sftp().stat(join_remote_path(folder, n.name));
                if (!target) continue;
                n.attrs = target.value();
            }
            out.push_back(entry_of(n.name, n.attrs));
        }
        return out;
    });
}

Status SshStore::make_folder(const std::string& path) {
    return framed(*connection_, broken_, [&]() -> Status {
        const std::string normal = normalize_remote_path(path);
        std::vector<std::string> missing;
        std::string current = normal;
        for (;;) {
            auto e = look_at(current);
            if (!e) {
                // Some servers answer a look-up beneath a file with a plain
                // failure: a file higher up is then the real reason.
                if (!loses_connection(e.error().kind))
                    if (auto file = file_above(current))
                        return StoreError{ErrorKind::AlreadyExists, *file + " is a file, not a folder"};
                return e.error();
            }
            if (e.value()) {
                if (e.value()->is_dir) break;
                return StoreError{ErrorKind::AlreadyExists, current + " is a file, not a folder"};
            }
            missing.push_back(current);
            std::string parent = remote_parent(current);
            if (parent.empty() || parent == "/" || parent == current) break;
            current = parent;
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            auto made = sftp().mkdir(*it);
            if (made) {
                inherit_folder_owner(*it);
                continue;
            }
            auto there = look_at(*it);
            if (there && there.value() && there.value()->is_dir) continue;  // made by someone else meanwhile
            return sftp_error("make the folder " + *it, made.error());
        }
        return done();
    });
}

std::optional<std::string> SshStore::file_above(const std::string& path) {
    for (std::string current = remote_parent(path); !current.empty() && current != "/";) {
        auto a = sftp().stat(current);
        if (a) {
            if (a.value().is_dir()) return std::nullopt;
            return current;
        }
        if (a.error().kind != SftpFailure::Kind::Status) return std::nullopt;
        std::string parent = remote_parent(current);
        if (parent == current) break;
        current = parent;
    }
    return std::nullopt;
}

void SshStore::inherit_folder_owner(const std::string& path) {
    if (owner_change_refused_.load(std::memory_order_relaxed)) return;
    auto parent = sftp().stat(remote_parent(path));
    if (!parent || !parent.value().uid || !parent.value().gid) return;
    SftpAttrs owner;
    owner.uid = parent.value().uid;
    owner.gid = parent.value().gid;
    auto r = sftp().setstat(path, owner);
    if (!r && r.error().is_status(sftp::permission_denied))
        owner_change_refused_.store(true, std::memory_order_relaxed);
}

Result<std::pair<std::string, std::string>> SshStore::create_sibling(const std::string& path, std::string_view suffix,
                                                                     bool owner_only) {
    SftpAttrs mode;
    if (owner_only) mode.permissions = 0600;
    for (int attempt = 0;; ++attempt) {
        const std::string name = temporary_name(path, suffix);
        auto h = sftp().open(name, sftp::open_write | sftp::open_creat | sftp::open_excl, mode);
        if (h) return std::pair{name, h.value()};
        // Another writer holds this name: take the next number.
        if (attempt < 100 && h.error().kind == SftpFailure::Kind::Status && sftp().stat(name)) continue;
        return sftp_error("create " + name, h.error());
    }
}

std::string SshStore::temporary_name(const std::string& path, std::string_view suffix) {
    return path + "." + pid_text() + "-" + std::to_string(temp_counter.fetch_add(1)) + std::string(suffix);
}

Result<Bytes> SshStore::read(const std::string& path) { return read_part(path, 0, SIZE_MAX); }

Result<Bytes> SshStore::read_part(const std::string& path, std::uint64_t offset, std::size_t length) {
    return framed(*connection_, broken_, [&]() -> Result<Bytes> {
        const std::string action = "read " + path;
        auto h = sftp().open(path, sftp::open_read);
        if (!h) return sftp_error(action, h.error());
        Bytes out;
        while (out.size() < length) {
            auto chunk = sftp().read_at(h.value(), offset + out.size(),
                                        std::min(length - out.size(), whole_file_piece));
            if (!chunk) {
                sftp().close_without_waiting(h.value());
                return sftp_error(action, chunk.error());
            }
            if (chunk.value().empty()) break;
            out.insert(out.end(), chunk.value().begin(), chunk.value().end());
        }
        if (auto c = sftp().close(h.value()); !c) return sftp_error(action, c.error());
        return out;
    });
}

std::optional<SshStore::RenameFailure> SshStore::sftp_rename(const std::string& from, const std::string& to) {
    const std::string move = "move " + display_name(from) + " to " + display_name(to);
    if (sftp().has_extension("posix-rename@openssh.com", "1")) {
        auto r = sftp().posix_rename(from, to);
        if (r) return std::nullopt;
        return RenameFailure{sftp_error(move, r.error()), false};
    }
    auto removed = sftp().remove(to);
    if (!removed && !removed.error().is_status(sftp::no_such_file))
        return RenameFailure{sftp_error("replace " + display_name(to), removed.error()), false};
    auto r = sftp().rename(from, to);
    if (r) return std::nullopt;
    return RenameFailure{sftp_error(move, r.error()), removed.ok()};
}

// Settles a failed move of a temporary file over its target: the temporary
// file goes, unless it now holds the only copy of the content.
static StoreError settle_failed_move(SftpClient& sftp, const std::string& temp, StoreError error, bool target_removed) {
    if (target_removed) error.message += " The new content is kept in " + temp + ".";
    else (void)sftp.remove(temp);  // the move's own failure is the one to report
    return error;
}

Result<std::string> SshStore::current_sha256(const std::string& path) {
    auto h = sftp().open(path, sftp::open_read);
    if (!h) {
        if (h.error().is_status(sftp::no_such_file)) return std::string();
        return sftp_error("open " + path, h.error());
    }
    core::Sha256 hash;
    for (std::uint64_t offset = 0;;) {
        auto chunk = sftp().read_at(h.value(), offset, whole_file_piece);
        if (!chunk) {
            sftp().close_without_waiting(h.value());
            return sftp_error("read " + path, chunk.error());
        }
        if (chunk.value().empty()) break;
        hash.update(chunk.value().data(), chunk.value().size());
        offset += chunk.value().size();
    }
    sftp().close_without_waiting(h.value());
    return hash.hex_digest();
}

void SshStore::carry_attributes(const std::string& temp, const std::optional<SftpAttrs>& carried) {
    if (!carried) {
        inherit_folder_owner(temp);
        return;
    }
    if (carried->uid && carried->gid) {
        SftpAttrs owner;
        owner.uid = carried->uid;
        owner.gid = carried->gid;
        // Only the server's administrator may give a file away; another
        // user's write keeps its own ownership, as a fresh file would.
        (void)sftp().setstat(temp, owner);
    }
    if (carried->permissions) {
        SftpAttrs mode;
        mode.permissions = *carried->permissions & 07777;
        // A server that refuses the mode leaves its default, as for a new file.
        (void)sftp().setstat(temp, mode);
    }
}

Status SshStore::sftp_write(const std::string& path, const Bytes& bytes, const SftpAttrs* attrs,
                            const std::optional<std::string>& expected) {
    std::optional<SftpAttrs> carried;
    if (attrs) {
        carried = *attrs;
    } else if (auto existing = sftp().stat(path)) {
        carried = existing.value();
    }
    // Private from its first byte: the file may hold passwords, and a cut
    // leaves the temporary behind until a later clean-up.
    auto sibling = create_sibling(path, ".tmp", true);
    if (!sibling) return sibling.error();
    // Named copies: clang 14 cannot capture a structured binding.
    const std::string temp = sibling.value().first, handle = sibling.value().second;
    auto fail = [&](const SftpFailure& f, bool open) -> Status {
        if (open) sftp().close_without_waiting(handle);
        discard_temporary(temp);
        return transfer_failure("write", temp, f);
    };
    const std::string text = to_text(bytes);
    for (std::size_t offset = 0; offset < text.size(); offset += whole_file_piece) {
        auto w = sftp().write_at(handle, offset, std::string_view(text).substr(offset, whole_file_piece));
        if (!w) return fail(w.error(), true);
    }
    if (auto f = flush_on_server(handle); !f) return fail(f.error(), true);
    if (auto c = sftp().close(handle); !c) return fail(c.error(), false);
    carry_attributes(temp, carried);
    // A guarded write checks and moves while it holds the file's lock, so
    // that another guarded writer cannot move its file in between.
    std::optional<std::string> lock;
    if (expected && !holds_lock(path)) {
        auto taken = take_write_lock(path, temp);
        if (!taken) {
            discard_temporary(temp);
            return taken.error();
        }
        lock = taken.value();
    }
    if (expected) {
        auto now = current_sha256(path);
        if (!now || now.value() != *expected) {
            discard_temporary(temp);
            if (lock) release_write_lock(*lock);
            return now ? changed_meanwhile_error(path) : now.error();
        }
    }
    auto failed = sftp_rename(temp, path);
    if (lock) release_write_lock(*lock);
    if (failed) return settle_failed_move(sftp(), temp, failed->error, failed->target_removed);
    return done();
}

// A lock untouched for longer than this by the server's clock was left by a
// writer cut off between taking and dropping it; the next writer takes it over.
constexpr std::uint32_t stale_lock_seconds = 30;

Result<std::string> SshStore::take_write_lock(const std::string& path, const std::string& own) {
    const std::string lock = path + ".lock";
    SftpAttrs mode;
    mode.permissions = 0600;
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::uint32_t> server_start;
    bool clock_read = false;
    auto read_clock = [&] {
        clock_read = true;
        if (!own.empty()) {
            if (auto a = sftp().stat(own)) server_start = a.value().mtime;
            return;
        }
        auto probe = create_sibling(path, ".tmp", true);
        if (!probe) return;
        (void)sftp().close(probe.value().second);  // an empty probe: nothing to lose
        if (auto a = sftp().stat(probe.value().first)) server_start = a.value().mtime;
        discard_temporary(probe.value().first);
    };
    for (std::chrono::milliseconds pause{2};; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
        auto h = sftp().open(lock, sftp::open_write | sftp::open_creat | sftp::open_excl, mode);
        if (h) {
            auto wrote = sftp().write_at(h.value(), 0, lock_token_);
            sftp().close_without_waiting(h.value());
            if (!wrote) {
                (void)sftp().remove(lock);  // the write's failure is the one to report
                return sftp_error("write " + lock, wrote.error());
            }
            return lock;
        }
        // SFTP tells "exists" only as the plain failure status.
        if (!h.error().is_status(sftp::failure)) return sftp_error("create " + lock, h.error());
        // A lock this process left when its connection went is nobody's.
        if (auto held = read_lock_token(lock); held && was_abandoned(label_, lock + "\n" + *held)) {
            forget_abandoned(label_, lock + "\n" + *held);
            (void)sftp().remove(lock);  // one that will not go is found again by the next try
            continue;
        }
        if (!clock_read) read_clock();
        const auto waited = std::chrono::steady_clock::now() - started;
        if (auto held = sftp().stat(lock); held && held.value().mtime && server_start) {
            const auto now = *server_start + std::chrono::duration_cast<std::chrono::seconds>(waited).count();
            if (*held.value().mtime + stale_lock_seconds < now) {
                // A stale lock that will not go is found again by the next try.
                (void)sftp().remove(lock);
                continue;
            }
        }
        if (waited > std::chrono::seconds(2 * stale_lock_seconds))
            return StoreError{ErrorKind::TimedOut,
                              "Could not write " + path + ": another writer holds " + display_name(lock)};
        std::this_thread::sleep_for(pause);
    }
}

std::optional<std::string> SshStore::read_lock_token(const std::string& lock) {
    std::optional<std::string> held;
    if (auto h = sftp().open(lock, sftp::open_read)) {
        if (auto text = sftp().read_at(h.value(), 0, 512)) held = text.value();
        (void)sftp().close(h.value());  // opened for reading only
    }
    return held;
}

void SshStore::release_write_lock(const std::string& lock) {
    if (auto held = read_lock_token(lock); held == lock_token_) {
        if (sftp().remove(lock)) return;
    } else if (held) {
        return;  // another writer's now
    } else if (auto there = sftp().stat(lock); !there && there.error().is_status(sftp::no_such_file)) {
        return;
    }
    // Left on the server with the connection: the next take in this process has it at once.
    remember_abandoned(label_, lock + "\n" + lock_token_);
}

void SshStore::refresh_write_lock(const std::string& path) {
    if (!holds_lock(path)) return;
    const std::string lock = path + ".lock";
    if (read_lock_token(lock) != lock_token_) return;
    // Writing the token again renews the lock's time on the server's clock.
    if (auto h = sftp().open(lock, sftp::open_write)) {
        (void)sftp().write_at(h.value(), 0, lock_token_);
        sftp().close_without_waiting(h.value());
    }
}

SftpResult<Done> SshStore::flush_on_server(const std::string& handle) {
    // The content reaches the server's disk before its name does: a server
    // that goes down right after the move still has the whole file.
    if (!sftp().has_extension("fsync@openssh.com", "1")) return Done{};
    return sftp().fsync(handle);
}

Status SshStore::write(const std::string& path, const Bytes& bytes) {
    return framed(*connection_, broken_, [&] { return sftp_write(path, bytes, nullptr); });
}

Status SshStore::write_if_unchanged(const std::string& path, const Bytes& bytes, const std::string& expected) {
    return framed(*connection_, broken_, [&] { return sftp_write(path, bytes, nullptr, expected); });
}

bool SshStore::holds_lock(const std::string& path) const {
    std::lock_guard l(locks_mutex_);
    return held_locks_.count(path) > 0;
}

Result<std::shared_ptr<void>> SshStore::lock_for_writing(const std::string& path) {
    auto taken = framed(*connection_, broken_, [&] { return take_write_lock(path, {}); });
    if (!taken) return taken.error();
    {
        std::lock_guard l(locks_mutex_);
        held_locks_.insert(path);
    }
    const std::string lock = taken.value();
    return std::shared_ptr<void>(nullptr, [this, path, lock](void*) {
        {
            std::lock_guard l(locks_mutex_);
            held_locks_.erase(path);
        }
        (void)framed(*connection_, broken_, [&]() -> Status {
            release_write_lock(lock);
            return done();
        });
    });
}

Status SshStore::rename(const std::string& from, const std::string& to) {
    return framed(*connection_, broken_, [&]() -> Status {
        if (auto failed = sftp_rename(from, to)) return failed->error;
        return done();
    });
}

Status SshStore::remove(const std::string& path) {
    return framed(*connection_, broken_, [&]() -> Status {
        if (auto r = sftp().remove(path); !r) return sftp_error("delete " + path, r.error());
        return done();
    });
}

Status SshStore::upload(const std::filesystem::path& local, const std::string& path, const TransferProgress& progress) {
    return framed(*connection_, broken_, [&] { return upload_file(local, path, progress); });
}

Status SshStore::upload_file(const std::filesystem::path& local, const std::string& path,
                             const TransferProgress& progress) {
    auto opened = open_local_file(local);
    if (!opened)
        return StoreError{opened.error().kind, "open " + core::path_text(local) + ": " + opened.error().message};
    struct FileCloser {
        std::FILE* f;
        ~FileCloser() { std::fclose(f); }
    } closer{opened.value()};
    auto info = open_file_info(closer.f);
    if (!info) return info.error();

    auto sibling = create_sibling(path, ".part", false);
    if (!sibling) return sibling.error();
    const std::string& part = sibling.value().first;
    const std::string& handle = sibling.value().second;
    // Leftovers of earlier uploads are looked for while the data goes out.
    auto stale = std::async(std::launch::async,
                            [this, path, name = display_name(part)] { return stale_temporaries(path, name); });
    auto fail = [&](StoreError e, bool open) -> Status {
        if (open) sftp().close_without_waiting(handle);
        discard_temporary(part);
        return e;
    };
    if (auto sent = send_file(closer.f, info.value().size, path, part, handle, progress); !sent)
        return fail(sent.error(), true);
    if (auto f = flush_on_server(handle); !f) return fail(transfer_failure("write", part, f.error()), true);
    if (auto c = sftp().close(handle); !c) return fail(transfer_failure("write", part, c.error()), false);
    inherit_folder_owner(part);
    stamp_modified(part, info.value().modified);
    if (auto failed = sftp_rename(part, path))
        return settle_failed_move(sftp(), part, failed->error, failed->target_removed);
    Done result;
    result.note = remove_stale_parts(path, stale.get());
    return result;
}

Status SshStore::send_file(std::FILE* in, std::uint64_t size, const std::string& path, const std::string& part,
                           const std::string& handle, const TransferProgress& progress) {
    // WRITEs of the server's size keep up to a window of data in flight
    // across pieces; a piece counts once its bytes are acknowledged.
    SftpStream stream(sftp(), handle, transfer_window);
    PieceProgress pieces{progress, size};
    std::uint64_t sent = 0;
    auto lock_renewed = std::chrono::steady_clock::now();
    for (;;) {
        if (pieces.starts_piece(sent) && stopped(progress)) return stopped_error();
        // A lock held over a long upload is renewed well within its stale limit.
        if (std::chrono::steady_clock::now() - lock_renewed > std::chrono::seconds(stale_lock_seconds / 3)) {
            lock_renewed = std::chrono::steady_clock::now();
            refresh_write_lock(path);
        }
        char* room = stream.prepare_write(sent, stream.write_size());
        const std::size_t n = std::fread(room, 1, stream.write_size(), in);
        if (n == 0 && std::ferror(in))
            return platform_error(std::error_code(errno ? errno : EIO, std::generic_category()));
        if (n == 0) break;
        if (auto f = stream.send_write(n)) return transfer_failure("write", part, *f);
        sent += n;
        if (!stream.has_room(stream.write_size()))
            if (auto f = stream.wait()) return transfer_failure("write", part, *f);
        pieces.report_through(stream.done());
    }
    if (auto f = stream.wait(true)) return transfer_failure("write", part, *f);
    pieces.finish(sent);
    if (sent && stopped(progress)) return stopped_error();
    return done();
}

void SshStore::stamp_modified(const std::string& part, std::int64_t mtime) {
    if (mtime < 0 || mtime > 4294967295LL) return;
    SftpAttrs times;
    times.atime = static_cast<std::uint32_t>(mtime);
    times.mtime = static_cast<std::uint32_t>(mtime);
    // The time is a hint for the next resume, not part of the content.
    (void)sftp().setstat(part, times);
}

std::vector<std::string> SshStore::stale_temporaries(const std::string& path, const std::string& own) {
    // Transfers and writes cut off with the connection leave
    // "{name}.{pid}-{n}.part" or ".tmp" behind; one untouched for longer
    // than a command may run is nobody's, and one this process gave up on
    // is nobody's at once. The server's clock is the time of `own`, a
    // temporary file just made.
    const std::string folder = remote_parent(path).empty() ? "." : remote_parent(path);
    const std::string name = display_name(path);
    const std::uint64_t limit = static_cast<std::uint64_t>(options_.server_command_limit.count() / 1000);
    // Every writer of `path` holds its lock while it has a temporary there,
    // so while this store holds it the others are all leftovers.
    const bool locked = holds_lock(path);
    auto handle = sftp().opendir(folder);
    if (!handle) return {};
    std::vector<std::pair<std::string, std::uint64_t>> temporaries;
    std::uint64_t server_now = 0;
    for (;;) {
        auto batch = sftp().readdir(handle.value());
        if (!batch) break;
        for (const auto& n : batch.value()) {
            if (!is_temporary_of(n.name, name) || n.attrs.is_dir() || !n.attrs.mtime) continue;
            if (n.name == own) server_now = *n.attrs.mtime;
            else temporaries.emplace_back(n.name, *n.attrs.mtime);
        }
    }
    sftp().close_without_waiting(handle.value());
    std::vector<std::string> stale;
    for (const auto& [n, mtime] : temporaries) {
        const std::string full = join_remote_path(folder, n);
        if (locked || was_abandoned(label_, full) || (server_now && mtime + limit < server_now)) stale.push_back(full);
    }
    return stale;
}

void SshStore::discard_temporary(const std::string& path) {
    auto removed = sftp().remove(path);
    if (!removed && !removed.error().is_status(sftp::no_such_file)) remember_abandoned(label_, path);
}

Status SshStore::remove_leftovers(const std::string& path) {
    return framed(*connection_, broken_, [&]() -> Status {
        // A probe of our own gives the server's clock; without one (no
        // folder, no room) there is nothing to compare with.
        auto probe = create_sibling(path, ".tmp", true);
        if (!probe) return done();
        (void)sftp().close(probe.value().second);  // an empty probe: nothing to lose
        const std::string own = probe.value().first;
        auto stale = stale_temporaries(path, display_name(own));
        discard_temporary(own);
        Done result;
        result.note = remove_stale_parts(path, stale);
        return result;
    });
}

Status SshStore::set_modified(const std::string& path, std::uint64_t unix_seconds) {
    return framed(*connection_, broken_, [&]() -> Status {
        SftpAttrs times;
        times.atime = static_cast<std::uint32_t>(std::min<std::uint64_t>(unix_seconds, 4294967295ULL));
        times.mtime = times.atime;
        if (auto r = sftp().setstat(path, times); !r) return sftp_error("set the time of " + path, r.error());
        return done();
    });
}

std::string SshStore::remove_stale_parts(const std::string& path, const std::vector<std::string>& stale) {
    std::size_t removed = 0;
    for (const auto& p : stale)
        if (sftp().remove(p)) {
            forget_abandoned(label_, p);
            ++removed;
        }
    if (removed == 0) return {};
    return "Removed " + std::to_string(removed) + (removed == 1 ? " unfinished upload" : " unfinished uploads") +
           " of " + display_name(path) + " left by earlier attempts.";
}

Status SshStore::download(const std::string& path, const std::filesystem::path& local,
                          const TransferProgress& progress) {
    return framed(*connection_, broken_, [&] { return download_file(path, local, progress); });
}

Status SshStore::download_file(const std::string& path, const std::filesystem::path& local,
                               const TransferProgress& progress) {
    auto h = sftp().open(path, sftp::open_read);
    if (!h) return sftp_error("open " + path, h.error());
    const std::string handle = h.value();
    struct RemoteCloser {
        SftpClient& sftp;
        const std::string& handle;
        ~RemoteCloser() { sftp.close_without_waiting(handle); }
    } closer{sftp(), handle};
    std::uint64_t size = 0;
    if (auto st = sftp().stat(path)) size = st.value().size.value_or(0);
    auto sibling = create_local_sibling(local, ".part");
    if (!sibling) return sibling.error();
    LocalSibling part = sibling.value();
    if (auto received = receive_file(path, handle, ::fileno(part.file), size, progress); !received) {
        discard_sibling(part);
        return received.error();
    }
    if (stopped(progress)) {
        discard_sibling(part);
        return stopped_error();
    }
    return replace_with_sibling(part, local, true);
}

Status SshStore::receive_file(const std::string& path, const std::string& handle, int fd, std::uint64_t size,
                              const TransferProgress& progress) {
    // READs of the server's size, up to a window in flight across pieces;
    // the replies' data is written at its offsets on this thread while the
    // connection receives the next ones, and a piece counts once all its
    // bytes are in the file.
    SftpStream stream(sftp(), handle, transfer_window, [fd](std::uint64_t at, const char* data, std::size_t n) {
        return write_at_offset(fd, at, data, n);
    });
    PieceProgress pieces{progress, size};
    std::uint64_t asked = 0;
    for (;;) {
        if (auto f = stream.send_rereads()) return transfer_failure("read", path, *f);
        while (!stream.end_seen() && stream.has_room(stream.read_size())) {
            if (pieces.starts_piece(asked) && stopped(progress)) return stopped_error();
            if (auto f = stream.send_read(asked, stream.read_size())) return transfer_failure("read", path, *f);
            asked += stream.read_size();
        }
        if (auto end = stream.finished_at()) {
            pieces.finish(*end);
            return done();
        }
        if (auto f = stream.wait(stream.end_seen())) {
            if (const int e = stream.sink_error()) return platform_error(std::error_code(e, std::generic_category()));
            return transfer_failure("read", path, *f);
        }
        pieces.report_through(stream.done());
    }
}

}  // namespace kivoro::remote
