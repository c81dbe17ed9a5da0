// The SSH store's server commands: a command with a deadline, the file's
// hash on the server (or over SFTP) and the copy on the server.
#include "kivoro/remote/ssh.hpp"

#include <chrono>
#include <mutex>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/core/base/text.hpp"
#include "kivoro/remote/sftp.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "ssh/connection.hpp"
#include "ssh/store_steps.hpp"

namespace kivoro::remote {

using namespace ssh_steps;

// --- Server commands ---------------------------------------------------------

Result<CommandOutput> SshStore::run_with_deadline(const std::string& command, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    const bool has_deadline = limit <= room;
    const auto deadline = has_deadline ? now + limit : Clock::time_point::max();
    auto state = connection_->exec(command);
    std::unique_lock lock(state->mutex);
    const bool finished = has_deadline ? state->cv.wait_until(lock, deadline, [&] { return state->finished; })
                                       : (state->cv.wait(lock, [&] { return state->finished; }), true);
    if (!finished) {
        lock.unlock();
        connection_->release(state);
        return StoreError{ErrorKind::TimedOut,
                          "The server did not finish within " + std::to_string(limit.count() / 1000) + " seconds."};
    }
    if (state->failure) return *state->failure;
    return CommandOutput{core::utf8_lossy(state->out), core::utf8_lossy(state->err), state->exit_status};
}

Result<CommandOutput> SshStore::run(const std::string& command, std::chrono::milliseconds limit) {
    return framed(*connection_, broken_, [&] { return run_with_deadline(command, limit); });
}

// OpenSSL's digest is several times faster than coreutils' sha256sum, so the
// server runs it when it has it ("-r" prints the digest first, as sha256sum
// does) and sha256sum when it has not; when neither answers, the file is
// hashed over SFTP.
namespace {
std::string remote_sha256_command(const std::string& path) {
    const std::string quoted = shell_quote(path);
    return "openssl dgst -sha256 -r -- " + quoted + " 2>/dev/null || sha256sum -- " + quoted;
}
}  // namespace

Result<std::string> SshStore::remote_sha256(const std::string& path) {
    auto r = run_with_deadline(remote_sha256_command(path), options_.server_command_limit);
    if (r && r.value().exit_status == 0u) {
        const std::string& out = r.value().stdout_text;
        std::size_t start = out.find_first_not_of(" \t\r\n\v\f");
        if (start != std::string::npos) {
            std::size_t end = out.find_first_of(" \t\r\n\v\f", start);
            std::string word = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const bool hex = word.size() == 64 && std::all_of(word.begin(), word.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                             });
            if (hex) {
                for (char& c : word)
                    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                return word;
            }
        }
    }
    auto h = sftp().open(path, sftp::open_read);
    if (!h) return sftp_error("open " + path, h.error());
    core::Sha256 hash;
    std::uint64_t offset = 0;
    Result<std::string> result = std::string();
    for (;;) {
        auto chunk = sftp().read_at(h.value(), offset, transfer_piece);
        if (!chunk) {
            result = transfer_failure("read", path, chunk.error());
            break;
        }
        if (chunk.value().empty()) {
            result = hash.hex_digest();
            break;
        }
        hash.update(chunk.value().data(), chunk.value().size());
        offset += chunk.value().size();
    }
    sftp().close_without_waiting(h.value());
    return result;
}

Result<std::string> SshStore::sha256(const std::string& path) {
    return framed(*connection_, broken_, [&] { return remote_sha256(path); });
}

Status SshStore::remote_copy(const std::string& from, const std::string& to) {
    // The server copies into a sibling of its own, moved over the target only when whole.
    const std::string sibling = temporary_name(to, ".tmp");
    auto r = run_with_deadline("cp -p -- " + shell_quote(from) + " " + shell_quote(sibling),
                               options_.server_command_limit);
    if (r && r.value().exit_status == 0u) {
        auto failed = sftp_rename(sibling, to);
        if (!failed) return done();
    }
    // The sibling may never have been made; the copy below goes on either way.
    (void)sftp().remove(sibling);

    auto attrs = sftp().stat(from);
    if (!attrs) return sftp_error("look at " + from, attrs.error());
    auto bytes = read(from);
    if (!bytes) return bytes.error();
    return sftp_write(to, bytes.value(), &attrs.value());
}

Status SshStore::copy(const std::string& from, const std::string& to) {
    return framed(*connection_, broken_, [&] { return remote_copy(from, to); });
}

}  // namespace kivoro::remote
