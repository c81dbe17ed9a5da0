// Self-update: the feed reader and its refusals, file feeds, the status
// flow of the check thread over a fake updater, and the real framework on an
// install root in a temporary folder with a key made here, over file:// and
// the loopback HTTPS server: check, download, the checks before keeping and
// before applying, and the swap that leaves "current" untouched on failure.
#include "kivoro/app/install/updates.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "kivoro/app/install/link_handler.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/app/update_fixture.hpp"

namespace kivoro::app {
namespace {
// "found <version>", "up to date" or "failed: <sentence>".
std::string answer_text(const UpdateCheck& c) {
    return !c ? "failed: " + c.error().message : c.value() ? "found " + *c.value() : "up to date";
}
namespace fs = std::filesystem;
using selfupdate::Release;
using test::read_file;
using test::write_file;

std::string b64(std::string_view data) {
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
    }
    if (i + 1 == data.size()) {
        const uint32_t v = uint8_t(data[i]) << 16;
        out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == data.size()) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
    }
    return out;
}

TEST(UpdateFeed, FileFeedsNameFolders) {
    EXPECT_EQ(file_url_to_path("FILE:///C:/Rel%20eases/x"), fs::path("C:/Rel eases/x"));
    EXPECT_EQ(file_url_to_path("file:///srv/feed%2"), fs::path("/srv/feed%2"));
    EXPECT_EQ(file_url_to_path("file:///a%zz%4"), fs::path("/a%zz%4"));
    EXPECT_EQ(file_url_to_path("file://host/share"), fs::path("host/share"));
    EXPECT_EQ(file_url_to_path("https://x/feed"), std::nullopt);
}

TEST(UpdateFeed, ReleasesAreCheckedAndOnlyNewerOnesOffered) {
    test::SigningKey key;
    const Release ok = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", "new");
    auto parsed = selfupdate::parse_feed(test::feed_json({ok}));
    ASSERT_TRUE(std::holds_alternative<std::vector<Release>>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<std::vector<Release>>(parsed), std::vector<Release>{ok});

    struct Bad {
        std::string_view field, value, message;
    } bad[] = {{"package", "\"../calvorin-kivoro\"", "names a folder"},
               {"package", "\"..calvorin\"", "may not begin with a dot"},
               {"package", "\"a\\\\b\"", "names a folder"},
               {"package", "\"a b\"", "holds a character"},
               {"version", "\"0.2.0-beta\"", "is not a dotted version number"},
               {"sha256", "\"ABC\"", "is not 64 lower-case"},
               {"signature", "\"00\"", "is not 128"},
               {"size", "-1", "expected u64"}};
    for (const auto& b : bad) {
        std::string text = selfupdate::release_record_text(ok);
        const size_t at = text.find("\"" + std::string(b.field) + "\":") + b.field.size() + 3;
        const size_t end = text.find_first_of(",}", b.field == "size" ? at : text.find('"', at + 1));
        text = "{\"releases\":[" + text.substr(0, at) + std::string(b.value) + text.substr(end) + "]}";
        auto r = selfupdate::parse_feed(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
        EXPECT_NE(std::get<std::string>(r).find(b.message), std::string::npos) << std::get<std::string>(r);
    }
    EXPECT_TRUE(std::holds_alternative<std::string>(selfupdate::parse_feed("{\"releases\":{}}")));
    EXPECT_TRUE(std::holds_alternative<std::string>(selfupdate::parse_feed("[]")));

    const auto installed = *selfupdate::parse_version("0.1.0");
    const Release older = test::signed_release(key, "0.0.9", "old", "o");
    const Release same = test::signed_release(key, "0.1", "same", "s");
    const Release newest = test::signed_release(key, "0.10.0", "newest", "n");
    EXPECT_EQ(selfupdate::newest_release({older, same}, installed), std::nullopt);
    EXPECT_EQ(selfupdate::newest_release({older, newest, ok, same}, installed), newest);
    EXPECT_EQ(selfupdate::newest_release({}, installed), std::nullopt);
}

TEST(UpdateFeed, SignaturesAreCheckedAgainstTheInstalledKey) {
    test::SigningKey key, other;
    Release r = test::signed_release(key, "0.2.0", "p", "contents");
    auto refusal = [](const selfupdate::StepDone& checked) { return checked ? std::string() : checked.error().message; };
    EXPECT_TRUE(selfupdate::check_signature(r, key.public_pem()));
    EXPECT_FALSE(selfupdate::check_signature(r, other.public_pem()));
    EXPECT_EQ(refusal(selfupdate::check_signature(r, "not a key")), "update-key.pem does not hold an Ed25519 public key");
    for (auto change : {+[](Release& x) { x.version = "0.3.0"; }, +[](Release& x) { x.size += 1; },
                        +[](Release& x) { x.sha256[0] = x.sha256[0] == 'a' ? 'b' : 'a'; }}) {
        Release t = r;
        change(t);
        EXPECT_EQ(refusal(selfupdate::check_signature(t, key.public_pem())),
                  "the signature of p " + t.version + " does not match the update key");
    }
}

// ---------------------------------------------------------------------------
// The check thread over a fake updater

struct FakeUpdater : Updater {
    UpdateCheck answer = update_found("0.2.0");
    std::vector<int> progress{0, 0, 37, 37, 100};
    std::optional<std::string> download_failure;
    std::vector<std::string>* installed_with = nullptr;
    std::string updater_version() const override { return "0.1.0"; }
    UpdateCheck check_for_update() override { return answer; }
    std::optional<std::string> download_update(const std::function<void(int)>& p) override {
        for (int v : progress) p(v);
        return download_failure;
    }
    std::optional<std::string> install_update(const std::vector<std::string>& args) override {
        if (installed_with) *installed_with = args;
        return std::nullopt;
    }
};

std::vector<UpdateStatus> run_check(std::unique_ptr<FakeUpdater> u, const SharedUpdateState& state) {
    std::vector<UpdateStatus> seen;
    check_for_updates(std::move(u), state, [&] { seen.push_back(update_status_snapshot(*state)); });
    return seen;
}

TEST(UpdateStatusFlow, ProgressChangesOnlyOnNewPercentagesThenReady) {
    auto state = std::make_shared<UpdateState>();
    EXPECT_EQ(install_downloaded_update(*state, {}), "there is no downloaded update to install");
    std::vector<std::string> args;
    auto u = std::make_unique<FakeUpdater>();
    u->installed_with = &args;
    EXPECT_EQ(run_check(std::move(u), state),
              (std::vector<UpdateStatus>{UpdateStatus::downloading(0), UpdateStatus::downloading(37),
                                         UpdateStatus::downloading(100), UpdateStatus::ready("0.2.0")}));
    EXPECT_EQ(install_downloaded_update(*state, {"--demo"}), std::nullopt);
    EXPECT_EQ(args, std::vector<std::string>{"--demo"});
    state->updater.reset();
    EXPECT_EQ(install_downloaded_update(*state, {}), "the downloaded update is no longer available");
}

TEST(UpdateStatusFlow, TheReadyToastShowsOnce) {
    std::optional<UpdaterHandle> handle = UpdaterHandle{"0.1.0", std::make_shared<UpdateState>()};
    bool shown = false;
    EXPECT_EQ(ready_update_toast(std::nullopt, shown), std::nullopt);
    EXPECT_EQ(ready_update_toast(handle, shown), std::nullopt);
    set_update_status(*handle->state, UpdateStatus::ready("0.2.0"), {});
    EXPECT_EQ(
        ready_update_toast(handle, shown),
        "Version 0.2.0 is ready. Choose \xE2\x80\x9CRestart to update\xE2\x80\x9D at the top to install it now, or "
        "it installs the next time you open Calvorin Kivoro.");
    EXPECT_TRUE(shown);
    EXPECT_EQ(ready_update_toast(handle, shown), std::nullopt);
    EXPECT_EQ(install_downloaded_update(*handle), "the downloaded update is no longer available");
}

TEST(UpdateStatusFlow, FailuresAndNothingNewer) {
    struct Case {
        UpdateCheck answer;
        std::optional<std::string> download_failure;
        UpdateStatus last;
    } cases[] = {{update_up_to_date(), std::nullopt, UpdateStatus::up_to_date()},
                 {update_check_failed("no feed"), std::nullopt, UpdateStatus::failed("no feed")},
                 {update_found("0.2.0"), "cut short", UpdateStatus::failed("cut short")}};
    for (const auto& c : cases) {
        auto state = std::make_shared<UpdateState>();
        auto u = std::make_unique<FakeUpdater>();
        u->answer = c.answer;
        u->download_failure = c.download_failure;
        const auto seen = run_check(std::move(u), state);
        EXPECT_EQ(seen.back(), c.last);
        EXPECT_FALSE(state->updater);
        EXPECT_EQ(install_downloaded_update(*state, {}), "there is no downloaded update to install");
    }
    // While downloading there is nothing to install yet.
    UpdateState downloading;
    downloading.status = UpdateStatus::downloading(40);
    EXPECT_EQ(install_downloaded_update(downloading, {}), "there is no downloaded update to install");
    downloading.unusable = true;
    EXPECT_EQ(update_status_snapshot(downloading), UpdateStatus::checking());
    EXPECT_EQ(install_downloaded_update(downloading, {}), "the updater is busy");
}

// ---------------------------------------------------------------------------
// The framework on a real install root

class InstallRoot : public ::testing::Test {
protected:
    test::TempFolder temp{"update"};
    test::SigningKey key;
    fs::path releases = temp.path / "releases";
    fs::path root = temp.path / "Kivoro Install";
    std::string new_program = "#!/bin/sh\necho 0.2.0\n" + std::string(4000, '#') + "\n";
    Release release = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", new_program);
    fs::path exe;

    void SetUp() override {
        test::publish(releases, {release}, {{release.package, new_program}});
        exe = test::make_install_root(root, "calvorin-kivoro", key.public_pem(), "file://" + releases.string());
    }
    std::unique_ptr<Updater> updater(const std::string& feed, const core::HttpOptions& http = {}) {
        auto u = start_updater(UpdateSettings{feed, 5}, exe, http);
        if (auto* m = std::get_if<std::string>(&u)) ADD_FAILURE() << *m;
        return u.index() == 0 ? std::move(std::get<0>(u)) : nullptr;
    }
    std::string current_program() const { return read_file(root / "current" / "calvorin-kivoro"); }
};

TEST_F(InstallRoot, OnlyAnInstalledCopyWithHttpsOrFileFeedsGetsAnUpdater) {
    EXPECT_EQ(std::get<std::string>(start_updater(UpdateSettings{"http://127.0.0.1/x", 5}, exe)),
              "update-settings.json: FeedUrl must be an https or file URL (it is \"http://127.0.0.1/x\")");
    const auto loose = start_updater(UpdateSettings{"file:///x", 5}, temp.path / "calvorin-kivoro");
    EXPECT_NE(std::get<std::string>(loose).find("is not in a \"current\" folder"), std::string::npos);
    fs::remove(root / "calvorin-kivoro");
    EXPECT_NE(std::get<std::string>(start_updater(UpdateSettings{"file:///x", 5}, exe)).find("there is no launcher"),
              std::string::npos);
}

TEST_F(InstallRoot, FileFeedDownloadsAndAppliesBySwappingCurrent) {
    auto u = updater("file://" + releases.string());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->updater_version(), "0.1.0");
    EXPECT_EQ(answer_text(u->check_for_update()), "found 0.2.0");
    std::vector<int> seen;
    const mode_t umask_before = ::umask(0);
    const auto downloaded = u->download_update([&](int p) { seen.push_back(p); });
    ::umask(umask_before);
    ASSERT_EQ(downloaded, std::nullopt);
    EXPECT_EQ(seen.back(), 100);
    struct stat st {};
    ASSERT_EQ(::stat((root / "packages").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // the owner's alone, whatever the umask
    const fs::path package = root / "packages" / release.package;
    EXPECT_EQ(read_file(package), new_program);
    EXPECT_FALSE(fs::exists(package.string() + ".part"));

    ASSERT_TRUE(selfupdate::apply_package({root, "calvorin-kivoro"}, package, {0, 1, 0}));
    EXPECT_EQ(current_program(), new_program);
    EXPECT_EQ(read_file(root / "current" / "update-key.pem"), key.public_pem());
    EXPECT_TRUE(fs::exists(root / "current" / "update-settings.json"));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_FALSE(fs::exists(root / "current.old"));
    EXPECT_FALSE(fs::exists(package));
}

TEST_F(InstallRoot, TamperedPackagesAndSignaturesEndInFailedWithCurrentUntouched) {
    const std::string before = current_program();
    struct Case {
        const char* what;
        std::vector<Release> feed;
        std::string served;
        std::string message;
    };
    Release bad_signature = release;
    bad_signature.signature[5] = bad_signature.signature[5] == '0' ? '1' : '0';
    Release other_hash = test::signed_release(key, "0.2.0", release.package, new_program + "x");
    other_hash.size = new_program.size();
    other_hash.signature = key.sign_hex(selfupdate::signed_text(other_hash));
    const Case cases[] = {
        {"signature", {bad_signature}, new_program, "does not match the update key"},
        {"hash", {other_hash}, new_program, "the SHA-256 of calvorin-kivoro-0.2.0 does not match the feed"},
        {"larger", {release}, new_program + "tail", "is larger than the"},
        {"cut", {release}, new_program.substr(0, 100), "has 100 bytes where the feed gives"},
    };
    for (const auto& c : cases) {
        test::publish(releases, c.feed, {{release.package, c.served}});
        auto state = std::make_shared<UpdateState>();
        check_for_updates(updater("file://" + releases.string()), state, {});
        const UpdateStatus s = update_status_snapshot(*state);
        EXPECT_EQ(s.kind, UpdateStatus::Kind::Failed) << c.what;
        EXPECT_NE(s.text.find(c.message), std::string::npos) << c.what << ": " << s.text;
        EXPECT_FALSE(fs::exists(root / "packages" / release.package)) << c.what;
        EXPECT_FALSE(fs::exists(root / "packages" / (release.package + ".part"))) << c.what;
    }
    EXPECT_EQ(current_program(), before);

    // A kept package changed afterwards is refused by the apply step.
    test::publish(releases, {release}, {{release.package, new_program}});
    auto u = updater("file://" + releases.string());
    ASSERT_EQ(answer_text(u->check_for_update()), "found 0.2.0");
    ASSERT_EQ(u->download_update({}), std::nullopt);
    const fs::path package = root / "packages" / release.package;
    write_file(package, std::string(new_program.size(), 'x'));
    EXPECT_NE(u->install_update({}), std::nullopt);
    const auto refused = selfupdate::apply_package({root, "calvorin-kivoro"}, package, {0, 1, 0});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("does not match the feed"), std::string::npos) << refused.error().message;
    EXPECT_EQ(current_program(), before);
    EXPECT_FALSE(fs::exists(root / "current.new"));
}

// Only a package newer than the installed copy is applied: the one installed
// with the launcher at first, then the one an applied package recorded.
TEST_F(InstallRoot, OnlyKeptPackagesNewerThanTheInstalledCopyAreApplied) {
    const selfupdate::Installation in{root, "calvorin-kivoro"};
    auto keep = [&](const std::string& version) {
        const std::string contents = "#!/bin/sh\necho " + version + "\n";
        const Release r = test::signed_release(key, version, "calvorin-kivoro-" + version, contents);
        write_file(root / "packages" / r.package, contents);
        write_file(root / "packages" / (r.package + ".release"), selfupdate::release_record_text(r));
        return root / "packages" / r.package;
    };
    const fs::path older = keep("0.0.5");
    EXPECT_EQ(selfupdate::installed_version(in, "0.1.0"), (std::vector<uint32_t>{0, 1, 0}));
    EXPECT_EQ(selfupdate::kept_package(in, selfupdate::installed_version(in, "0.1.0")), std::nullopt);
    EXPECT_FALSE(fs::exists(older));  // a package that is never applied is not kept
    const auto refused = selfupdate::apply_package(in, keep("0.0.5"), {0, 1, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "calvorin-kivoro-0.0.5 holds version 0.0.5, which is not newer than the installed one");

    const fs::path newer = keep("0.3.0");
    keep("0.2.5");
    ASSERT_EQ(selfupdate::kept_package(in, {0, 1, 0}), newer);
    ASSERT_TRUE(selfupdate::apply_package(in, newer, {0, 1, 0}));
    // The launcher is still the one installed with 0.1.0; the copy says 0.3.0.
    EXPECT_EQ(selfupdate::installed_version(in, "0.1.0"), (std::vector<uint32_t>{0, 3, 0}));
    EXPECT_EQ(selfupdate::kept_package(in, selfupdate::installed_version(in, "0.1.0")), std::nullopt);
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 0.3.0\n");
}

TEST_F(InstallRoot, HttpsFeedChecksDownloadsAndRefusesACutDownload) {
    const std::string feed = test::feed_json({release});
    test::Scenario good("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(feed) +
                        "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_b64\": \"" + b64(new_program) + "\"}]}");
    auto u = updater(good.https(), test::trusted());
    ASSERT_TRUE(u);
    EXPECT_EQ(answer_text(u->check_for_update()), "found 0.2.0");
    ASSERT_EQ(u->download_update({}), std::nullopt);
    EXPECT_EQ(read_file(root / "packages" / release.package), new_program);
    fs::remove_all(root / "packages");

    test::Scenario cut("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(feed) +
                       "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_b64\": \"" + b64(new_program) +
                       "\", \"close_after\": 1000}], \"GET /gone/feed.json\": [{\"status\": 404}]}");
    auto state = std::make_shared<UpdateState>();
    check_for_updates(updater(cut.https(), test::trusted()), state, {});
    EXPECT_EQ(update_status_snapshot(*state).kind, UpdateStatus::Kind::Failed);
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
    auto missing = updater(cut.https() + "/gone", test::trusted());
    const auto answer = missing->check_for_update();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, UpdateFailureKind::CheckFailed);
    EXPECT_NE(answer.error().message.find("status code 404"), std::string::npos) << answer.error().message;
}

TEST(UpdateHooks, MarkersCountOnlyAsTheSoleArgument) {
    EXPECT_FALSE(install_update_hooks({}));
    EXPECT_FALSE(install_update_hooks({"--after-install", "x"}));
    EXPECT_FALSE(install_update_hooks({"x", "--before-uninstall"}));
    EXPECT_FALSE(install_update_hooks({"--after-installs"}));
    EXPECT_EQ(selfupdate::read_apply_request({"x", "--apply-update", "1", "p"}), std::nullopt);
    EXPECT_EQ(selfupdate::read_apply_request({"--apply-update", "12a", "p"}), std::nullopt);
    const auto r = selfupdate::read_apply_request({"--apply-update", "12", "p", "--demo"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pid, 12u);
    EXPECT_EQ(r->args, std::vector<std::string>{"--demo"});
}


// ---------------------------------------------------------------------------
// Two real processes: an install root made by scripts/install-copy around the
// update probe (a stand-in for the program) and the real launcher.

#ifndef _WIN32
class TwoProcessUpdate : public ::testing::TestWithParam<bool> {  // true: the loopback HTTPS server
protected:
    test::TempFolder temp{"update2"};
    test::SigningKey key;
    fs::path root = temp.path / "Install Root";
    fs::path out = temp.path / "probe.log";
    std::string stub = "#!/bin/sh\necho \"stub 0.2.0 $*\" >> \"$KIVORO_PROBE_OUT\"\n";
    std::optional<test::Scenario> scenario;
    std::string bin, source;

    void SetUp() override {
        const char* b = std::getenv("KIVORO_BINARY_DIR");
        const char* s = std::getenv("KIVORO_SOURCE_DIR");
        if (!b || !s) GTEST_SKIP() << "KIVORO_BINARY_DIR and KIVORO_SOURCE_DIR are not set";
        bin = b;
        source = s;
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) ::setenv(v, (temp.path / v).c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (temp.path / "none").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (temp.path / "none").c_str(), 1);
        ::setenv("KIVORO_PROBE_OUT", out.c_str(), 1);
    }

    // Publishes `releases` with the stub as their package; the feed address.
    std::string publish(const std::vector<Release>& releases, const std::string& served) {
        if (!GetParam()) {
            test::publish(temp.path / "releases", releases, {{"kivoro-update-probe-0.2.0", served}});
            return "file://" + (temp.path / "releases").string();
        }
        ::setenv("KIVORO_PROBE_CA", test::server().ca.c_str(), 1);
        scenario.emplace("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(test::feed_json(releases)) +
                         "}], \"GET /kivoro-update-probe-0.2.0\": [{\"body_b64\": \"" + b64(served) + "\"}]}");
        return scenario->https();
    }

    void install(const std::string& feed) {
        write_file(temp.path / "update-key.pem", key.public_pem());
        const std::string cmd = "'" + source + "/scripts/install-copy' --program '" + bin +
                                "/bin/kivoro-update-probe' --launcher '" + bin + "/bin/kivoro-launcher' '" +
                                root.string() + "' '" + feed + "' '" + (temp.path / "update-key.pem").string() +
                                "' >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Runs the installed copy through its launcher and waits for it.
    int run_installed(std::vector<std::string> args) {
        const std::string launcher = (root / "kivoro-update-probe").string();
        pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv{const_cast<char*>(launcher.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(launcher.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool wait_for_line(const std::string& line) {
        for (int i = 0; i < 3000; ++i) {
            if (read_file(out).find(line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_P(TwoProcessUpdate, TheLauncherStartsTheNewVersionWithTheSavedArguments) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    install(publish({release}, stub));
    // The after-install hook registered the launcher as the link handler.
    const auto exec = read_desktop_key(
        read_file(temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop"), "Exec");
    EXPECT_EQ(exec, desktop_exec_value(root / "kivoro-update-probe"));

    EXPECT_EQ(run_installed({"a b", "--demo"}), 0) << read_file(out);
    ASSERT_TRUE(wait_for_line("stub 0.2.0 a b --demo")) << read_file(out);
    const std::string log = read_file(out);
    const size_t downloading = log.find("status Downloading 100 \n"), ready = log.find("status Ready 0 0.2.0\n");
    EXPECT_NE(downloading, std::string::npos) << log;
    EXPECT_NE(ready, std::string::npos) << log;
    EXPECT_LT(downloading, ready) << log;
    EXPECT_NE(log.find("install started\nstub 0.2.0 --after-update\nstub 0.2.0 a b --demo\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("status Ready", ready + 1), std::string::npos) << log;
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), stub);
    EXPECT_EQ(read_file(root / "last-update.txt"), "Updated.\n");
    EXPECT_TRUE(fs::exists(root / "current" / "update-settings.json"));
}

TEST_P(TwoProcessUpdate, ATamperedPackageOrSignatureEndsInFailedWithCurrentUnchanged) {
    Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    Release forged = release;
    forged.signature[0] = forged.signature[0] == 'a' ? 'b' : 'a';
    for (const auto& [releases, served] :
         {std::pair{std::vector<Release>{release}, stub + "extra"}, std::pair{std::vector<Release>{forged}, stub}}) {
        install(publish(releases, served));
        const std::string before = read_file(root / "current" / "kivoro-update-probe");
        fs::remove(out);
        EXPECT_EQ(run_installed({"x"}), 3) << read_file(out);
        EXPECT_NE(read_file(out).find("status Failed"), std::string::npos) << read_file(out);
        EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), before);
        EXPECT_FALSE(fs::exists(root / "packages" / "kivoro-update-probe-0.2.0"));
    }
}

// A download still kept when the program closed installs at the next start.
TEST_P(TwoProcessUpdate, AKeptDownloadInstallsAtTheNextStart) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    const std::string feed = publish({release}, stub);
    install(feed);
    auto u = start_updater(UpdateSettings{feed, 5}, root / "current" / "kivoro-update-probe", test::trusted());
    ASSERT_EQ(u.index(), 0u) << std::get<1>(u);
    auto& updater = std::get<0>(u);
    ASSERT_EQ(answer_text(updater->check_for_update()), "found 0.2.0");
    ASSERT_EQ(updater->download_update({}), std::nullopt);
    fs::remove(out);
    EXPECT_EQ(run_installed({"y"}), 0);
    EXPECT_EQ(read_file(out), "stub 0.2.0 --after-update\nstub 0.2.0 y\n");
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
}

// A kill between the swap's two renames leaves "current.old" and a finished
// "current.new" but no "current": the next start puts the old copy back and
// applies the kept package again.
TEST_P(TwoProcessUpdate, ASwapCutBetweenItsRenamesIsUndoneAtTheNextStart) {
    const Release release = test::signed_release(key, "0.2.0", "kivoro-update-probe-0.2.0", stub);
    const std::string feed = publish({release}, stub);
    install(feed);
    auto u = start_updater(UpdateSettings{feed, 5}, root / "current" / "kivoro-update-probe", test::trusted());
    ASSERT_EQ(u.index(), 0u) << std::get<1>(u);
    ASSERT_EQ(answer_text(std::get<0>(u)->check_for_update()), "found 0.2.0");
    ASSERT_EQ(std::get<0>(u)->download_update({}), std::nullopt);
    fs::copy(root / "current", root / "current.new", fs::copy_options::recursive);
    write_file(root / "current.new" / "kivoro-update-probe", stub);
    fs::rename(root / "current", root / "current.old");

    fs::remove(out);
    EXPECT_EQ(run_installed({"y"}), 0);
    EXPECT_EQ(read_file(out), "stub 0.2.0 --after-update\nstub 0.2.0 y\n");
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), stub);
    EXPECT_FALSE(fs::exists(root / "current.old"));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
}

// A signed package older than the installed copy, kept in packages/, is
// never applied: the installed copy starts.
TEST_P(TwoProcessUpdate, AnOlderKeptPackageIsNotApplied) {
    install(publish({}, stub));
    const Release older = test::signed_release(key, "0.0.5", "kivoro-update-probe-0.0.5", stub);
    write_file(root / "packages" / older.package, stub);
    write_file(root / "packages" / (older.package + ".release"), selfupdate::release_record_text(older));
    const std::string before = read_file(root / "current" / "kivoro-update-probe");
    fs::remove(out);
    run_installed({"z"});
    EXPECT_TRUE(read_file(out).starts_with("probe 0.1.0 [1] z\n")) << read_file(out);
    EXPECT_EQ(read_file(root / "current" / "kivoro-update-probe"), before);
    EXPECT_FALSE(fs::exists(root / "packages" / older.package));
}

// xdg-open of a link that tries to add options starts one copy with one
// link, which reads only the project code; --before-uninstall removes the entry.
TEST_P(TwoProcessUpdate, XdgOpenStartsOneCopyWithOneLink) {
    // xdg-open's generic mode runs the Exec line's first word as it is, so no blank in this path.
    root = temp.path / "install-root";
    install(publish({}, stub));
    std::string display;
    const fs::path xvfb = temp.path / "xvfb";
    const std::string script = source + "/scripts/services.d/xvfb.bash";
    {
        const std::string started = "bash '" + script + "' start '" + xvfb.string() + "' > '" +
                                    (temp.path / "xvfb.env").string() + "'";
        ASSERT_EQ(std::system(started.c_str()), 0) << "no X display (scripts/services.d/xvfb.bash)";
        const std::string env = read_file(temp.path / "xvfb.env");
        const size_t at = env.find("KIVORO_TEST_DISPLAY=");
        ASSERT_NE(at, std::string::npos);
        display = env.substr(at + 20, env.find_first_of("\r\n", at) - at - 20);
    }
    fs::remove(out);
    const std::string cmd =
        "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID DISPLAY=" +
        display + " xdg-open 'calvorinkivoro:12345AB\" --bake-to a b' > '" + (temp.path / "xdg-open.log").string() +
        "' 2>&1";
    std::system(cmd.c_str());
    if (fs::exists(xvfb)) std::system(("bash '" + script + "' stop '" + xvfb.string() + "'").c_str());
    const std::string log = read_file(out);
    // The link keeps its quote and spaces as one argument; no project code
    // can be read from it, and nothing is baked or opened.
    EXPECT_EQ(log.substr(0, log.find("status")),
              "probe 0.1.0 [2] --link calvorinkivoro:12345AB\" --bake-to a b\nlaunch link=- bake=no open=no\n")
        << cmd << "\n"
        << read_file(temp.path / "xdg-open.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '['), 1) << log;

    const fs::path entry = temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop";
    ASSERT_TRUE(fs::exists(entry));
    EXPECT_EQ(run_installed({"--before-uninstall"}), 0);
    EXPECT_FALSE(fs::exists(entry));
}

// The program itself answers the installer's markers before anything else
// (no window, no running marker) and ends with 0.
TEST_P(TwoProcessUpdate, TheProgramRunsTheInstallerHooks) {
    const fs::path program = fs::path(bin) / "bin" / "calvorin-kivoro";
    ASSERT_TRUE(fs::exists(program));
    const fs::path entry = temp.path / "XDG_DATA_HOME" / "applications" / "calvorin-kivoro.desktop";
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY LOCALAPPDATA='" + (temp.path / "local").string() +
                            "' '" + program.string() + "' ";
    EXPECT_EQ(std::system((env + (GetParam() ? "--after-update" : "--after-install")).c_str()), 0);
    EXPECT_EQ(read_desktop_key(read_file(entry), "Exec"), desktop_exec_value(program));
    EXPECT_EQ(std::system((env + "--before-uninstall").c_str()), 0);
    EXPECT_FALSE(fs::exists(entry));
}

INSTANTIATE_TEST_SUITE_P(Feeds, TwoProcessUpdate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "File"; });
#endif

}  // namespace
}  // namespace kivoro::app
