// Self-update: the feed reader and its refusals, file feeds, the status
// flow of the check thread over a fake updater, and the real framework on an
// install root in a temporary folder with a key made here, over file:// and
// the loopback HTTPS server: check, download, the checks before keeping and
// before applying, and the swap that leaves "current" untouched on failure.
#include "kivoro/app/shell/updates.hpp"

#include <gtest/gtest.h>

#include "kivoro/testing/https_server.hpp"
#include "update_fixture.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using selfupdate::Release;
using test::read_file;
using test::write_file;

// Standard base64 with padding, used to put the program's bytes into a JSON server script. Three
// bytes become four characters and a remainder of one or two is padded: "Man" gives "TWFu", "Ma"
// gives "TWE=", "M" gives "TQ==" and empty input gives an empty string.
std::string b64(std::string_view data) {
    static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < data.size(); i += 3) {
        // The uint8_t casts matter: where char is signed, a byte above 127 would otherwise spread
        // its sign bits over the whole group.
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
    // The scheme is matched without regard to case, %20 is decoded, and the slash before a drive
    // letter is dropped.
    EXPECT_EQ(file_url_to_path("FILE:///C:/Rel%20eases/x"), fs::path("C:/Rel eases/x"));
    // An escape that is cut short or has non-hex digits is kept as written instead of failing the
    // URL.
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

    // Each row spoils one field of a valid record. The value is raw JSON put in as it stands, so
    // strings bring their own quotes and backslashes are escaped twice, once for C++ and once for
    // JSON.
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
        // Points at the first character of the value: the field name plus two quotes and a colon,
        // so 4 + 3 = 7 past the start of "size":. This relies on the record text having no space
        // after the colon.
        const size_t at = text.find("\"" + std::string(b.field) + "\":") + b.field.size() + 3;
        // For a string value the search starts at its closing quote, so a comma or brace inside
        // the string cannot end it early. The size is a bare number and is searched from its
        // start.
        const size_t end = text.find_first_of(",}", b.field == "size" ? at : text.find('"', at + 1));
        text = "{\"releases\":[" + text.substr(0, at) + std::string(b.value) + text.substr(end) + "]}";
        auto r = selfupdate::parse_feed(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
        EXPECT_NE(std::get<std::string>(r).find(b.message), std::string::npos) << std::get<std::string>(r);
    }
    // The top level must be an object and its "releases" an array; either mistake refuses the
    // whole feed.
    EXPECT_TRUE(std::holds_alternative<std::string>(selfupdate::parse_feed("{\"releases\":{}}")));
    EXPECT_TRUE(std::holds_alternative<std::string>(selfupdate::parse_feed("[]")));

    const auto installed = *selfupdate::parse_version("0.1.0");
    const Release older = test::signed_release(key, "0.0.9", "old", "o");
    // A missing part counts as zero, so 0.1 equals the installed 0.1.0 and is not offered.
    const Release same = test::signed_release(key, "0.1", "same", "s");
    // Parts compare as numbers: 0.10.0 is above 0.2.0, though as text it would sort below. It
    // stands in the middle of the list further down, so neither the first nor the last entry wins
    // by position.
    const Release newest = test::signed_release(key, "0.10.0", "newest", "n");
    EXPECT_EQ(selfupdate::newest_release({older, same}, installed), std::nullopt);
    EXPECT_EQ(selfupdate::newest_release({older, newest, ok, same}, installed), newest);
    EXPECT_EQ(selfupdate::newest_release({}, installed), std::nullopt);
}

TEST(UpdateFeed, SignaturesAreCheckedAgainstTheInstalledKey) {
    test::SigningKey key, other;
    Release r = test::signed_release(key, "0.2.0", "p", "contents");
    EXPECT_EQ(selfupdate::check_signature(r, key.public_pem()), std::nullopt);
    EXPECT_NE(selfupdate::check_signature(r, other.public_pem()), std::nullopt);
    EXPECT_EQ(selfupdate::check_signature(r, "not a key"), "update-key.pem does not hold an Ed25519 public key");
    // The signature has to cover version, size and hash, so changing one of them alone must break
    // it. The unary plus turns each lambda into a plain function pointer, which gives the braced
    // list a single element type.
    for (auto change : {+[](Release& x) { x.version = "0.3.0"; }, +[](Release& x) { x.size += 1; },
                        +[](Release& x) { x.sha256[0] = x.sha256[0] == 'a' ? 'b' : 'a'; }}) {
        Release t = r;
        change(t);
        EXPECT_EQ(selfupdate::check_signature(t, key.public_pem()),
                  "the signature of p " + t.version + " does not match the update key");
    }
}

// ---------------------------------------------------------------------------
// The check thread over a fake updater

struct FakeUpdater : Updater {
    // Both string alternatives have the same type, so only the index tells them apart: empty for
    // nothing newer, 1 for the version found, 2 for a failure message. Reading one takes std::get
    // by index.
    std::variant<std::monostate, std::string, std::string> answer = update_found("0.2.0");
    // The repeated 0 and 37 are there to show that an unchanged percentage causes no new status.
    std::vector<int> progress{0, 0, 37, 37, 100};
    // Returned after the progress calls, so a failing download has already passed through the
    // downloading statuses.
    std::optional<std::string> download_failure;
    // Optional and not owned; when set, the vector must live until the last install call.
    std::vector<std::string>* installed_with = nullptr;
    std::string updater_version() const override { return "0.1.0"; }
    std::variant<std::monostate, std::string, std::string> check_for_update() override { return answer; }
    std::optional<std::string> download_update(const std::function<void(int)>& p) override {
        for (int v : progress) p(v);
        return download_failure;
    }
    std::optional<std::string> install_update(const std::vector<std::string>& args) override {
        if (installed_with) *installed_with = args;
        return std::nullopt;
    }
};

// Runs the check to its end on this thread and returns the status as it stood at each
// notification. The updater is moved in, so a test must set up its fake beforehand.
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
    // The status still says ready here, but the updater behind it is gone, which has its own
    // message.
    state->updater.reset();
    EXPECT_EQ(install_downloaded_update(*state, {}), "the downloaded update is no longer available");
}

TEST(UpdateStatusFlow, FailuresAndNothingNewer) {
    struct Case {
        std::variant<std::monostate, std::string, std::string> answer;
        std::optional<std::string> download_failure;
        UpdateStatus last;
    } cases[] = {{std::monostate{}, std::nullopt, UpdateStatus::up_to_date()},
                 {update_check_failed("no feed"), std::nullopt, UpdateStatus::failed("no feed")},
                 {update_found("0.2.0"), "cut short", UpdateStatus::failed("cut short")}};
    for (const auto& c : cases) {
        auto state = std::make_shared<UpdateState>();
        auto u = std::make_unique<FakeUpdater>();
        u->answer = c.answer;
        u->download_failure = c.download_failure;
        const auto seen = run_check(std::move(u), state);
        // Only the last status is compared, because the failed download also leaves its progress
        // statuses in the list.
        EXPECT_EQ(seen.back(), c.last);
        // The updater is kept only for a finished download; after any of these outcomes there is
        // nothing left to install with.
        EXPECT_FALSE(state->updater);
        EXPECT_EQ(install_downloaded_update(*state, {}), "there is no downloaded update to install");
    }
    // While downloading there is nothing to install yet.
    UpdateState downloading;
    downloading.status = UpdateStatus::downloading(40);
    EXPECT_EQ(install_downloaded_update(downloading, {}), "there is no downloaded update to install");
    // The flag outranks the stored status: the snapshot reads as checking although 40 percent is
    // still recorded, and an install is turned down as busy.
    downloading.unusable = true;
    EXPECT_EQ(update_status_snapshot(downloading), UpdateStatus::checking());
    EXPECT_EQ(install_downloaded_update(downloading, {}), "the updater is busy");
}

// ---------------------------------------------------------------------------
// The framework on a real install root

class InstallRoot : public ::testing::Test {
protected:
    // The members below are initialised in this order and build on each other: the paths need
    // temp, and release needs both key and new_program. Reordering them would read members before
    // they exist.
    test::TempFolder temp{"update"};
    test::SigningKey key;
    fs::path releases = temp.path / "releases";
    fs::path root = temp.path / "Kivoro Install";
    // The padding brings the program to 4022 bytes, well beyond the 100-byte piece and the
    // close_after of 1000 that stand for cut downloads.
    std::string new_program = "#!/bin/sh\necho 0.2.0\n" + std::string(4000, '#') + "\n";
    Release release = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", new_program);
    fs::path exe;

    void SetUp() override {
        test::publish(releases, {release}, {{release.package, new_program}});
        exe = test::make_install_root(root, "calvorin-kivoro", key.public_pem(), "file://" + releases.string());
    }
    // Returns null after recording a test failure when the updater is refused. ADD_FAILURE is used
    // because the ASSERT macros need a function returning void; callers that go on to use the
    // result should assert on it.
    std::unique_ptr<Updater> updater(const std::string& feed, const core::HttpOptions& http = {}) {
        auto u = start_updater(UpdateSettings{feed, 5}, exe, http);
        if (auto* m = std::get_if<std::string>(&u)) ADD_FAILURE() << *m;
        return u.index() == 0 ? std::move(std::get<0>(u)) : nullptr;
    }
    std::string current_program() const { return read_file(root / "current" / "calvorin-kivoro"); }
};

TEST_F(InstallRoot, OnlyAnInstalledCopyWithHttpsOrFileFeedsGetsAnUpdater) {
    // Plain http is refused even for the loopback address.
    EXPECT_EQ(std::get<std::string>(start_updater(UpdateSettings{"http://127.0.0.1/x", 5}, exe)),
              "update-settings.json: FeedUrl must be an https or file URL (it is \"http://127.0.0.1/x\")");
    const auto loose = start_updater(UpdateSettings{"file:///x", 5}, temp.path / "calvorin-kivoro");
    EXPECT_NE(std::get<std::string>(loose).find("is not in a \"current\" folder"), std::string::npos);
    // The launcher has the program's name but sits in the root, beside "current". The executable
    // stays where it was, so the refusal comes from the missing launcher alone.
    fs::remove(root / "calvorin-kivoro");
    EXPECT_NE(std::get<std::string>(start_updater(UpdateSettings{"file:///x", 5}, exe)).find("there is no launcher"),
              std::string::npos);
}

TEST_F(InstallRoot, FileFeedDownloadsAndAppliesBySwappingCurrent) {
    auto u = updater("file://" + releases.string());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->updater_version(), "0.1.0");
    EXPECT_EQ(u->check_for_update(), update_found("0.2.0"));
    std::vector<int> seen;
    ASSERT_EQ(u->download_update([&](int p) { seen.push_back(p); }), std::nullopt);
    EXPECT_EQ(seen.back(), 100);
    const fs::path package = root / "packages" / release.package;
    EXPECT_EQ(read_file(package), new_program);
    EXPECT_FALSE(fs::exists(package.string() + ".part"));

    // Called directly so the swap can be checked within the test's own process, without a restart.
    ASSERT_EQ(selfupdate::apply_package({root, "calvorin-kivoro"}, package), std::nullopt);
    EXPECT_EQ(current_program(), new_program);
    // The package holds nothing but the program, so the key and the settings must have been
    // carried over from the old folder.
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
    // Swaps one hex digit for another, so the signature keeps its valid form and fails only when
    // it is verified.
    bad_signature.signature[5] = bad_signature.signature[5] == '0' ? '1' : '0';
    Release other_hash = test::signed_release(key, "0.2.0", release.package, new_program + "x");
    // The hash was taken over one extra byte. Setting the size back to the served length and
    // signing again leaves the hash as the only thing wrong; otherwise the size or signature check
    // would refuse it first.
    other_hash.size = new_program.size();
    other_hash.signature = key.sign_hex(selfupdate::signed_text(other_hash));
    // The last two rows have an honest feed and a wrong body: four bytes too many, then only the
    // first 100. Each message belongs to a different check, which shows that the intended one
    // refused the package.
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
        // A refused download may leave neither the package nor its partial file, or later steps
        // could take it for a good one.
        EXPECT_FALSE(fs::exists(root / "packages" / release.package)) << c.what;
        EXPECT_FALSE(fs::exists(root / "packages" / (release.package + ".part"))) << c.what;
    }
    EXPECT_EQ(current_program(), before);

    // A kept package changed afterwards is refused by the apply step.
    test::publish(releases, {release}, {{release.package, new_program}});
    auto u = updater("file://" + releases.string());
    ASSERT_EQ(u->check_for_update(), update_found("0.2.0"));
    // An empty progress function must be accepted.
    ASSERT_EQ(u->download_update({}), std::nullopt);
    const fs::path package = root / "packages" / release.package;
    // The same length as before, so the size check passes and only the hash can reveal the change.
    write_file(package, std::string(new_program.size(), 'x'));
    // Both steps check the kept file for themselves: the install call refuses it, and so does
    // apply_package when called directly.
    EXPECT_NE(u->install_update({}), std::nullopt);
    const auto refused = selfupdate::apply_package({root, "calvorin-kivoro"}, package);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("does not match the feed"), std::string::npos) << *refused;
    EXPECT_EQ(current_program(), before);
    EXPECT_FALSE(fs::exists(root / "current.new"));
}

TEST_F(InstallRoot, HttpsFeedChecksDownloadsAndRefusesACutDownload) {
    const std::string feed = test::feed_json({release});
    // The feed is JSON inside a JSON string and has to be quoted; the program goes in as base64.
    // The updater is given the base address and asks for feed.json and the package beneath it.
    test::Scenario good("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(feed) +
                        "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_b64\": \"" + b64(new_program) + "\"}]}");
    auto u = updater(good.https(), test::trusted());
    ASSERT_TRUE(u);
    EXPECT_EQ(u->check_for_update(), update_found("0.2.0"));
    ASSERT_EQ(u->download_update({}), std::nullopt);
    EXPECT_EQ(read_file(root / "packages" / release.package), new_program);
    // Without this the package kept by the good run would still be there and the check after the
    // cut download would fail.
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
    // Asserted first because std::get<2> throws when another alternative is held.
    ASSERT_EQ(answer.index(), 2u);
    EXPECT_NE(std::get<2>(answer).find("status code 404"), std::string::npos) << std::get<2>(answer);
}

TEST(UpdateHooks, MarkersCountOnlyAsTheSoleArgument) {
    EXPECT_FALSE(install_update_hooks({}));
    EXPECT_FALSE(install_update_hooks({"--after-install", "x"}));
    EXPECT_FALSE(install_update_hooks({"x", "--before-uninstall"}));
    EXPECT_FALSE(install_update_hooks({"--after-installs"}));
    // The request must begin with its marker, and the process id must be digits to the end: "12a"
    // is refused, not read as 12.
    EXPECT_EQ(selfupdate::read_apply_request({"x", "--apply-update", "1", "p"}), std::nullopt);
    EXPECT_EQ(selfupdate::read_apply_request({"--apply-update", "12a", "p"}), std::nullopt);
    // Whatever follows the process id and the package path is handed on as the program's own
    // arguments, here just --demo.
    const auto r = selfupdate::read_apply_request({"--apply-update", "12", "p", "--demo"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pid, 12u);
    EXPECT_EQ(r->args, std::vector<std::string>{"--demo"});
}

}  // namespace
}  // namespace kivoro::app
