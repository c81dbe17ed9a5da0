// SFTP upload and download of the SSH store against OpenSSH's own `sftp`
// client with its defaults, in the same run, on the same loopback sshd and the
// same file: once directly and once through a relay that holds each direction
// 25 ms (a 50 ms round trip). Each figure is the best of a few rounds of each
// client, connection set-up included for both; counters give MB/s and the
// ratio ours / OpenSSH's. KIVORO_SFTP_BENCH_MIB sets the file size (256 MiB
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
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "delay_proxy.hpp"
#include "kivoro/remote/host_keys.hpp"
#include "kivoro/remote/ssh.hpp"

namespace kivoro::remote {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string run_shell(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The test sshd (scripts/services.d/sshd.sh), started for this run unless
// scripts/test's variables name one; it ends with this program.
struct Server {
    std::map<std::string, std::string> vars;
    fs::path state;
    std::uint16_t port = 0;
    fs::path folder, local;

    Server() {
        if (const char* p = std::getenv("KIVORO_TEST_SSH_PORT")) {
            for (const char* name : {"KIVORO_TEST_SSH_USER", "KIVORO_TEST_SSH_KEY", "KIVORO_TEST_SSH_PASSWORD",
                                     "KIVORO_TEST_SSH_HOST_KEY_PUB"})
                if (const char* v = std::getenv(name)) vars[name] = v;
            port = static_cast<std::uint16_t>(std::stoi(p));
        } else {
            char dir[] = "/tmp/kivoro-bench-sshd-XXXXXX";
            if (!::mkdtemp(dir)) return;
            state = dir;
            const fs::path root = fs::path(__FILE__).parent_path().parent_path();
            std::istringstream lines(run_shell("bash '" + (root / "scripts/services.d/sshd.sh").string() + "' start '" +
                                               state.string() + "' " + std::to_string(::getpid()) + " 2>/dev/null"));
            for (std::string line; std::getline(lines, line);)
                if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
            if (vars.count("KIVORO_TEST_SSH_PORT")) port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_PORT"]));
        }
        char remote[] = "/tmp/kivoro-bench-remote-XXXXXX";
        char mine[] = "/tmp/kivoro-bench-local-XXXXXX";
        folder = ::mkdtemp(remote);
        local = ::mkdtemp(mine);
        if (const passwd* pw = ::getpwnam(vars["KIVORO_TEST_SSH_USER"].c_str())) {
            [[maybe_unused]] int rc = ::chown(folder.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    ~Server() {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(local, ec);
        if (!state.empty()) {
            run_shell("bash '" + (fs::path(__FILE__).parent_path().parent_path() / "scripts/services.d/sshd.sh").string() +
                      "' stop '" + state.string() + "'");
            fs::remove_all(state, ec);
        }
    }
};

Server& server() {
    static Server s;
    return s;
}

// "algorithm SHA256:..." of a public key file, the fingerprint by ssh-keygen.
std::string trusted_line(const fs::path& pub) {
    std::ifstream in(pub);
    std::string type;
    in >> type;
    std::istringstream printed(run_shell("ssh-keygen -l -E sha256 -f '" + pub.string() + "'"));
    std::string bits, fingerprint;
    printed >> bits >> fingerprint;
    return host_key_algorithm_name(type) + " " + fingerprint;
}

fs::path source_file(std::size_t mib) {
    const fs::path p = server().local / ("source-" + std::to_string(mib));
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
    Server& s = server();
    SshTarget t{"127.0.0.1", s.vars["KIVORO_TEST_SSH_USER"], s.vars["KIVORO_TEST_SSH_PASSWORD"], port};
    SshOptions o;
    if (t.password.empty()) o.identity_file = s.vars["KIVORO_TEST_SSH_KEY"], t.password = "unused";
    TrustedKeys trusted{{known_host_label("127.0.0.1", port), {trusted_line(s.vars["KIVORO_TEST_SSH_HOST_KEY_PUB"])}}};
    const auto t0 = Clock::now();
    auto r = ssh_connect(t, trusted, o);
    if (!std::holds_alternative<std::shared_ptr<SshStore>>(r)) return -1;
    auto store = std::get<0>(r);
    auto done = upload ? store->upload(local, remote, {}) : store->download(remote, back, {});
    if (!done) {
        std::fprintf(stderr, "transfer failed: %s\n", done.error().message.c_str());
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Seconds for OpenSSH's sftp with its defaults (key login), the same way.
double openssh(std::uint16_t port, bool upload, const fs::path& local, const std::string& remote, const fs::path& back) {
    Server& s = server();
    const fs::path batch = s.local / "batch";
    {
        std::ofstream b(batch);
        b << (upload ? "put " + local.string() + " " + remote : "get " + remote + " " + back.string()) << "\n";
    }
    const std::string command = "sftp -q -b '" + batch.string() + "' -i '" + s.vars["KIVORO_TEST_SSH_KEY"] +
                                "' -P " + std::to_string(port) +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                                s.vars["KIVORO_TEST_SSH_USER"] + "@127.0.0.1 >/dev/null 2>&1";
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
    const fs::path back = s.local / "back";
    if (!upload && !fs::exists(remote)) fs::copy_file(local, remote);
    if (!upload) {
        if (const passwd* pw = ::getpwnam(s.vars["KIVORO_TEST_SSH_USER"].c_str())) {
            [[maybe_unused]] int rc = ::chown(remote.c_str(), pw->pw_uid, pw->pw_gid);
        }
    }
    std::unique_ptr<bench::DelayProxy> proxy;
    std::uint16_t port = s.port;
    if (delayed) {
        proxy = std::make_unique<bench::DelayProxy>(s.port, std::chrono::milliseconds(25));
        port = proxy->start();
    }
    double best_ours = 1e9, best_openssh = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            const double a = ours(port, upload, local, remote, back);
            const double b = openssh(port, upload, local, remote, back);
            if (a < 0 || b < 0) {
                state.SkipWithError("a transfer failed");
                return;
            }
            best_ours = std::min(best_ours, a);
            best_openssh = std::min(best_openssh, b);
        }
        state.SetIterationTime(best_ours);
    }
    const double mb = static_cast<double>(mib << 20) / 1e6;
    state.counters["ours_MBps"] = mb / best_ours;
    state.counters["openssh_MBps"] = mb / best_openssh;
    state.counters["ratio"] = best_openssh / best_ours;  // > 1: faster than OpenSSH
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
