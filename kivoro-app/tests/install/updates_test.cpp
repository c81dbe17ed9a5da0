// Self-update: the feed reader and its refusals, file feeds, the status
// flow of the check thread over a fake updater, and the real framework on an
// install root in a temporary folder with a key made here, over file:// and
// the loopback HTTPS server: check, download, the checks before keeping and
// before applying, and the swap that leaves "current" untouched on failure.
#include "kivoro/app/install/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kivoro/app/install/program_archive.hpp"
#include "kivoro/testing/https_server.hpp"
#include "kivoro/testing/app/update_fixture.hpp"

namespace kivoro::app {
namespace {
namespace fs = std::filesystem;
using selfupdate::Release;
using test::read_file;
using test::write_file;

// A file URL becomes a path by dropping the scheme, matched without regard to case, and decoding
// percent escapes. The slash before a drive letter goes too, so "/C:/Rel%20eases/x" ends as
// "C:/Rel eases/x". Another scheme yields nullopt, not an error.
TEST(UpdateFeed, FileFeedsNameFolders) {
    EXPECT_EQ(file_url_to_path("FILE:///C:/Rel%20eases/x"), fs::path("C:/Rel eases/x"));
    EXPECT_EQ(file_url_to_path("file:///srv/feed%2"), fs::path("/srv/feed%2"));
    // An escape needs two hex digits to be decoded: "%zz" has none and "%4" stops after one, so
    // both stay in the path as written.
    EXPECT_EQ(file_url_to_path("file:///a%zz%4"), fs::path("/a%zz%4"));
    // The host is not rejected or dropped here; it becomes the first part of a relative-looking
    // path.
    EXPECT_EQ(file_url_to_path("file://host/share"), fs::path("host/share"));
    EXPECT_EQ(file_url_to_path("https://x/feed"), std::nullopt);
}

TEST(UpdateFeed, ReleasesAreCheckedAndOnlyNewerOnesOffered) {
    test::SigningKey key;
    const Release ok = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", "new");
    auto parsed = selfupdate::parse_feed(test::feed_json({ok}));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed.value(), std::vector<Release>{ok});

    // Each row swaps one field of a good record for a raw JSON value, quotes included, and names a
    // fragment of the refusal expected. The other fields stay valid, so the message must come from
    // the changed one.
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
        // Lands on the first character of the value: the match starts at the opening quote of the
        // key, and the key's length plus three skips both quotes and the colon. For "size" that is
        // seven characters on.
        const size_t at = text.find("\"" + std::string(b.field) + "\":") + b.field.size() + 3;
        // A number ends at the next comma or brace. A string is first skipped to its closing
        // quote, so a comma or brace inside the value can't be taken for its end.
        const size_t end = text.find_first_of(",}", b.field == "size" ? at : text.find('"', at + 1));
        text = "{\"releases\":[" + text.substr(0, at) + std::string(b.value) + text.substr(end) + "]}";
        auto r = selfupdate::parse_feed(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
    }
    // The top level must be an object and "releases" an array; an empty object in its place is
    // refused as well.
    EXPECT_FALSE(selfupdate::parse_feed("{\"releases\":{}}").ok());
    EXPECT_FALSE(selfupdate::parse_feed("[]").ok());

    const auto installed = *selfupdate::parse_version("0.1.0");
    const Release older = test::signed_release(key, "0.0.9", "old", "o");
    // Written with two parts on purpose: 0.1 must compare equal to the installed 0.1.0 and so not
    // count as newer.
    const Release same = test::signed_release(key, "0.1", "same", "s");
    const Release newest = test::signed_release(key, "0.10.0", "newest", "n");
    EXPECT_EQ(selfupdate::newest_release({older, same}, installed), std::nullopt);
    // Parts compare as numbers, so 0.10.0 beats 0.2.0 although it sorts lower as text. The newest
    // release sits in the middle of the list, so neither the first nor the last entry can pass by
    // position.
    EXPECT_EQ(selfupdate::newest_release({older, newest, ok, same}, installed), newest);
    EXPECT_EQ(selfupdate::newest_release({}, installed), std::nullopt);
}

TEST(UpdateFeed, SignaturesAreCheckedAgainstTheInstalledKey) {
    test::SigningKey key, other;
    Release r = test::signed_release(key, "0.2.0", "p", "contents");
    EXPECT_TRUE(selfupdate::check_signature(r, key.public_pem()));
    EXPECT_FALSE(selfupdate::check_signature(r, other.public_pem()));
    // An unreadable key gets its own message, distinct from a signature that doesn't match.
    EXPECT_EQ(core::failure_text(selfupdate::check_signature(r, "not a key")),
              "update-key.pem does not hold an Ed25519 public key");
    // The signed text covers version, size and hash, so altering one of them after signing must
    // break the signature. The unary plus turns each lambda into a plain function pointer, giving
    // the list a single element type.
    for (auto change : {+[](Release& x) { x.version = "0.3.0"; }, +[](Release& x) { x.size += 1; },
                        +[](Release& x) { x.sha256[0] = x.sha256[0] == 'a' ? 'b' : 'a'; }}) {
        Release t = r;
        change(t);
        // The message carries the altered version, 0.3.0 in the first round, because it is built
        // from the release as presented.
        EXPECT_EQ(core::failure_text(selfupdate::check_signature(t, key.public_pem())),
                  "the signature of p " + t.version + " does not match the update key");
    }
}

// ---------------------------------------------------------------------------
// The check thread over a fake updater

struct FakeUpdater : Updater {
    UpdateCheck answer = update_found("0.2.0");
    // The repeated 0 and 37 are there to be filtered out by the status flow; a fake reporting
    // distinct values would not exercise that.
    std::vector<int> progress{0, 0, 37, 37, 100};
    std::optional<std::string> download_failure;
    // Not owned. The vector must outlive the updater, which the shared state keeps after a
    // successful download.
    std::vector<std::string>* installed_with = nullptr;
    std::string updater_version() const override { return "0.1.0"; }
    UpdateCheck check_for_update() override { return answer; }
    core::Done download_update(const std::function<void(int)>& p) override {
        for (int v : progress) p(v);
        // Progress is reported before the failure, so a failing download still passes through the
        // downloading statuses first.
        if (download_failure) return core::failed(*download_failure);
        return core::done();
    }
    core::Done install_update(const std::vector<std::string>& args) override {
        if (installed_with) *installed_with = args;
        return core::done();
    }
};

// Runs one whole check and returns the status seen at each change notice. The callback writes to a
// local vector by reference, so it must not be called once check_for_updates has returned.
std::vector<UpdateStatus> run_check(std::unique_ptr<FakeUpdater> u, const SharedUpdateState& state) {
    std::vector<UpdateStatus> seen;
    check_for_updates(std::move(u), state, [&] { seen.push_back(update_status_snapshot(*state)); });
    return seen;
}

// Five progress reports, 0, 0, 37, 37 and 100, give three downloading statuses and then ready: a
// notice is sent when the percentage changes, not on every report.
TEST(UpdateStatusFlow, ProgressChangesOnlyOnNewPercentagesThenReady) {
    auto state = std::make_shared<UpdateState>();
    EXPECT_EQ(core::failure_text(install_downloaded_update(*state, {})), "there is no downloaded update to install");
    std::vector<std::string> args;
    auto u = std::make_unique<FakeUpdater>();
    u->installed_with = &args;
    EXPECT_EQ(run_check(std::move(u), state),
              (std::vector<UpdateStatus>{UpdateStatus::downloading(0), UpdateStatus::downloading(37),
                                         UpdateStatus::downloading(100), UpdateStatus::ready("0.2.0")}));
    // Reaching ready left the updater in the shared state, so the install request can be passed on
    // to it with its arguments intact.
    EXPECT_EQ(core::failure_text(install_downloaded_update(*state, {"--demo"})), std::nullopt);
    EXPECT_EQ(args, std::vector<std::string>{"--demo"});
    // Ready without an updater is a separate case from nothing downloaded, and it has its own
    // message.
    state->updater.reset();
    EXPECT_EQ(core::failure_text(install_downloaded_update(*state, {})),
              "the downloaded update is no longer available");
}

TEST(UpdateStatusFlow, TheReadyToastShowsOnce) {
    std::optional<UpdaterHandle> handle = UpdaterHandle{"0.1.0", std::make_shared<UpdateState>()};
    // The caller owns this flag, and the toast function sets it when it returns a text. The two
    // calls that return nothing must leave it false, or the ready text would be suppressed below.
    bool shown = false;
    EXPECT_EQ(ready_update_toast(std::nullopt, shown), std::nullopt);
    EXPECT_EQ(ready_update_toast(handle, shown), std::nullopt);
    // Sets the status directly, without a check, so the state says ready but holds no updater. The
    // toast needs just the status; the install at the end of the test fails for want of the
    // updater.
    set_update_status(*handle->state, UpdateStatus::ready("0.2.0"), {});
    EXPECT_EQ(
        ready_update_toast(handle, shown),
        "Version 0.2.0 is ready. Choose \xE2\x80\x9CRestart to update\xE2\x80\x9D at the top to install it now, or "
        "it installs the next time you open Calvorin Kivoro.");
    EXPECT_TRUE(shown);
    EXPECT_EQ(ready_update_toast(handle, shown), std::nullopt);
    EXPECT_EQ(core::failure_text(install_downloaded_update(*handle)), "the downloaded update is no longer available");
}

TEST(UpdateStatusFlow, FailuresAndNothingNewer) {
    struct Case {
        UpdateCheck answer;
        std::optional<std::string> download_failure;
        UpdateStatus last;
    } cases[] = {{update_up_to_date(), std::nullopt, UpdateStatus::up_to_date()},
                 {update_check_failed("no feed"), std::nullopt, UpdateStatus::failed("no feed")},
                 {update_found("0.2.0"), "cut short", UpdateStatus::failed("cut short")}};
    // Whichever way the flow ends short of ready, the state must not keep the updater, and an
    // install request must be answered as if nothing had been downloaded.
    for (const auto& c : cases) {
        auto state = std::make_shared<UpdateState>();
        auto u = std::make_unique<FakeUpdater>();
        u->answer = c.answer;
        u->download_failure = c.download_failure;
        const auto seen = run_check(std::move(u), state);
        // Only the last status is compared, since the case with a failing download also records
        // its progress on the way.
        EXPECT_EQ(seen.back(), c.last);
        EXPECT_FALSE(state->updater);
        EXPECT_EQ(core::failure_text(install_downloaded_update(*state, {})),
                  "there is no downloaded update to install");
    }
    // While downloading there is nothing to install yet.
    UpdateState downloading;
    downloading.status = UpdateStatus::downloading(40);
    EXPECT_EQ(core::failure_text(install_downloaded_update(downloading, {})),
              "there is no downloaded update to install");
    // The unusable flag outranks the stored status: the snapshot reads checking although
    // downloading(40) is still set, and an install request is told the updater is busy.
    downloading.unusable = true;
    EXPECT_EQ(update_status_snapshot(downloading), UpdateStatus::checking());
    EXPECT_EQ(core::failure_text(install_downloaded_update(downloading, {})), "the updater is busy");
}

// ---------------------------------------------------------------------------
// The framework on a real install root

class InstallRoot : public ::testing::Test {
protected:
    // Declaration order matters from here on: the paths are built from this folder, and the
    // release is signed with the key over the program text, so each must be initialised before its
    // users.
    test::TempFolder temp{"update"};
    test::SigningKey key;
    fs::path releases = temp.path / "releases";
    fs::path root = temp.path / "Kivoro Install";
    // 4022 bytes: 21 for the two script lines, 4000 of filler and a final newline. The tests that
    // cut a download at 100 or 1000 bytes rely on it being longer than that.
    std::string new_program = "#!/bin/sh\necho 0.2.0\n" + std::string(4000, '#') + "\n";
    Release release = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0", new_program);
    fs::path exe;

    // Each test starts with a published 0.2.0 and an installed copy that holds the public half of
    // the key which signed it.
    void SetUp() override {
        test::publish(releases, {release}, {{release.package, new_program}});
        exe = test::make_install_root(root, "calvorin-kivoro", key.public_pem(), test::file_feed(releases));
    }
    // A failed start is recorded as a test failure and gives null, so a test that goes on to use
    // the result should assert on it first.
    std::unique_ptr<Updater> updater(const std::string& feed, const core::HttpOptions& http = {}) {
        auto u = start_updater(UpdateSettings{feed, 5}, exe, http);
        if (!u.ok()) ADD_FAILURE() << u.error().message;
        return u.ok() ? std::move(u.value()) : nullptr;
    }
    // Reads from disk on each call, so comparing the result before and after a step shows whether
    // "current" was swapped.
    std::string current_program() const { return read_file(root / "current" / "calvorin-kivoro"); }
};

TEST_F(InstallRoot, OnlyAnInstalledCopyWithHttpsOrFileFeedsGetsAnUpdater) {
    // Plain http is refused even for the loopback address.
    EXPECT_EQ(start_updater(UpdateSettings{"http://127.0.0.1/x", 5}, exe).error().message,
              "update-settings.json: FeedUrl must be an https or file URL (it is \"http://127.0.0.1/x\")");
    const auto loose = start_updater(UpdateSettings{"file:///x", 5}, temp.path / "calvorin-kivoro");
    EXPECT_NE(loose.error().message.find("is not in a \"current\" folder"), std::string::npos);
    // This is the launcher beside "current", not the program inside it; exe still exists, so the
    // refusal is about the launcher alone.
    fs::remove(root / "calvorin-kivoro");
    EXPECT_NE(start_updater(UpdateSettings{"file:///x", 5}, exe).error().message.find("there is no launcher"),
              std::string::npos);
}

TEST_F(InstallRoot, FileFeedDownloadsAndAppliesBySwappingCurrent) {
    auto u = updater(test::file_feed(releases));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->updater_version(), "0.1.0");
    EXPECT_EQ(test::answer_text(u->check_for_update()), "found 0.2.0");
    std::vector<int> seen;
    // Declared outside the block so the result survives it, while the changed umask covers the
    // download and nothing after it.
    core::Done downloaded = core::done();
    {
        const test::NoUmask no_umask;
        downloaded = u->download_update([&](int p) { seen.push_back(p); });
    }
    ASSERT_EQ(core::failure_text(downloaded), std::nullopt);
    EXPECT_EQ(seen.back(), 100);
#ifndef _WIN32
    // The owner's alone, whatever the umask.
    EXPECT_EQ(fs::status(root / "packages").permissions() & fs::perms::mask, fs::perms::owner_all);
#endif
    const fs::path package = root / "packages" / release.package;
    EXPECT_EQ(read_file(package), new_program);
    // The ".part" name belongs to an unfinished download; once the package is kept under its final
    // name, none may remain.
    EXPECT_FALSE(fs::exists(root / "packages" / (release.package + ".part")));

    // Applies the package in this process instead of through install_update. The last argument is
    // the installed version, which the package must exceed.
    ASSERT_TRUE(selfupdate::apply_package({root, "calvorin-kivoro"}, package, {0, 1, 0}));
    EXPECT_EQ(current_program(), new_program);
    // The package was a bare program, so the key and the settings must have been carried over from
    // the old "current".
    EXPECT_EQ(read_file(root / "current" / "update-key.pem"), key.public_pem());
    EXPECT_TRUE(fs::exists(root / "current" / "update-settings.json"));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_FALSE(fs::exists(root / "current.old"));
    // An applied package is removed, so it isn't found again as a kept one.
    EXPECT_FALSE(fs::exists(package));
    // The copy now runs the applied release, whatever version it was built with.
    auto after = updater(test::file_feed(releases));
    EXPECT_EQ(after->updater_version(), "0.2.0");
    // The feed still lists 0.2.0, but that now equals the installed version and is no longer an
    // offer.
    EXPECT_EQ(test::answer_text(after->check_for_update()), "up to date");
}

// The Windows release is the whole program folder: it replaces "current"
// except for the installation's own key and settings.
TEST_F(InstallRoot, AProgramFolderPackageReplacesTheFolderButTheInstallationsOwnFiles) {
    // Absent from the archive, so it must be gone afterwards; unpacking over the old folder would
    // leave it behind.
    write_file(root / "current" / "stale.dll", "old");
    // The third member is the tar entry type: '0' a file, '5' a folder, and '2' a symbolic link in
    // the test below. The 3000-byte licence spans several 512-byte tar blocks, so reading more
    // than one block per file is exercised too.
    const std::string archive = test::program_archive({{"calvorin-kivoro", "new program", '0', 0755},
                                                       {"libepoxy-0.dll", "gl"},
                                                       {"licenses/", "", '5', 0755},
                                                       {"licenses/icu/LICENSE", std::string(3000, 'i')}});
    ASSERT_FALSE(selfupdate::is_program_archive(root / "current" / "calvorin-kivoro"));
    const Release r = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0-windows.tar", archive);
    test::publish(releases, {r}, {{r.package, archive}});
    auto u = updater(test::file_feed(releases));
    ASSERT_EQ(test::answer_text(u->check_for_update()), "found 0.2.0");
    ASSERT_EQ(core::failure_text(u->download_update({})), std::nullopt);
    const selfupdate::Installation in{root, "calvorin-kivoro"};
    ASSERT_TRUE(selfupdate::apply_package(in, root / "packages" / r.package, {0, 1, 0}));
    EXPECT_EQ(current_program(), "new program");
    EXPECT_EQ(read_file(root / "current" / "libepoxy-0.dll"), "gl");
    EXPECT_EQ(read_file(root / "current" / "licenses" / "icu" / "LICENSE"), std::string(3000, 'i'));
    EXPECT_FALSE(fs::exists(root / "current" / "stale.dll"));
    EXPECT_EQ(read_file(root / "current" / "update-key.pem"), key.public_pem());
    EXPECT_TRUE(fs::exists(root / "current" / "update-settings.json"));
    // The fallback passed in is 0.1.0, so an answer of 0.2.0 must come from what the applied
    // package recorded.
    EXPECT_EQ(selfupdate::installed_version(in, "0.1.0"), (std::vector<uint32_t>{0, 2, 0}));
    EXPECT_FALSE(fs::exists(root / "current.new"));
    EXPECT_FALSE(fs::exists(root / "current.old"));
#ifndef _WIN32
    // The executable bit follows the mode in the archive: the program was packed with 0755 and the
    // library with the entry's default.
    EXPECT_NE(fs::status(root / "current" / "calvorin-kivoro").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(root / "current" / "libepoxy-0.dll").permissions() & fs::perms::owner_exec, fs::perms::none);
#endif
}

// A signed folder package is still unpacked only inside "current.new", only
// as files and folders, and never with the installation's own files.
TEST_F(InstallRoot, FolderPackagesReachingOutsideOrCarryingTheKeyAreRefused) {
    const std::string before = current_program();
    const test::ArchiveEntry program{"calvorin-kivoro", "x", '0', 0755};
    struct Case {
        const char* what;
        std::vector<test::ArchiveEntry> entries;
        std::string message;
        // Length to cut the finished archive to; zero leaves it whole. At 1000 bytes the 512-byte
        // header is intact, but just 488 of the program's 2000 bytes follow.
        size_t cut = 0;
    } cases[] = {
        {"climb", {program, {"../escaped", "x"}}, "may not hold \"..\""},
        {"absolute", {program, {"/escaped", "x"}}, "is not a relative name"},
        {"drive", {program, {"C:escaped", "x"}}, "a colon"},
        {"backslash", {program, {"..\\escaped", "x"}}, "a backslash"},
        {"link", {program, {"lib", "../../escaped", '2'}}, "is not a regular file or a folder"},
        {"key",
         {program, {"update-key.pem", "another key"}},
         "holds update-key.pem, which belongs to the installation"},
        {"no program", {{"other.exe", "x"}}, "holds no calvorin-kivoro"},
        {"cut", {{"calvorin-kivoro", std::string(2000, 'p')}}, "ends in the middle of an entry", 1000},
    };
    const selfupdate::Installation in{root, "calvorin-kivoro"};
    for (const auto& c : cases) {
        std::string archive = test::program_archive(c.entries);
        if (c.cut) archive.resize(c.cut);
        // Signed after the cut, so signature, size and hash all match the bytes on disk and the
        // refusal has to come from reading the archive.
        const Release r = test::signed_release(key, "0.2.0", "calvorin-kivoro-0.2.0-windows.tar", archive);
        // Package and record are written straight into "packages", as a download would leave them,
        // so the apply step is tested without the checks made on download.
        write_file(root / "packages" / r.package, archive);
        write_file(root / "packages" / (r.package + ".release"), selfupdate::release_record_text(r));
        const auto refused = selfupdate::apply_package(in, root / "packages" / r.package, {0, 1, 0});
        ASSERT_FALSE(refused.ok()) << c.what;
        EXPECT_NE(refused.error().message.find(c.message), std::string::npos)
            << c.what << ": " << refused.error().message;
        EXPECT_EQ(current_program(), before) << c.what;
        EXPECT_EQ(read_file(root / "current" / "update-key.pem"), key.public_pem()) << c.what;
        EXPECT_FALSE(fs::exists(root / "current.new")) << c.what;
        // Seen from "current.new", one step up is the install root and two steps up is the
        // temporary folder, so both are searched for an escaped file.
        EXPECT_FALSE(fs::exists(root / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(temp.path / "escaped")) << c.what;
    }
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
    // Swapping one hex digit for another keeps the signature at 128 valid digits, so the feed
    // still parses and the refusal comes from the signature check.
    bad_signature.signature[5] = bad_signature.signature[5] == '0' ? '1' : '0';
    Release other_hash = test::signed_release(key, "0.2.0", release.package, new_program + "x");
    // The hash was taken over one extra byte. Setting the size back to the served length and
    // signing again makes signature and size agree, leaving the hash as the sole mismatch.
    other_hash.size = new_program.size();
    other_hash.signature = key.sign_hex(selfupdate::signed_text(other_hash));
    const Case cases[] = {
        {"signature", {bad_signature}, new_program, "does not match the update key"},
        {"hash", {other_hash}, new_program, "the SHA-256 of calvorin-kivoro-0.2.0 does not match the feed"},
        {"larger", {release}, new_program + "tail", "is larger than the"},
        {"cut", {release}, new_program.substr(0, 100), "has 100 bytes where the feed gives"},
    };
    // Each case runs the full flow of check, download and status. A refusal must surface as Failed
    // with its reason and leave neither the package nor its ".part" file.
    for (const auto& c : cases) {
        test::publish(releases, c.feed, {{release.package, c.served}});
        auto state = std::make_shared<UpdateState>();
        check_for_updates(updater(test::file_feed(releases)), state, {});
        const UpdateStatus s = update_status_snapshot(*state);
        EXPECT_EQ(s.kind, UpdateStatus::Kind::Failed) << c.what;
        EXPECT_NE(s.text.find(c.message), std::string::npos) << c.what << ": " << s.text;
        EXPECT_FALSE(fs::exists(root / "packages" / release.package)) << c.what;
        EXPECT_FALSE(fs::exists(root / "packages" / (release.package + ".part"))) << c.what;
    }
    EXPECT_EQ(current_program(), before);

    // A kept package changed afterwards is refused by the apply step.
    test::publish(releases, {release}, {{release.package, new_program}});
    auto u = updater(test::file_feed(releases));
    ASSERT_EQ(test::answer_text(u->check_for_update()), "found 0.2.0");
    ASSERT_EQ(core::failure_text(u->download_update({})), std::nullopt);
    const fs::path package = root / "packages" / release.package;
    // The same length as the genuine package, so a size comparison can't notice the change and the
    // hash has to be computed again.
    write_file(package, std::string(new_program.size(), 'x'));
    // Both ways in must refuse: the updater before it hands over, and the apply step when called
    // directly.
    EXPECT_FALSE(u->install_update({}));
    const auto refused = selfupdate::apply_package({root, "calvorin-kivoro"}, package, {0, 1, 0});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("does not match the feed"), std::string::npos) << refused.error().message;
    EXPECT_EQ(current_program(), before);
    EXPECT_FALSE(fs::exists(root / "current.new"));
}

// The check and the download each hold on their own: the check offers no
// release the installed key did not sign, and the download keeps nothing
// (no package, no release record) that does not match the feed and the key,
// whichever of them the caller went through first.
TEST_F(InstallRoot, CheckAndDownloadEachRefuseWhatTheFeedAndKeyDoNotVouchFor) {
    test::SigningKey other;
    Release changed_signature = release;
    changed_signature.signature[5] = changed_signature.signature[5] == '0' ? '1' : '0';
    const std::string swapped = "#!/bin/sh\necho forged\n";
    Release forged = release;  // the feed says what the swapped package holds, under the old signature
    // Size and hash are brought in line with the swapped contents, so nothing but the signature
    // can tell this release from a genuine one.
    forged.size = swapped.size();
    forged.sha256 = core::sha256_hex(swapped);
    const std::string unsigned_text = "does not match the update key";
    struct Case {
        const char* what;
        Release feed;
        std::string served;
        std::optional<std::string> check_refusal;  // none: the release is offered
        std::string download_refusal;
    } cases[] = {
        {"a signature changed", changed_signature, new_program, unsigned_text, unsigned_text},
        {"signed with another key", test::signed_release(other, "0.2.0", release.package, new_program), new_program,
         unsigned_text, unsigned_text},
        {"a package swapped under the old signature", forged, swapped, unsigned_text, unsigned_text},
        {"a package of another size", release, new_program.substr(0, 100), std::nullopt,
         "calvorin-kivoro-0.2.0 has 100 bytes where the feed gives " + std::to_string(new_program.size())},
        {"a package of another SHA-256", release, std::string(new_program.size(), 'x'), std::nullopt,
         "the SHA-256 of calvorin-kivoro-0.2.0 does not match the feed"},
    };
    // Makes a manager directly over the release folder, so that check and download can be called
    // separately and in any combination.
    auto manager = [&] {
        selfupdate::ReleaseSource source;
        source.folder = releases;
        return selfupdate::UpdateManager::create(source, exe, "0.1.0");
    };
    auto kept = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code form, a missing "packages" folder gives an empty listing instead of
        // an exception, so a download that created nothing also counts as nothing kept.
        for (const auto& e : fs::directory_iterator(root / "packages", ec))
            names.push_back(e.path().filename().string());
        return names;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::publish(releases, {c.feed}, {{c.feed.package, c.served}});
        auto m = manager();
        ASSERT_TRUE(m.ok()) << m.error().message;
        const auto checked = m.value().check();
        // The last two cases have a properly signed feed entry and differ only in the served
        // bytes. The check can't see that, so it must offer the release and leave the refusal to
        // the download.
        if (!c.check_refusal) {
            EXPECT_TRUE(checked.ok() && checked.value() == c.feed);
        } else if (checked.ok()) {
            ADD_FAILURE() << "the check offered the release";
        } else {
            EXPECT_NE(checked.error().message.find(*c.check_refusal), std::string::npos) << checked.error().message;
        }
        // Called with the feed's release even when the check has just refused it, so the download
        // can't lean on an earlier check.
        const auto downloaded = m.value().download(c.feed, {});
        if (downloaded.ok()) {
            ADD_FAILURE() << "the download kept the package";
        } else {
            EXPECT_NE(downloaded.error().message.find(c.download_refusal), std::string::npos)
                << downloaded.error().message;
        }
        // The listing takes in every name, so a leftover ".part" or ".release" file fails this as
        // surely as the package would.
        EXPECT_EQ(kept(), std::vector<std::string>{});
        // Clears the folder so that a leftover from one case isn't counted against the next.
        fs::remove_all(root / "packages");
    }
    // The genuine release, from the same folder, is offered and kept with its record.
    test::publish(releases, {release}, {{release.package, new_program}});
    auto m = manager();
    ASSERT_TRUE(m.ok()) << m.error().message;
    const auto checked = m.value().check();
    ASSERT_TRUE(checked.ok()) << checked.error().message;
    EXPECT_EQ(checked.value(), release);
    ASSERT_EQ(core::failure_text(m.value().download(release, {})), std::nullopt);
    auto names = kept();
    // Directory order is unspecified. Sorted, the package name comes before the same name with
    // ".release" added.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{release.package, release.package + ".release"}));
}

// Only a package newer than the installed copy is applied: the one installed
// with the launcher at first, then the one an applied package recorded.
TEST_F(InstallRoot, OnlyKeptPackagesNewerThanTheInstalledCopyAreApplied) {
    const selfupdate::Installation in{root, "calvorin-kivoro"};
    // Puts a correctly signed package and its record in place as a finished download would, so
    // version is the one thing that sets the packages apart.
    auto keep = [&](const std::string& version) {
        const std::string contents = "#!/bin/sh\necho " + version + "\n";
        const Release r = test::signed_release(key, version, "calvorin-kivoro-" + version, contents);
        write_file(root / "packages" / r.package, contents);
        write_file(root / "packages" / (r.package + ".release"), selfupdate::release_record_text(r));
        return root / "packages" / r.package;
    };
    const fs::path older = keep("0.0.5");
    EXPECT_EQ(selfupdate::installed_version(in, "0.1.0"), (std::vector<uint32_t>{0, 1, 0}));
    // The search also cleans up: 0.0.5 is below the installed 0.1.0, so it is not returned and its
    // file is deleted.
    EXPECT_EQ(selfupdate::kept_package(in, selfupdate::installed_version(in, "0.1.0")), std::nullopt);
    EXPECT_FALSE(fs::exists(older));  // a package that is never applied is not kept
    // The package has to be written again because the search removed it. Handing it straight to
    // the apply step shows that this step compares versions itself.
    const auto refused = selfupdate::apply_package(in, keep("0.0.5"), {0, 1, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "calvorin-kivoro-0.0.5 holds version 0.0.5, which is not newer than the installed one");

    const fs::path newer = keep("0.3.0");
    // Written after 0.3.0, so the search must choose by version and not by which package arrived
    // last.
    keep("0.2.5");
    ASSERT_EQ(selfupdate::kept_package(in, {0, 1, 0}), newer);
    ASSERT_TRUE(selfupdate::apply_package(in, newer, {0, 1, 0}));
    // The launcher is still the one installed with 0.1.0; the copy says 0.3.0.
    EXPECT_EQ(selfupdate::installed_version(in, "0.1.0"), (std::vector<uint32_t>{0, 3, 0}));
    // 0.2.5 was newer than the 0.1.0 first installed but not than the 0.3.0 now in place, so a
    // leftover can't take the copy back.
    EXPECT_EQ(selfupdate::kept_package(in, selfupdate::installed_version(in, "0.1.0")), std::nullopt);
    EXPECT_EQ(current_program(), "#!/bin/sh\necho 0.3.0\n");
}

TEST_F(InstallRoot, HttpsFeedChecksDownloadsAndRefusesACutDownload) {
    const std::string feed = test::feed_json({release});
    // The scenario maps each request line to its list of replies. The feed is quoted because it is
    // JSON carried as a string inside JSON, and the program travels as base64.
    test::Scenario good("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(feed) +
                        "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_b64\": \"" + test::base64(new_program) + "\"}]}");
    auto u = updater(good.https(), test::trusted());
    ASSERT_TRUE(u);
    EXPECT_EQ(test::answer_text(u->check_for_update()), "found 0.2.0");
    ASSERT_EQ(core::failure_text(u->download_update({})), std::nullopt);
    EXPECT_EQ(read_file(root / "packages" / release.package), new_program);
    // Removes the good download; otherwise the check below that no package exists would find this
    // one.
    fs::remove_all(root / "packages");

    // The connection closes after 1000 bytes, short of the program's 4022, and a separate path
    // answers 404 for the feed itself.
    test::Scenario cut("{\"GET /feed.json\": [{\"body\": " + core::strict_json::quote(feed) +
                       "}], \"GET /calvorin-kivoro-0.2.0\": [{\"body_b64\": \"" + test::base64(new_program) +
                       "\", \"close_after\": 1000}], \"GET /gone/feed.json\": [{\"status\": 404}]}");
    auto state = std::make_shared<UpdateState>();
    check_for_updates(updater(cut.https(), test::trusted()), state, {});
    EXPECT_EQ(update_status_snapshot(*state).kind, UpdateStatus::Kind::Failed);
    EXPECT_FALSE(fs::exists(root / "packages" / release.package));
    // "/feed.json" is added to the feed address, so this one asks for "/gone/feed.json". A missing
    // feed must be a failed check and not be read as up to date.
    auto missing = updater(cut.https() + "/gone", test::trusted());
    const auto answer = missing->check_for_update();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, UpdateFailureKind::CheckFailed);
    EXPECT_NE(answer.error().message.find("status code 404"), std::string::npos) << answer.error().message;
}

TEST(UpdateHooks, MarkersCountOnlyAsTheSoleArgument) {
    // False means the arguments are no installer hook and startup goes on as usual. A marker with
    // company, in either position, or with an extra letter must not count.
    EXPECT_FALSE(install_update_hooks({}));
    EXPECT_FALSE(install_update_hooks({"--after-install", "x"}));
    EXPECT_FALSE(install_update_hooks({"x", "--before-uninstall"}));
    EXPECT_FALSE(install_update_hooks({"--after-installs"}));
    // The marker must come first; after another argument it is ordinary input.
    EXPECT_EQ(selfupdate::read_apply_request({"x", "--apply-update", "1", "p"}), std::nullopt);
    // The process id has to be a number throughout: "12a" voids the whole request instead of being
    // read as 12.
    EXPECT_EQ(selfupdate::read_apply_request({"--apply-update", "12a", "p"}), std::nullopt);
    // Marker, process id and package path are taken off the front, and what follows is kept for
    // the program, here "--demo" alone.
    const auto r = selfupdate::read_apply_request({"--apply-update", "12", "p", "--demo"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pid, 12u);
    EXPECT_EQ(r->args, std::vector<std::string>{"--demo"});
}


}  // namespace
}  // namespace kivoro::app
