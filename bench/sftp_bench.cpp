// SFTP upload and download of the SSH store against OpenSSH's own `sftp`
// client, in the same run, on the same loopback sshd and the same file, both
// with the cipher our store prefers (kPeerCipher): once directly and once
// through a relay that holds each direction 25 ms (a 50 ms round trip). Each
// figure is the median of interleaved rounds (ours, then OpenSSH's),
// connection set-up included for both; counters give MB/s and the ratio
// OpenSSH's time / ours. KIVORO_SFTP_BENCH_MIB sets the file size (256 MiB
// on loopback, a quarter of it through the relay).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "delay_proxy.hpp"
#include "rounds.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/testing/loopback_sftp.hpp"

namespace kivoro::remote {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The test sshd (scripts/services.d/sshd.sh), started for this run unless
// scripts/test's variables name one; it ends with this program. A remote
// folder its user may write, and a local one of ours.
struct Server {
    test::SshdService service;
    test::SshServer sshd;
    std::uint16_t port = 0;
    std::optional<test::RemoteFolder> remote;
    test::RemoteFolder local{std::string()};
    fs::path folder;

    Server() {
        // The scripts are found from the sources when the program runs elsewhere.
        ::setenv("KIVORO_SOURCE_DIR", fs::path(__FILE__).parent_path().parent_path().c_str(), 0);
        sshd = service.server();
        port = sshd.port;
        remote.emplace(sshd);
        folder = remote->path();
    }
};

Server& server() {
    static Server s;
    return s;
}

fs::path source_file(std::size_t mib) {
    const fs::path p = server().local.path() / ("source-" + std::to_string(mib));
    if (fs::exists(p) && fs::file_size(p) == mib << 20) return p;
    std::ofstream out(p, std::ios::binary);
    std::mt19937_64 rng(mib);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t i = 0; i < (mib << 20) / (block.size() * 8); ++i) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
}

// Seconds for our store: connect, then one transfer.
double ours(std::uint16_t port, bool upload, const fs::path& local, const std::string& remote, const fs::path& back) {
    const test::SshServer& sshd = server().sshd;
    const SshTarget t = test::sshd_target(sshd, port);
    const auto t0 = Clock::now();
    auto r = ssh_connect(t, test::sshd_trusted_keys(sshd, port), test::sshd_options(sshd));
    if (!r.ok()) return -1;
    auto store = r.value();
    auto done = upload ? store->upload(local, remote, {}) : store->download(remote, back, {});
    if (!done) {
        std::fprintf(stderr, "transfer failed: %s\n", done.error().message.c_str());
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The cipher our store negotiates first, given to OpenSSH's client as well.
constexpr const char* kPeerCipher = "aes128-gcm@openssh.com";

// Seconds for OpenSSH's sftp (key login, kPeerCipher), the same way.
double openssh(std::uint16_t port, bool upload, const fs::path& local, const std::string& remote,
               const fs::path& back) {
    const test::SshServer& sshd = server().sshd;
    const fs::path batch = server().local.path() / "batch";
    {
        std::ofstream b(batch);
        b << (upload ? "put " + local.string() + " " + remote : "get " + remote + " " + back.string()) << "\n";
    }
    const std::string command = "sftp -q -b '" + batch.string() + "' -i '" + sshd.key.string() + "' -P " +
                                std::to_string(port) + " -o Ciphers=" + kPeerCipher +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                                sshd.user + "@" + sshd.host + " >/dev/null 2>&1";
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void transfer(benchmark::State& state, bool upload, bool delayed) {
    Server& s = server();
    if (!s.port) {
        state.SkipWithError("no test sshd");
        return;
    }
    std::size_t mib = 256;
    if (const char* m = std::getenv("KIVORO_SFTP_BENCH_MIB")) mib = std::stoul(m);
    if (delayed) mib = std::max<std::size_t>(mib / 4, 1);
    const fs::path local = source_file(mib);
    const std::string remote = (s.folder / ("remote-" + std::to_string(mib))).string();
    const fs::path back = s.local.path() / "back";
    if (!upload && !fs::exists(remote)) fs::copy_file(local, remote);
    if (!upload) {
        if (const passwd* pw = ::getpwnam(s.sshd.user.c_str())) {
            [[maybe_unused]] int rc = ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    std::unique_ptr<bench::DelayProxy> proxy;
    std::uint16_t port = s.port;
    if (delayed) {
        proxy = std::make_unique<bench::DelayProxy>(s.port, std::chrono::milliseconds(25));
        port = proxy->start();
    }
    std::vector<double> ours_s, openssh_s;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            const double a = ours(port, upload, local, remote, back);
            const double b = openssh(port, upload, local, remote, back);
            if (a < 0 || b < 0) {
                state.SkipWithError("a transfer failed");
                return;
            }
            ours_s.push_back(a);
            openssh_s.push_back(b);
        }
        state.SetIterationTime(bench::median(ours_s));
    }
    const double mb = static_cast<double>(mib << 20) / 1e6;
    const double a = bench::median(ours_s), b = bench::median(openssh_s);
    state.counters["ours_MBps"] = mb / a;
    state.counters["openssh_MBps"] = mb / b;
    state.counters["ratio"] = b / a;  // > 1: faster than OpenSSH
    state.counters["MiB"] = static_cast<double>(mib);
}

void BM_SftpUploadLoopback(benchmark::State& s) { transfer(s, true, false); }
void BM_SftpDownloadLoopback(benchmark::State& s) { transfer(s, false, false); }
void BM_SftpUploadDelay50ms(benchmark::State& s) { transfer(s, true, true); }
void BM_SftpDownloadDelay50ms(benchmark::State& s) { transfer(s, false, true); }

BENCHMARK(BM_SftpUploadLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpDownloadLoopback)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpUploadDelay50ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpDownloadDelay50ms)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivoro::remote

BENCHMARK_MAIN();
