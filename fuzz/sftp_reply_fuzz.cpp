// The SFTP client against a server whose replies come from arbitrary bytes:
// every call must end with a value or a failure, never crash, hang or
// allocate without bound, and a read never gives more than was asked.
//
// The input is a run of chunks [t:1][n:2, big-endian][n bytes]. When t is 0
// the bytes go to the client as they are (framing, stray, repeated and late
// packets); any other t answers the request just sent with a packet of type
// t holding the request's id (none for INIT) and then the bytes. A request
// that finds no chunk left gets no answer and runs into its time limit,
// which is zero here.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kivoro/remote/sftp.hpp"

namespace {

using namespace kivoro::remote;

void check(bool ok) {
    if (!ok) std::abort();
}

class ScriptedReplies {
public:
    explicit ScriptedReplies(std::string_view input) : input_(input) {}
    void attach(SftpClient& client) { client_ = &client; }

    // The client's sending function; answers from the client's own thread.
    bool answer(const std::string& request) {
        check(request.size() >= 5);
        const auto type = static_cast<std::uint8_t>(request[4]);
        while (input_.size() >= 3) {
            const auto t = static_cast<std::uint8_t>(input_[0]);
            const std::size_t n = std::min<std::size_t>(
                (std::size_t(static_cast<unsigned char>(input_[1])) << 8) | static_cast<unsigned char>(input_[2]),
                input_.size() - 3);
            const std::string_view bytes = input_.substr(3, n);
            input_.remove_prefix(3 + n);
            if (t == 0) {
                client_->on_data(bytes);
                continue;
            }
            std::string body(1, static_cast<char>(t));
            if (type != sftp::fxp_init) body += request.substr(5, 4);
            body += bytes;
            std::string packet;
            for (int shift = 24; shift >= 0; shift -= 8) packet += static_cast<char>(body.size() >> shift);
            client_->on_data(packet + body);
            break;
        }
        return true;
    }

private:
    std::string_view input_;
    SftpClient* client_ = nullptr;
};

void check_failure(const SftpFailure& f) { check(!sftp_failure_text(f).empty()); }

template <class T>
void check_result(const SftpResult<T>& r) {
    if (!r) check_failure(r.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedReplies server(std::string_view(reinterpret_cast<const char*>(data), size));
    SftpOptions options;
    options.request_limit = std::chrono::milliseconds(0);
    options.request_size = 1024;  // several READs and WRITEs in flight from small inputs
    SftpClient client([&](std::string packet) { return server.answer(packet); }, options);
    server.attach(client);

    if (auto f = client.start(SftpClient::Clock::now()); !f) check_failure(f.error());
    (void)client.has_extension("posix-rename@openssh.com", "1");
    check_result(client.stat("/models"));

    auto handle = client.open("/models/a.skp", sftp::open_read);
    check_result(handle);
    const std::string h = handle ? handle.value() : std::string("h");
    constexpr std::size_t asked = 3000;
    auto read = client.read_at(h, 0, asked);
    check_result(read);
    if (read) check(read.value().size() <= asked);
    check_result(client.write_at(h, 4096, std::string(2500, 'x')));
    {
        // A stream's reads: data reaches the sink only inside what was asked.
        constexpr std::uint64_t streamed = 3 * 1024;
        SftpStream stream(client, h, 2048, [&](std::uint64_t at, const char*, std::size_t n) {
            check(at + n <= streamed);
            return true;
        });
        for (std::uint64_t at = 0; at < streamed; at += 1024)
            if (auto f = stream.send_read(at, 1024)) check_failure(*f);
        for (int turn = 0; turn < 3; ++turn) {
            if (auto f = stream.send_rereads()) check_failure(*f);
            if (auto f = stream.wait(true)) check_failure(*f);
        }
        if (auto end = stream.finished_at()) check(*end <= streamed);
        check(stream.done() <= streamed);
        char* room = stream.prepare_write(0, 100);
        std::fill(room, room + 100, 'y');
        if (auto f = stream.send_write(100)) check_failure(*f);
    }
    check_result(client.close(h));

    auto dir = client.opendir("/models");
    check_result(dir);
    for (int batch = 0; batch < 3; ++batch) check_result(client.readdir(dir ? dir.value() : h));
    client.close_without_waiting(dir ? dir.value() : h);

    check_result(client.mkdir("/models/new"));
    check_result(client.rename("/models/a", "/models/b"));
    check_result(client.posix_rename("/models/b", "/models/c"));
    SftpAttrs attrs;
    attrs.permissions = 0644;
    attrs.atime = attrs.mtime = 1;
    check_result(client.setstat("/models/c", attrs));
    check_result(client.remove("/models/c"));
    client.ping();
    (void)client.open_handles();
    client.on_closed("the fuzz input ended");
    check(client.closed());
    return 0;
}
