// Publishing against the real loopback OpenSSH server: the sample model end to
// end, awkward model names through the server's shell, the API restart's
// branches with fake server tools, the server-key texts, and two processes
// writing the access list at once.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/publishing/publisher.hpp"
#include "kivoro/publishing/proc.hpp"
#include "kivoro/publishing/views.hpp"
#include "kivoro/env/environment.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/testing/wait.hpp"
#include "over_ssh.hpp"

namespace kivoro::core {
namespace {

// The loopback sshd's two ports with fake server tools (see
// scripts/services.d/sshd.sh): from the environment scripts/test exports, else
// from the publish.env the script writes beside the server's key.
struct ToolPorts {
    std::uint16_t tools_port = 0, nocurl_port = 0;
    std::filesystem::path dir;
};

ToolPorts tool_ports() {
    std::map<std::string, std::string> vars;
    for (const char* name : {"KIVORO_TEST_SSH_TOOLS_PORT", "KIVORO_TEST_SSH_NOCURL_PORT", "KIVORO_TEST_SSH_TOOLS_DIR"})
        if (const char* v = std::getenv(name)) vars[name] = v;
    if (!vars.count("KIVORO_TEST_SSH_TOOLS_PORT")) {
        std::ifstream in(remote::test::sshd().key.parent_path() / "publish.env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ToolPorts t;
    if (!vars.count("KIVORO_TEST_SSH_TOOLS_PORT")) return t;
    t.tools_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_TOOLS_PORT"]));
    t.nocurl_port = static_cast<std::uint16_t>(std::stoi(vars["KIVORO_TEST_SSH_NOCURL_PORT"]));
    t.dir = vars["KIVORO_TEST_SSH_TOOLS_DIR"];
    return t;
}

// Sets the fake tools' modes for one case and holds the tools' lock (test
// programs that share one server take turns); clears the call log and counter.
class ToolModes {
public:
    explicit ToolModes(const ToolPorts& ports) : dir_(ports.dir), lock_(dir_ / "lock") {}
    ~ToolModes() { reset(); }
    ToolModes(const ToolModes&) = delete;
    void set(const std::string& tool, const std::string& mode) {
        std::ofstream(dir_ / "mode" / tool, std::ios::binary) << mode << "\n";  // LF alone, for the server's shell
    }
    void reset() {
        std::error_code ec;
        for (const char* tool : {"systemctl", "sudo", "curl", "python3", "openssl", "clock"})
            std::filesystem::remove(dir_ / "mode" / tool, ec);
        std::filesystem::remove(dir_ / "count", ec);
        std::filesystem::remove(dir_ / "clock", ec);
        std::ofstream(dir_ / "calls.log", std::ios::trunc);
    }
    std::string calls() const { return testing::PublishServerFixture::read(dir_ / "calls.log"); }

private:
    std::filesystem::path dir_;
    over_ssh::FileLock lock_;
};

}  // namespace
}  // namespace kivoro::core

namespace kivoro::core {
namespace {

namespace fs = std::filesystem;
namespace rt = remote::test;
using over_ssh::age_on_server;
using over_ssh::give_to_test_user;
using over_ssh::make_on_server;
using over_ssh::OverSsh;
using over_ssh::put_on_server;
using testing::PublishServerFixture;

using testing::sample_model;

TEST_F(OverSsh, PublishBakeAllConfirmAndUnpublishTheSample) {
    fs::copy_file(sample_model(), local.sources() / "sample-frame.kskp");
    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    auto log = make_job_log();
    const auto id = start_job(log, "Publish / bake all");
    StatusFn status = [&](const std::string& l) { append_job_line(log, id, l); };
    auto scan = scan_sources(settings, server, false);
    ASSERT_TRUE(scan.ok()) << scan.error().display();
    auto listed = list_published_models(*server.store, server.models_folder, false);
    auto plan = plan_publish_all(settings, scan.value(), listed.value());
    auto ops = server_publish_ops(settings, server);
    auto outcome = run_publish_plan(plan, *ops, status);
    ASSERT_EQ(outcome.done.size(), 1u) << (outcome.failures.empty() ? "" : outcome.failures[0].second);
    const fs::path archived = local.archive() / "sample-frame.kskp";
    EXPECT_EQ(outcome.archived, std::vector<fs::path>{archived});
    auto waited = wait_for_listing(
        [&]() -> LibraryResult<Manifest> {
            auto now = list_published_models(*server.store, server.models_folder, true);
            if (!now.ok()) return LibraryError{LibraryFailureKind::Message, now.error().display()};
            Manifest m;
            m.models = now.value();
            return m;
        },
        outcome.done, plan_listing_limit(outcome.done.size()), std::chrono::seconds(3), status);
    finish_job(log, id, failure_text(waited));
    auto job = job_log_snapshot(log).back();
    EXPECT_EQ(job.state.kind, JobState::Kind::Done);
    EXPECT_EQ(job.lines.back(), "Confirmed: the server lists 24017AB/sample-frame for Windows, the web and phones.");

    const fs::path kskp = models() / "24017AB/sample-frame.kskp", kmodel = models() / "24017AB/sample-frame.kmodel";
    EXPECT_EQ(sha256_file(kskp).value(), sha256_file(archived).value());
    EXPECT_EQ(sha256_file(kmodel).value(), outcome.done[0].baked_sha256);
    const std::string config = PublishServerFixture::read(root.path() / "Server/server_config.json");
    EXPECT_NE(config.find("\"24017AB\""), std::string::npos);
    EXPECT_NE(config.find("12345678901234567890"), std::string::npos);
    EXPECT_EQ(PublishServerFixture::read(root.path() / "Server/server_config.json.publisher.bak").find("24017AB"),
              std::string::npos);

    ASSERT_TRUE(unpublish_model(server, "24017AB/sample-frame").ok());
    EXPECT_FALSE(fs::exists(kskp));
    EXPECT_EQ(std::distance(fs::directory_iterator(models() / "_archive/24017AB"), fs::directory_iterator()), 2);
    EXPECT_EQ(PublishServerFixture::read(root.path() / "Server/server_config.json").find("\"24017AB\""),
              std::string::npos);
}

TEST_F(OverSsh, AwkwardModelNamesStayNames) {
    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    // A name that reached a shell unquoted would leave "pwned" in the login's home or the code folder.
    // (Windows forbids '"' and '\\' in a source's file name.)
#ifdef _WIN32
    const std::vector<std::string> awkward{"it's 'quoted'", "$(touch pwned)", "`touch pwned`", "two  spaces",
                                           "-leading dash"};
#else
    const std::vector<std::string> awkward{"it's \"quoted\"", "$(touch pwned)", "`touch pwned`",
                                           "two  spaces",     "-leading dash",  "back\\slash"};
#endif
    for (const std::string& name : awkward) {
        const fs::path src = local.sources() / (name + ".kskp");
        fs::copy_file(sample_model(), src, fs::copy_options::overwrite_existing);
        auto identity = read_model_identity(src);
        ASSERT_TRUE(identity.ok());
        auto published = publish_model(settings, server, src, identity.value(), {});
        ASSERT_TRUE(published.ok()) << name << ": " << published.error().display();
        EXPECT_EQ(sha256_file(models() / "24017AB" / (name + ".kskp")).value(), sha256_file(src).value()) << name;
        auto baked = bake_model(server, "24017AB/" + name, std::nullopt, {});
        ASSERT_TRUE(baked.ok()) << name << ": " << baked.error().display();
        EXPECT_EQ(baked.value().bakedSha256, sha256_file(models() / "24017AB" / (name + ".kmodel")).value());
        ASSERT_TRUE(unpublish_model(server, "24017AB/" + name).ok()) << name;
    }
    EXPECT_FALSE(fs::exists(models() / "24017AB/pwned"));
    ASSERT_TRUE(rt::on_sshd("true"));
    EXPECT_FALSE(rt::on_sshd("test -e \"$HOME/pwned\"")) << "in the login's home";
}

TEST_F(OverSsh, ServerKeyTexts) {
    PublisherSettings s = settings;
    s.ssh_known_hosts.clear();
    auto first = open_publish_server(s, cache);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().kind, OpenServerError::UntrustedKey);
    const std::string label = remote::known_host_label("127.0.0.1", rt::sshd().port);
    EXPECT_TRUE(first.error().message.starts_with(label + " has not been seen before (its key is SHA256:"))
        << first.error().message;
    EXPECT_TRUE(first.error().message.ends_with("). Check the key, then trust it to go on."));
    s.ssh_known_hosts[label] = {"ssh-ed25519 SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    auto changed = open_publish_server(s, cache);
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().message.starts_with("The identity of " + label + " has CHANGED (it now shows SHA256:"))
        << changed.error().message;
    EXPECT_TRUE(changed.error().message.ends_with(
        "). Nothing was sent to it. If the server was reinstalled, trust the new key; if not, do not."));
}

// The sample padded to `size` bytes with line breaks: a model of that size
// whose bytes differ for every `size`.
fs::path padded_sample(const fs::path& at, std::size_t size) {
    std::string text = PublishServerFixture::read(sample_model());
    if (text.size() < size) text.append(size - text.size(), '\n');
    PublishServerFixture::write(at, text);
    return at;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(path_text(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// Publishes cut off with the server session (8 MB stands in for a large
// model: the cut falls mid-upload all the same) leave their temporary files;
// the next publish, holding the model's upload lock, removes every leftover of
// that model at once, whoever left it, so only the published files remain.
TEST_F(OverSsh, CutPublishesLeaveOnlyThePublishedFiles) {
    const fs::path code_folder = models() / "24017AB";
    make_on_server(code_folder);
    give_to_test_user(root.path());
    const fs::path src = local.sources() / "big.kskp";
    for (int round = 0; round < 4; ++round) {
        padded_sample(src, (8u << 20) + static_cast<std::size_t>(round));
        PublishServer server = open(settings);
        ASSERT_TRUE(server.store);
        auto parent = server.store->run("echo $PPID", std::chrono::seconds(30));
        ASSERT_TRUE(parent.ok() && !parent.value().stdout_text.empty());
        const long session = std::stol(parent.value().stdout_text);
        StatusFn cut = [&](const std::string& line) {
            if (line.starts_with("Copying to the server… ")) rt::signal_server_process(session, "KILL");
        };
        auto identity = read_model_identity(src);
        ASSERT_TRUE(identity.ok());
        ASSERT_FALSE(publish_model(settings, server, src, identity.value(), cut).ok()) << round;
        // Each attempt removes what the one before it left, so one part is
        // there at a time, beside the upload lock the cut attempt held.
        auto left = names_in(code_folder);
        ASSERT_EQ(left.size(), 2u) << round;
        EXPECT_TRUE(left[0].starts_with("big.kskp.new.") && left[0].ends_with(".part")) << left[0];
        EXPECT_EQ(left[1], "big.kskp.new.lock");
    }
    // Leftovers of programs killed an hour ago and just now, and one of an
    // upload of another model in progress elsewhere.
    put_on_server(code_folder / "big.kskp.new.1-0.part", "killed");
    age_on_server(code_folder / "big.kskp.new.1-0.part", std::chrono::hours(1));
    put_on_server(code_folder / "big.kskp.new.2-0.part", "killed just now");
    put_on_server(code_folder / "other.kskp.new.1-1.part", "in progress");
    give_to_test_user(root.path());

    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    std::vector<std::string> lines;
    auto identity = read_model_identity(src);
    auto published = publish_model(settings, server, src, identity.value(),
                                   [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(published.ok()) << published.error().display();
    EXPECT_EQ(names_in(code_folder), (std::vector<std::string>{"big.kskp", "other.kskp.new.1-1.part"}));
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "Removed 3 unfinished uploads of big.kskp.new left by earlier attempts."),
        lines.end());
    EXPECT_EQ(sha256_file(code_folder / "big.kskp").value(), sha256_file(src).value());
}

// Over the real server too, "Publish / bake all" run twice plans nothing the
// second time, also after the source was copied again with the same bytes.
TEST_F(OverSsh, PublishBakeAllTwicePlansNothingTheSecondTime) {
    settings.archive_root.clear();
    const fs::path src = local.sources() / "sample-frame.kskp";
    fs::copy_file(sample_model(), src);
    const auto written = fs::last_write_time(src);
    fs::last_write_time(src, written - std::chrono::hours(2));
    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    auto ops = server_publish_ops(settings, server);
    auto plan_now = [&] {
        auto published = list_published_models(*server.store, server.models_folder, false);
        auto sources = scan_sources_against(settings, published.value(), false);
        auto config = read_server_config(server);
        return plan_publish_all(settings, sources.value(), published.value(), &config.value());
    };
    for (int copy = 0; copy < 2; ++copy) {
        if (copy == 1) fs::last_write_time(src, written - std::chrono::hours(1));
        auto plan = plan_now();
        ASSERT_EQ(plan.size(), 1u) << copy;
        auto outcome = run_publish_plan(plan, *ops, {});
        ASSERT_EQ(outcome.done.size(), 1u) << (outcome.failures.empty() ? "" : outcome.failures[0].second);
        EXPECT_TRUE(plan_now().empty()) << copy;
    }
}

// A published model whose code is missing from the access list (a failed
// registration) and whose source is gone has its code registered again by
// "Publish / bake all", once; the second run plans nothing.
TEST_F(OverSsh, PublishBakeAllRegistersTheCodeOfAModelWithoutASource) {
    const fs::path src = local.sources() / "sample-frame.kskp";
    fs::copy_file(sample_model(), src);
    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    auto identity = read_model_identity(src);
    ASSERT_TRUE(identity.ok());
    ASSERT_TRUE(publish_model(settings, server, src, identity.value(), {}).ok());
    ASSERT_TRUE(bake_model(server, "24017AB/sample-frame", src, {}).ok());
    fs::remove(src);
    ASSERT_TRUE(edit_server_config(server, [](ServerConfig& c) { return unregister_model_code(c, "24017AB"); }).ok());
    const fs::path config = root.path() / "Server/server_config.json";
    ASSERT_EQ(PublishServerFixture::read(config).find("\"24017AB\""), std::string::npos);

    auto plan_now = [&] {
        auto published = list_published_models(*server.store, server.models_folder, false);
        auto sources = scan_sources_against(settings, published.value(), false);
        auto read = read_server_config(server);
        return plan_publish_all(settings, sources.value(), published.value(), &read.value());
    };
    auto plan = plan_now();
    ASSERT_EQ(plan, (std::vector<PlanItem>{{PlanItem::Kind::Register, {}, {}, "24017AB/sample-frame"}}));
    auto ops = server_publish_ops(settings, server);
    std::vector<std::string> lines;
    auto outcome = run_publish_plan(plan, *ops, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"[1/1] Register the job code of 24017AB/sample-frame",
                                               "      Registering the job code…", "1 done, 0 failed."}));
    EXPECT_EQ(outcome.registered, std::vector<std::string>{"24017AB/sample-frame"});
    EXPECT_NE(PublishServerFixture::read(config).find("\"24017AB\""), std::string::npos);
    EXPECT_TRUE(plan_now().empty());
}

// server_config.json: its temporaries are private from the start (a new file
// stays 0600, a replaced one keeps its mode), stale ones and a stale lock are
// removed, and a write over a file that changed since it was read writes nothing.
TEST_F(OverSsh, ServerConfigWritesArePrivateAndGuarded) {
    const fs::path config = root.path() / "Server/server_config.json";
    auto mode_of = [](const fs::path& p) { return rt::server_mode(over_ssh::server_text(p)); };
    const fs::path stale_temporary = fs::path(config).concat(".1-9.tmp"), lock = fs::path(config).concat(".lock");
    put_on_server(stale_temporary, "{\"clients\": {\"x\": {\"password\": \"old\"}}}");
    age_on_server(stale_temporary, std::chrono::hours(1));
    // A lock left by a writer cut off is taken over.
    put_on_server(lock, "");
    age_on_server(lock, std::chrono::hours(1));
    ASSERT_TRUE(rt::set_server_mode(over_ssh::server_text(config), 0640));
    give_to_test_user(root.path());
    PublishServer server = open(settings);
    ASSERT_TRUE(server.store);
    ASSERT_TRUE(
        edit_server_config(server, [](ServerConfig& c) { return register_model_code(c, "88888HH", "x"); }).ok());
    EXPECT_EQ(mode_of(config), 0640u);
    EXPECT_EQ(names_in(config.parent_path()),
              (std::vector<std::string>{"server_config.json", "server_config.json.publisher.bak"}));

    const std::string before = PublishServerFixture::read(config);
    auto stale = server.store->write_if_unchanged(server_config_path(server), {'{', '}'}, sha256_hex("not it"));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, remote::ErrorKind::AlreadyExists);
    EXPECT_EQ(PublishServerFixture::read(config), before);

    fs::remove(config);
    ASSERT_TRUE(write_server_config(parse_server_config("{}").value(), server).ok());
    EXPECT_EQ(mode_of(config), 0600u);
}

// A writer stalled past the stale limit loses its lock to the next one; its
// late release leaves the new holder's lock in place.
TEST_F(OverSsh, ALockTakenOverAsStaleIsNotRemovedByItsFormerHolder) {
    const fs::path config = root.path() / "Server/server_config.json";
    const fs::path lock = fs::path(config).concat(".lock");
    give_to_test_user(root.path());
    remote::StoreCache first_cache{rt::options()}, second_cache{rt::options()};
    auto first = open_publish_server(settings, first_cache);
    auto second = open_publish_server(settings, second_cache);
    ASSERT_TRUE(first.ok() && second.ok());
    const std::string path = server_config_path(first.value());
    auto held = first.value().store->lock_for_writing(path);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(fs::exists(lock));
    age_on_server(lock, std::chrono::hours(1));
    auto taken = second.value().store->lock_for_writing(path);
    ASSERT_TRUE(taken.ok());
    held.value().reset();  // the stalled writer finishes late
    EXPECT_TRUE(fs::exists(lock)) << "the new holder's lock stays";
    taken.value().reset();
    EXPECT_FALSE(fs::exists(lock));
}

// Two processes, each with its own SSH session, register different codes in
// server_config.json at the same moments, round after round: every
// registration is reported done and every code is kept. The processes are
// this program again, each running the child test below with its orders in
// its environment.
constexpr int kRegisterRounds = 40;

std::string register_code(int process, int round) { return std::to_string(10000 * (process + 1) + round) + "ZZ"; }

// The orders, one a line: the child's number, the folder of the "ready-N" and
// "go" files, then the login: host, user, password, key file, server folder,
// and the server's trusted key (label and line).
TEST(RegisteringChild, DISABLED_RegistersItsCodes) {
    const auto orders = env::environment_text("KIVORO_REGISTERING_CHILD");
    ASSERT_TRUE(orders) << "started only by OverSsh.TwoProcessesRegisteringCodesAtOnceKeepEveryCode";
    std::vector<std::string> f;
    std::istringstream in(*orders);
    for (std::string line; std::getline(in, line);) f.push_back(line);
    ASSERT_EQ(f.size(), 9u);
    const int process = std::stoi(f[0]);
    const fs::path meeting = utf8_path(f[1]);
    PublisherSettings s;
    s.ssh_host = f[2];
    s.ssh_user = f[3];
    s.ssh_password = f[4];
    remote::SshOptions options;
    if (!f[5].empty()) options.identity_file = utf8_path(f[5]);
    s.remote_root = f[6];
    s.ssh_known_hosts[f[7]] = {f[8]};
    remote::StoreCache own{options};
    auto opened = open_publish_server(s, own);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    testing::write_text(meeting / ("ready-" + f[0]), "");
    ASSERT_TRUE(kivoro::test::wait_until([&] { return fs::exists(meeting / "go"); }));
    for (int round = 0; round < kRegisterRounds; ++round) {
        auto done = edit_server_config(opened.value(), [&](ServerConfig& c) {
            return register_model_code(c, register_code(process, round), "x");
        });
        EXPECT_TRUE(done.ok()) << done.error().display();
    }
}

TEST_F(OverSsh, TwoProcessesRegisteringCodesAtOnceKeepEveryCode) {
    testing::TempFolder meeting;
    ASSERT_EQ(settings.ssh_known_hosts.size(), 1u);
    const auto& [label, keys] = *settings.ssh_known_hosts.begin();
    ASSERT_EQ(keys.size(), 1u);
    const remote::SshOptions options = rt::options();
    static const std::atomic<bool> never{false};
    std::vector<std::optional<ProcessOutcome>> outcomes(2);
    std::vector<std::thread> children;
    for (int process = 0; process < 2; ++process) {
        ChildCommand c;
        c.program = path_text(os::executable_path());
        c.args = {{"--gtest_filter=RegisteringChild.DISABLED_RegistersItsCodes"}, {"--gtest_also_run_disabled_tests"}};
        std::string orders;
        for (const std::string& line :
             {std::to_string(process), path_text(meeting.path), settings.ssh_host, settings.ssh_user,
              settings.ssh_password, path_text(options.identity_file), settings.remote_root, label, keys[0]})
            orders += line + "\n";
        c.env.emplace_back("KIVORO_REGISTERING_CHILD", orders);
        children.emplace_back([&outcomes, process, c]() mutable {
            outcomes[static_cast<std::size_t>(process)] = run_with_timeout(std::move(c), true, std::chrono::minutes(5),
                                                                           never);
        });
    }
    // Both go at once, each with its session open.
    const bool ready = kivoro::test::wait_until(
        [&] { return fs::exists(meeting.path / "ready-0") && fs::exists(meeting.path / "ready-1"); }, 120);
    testing::write_text(meeting.path / "go", "");
    for (std::thread& t : children) t.join();
    EXPECT_TRUE(ready) << "the children did not both open the server";
    for (const auto& outcome : outcomes) {
        const Finished* finished = outcome ? std::get_if<Finished>(&*outcome) : nullptr;
        ASSERT_TRUE(finished) << "a child did not run to its end";
        EXPECT_EQ(finished->code, 0) << finished->stdout_text << finished->stderr_text;
    }
    auto config = parse_server_config(PublishServerFixture::read(root.path() / "Server/server_config.json"));
    ASSERT_TRUE(config.ok());
    const strict_json::Value* codes = config.value().find("modelCodes");
    ASSERT_TRUE(codes);
    int lost = 0;
    for (int process = 0; process < 2; ++process)
        for (int round = 0; round < kRegisterRounds; ++round)
            if (!codes->find(register_code(process, round))) ++lost;
    EXPECT_EQ(lost, 0) << "of " << 2 * kRegisterRounds;
}

// A month's view log far larger than the limit is fetched over SFTP from its
// end in bounded pieces, and read to its end: the limit is for months.
TEST_F(OverSsh, AHugeMonthOfViewsIsFetchedInBoundedPieces) {
    const fs::path month = root.path() / "Server/view_log/2025-01.jsonl";
    {
        std::ostringstream out;
        for (int i = 0; i < 300000; ++i)
            out << "{\"t\":\"" << utc_date_time_text(1735689600 + i) << "\",\"model\":\"1/a\"}\n";
        put_on_server(month, out.str());
    }
    const std::uint64_t line = 42, size = fs::file_size(month);
    ASSERT_EQ(size, 300000 * line);
    give_to_test_user(root.path());
    PublishServer opened = open(settings);
    ASSERT_TRUE(opened.store);
    auto counting = std::make_shared<testing::FailingStore>(opened.store);
    auto log = read_view_log(build_publish_server(counting, opened.root));
    EXPECT_TRUE(log.problem.empty()) << log.problem;
    ASSERT_EQ(log.views.size(), 300000u);
    EXPECT_FALSE(log.cut_short);
    EXPECT_EQ(log.views.front().time, 1735689600 + 299999);
    EXPECT_EQ(log.views.back().time, 1735689600);
    EXPECT_GE(counting->read_bytes, size);
    EXPECT_LE(counting->read_bytes, size + 4096);  // each piece once, and the small summary
    EXPECT_LE(counting->longest_part, view_log_piece);
}

struct RestartOverSsh : OverSsh {
    ToolPorts ports;
    void SetUp() override {
        OverSsh::SetUp();
        if (IsSkipped()) return;
        ports = tool_ports();
        if (ports.tools_port == 0) FAIL() << "the test sshd has no tools port";
    }
    std::optional<std::string> restart(std::uint16_t port, std::vector<std::string>& lines) {
        auto s = settings_for(port);
        auto opened = open_publish_server(s, cache);
        if (!opened.ok()) return "open: " + opened.error().message;
        return failure_text(restart_api(*opened.value().store, [&](const std::string& l) { lines.push_back(l); }));
    }
};

TEST_F(RestartOverSsh, EveryBranch) {
    struct Case {
        std::map<std::string, std::string> modes;
        bool without_curl = false;
        std::optional<std::string> result;
        std::string called;  // a call the log must show
    };
    std::vector<Case> cases{
        {{}, false, std::nullopt, "curl -fsS --max-time 4 http://127.0.0.1:8765/health"},
        {{{"curl", "fail3"}}, false, std::nullopt, "curl"},
        {{{"python3", "fail2"}}, true, std::nullopt, "python3 -c"},
        {{{"systemctl", "refused"}}, false, std::nullopt, "sudo -n systemctl restart calvorin-kivoro-api"},
        {{{"systemctl", "refused"}, {"sudo", "password"}},
         false,
         "The restart ended with exit code 1: Failed to restart calvorin-kivoro-api.service: Access denied sudo: a "
         "password is required",
         "sudo -n"},
        {{{"systemctl", "signal"}}, false, "The restart ended with exit code none.", "systemctl restart"},
    };
    for (auto& c : cases) {
        ToolModes modes(ports);
        for (auto& [tool, mode] : c.modes) modes.set(tool, mode);
        std::vector<std::string> lines;
        auto result = restart(c.without_curl ? ports.nocurl_port : ports.tools_port, lines);
        EXPECT_EQ(result, c.result) << modes.calls();
        EXPECT_NE(modes.calls().find(c.called), std::string::npos) << modes.calls();
        if (!c.result) { EXPECT_TRUE(lines.back().starts_with("The API is back: {\"status\": \"ok\", \"attempt\": ")); }
        if (c.without_curl) { EXPECT_EQ(modes.calls().find("curl "), std::string::npos); }
    }
    {  // the plain exit code without text, and a failing restart with its text
        ToolModes modes(ports);
        modes.set("systemctl", "fail");
        modes.set("sudo", "password");
        std::vector<std::string> lines;
        EXPECT_EQ(restart(ports.tools_port, lines), "The restart ended with exit code 1: sudo: a password is required");
    }
}

// Forty attempts, also when each failure takes a while: the fortieth answers.
// The server's clock is the tools port's counter, so a loaded machine cannot
// push the last attempt past the cap.
TEST_F(RestartOverSsh, TheHealthProbeMakesFortyAttempts) {
    ToolModes modes(ports);
    modes.set("clock", "virtual");
    modes.set("curl", "slowfail39");
    std::vector<std::string> lines;
    EXPECT_EQ(restart(ports.tools_port, lines), std::nullopt) << modes.calls();
    EXPECT_EQ(lines.back(), "The API is back: {\"status\": \"ok\", \"attempt\": 40}");
}

TEST_F(RestartOverSsh, AHangingHealthEndsWithTheFortySecondText) {
    ToolModes modes(ports);
    modes.set("curl", "hang");
    std::vector<std::string> lines;
    auto result = restart(ports.tools_port, lines);
    EXPECT_EQ(result,
              "The API restarted but did not answer /health within 40 s (curl: (28) Operation timed out after "
              "4000 milliseconds). On the server, `journalctl -u calvorin-kivoro-api -n 50` shows why.");
    EXPECT_EQ(lines.back(), "Restart sent. Waiting for the API…");
}

// The server hashes with openssl where it has it and with sha256sum where it
// has not; a published file of another size is replaced without hashing it,
// one of the same size is hashed first (and kept when it is the same file).
struct HashOverSsh : RestartOverSsh {
    std::vector<std::string> hash_calls(const ToolModes& modes) const {
        std::vector<std::string> out;
        std::istringstream in(modes.calls());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("openssl ") || line.starts_with("sha256sum ")) out.push_back(line);
        return out;
    }
};

TEST_F(HashOverSsh, TheFastestToolHashesAndOnlyAFileOfTheSameSize) {
    SketchUpIdentity identity;
    identity.code = "24017AB";
    identity.scene_names = {"Kivoro"};
    const fs::path source = local.sources() / "Main.kskp";
    auto publish = [&](const std::string& content) {
        PublishServer server = open(settings_for(ports.tools_port));
        PublishServerFixture::write(source, content);
        auto r = publish_model(settings, server, source, identity, {});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
        EXPECT_EQ(PublishServerFixture::read(models() / "24017AB/Main.kskp"), content);
        if (r.ok()) { EXPECT_EQ(r.value().entry.sha256, sha256_hex(content)); }
    };
    const std::string published = root / "Calvorin Models/24017AB/Main.kskp";
    {
        ToolModes modes(ports);
        publish(std::string(1000, 'a'));
        EXPECT_EQ(hash_calls(modes), std::vector<std::string>{"openssl dgst -sha256 -r -- " + published + ".new"});
    }
    {  // another size: only the upload is hashed
        ToolModes modes(ports);
        publish(std::string(2000, 'b'));
        EXPECT_EQ(hash_calls(modes), std::vector<std::string>{"openssl dgst -sha256 -r -- " + published + ".new"});
    }
    {  // the same size: the published file is hashed first
        ToolModes modes(ports);
        publish(std::string(2000, 'c'));
        EXPECT_EQ(hash_calls(modes), (std::vector<std::string>{"openssl dgst -sha256 -r -- " + published,
                                                               "openssl dgst -sha256 -r -- " + published + ".new"}));
    }
    {  // no openssl: sha256sum finds the file unchanged, and nothing goes up
        ToolModes modes(ports);
        modes.set("openssl", "absent");
        publish(std::string(2000, 'c'));
        EXPECT_EQ(hash_calls(modes),
                  (std::vector<std::string>{"openssl dgst -sha256 -r -- " + published, "sha256sum -- " + published}));
    }
}

}  // namespace
}  // namespace kivoro::core
