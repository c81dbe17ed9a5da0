// Publishing: publish_model of a 200 MB file over loopback SFTP (no bake)
// against OpenSSH's sftp putting the same file with the cipher our store
// prefers, medians of interleaved rounds, with the split of its time (local
// hash, upload, remote hash, rename, registration). Every round republishes
// a changed file of the same size, so the published copy is hashed too; the scan, listing
// and plan of "Publish / bake all" over 1,000 sources and 1,000 published
// models on a folder store against the store's listing alone; read_view_log of
// 100,000 lines against the store's read of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <fstream>
#include <random>

#include "kivoro/publishing/publisher.hpp"
#include "kivoro/publishing/views.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/testing/publish_server.hpp"
#include "rounds.hpp"

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::PublishServerFixture;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The generator is seeded by the caller, so the same seed and size give the same bytes in each
// run. The block holds 131,072 words of 8 bytes, 1 MiB, and the last write is cut to what is left:
// a request for 1.5 MiB writes one whole block and then half of one.
void write_random(const fs::path& p, std::size_t bytes, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::ofstream out(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t done = 0; done < bytes; done += block.size() * 8) {
        for (auto& v : block) v = rng();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(block.size() * 8, bytes - done)));
    }
}

// --- publish_model over SFTP ------------------------------------------------------------

// The loopback sshd of the tests (scripts/services.d/sshd.sh), started here and
// stopped with this program; its server key is trusted on first sight.
struct Sshd {
    // Stays empty when mkdtemp fails; vars is then empty too, and ok() turns the benchmark away.
    fs::path state;
    // The KEY=value lines that the start script prints.
    std::map<std::string, std::string> vars;
    Sshd() {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char dir[] = "/tmp/kivoro-bench-sshd-XXXXXX";
        if (!::mkdtemp(dir)) return;
        state = dir;
        const char* src = std::getenv("KIVORO_SOURCE_DIR");
        const std::string cmd = "bash '" + std::string(src ? src : ".") + "/scripts/services.d/sshd.sh' start '" +
                                state.string() + "' " + std::to_string(::getpid()) + " 2>/dev/null";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[4096];
            // Reads until each holder of the pipe's write end has closed it, so a server that the
            // script leaves running must not keep this stdout open.
            while (std::fgets(line, sizeof line, p)) {
                std::string l(line);
                while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
                // Split at the first '=', so a value may itself contain one: "A=b=c" stores "b=c"
                // under "A". Lines without '=' are passed over.
                if (auto eq = l.find('='); eq != std::string::npos) vars[l.substr(0, eq)] = l.substr(eq + 1);
            }
            ::pclose(p);
        }
    }
    // The stop script is handed the state folder, so it runs before the folder is removed. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    ~Sshd() {
        const char* src = std::getenv("KIVORO_SOURCE_DIR");
        const std::string cmd = "bash '" + std::string(src ? src : ".") + "/scripts/services.d/sshd.sh' stop '" +
                                state.string() + "' >/dev/null 2>&1";
        [[maybe_unused]] int rc = std::system(cmd.c_str());
        std::error_code ec;
        fs::remove_all(state, ec);
    }
    // Tells a started server from a failed one by what the script printed. The user name and the
    // key path are not checked here, yet they are read with at(), which throws when they are
    // missing; the script has to print them along with these two.
    bool ok() const { return vars.count("KIVORO_TEST_SSH_PORT") && vars.count("KIVORO_TEST_SSH_PASSWORD"); }
    std::string port() const { return vars.at("KIVORO_TEST_SSH_PORT"); }
    std::string user() const { return vars.at("KIVORO_TEST_SSH_USER"); }
};

void BM_PublishModel200MB(benchmark::State& state) {
    // Declared first and so destroyed last: the server outlives the cache and the stores that are
    // connected to it.
    Sshd sshd;
    if (!sshd.ok()) {
        state.SkipWithError("no test SSH server (it needs root for its password login)");
        return;
    }
    PublishServerFixture local;
    const fs::path root_path = local.base() / "server-root";
    PublishServerFixture::write(root_path / "Server/server_config.json", "{}");
    // The login user must be able to pass through the fixture's base folder and to write below the
    // server root, hence the mode on the one and the new owner on the other.
    [[maybe_unused]] int rc = std::system(
        ("chmod 755 '" + local.base().string() + "' && chown -R " + sshd.user() + " '" + root_path.string() + "'")
            .c_str());
    const fs::path src = local.sources() / "big.kskp";
    write_random(src, 200u << 20, 1);
    PublisherSettings s;
    s.ssh_host = "127.0.0.1:" + sshd.port();
    s.ssh_user = sshd.user();
    s.ssh_password = sshd.vars.at("KIVORO_TEST_SSH_PASSWORD");
    s.remote_root = root_path.string();
    s.sources_root = local.sources().string();
    // Shared by both opens: the host key met by the first is picked up from here and trusted
    // before the second.
    remote::StoreCache cache;
    (void)open_publish_server(s, cache);  // meets the key: trusted for the run
    if (auto key = remote::pending_host_key(cache)) remote::trust_host_key(*key, s.ssh_known_hosts);
    auto opened = open_publish_server(s, cache);
    if (!opened.ok()) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    // Wrapped only for its on_call hook, which reports the store operations by name so that they
    // can be timed.
    auto timed = std::make_shared<testing::FailingStore>(opened.value().store);
    PublishServer server = build_publish_server(timed, opened.value().root);
    SketchUpIdentity identity;
    identity.code = "24017AB";
    identity.scene_names = {"Kivoro"};

    std::vector<double> hash, upload, remote_hash, rename, registration, publish, sftp;
    unsigned seed = 2;
    for (auto _ : state) {
        state.PauseTiming();
        // A changed file every round, so that every round uploads.
        {
            // Opened for reading and writing, since out alone would truncate the file. Only the
            // first four bytes change, and the stream closes with this block, before the publish
            // reads the file.
            std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
            f.write(reinterpret_cast<const char*>(&seed), sizeof seed);
            ++seed;
        }
        std::vector<std::pair<std::string, Clock::time_point>> events;
        timed->on_call = [&](const std::string& op, const std::string& path) {
            // The suffix keeps calls on a path ending in ".new" apart from the others: an upload
            // to "x.new" is logged as "upload.new", one to "x.json" as "upload".
            events.emplace_back(op + (path.ends_with(".new") ? ".new" : ""), Clock::now());
        };
        StatusFn status = [&](const std::string& line) { events.emplace_back("status:" + line, Clock::now()); };
        state.ResumeTiming();
        auto t0 = Clock::now();
        auto r = publish_model(s, server, src, identity, status);
        auto t1 = Clock::now();
        // The benchmark's own time covers publish_model alone; the sums below and the sftp run
        // stay outside it.
        state.PauseTiming();
        if (!r.ok()) {
            state.SkipWithError(r.error().display().c_str());
            return;
        }
        publish.push_back(seconds(t1 - t0));
        // From an event to the next store call (progress lines do not end a step).
        auto span = [&](const std::string& from) {
            // Takes the first event of that name and the first later one that is not a status
            // line. With the hashing line at 0.0 s, a progress line at 0.1 s and a store call at
            // 0.4 s the result is 0.4. An event that is absent, or has no store call after it,
            // gives 0.
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (events[i].first != from) continue;
                for (std::size_t j = i + 1; j < events.size(); ++j)
                    if (!events[j].first.starts_with("status:")) return seconds(events[j].second - events[i].second);
            }
            return 0.0;
        };
        // These names must match the publisher's status text to the letter, ellipsis included; a
        // reworded line would show up as a time of 0.
        hash.push_back(span("status:Hashing source…"));
        upload.push_back(span("upload.new"));
        remote_hash.push_back(span("sha256.new"));
        rename.push_back(span("rename.new"));
        // Measured to the end of publish_model, not to the next store call, so it takes in
        // everything done after that line.
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].first == "status:Registering the job code…")
                registration.push_back(seconds(t1 - events[i].second));

        // OpenSSH's sftp putting the same file to the same server.
        const fs::path batch = local.base() / "batch";
        // The stream is a temporary, closed at the end of this statement, so the batch file is
        // complete when sftp reads it.
        std::ofstream(batch) << "put " << src.string() << " " << (root_path / "sftp-copy.kskp").string() << "\n";
        // BatchMode rules out prompts, so the login goes by key. With /dev/null as the known hosts
        // file, the run leaves the user's own list alone.
        const std::string cmd = "sftp -q -b '" + batch.string() + "' -i '" + sshd.vars.at("KIVORO_TEST_SSH_KEY") +
                                "' -P " + sshd.port() + " -o Ciphers=aes128-gcm@openssh.com" +
                                " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
                                sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
        // Covers the shell, the connection and the login of sftp as well as the transfer.
        auto s0 = Clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("sftp failed");
            return;
        }
        sftp.push_back(seconds(Clock::now() - s0));
        state.ResumeTiming();
    }
    using bench::median;
    state.counters["publish_s"] = median(publish);
    state.counters["sftp_put_s"] = median(sftp);
    // A ratio of the two medians, not the median of each round's ratio.
    state.counters["ratio_to_sftp"] = median(publish) / median(sftp);
    state.counters["local_hash_s"] = median(hash);
    state.counters["upload_s"] = median(upload);
    state.counters["remote_hash_s"] = median(remote_hash);
    state.counters["rename_s"] = median(rename);
    state.counters["registration_s"] = median(registration);
    // The source is 200u << 20 bytes, so the unit is MiB per second.
    state.counters["upload_MBps"] = 200.0 / median(upload);
    std::printf("publish 200 MB: %.2f s, sftp put (same cipher) %.2f s: %.2fx\n", median(publish), median(sftp),
                median(publish) / median(sftp));
}
// Wall time, because waiting for the network and the server would not count as CPU time here.
BENCHMARK(BM_PublishModel200MB)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// --- Publish / bake all over 1,000 sources --------------------------------------------

struct ThousandModels {
    // Declared before the server, whose store comes from it, and so destroyed after it.
    PublishServerFixture f;
    PublisherSettings settings;
    PublishServer server;
    ThousandModels() {
        for (int i = 0; i < 1000; ++i) {
            char code[16];
            // Four models share a code: 0 to 3 go to 10000AB and 996 to 999 to 10249AB, 250
            // folders in all.
            std::snprintf(code, sizeof code, "%05dAB", 10000 + i / 4);
            const std::string name = "model-" + std::to_string(i);
            PublishServerFixture::write(f.models() / code / (name + ".kskp"), "published " + std::to_string(i));
            // Multiples of 3 get no .kmodel, so 334 models lack one and 666 have it.
            if (i % 3) PublishServerFixture::write(f.models() / code / (name + ".kmodel"), "baked");
            // Odd sources differ from a published name only in case ("Model-1" against "model-1");
            // even ones ("new-0") match none.
            PublishServerFixture::write(f.sources() / ((i % 2 ? "Model-" : "new-") + std::to_string(i) + ".kskp"),
                                        "src");
        }
        settings.sources_root = f.sources().string();
        settings.archive_root = f.archive().string();
        server = build_publish_server(f.store(), testing::kServerRoot);
    }
};

// One listing feeds both the scan and the plan, so the store's listing is paid for once per
// iteration.
void BM_PlanPublishAll1000(benchmark::State& state) {
    ThousandModels m;
    std::size_t items = 0;
    for (auto _ : state) {
        auto listed = list_published_models(*m.server.store, m.server.models_folder, false);
        auto scan = scan_sources_against(m.settings, listed.value(), false);
        auto plan = plan_publish_all(m.settings, scan.value(), listed.value());
        items = plan.size();
        benchmark::DoNotOptimize(plan);
    }
    state.counters["plan_items"] = static_cast<double>(items);
}
BENCHMARK(BM_PlanPublishAll1000)->Unit(benchmark::kMillisecond);

// The floor for the plan above: one list call for the models folder, one for each entry in it, and
// a walk over the source names without opening the files.
void BM_StoreListingAlone1000(benchmark::State& state) {
    ThousandModels m;
    for (auto _ : state) {
        auto top = m.server.store->list(m.server.models_folder);
        for (auto& e : top.value())
            benchmark::DoNotOptimize(m.server.store->list(remote::join_remote_path(m.server.models_folder, e.name)));
        std::error_code ec;
        for (auto& e : fs::directory_iterator(m.f.sources(), ec)) benchmark::DoNotOptimize(e.path());
    }
}
BENCHMARK(BM_StoreListingAlone1000)->Unit(benchmark::kMillisecond);

// --- The view log -------------------------------------------------------------------------

struct ViewLines {
    PublishServerFixture f;
    PublishServer server;
    std::string month_path = std::string(testing::kServerRoot) + "/Server/view_log/2025-03.jsonl";
    ViewLines() {
        std::string text;
        // One view a second spans 100,000 s, under 28 hours, so the lines fit in the single month
        // the file is named for.
        for (int i = 0; i < 100000; ++i)
            text +=
                "{\"t\":\"" + utc_date_time_text(1740787200 + i) +
                "Z\",\"model\":\"24017AB/sample-frame\",\"name\":"
                "\"Frame\",\"kind\":\"login\",\"who\":\"site\",\"ip\":\"203.0.113.7\",\"via\":\"kskp\",\"platform\":"
                "\"windows\",\"agent\":\"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537\"}\n";
        PublishServerFixture::write(f.local(month_path), text);
        server = build_publish_server(f.store(), testing::kServerRoot);
    }
};

// The highest resident size so far, in KiB on Linux. It does not fall when memory is freed.
long peak_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_ReadViewLog100k(benchmark::State& state) {
    ViewLines v;
    // Taken after the log text was built, so that peak is already in it; the growth counts only
    // what reading needs beyond it.
    const long before = peak_kib();
    for (auto _ : state) {
        auto log = read_view_log(v.server);
        // A month begun is read whole: all of its 100000 views.
        if (log.views.size() != 100000 || log.cut_short) state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(log);
    }
    // kIsRate divides the total by the measured time: 10 iterations in 2 s give 500,000 lines per
    // second.
    state.counters["file_lines_per_s"] = benchmark::Counter(100000.0 * static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
}
BENCHMARK(BM_ReadViewLog100k)->Unit(benchmark::kMillisecond);

// Reads the same file through the same kind of store without parsing, so the gap to
// BM_ReadViewLog100k is the cost of making views from the lines.
void BM_StoreReadOfTheSameBytes(benchmark::State& state) {
    ViewLines v;
    for (auto _ : state) benchmark::DoNotOptimize(v.server.store->read(v.month_path));
}
BENCHMARK(BM_StoreReadOfTheSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivoro::core

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
