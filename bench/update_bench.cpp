// Self-update costs on a real install root: the check over a local release
// folder and over the loopback HTTPS server; a 50 MB package downloaded over
// loopback HTTPS against curl on the same address; the package's size,
// SHA-256 and signature check against sha256sum on the same file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kivoro/testing/app/update_fixture.hpp"
#include "kivoro/app/install/updates.hpp"
#include "kivoro/core/base/strict_json.hpp"
#include "kivoro/testing/https_server.hpp"

namespace {
namespace fs = std::filesystem;
using namespace kivoro;
using app::selfupdate::Release;

constexpr size_t kPackageBytes = 50u * 1024 * 1024;

// One fixture shared by the benchmarks. Members initialise in the order declared, and that order
// matters: `release` is signed from `key` and `package`, and `releases` lies under `temp`.
struct Setup {
    test::TempFolder temp{"update-bench"};
    test::SigningKey key;
    std::string package = std::string(kPackageBytes, 'x');
    Release release = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", package);
    fs::path releases = temp.path / "releases";
    fs::path exe;
    // Empty until https() is first called, so runs that only use the local folder set up no server
    // scenario.
    std::optional<test::Scenario> scenario;
    Setup() {
        test::publish(releases, {release}, {{release.package, package}});
        // The install root gets the public half of the key that signed `release`; with another key
        // the signature would not match.
        exe = test::make_install_root(temp.path / "root", "calvorin-kivoro", key.public_pem(),
                                      "file://" + releases.string());
    }
    // Sets up the scenario on the first call and returns the same address afterwards. The static
    // address belongs with the single Setup that setup() hands out.
    const std::string& https() {
        static std::string url;
        if (!scenario) {
            // The package body is described as a fill byte and a count instead of being embedded.
            // Byte, count and path must agree with `package` and the release name, or the download
            // would not match the signed size and hash.
            scenario.emplace(
                "{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(test::feed_json({release})) +
                "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_fill\": {\"byte\": \"x\", \"count\": " +
                std::to_string(kPackageBytes) + "}}]}");
            url = scenario->https();
        }
        return url;
    }
    std::unique_ptr<app::Updater> updater(const std::string& feed) {
        auto u = app::start_updater(app::UpdateSettings{feed, 60}, exe, test::trusted());
        if (!u.ok()) return nullptr;
        return std::move(u.value());
    }
};

// Built on first use, before the caller's timed loop, so making and signing the 50 MB package is
// not measured.
Setup& setup() {
    static Setup s;
    return s;
}

void check_feed(benchmark::State& state, bool https) {
    auto& s = setup();
    // The updater is created outside the loop, so only the checks are timed. A check fails the run
    // in two ways: an error, or a success that holds no release.
    auto u = s.updater(https ? s.https() : "file://" + s.releases.string());
    if (!u) return state.SkipWithError("no updater");
    for (auto _ : state)
        if (const auto c = u->check_for_update(); !c || !c.value())
            return state.SkipWithError("the check found no release");
}
void BM_CheckFileFeed(benchmark::State& state) { check_feed(state, false); }
void BM_CheckHttpsFeed(benchmark::State& state) { check_feed(state, true); }

void BM_DownloadHttps(benchmark::State& state) {
    auto& s = setup();
    auto u = s.updater(s.https());
    if (!u) return state.SkipWithError("the check found no release");
    // download_update is not told which release to fetch, so the updater has to find one first;
    // this check is not timed.
    if (const auto c = u->check_for_update(); !c || !c.value())
        return state.SkipWithError("the check found no release");
    for (auto _ : state) {
        if (auto downloaded = u->download_update({}); !downloaded)
            return state.SkipWithError(downloaded.error().message.c_str());
        // Removes the downloaded package with the clock stopped, so the next pass starts without
        // one in place.
        state.PauseTiming();
        fs::remove_all(s.temp.path / "root" / "packages");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

void BM_DownloadHttpsCurl(benchmark::State& state) {
    // With -f an HTTP error becomes a non-zero exit instead of a saved error page. Each pass
    // overwrites the same output file, and its time includes starting a shell and curl.
    auto& s = setup();
    const std::string cmd = "curl -sf --cacert '" + test::server().ca + "' -o '" + (s.temp.path / "curl.out").string() +
                            "' '" + s.https() + "/calvorin-kivoro-0.2.0'";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

void BM_PackageCheck(benchmark::State& state) {
    auto& s = setup();
    const fs::path file = s.releases / s.release.package;
    // Fetched once, ahead of the loop, to keep it out of the timing.
    const std::string pem = s.key.public_pem();
    for (auto _ : state)
        if (!app::selfupdate::check_package(file, s.release, pem))
            return state.SkipWithError("the package was refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

// Hashes only, in a new process each pass, so it is a yardstick for the hashing part of the
// package check.
void BM_PackageCheckSha256sum(benchmark::State& state) {
    auto& s = setup();
    const std::string cmd = "sha256sum '" + (s.releases / s.release.package).string() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackageBytes));
}

BENCHMARK(BM_CheckFileFeed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckHttpsFeed)->Unit(benchmark::kMillisecond);
// Real time is needed from here on: waiting on the network, or for a child process started by
// std::system, hardly shows in this program's CPU time.
BENCHMARK(BM_DownloadHttps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadHttpsCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackageCheckSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
