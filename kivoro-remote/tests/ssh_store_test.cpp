// The fourteen operations of the SSH store against the loopback OpenSSH server.
// The server runs on this computer, so results are checked on the local disk.
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/remote/store_paths.hpp"
#include "kivoro/testing/sshd.hpp"
#include "kivoro/testing/wait.hpp"
#include "local_files.hpp"

namespace kivoro::remote {
namespace {

namespace fs = std::filesystem;
using test::sshd;

using test::bytes;
using test::names_in;
using test::random_text;
using test::read_text;
using test::spit;

// Each test gets a newly opened store and a folder of its own. A path from at() serves both the
// store calls and the fs:: calls, because server and test share one disk; the checks therefore
// look at the result without going through the code under test.
class SshStoreTest : public test::StoreWithFolder<> {
protected:
    void SetUp() override {
        // Stands before the first use of sshd() for the port and the trusted keys.
        KIVORO_REQUIRE_SSHD();
        open(sshd(), test::target(), test::trusted_keys(sshd().port), test::options());
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use store
        // without checking it again.
        ASSERT_TRUE(store);
    }
};

TEST_F(SshStoreTest, ReadsAPartOfAFile) {
    ASSERT_TRUE(store->make_folder(at("d")));
    // The digit at offset n is n, so a range read from the wrong place or with the wrong length
    // shows in the bytes themselves.
    ASSERT_TRUE(store->write(at("d/f.txt"), bytes("0123456789")));
    test::expect_ranged_reads(*store, at("d/f.txt"), at("d"));
}

TEST_F(SshStoreTest, WriteReadLookAtAndList) {
    // Neither a nor a/b exists yet, so this also covers making the parents, and the slash at the
    // end must not matter.
    ASSERT_TRUE(store->make_folder(at("a/b/c/")));
    ASSERT_TRUE(store->write(at("a/b/c/x.json"), bytes("{\"v\":1}")));
    // The second write goes to a path that already exists and must replace the whole content. Both
    // texts are 7 bytes long, so the size alone could not tell them apart; the read below does.
    ASSERT_TRUE(store->write(at("a/b/c/x.json"), bytes("{\"v\":2}")));
    ASSERT_TRUE(store->write(at("a/b/c/empty"), {}));

    auto read = store->read(at("a/b/c/x.json"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read.value(), bytes("{\"v\":2}"));
    EXPECT_EQ(fs::file_size(at("a/b/c/empty")), 0u);
    // Only the targets remain: every temporary file was moved into place.
    EXPECT_EQ(names_in(at("a/b/c")), (std::vector<std::string>{"empty", "x.json"}));

    auto file = store->look_at(at("a/b/c/x.json"));
    // The answer has two layers: the outer one fails when the question could not be answered, the
    // inner one is empty when nothing is there. Both must be tested before the entry is used.
    ASSERT_TRUE(file && file.value());
    EXPECT_EQ(file.value()->name, "x.json");
    EXPECT_EQ(file.value()->size, 7u);
    EXPECT_FALSE(file.value()->is_dir);
    // The time is in seconds since 1970. The minute of slack covers the time between the write and
    // this check.
    EXPECT_NEAR(static_cast<double>(file.value()->modified), static_cast<double>(std::time(nullptr)), 60);

    auto dir = store->look_at(at("a/b/"));
    ASSERT_TRUE(dir && dir.value());
    EXPECT_EQ(dir.value()->name, "b");
    EXPECT_TRUE(dir.value()->is_dir);
    auto root = store->look_at("/");
    ASSERT_TRUE(root && root.value());
    // The root has no last path component, so its name is empty although the entry exists.
    EXPECT_EQ(root.value()->name, "");

    auto missing = store->look_at(at("nothing"));
    // A missing path is a successful look with an empty entry, while list and read report an
    // error. Callers can ask whether something exists without sorting out error kinds.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.value());

    auto list = store->list(at("a/b/c"));
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const auto& e : list.value()) names.push_back(e.name);
    // The store passes on the order the server gave, which is not alphabetical by promise, so the
    // names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"empty", "x.json"}));

    auto none = store->list(at("nothing"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
    // rfind with position 0 can only match at the start, so this is a test for a prefix. What the
    // server adds after the status text is left open.
    EXPECT_EQ(none.error().message.rfind("Could not list " + at("nothing") + ": No such file", 0), 0u)
        << none.error().message;
    EXPECT_TRUE(store->is_usable());
}

TEST_F(SshStoreTest, ListingKeepsTheServersOrderAcrossSeveralAnswers) {
    // The server answers a READDIR with at most about a hundred names.
    for (int i = 0; i < 350; ++i) spit(at("f" + std::to_string(i)), "");
    // The names are compared unsorted, so this catches answers joined in the wrong order as well
    // as lost or doubled names. At about a hundred names an answer, 350 files take about four
    // answers.
    std::vector<std::string> expected;
#ifdef _WIN32
    // The folder's own order on the server (Wine lists a folder sorted).
    std::istringstream order(test::on_sshd("ls -1 -U " + shell_quote(folder->path().string())).value_or(""));
    // One name a line is enough here, since the names are f0 to f349 and hold no line breaks.
    for (std::string name; std::getline(order, name);) expected.push_back(name);
#else
    for (const auto& e : fs::directory_iterator(folder->path())) expected.push_back(e.path().filename().string());
#endif
    auto list = store->list(folder->path().string() + "/");
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> names;
    for (const auto& e : list.value()) names.push_back(e.name);
    EXPECT_EQ(names, expected);
}

TEST_F(SshStoreTest, ListingFollowsLinksAndLeavesOutBrokenOnes) {
    fs::create_directory(at("real"));
    spit(at("real/f"), "12345");
    // Made on the server's side: MinGW's C++ library makes no links.
    for (const auto& [target, link] : {std::pair{"real", "to-dir"}, {"real/f", "to-file"}, {"gone", "dangling"}})
        ASSERT_TRUE(test::link_on_server(at(target), at(link))) << link;
    auto list = store->list(folder->path().string());
    ASSERT_TRUE(list) << list.error().message;
    std::map<std::string, StoreEntry> by_name;
    for (const auto& e : list.value()) by_name[e.name] = e;
    // The three are real, to-dir and to-file. The size has to be checked before the lookups below,
    // because operator[] on a map would add a missing name as a default entry.
    EXPECT_EQ(by_name.size(), 3u);
    EXPECT_TRUE(by_name["to-dir"].is_dir);
    // 5 is the length of the text in real/f, so the entry describes the target and not the link.
    EXPECT_EQ(by_name["to-file"].size, 5u);
    EXPECT_FALSE(by_name.count("dangling"));
    auto link = store->look_at(at("dangling"));
    // Looking at a link follows it too: with its target gone the answer is a success without an
    // entry, as for a path that does not exist.
    ASSERT_TRUE(link);
    EXPECT_FALSE(link.value());
}

TEST_F(SshStoreTest, WriteKeepsThePermissionsOfTheFileItReplaces) {
    spit(at("cfg.json"), "old");
    test::give_to_server_user(at("cfg.json"), sshd().user);
    // 0640 differs from the 0644 that a new file gets under the common umask of 022, so a
    // replacement that took the default mode would be noticed.
    ASSERT_TRUE(test::set_server_mode(at("cfg.json"), 0640));
    ASSERT_TRUE(store->write(at("cfg.json"), bytes("new")));
    EXPECT_EQ(test::server_mode(at("cfg.json")), 0640u);
    EXPECT_EQ(read_text(at("cfg.json")), "new");
}

TEST_F(SshStoreTest, MakeFolderStopsAtAFile) {
    spit(at("file"), "x");
    auto r = store->make_folder(at("file/sub"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::AlreadyExists);
    // The message names the component that stands in the way, not the folder that was asked for.
    EXPECT_EQ(r.error().message, at("file") + " is a file, not a folder");
    EXPECT_FALSE(fs::exists(at("file/sub")));
    // Made twice, and written in a normalised form, it is the same folder.
    EXPECT_TRUE(store->make_folder(at("x/./y//")));
    EXPECT_TRUE(store->make_folder(at("x/y")));
    EXPECT_TRUE(fs::is_directory(at("x/y")));
}

TEST_F(SshStoreTest, LookingIntoAClosedFolderIsRefused) {
    ASSERT_TRUE(store->make_folder(at("closed")));
    ASSERT_TRUE(store->write(at("closed/f"), bytes("x")));
    // Without search permission on the folder the server cannot tell whether closed/f exists. That
    // must come out as an error and not as an empty entry, which would mean that the file is
    // missing.
    ASSERT_TRUE(test::set_server_mode(at("closed"), 0));
    auto r = store->look_at(at("closed/f"));
    // The mode is put back before any assertion, since a failing ASSERT returns at once and would
    // leave a folder that cannot be cleared away.
    test::set_server_mode(at("closed"), 0700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
    // The status, then OpenSSH's message, which repeats it.
    EXPECT_EQ(r.error().message, "Could not look at " + at("closed/f") + ": Permission denied: Permission denied");
    EXPECT_TRUE(store->is_usable());
}

TEST_F(SshStoreTest, RenameReplacesAndDeleteRemovesOnlyFiles) {
    spit(at("a.kskp.new"), "new");
    spit(at("a.kskp"), "old");
    // The target exists already, so this covers a rename that has to replace a file.
    ASSERT_TRUE(store->rename(at("a.kskp.new"), at("a.kskp")));
    EXPECT_EQ(read_text(at("a.kskp")), "new");
    EXPECT_FALSE(fs::exists(at("a.kskp.new")));

    auto missing = store->rename(at("nope.new"), at("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    // This message gives the bare file names, while the messages for listing, looking and deleting
    // carry the full path.
    EXPECT_EQ(missing.error().message.rfind("Could not move nope.new to nope: ", 0), 0u) << missing.error().message;

    ASSERT_TRUE(store->remove(at("a.kskp")));
    EXPECT_FALSE(fs::exists(at("a.kskp")));
    fs::create_directory(at("dir"));
    // Deleting is for files: even an empty folder is refused and has to be still there afterwards.
    auto dir = store->remove(at("dir"));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message.rfind("Could not delete " + at("dir") + ": ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(at("dir")));
    auto gone = store->remove(at("a.kskp"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_F(SshStoreTest, UploadAndDownloadAFewMegabytesWithProgressAndMatchingHashes) {
    test::RemoteFolder local(sshd());
    // 3158073 bytes: twelve whole pieces of 262144 and a rest of 12345, so the last piece is a
    // short one. The fixed seed makes the content the same in every run.
    const std::string content = random_text(3 * 1024 * 1024 + 12345, 7);
    spit(local.path() / "model.kskp", content);
    // Two days back, so that a time carried over from the source cannot be mistaken for the time
    // of the upload.
    const auto mtime = fs::last_write_time(local.path() / "model.kskp") - std::chrono::hours(48);
    fs::last_write_time(local.path() / "model.kskp", mtime);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    TransferProgress progress;
    progress.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    ASSERT_TRUE(store->make_folder(at("models")));
    auto up = store->upload(local.path() / "model.kskp", at("models/model.kskp"), progress);
    ASSERT_TRUE(up) << up.error().message;
    // The division rounds up, which gives 13 calls here: one for each piece, the short last one
    // included.
    ASSERT_EQ(calls.size(), (content.size() + transfer_piece - 1) / transfer_piece);
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t(transfer_piece), std::uint64_t(content.size())));
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t(content.size()), std::uint64_t(content.size())));
    EXPECT_EQ(names_in(at("models")), (std::vector<std::string>{"model.kskp"}));
    // The local file's time may hold fractions of a second that are lost on the way to the server,
    // so both sides are cut to whole seconds before they are compared.
    auto seconds = [](fs::file_time_type t) { return std::chrono::floor<std::chrono::seconds>(t); };
    EXPECT_EQ(seconds(fs::last_write_time(at("models/model.kskp"))), seconds(mtime));

    auto remote_hash = store->sha256(at("models/model.kskp"));
    ASSERT_TRUE(remote_hash) << remote_hash.error().message;
    EXPECT_EQ(remote_hash.value(), core::sha256_hex(content));

    // The callback appends to the same vector for both directions, so the upload's calls have to
    // go before the download is judged.
    calls.clear();
    // The download meets an existing file and must replace it. The two names checked at the end
    // show that no temporary file stayed beside it.
    spit(local.path() / "back.kskp", "what the user had");
    auto down = store->download(at("models/model.kskp"), local.path() / "back.kskp", progress);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t(content.size()), std::uint64_t(content.size())));
    EXPECT_EQ(core::sha256_file(local.path() / "back.kskp").value(), core::sha256_hex(content));
    EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"back.kskp", "model.kskp"}));
}

TEST_F(SshStoreTest, ProgressCountsPiecesOfAQuarterMebibyte) {
    test::RemoteFolder local(sshd());
    spit(local.path() / "f", random_text(600000, 3));
    spit(local.path() / "empty", "");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    TransferProgress progress;
    progress.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    ASSERT_TRUE(store->upload(local.path() / "f", at("f"), progress));
    // The first number is the running total and not the size of the piece: after two pieces of
    // 262144 bytes the remaining 75712 bring it to 600000.
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {262144, 600000}, {524288, 600000}, {600000, 600000}}));
    calls.clear();
    ASSERT_TRUE(store->upload(local.path() / "empty", at("empty"), progress));
    // An empty file has no pieces, so the callback is never called. Code that shows progress
    // cannot wait for a final call to learn that the upload is done.
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(fs::file_size(at("empty")), 0u);
}

TEST_F(SshStoreTest, UploadCarriesOnlyTimesThatFitTheServersField) {
    test::RemoteFolder local(sshd());
    struct Case {
        const char* name;
        timespec time;
        std::optional<std::time_t> expected;  // none: the time of the upload
    };
    // The field holds unsigned 32-bit seconds, so 4294967295 is the last time that fits and
    // 4294967296 is one too many. Fractions are dropped: 0.9 s becomes 0. A time before 1970 or
    // past the end is not carried at all, rather than wrapped round to a wrong date.
    const Case cases[] = {
        {"epoch-and-a-bit", {0, 900000000}, 0},
        {"just-before-1970", {-1, 500000000}, 0},  // -0.5 s, cut off toward 1970
        {"last-second", {4294967295LL, 0}, 4294967295LL},
        {"1965", {-157766400, 0}, std::nullopt},
        {"after-2106", {4294967296LL, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path src = local.path() / c.name;
        spit(src, "t");
        test::give_to_server_user(local / c.name, sshd().user);  // who may set its times
        // Set through the helper with seconds and nanoseconds apart, so that the fractions in the
        // first two cases really reach the source file.
        ASSERT_TRUE(test::set_server_time(local / c.name, c.time.tv_sec, c.time.tv_nsec)) << c.name;
        ASSERT_TRUE(store->upload(src, at(c.name), {})) << c.name;
        const auto modified = test::server_time(at(c.name));
        ASSERT_TRUE(modified) << c.name;
        if (c.expected) EXPECT_EQ(*modified, *c.expected) << c.name;
        else EXPECT_NEAR(static_cast<double>(*modified), static_cast<double>(std::time(nullptr)), 60) << c.name;
    }
}

TEST_F(SshStoreTest, StoppedTransfersLeaveEverythingAsItWas) {
    test::RemoteFolder local(sshd());
    spit(local.path() / "new", "new content");
    spit(at("target"), "old content");
    TransferProgress stop;
    // The flag is set before the transfer begins, so the outcome does not depend on timing.
    stop.stop->store(true);

    auto up = store->upload(local.path() / "new", at("target"), stop);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), (StoreError{ErrorKind::Interrupted, "Stopped."}));
    EXPECT_EQ(read_text(at("target")), "old content");
    // The target alone is left, so a stopped upload also leaves no temporary file on the server.
    EXPECT_EQ(names_in(folder->path()), (std::vector<std::string>{"target"}));

    // Now the local file named new is the destination, and it has to keep its content just as the
    // server's target did.
    auto down = store->download(at("target"), local.path() / "new", stop);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message, "Stopped.");
    EXPECT_EQ(read_text(local.path() / "new"), "new content");
    EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"new"}));

    // A download of a missing file creates nothing and keeps the local file.
    auto missing = store->download(at("missing"), local.path() / "new", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message.rfind("Could not open " + at("missing") + ": No such file", 0), 0u);
    EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"new"}));

    auto no_local = store->upload(local.path() / "absent", at("x"), {});
    ASSERT_FALSE(no_local);
    EXPECT_EQ(no_local.error().kind, ErrorKind::NotFound);
    // Here the local side failed, and the message says so by starting with the plain open call and
    // the local path, unlike the server's "Could not open".
    EXPECT_EQ(no_local.error().message.rfind("open " + (local.path() / "absent").string() + ": ", 0), 0u);
}

TEST_F(SshStoreTest, HashesOfHostilePathsAndOfMissingFiles) {
    // Unquoted, a shell would split this name at the spaces, expand the variable and the tilde and
    // run the parts in backquotes and after the semicolon. The right hash below shows that the
    // path arrived as one unchanged word.
    const std::string hostile = "-it's a $HOME `x` \"q\"; rm -rf ~";
#ifdef _WIN32
    ASSERT_TRUE(store->write(at(hostile), bytes("abc")));  // a name Windows cannot make
#else
    spit(at(hostile), "abc");
#endif
    spit(at("empty"), "");
    auto h = store->sha256(at(hostile));
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h.value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // No bytes at all still have a SHA-256, so an empty file must give a hash and not an error.
    auto e = store->sha256(at("empty"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto missing = store->sha256(at("missing"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message.rfind("Could not open " + at("missing") + ": ", 0), 0u);
    // A relative path that begins with "-" is no option to sha256sum either.
    auto relative = store->sha256("-n");
    // at() puts the folder in front of a name, which hides a leading dash. Only a bare relative
    // name can be taken for an option, and NotFound shows that it was treated as a file.
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().kind, ErrorKind::NotFound);
}

TEST_F(SshStoreTest, CopyGoesThroughASiblingAndKeepsHostileNamesIntact) {
    const std::string from = at("-src 'quoted' $X");
    // If the name were not quoted, the shell would end the copy at the semicolon and run touch as
    // a command of its own.
    const std::string to = at("dst; touch pwned");
    spit(from, "payload");
    spit(to, "old");
    ASSERT_TRUE(store->copy(from, to));
    EXPECT_EQ(read_text(to), "payload");
    EXPECT_EQ(read_text(from), "payload");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_EQ(names_in(folder->path()), (std::vector<std::string>{"-src 'quoted' $X", "dst; touch pwned"}));

    auto missing = store->copy(at("none"), at("copy"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message.rfind("Could not look at " + at("none") + ": ", 0), 0u);
    // The copy fails while looking at the source, before anything is written, so neither the
    // target nor a sibling appears.
    EXPECT_EQ(names_in(folder->path()).size(), 2u);
}

TEST_F(SshStoreTest, CommandsGiveBothStreamsAndTheirExitStatus) {
    auto r = store->run("echo out; echo err >&2; exit 3", std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), (CommandOutput{"out\n", "err\n", 3u}));
    // The joined text puts the error stream first and drops the line breaks at the ends: "err\n"
    // and "out\n" become "err out".
    EXPECT_EQ(command_output_text(r.value()), "err out");

    auto bad = store->run("printf 'a\\377b'", std::chrono::seconds(30));
    ASSERT_TRUE(bad);
    // printf turns \377 into the byte 0xFF, which is never valid in UTF-8, so it comes back as
    // U+FFFD, the three bytes EF BF BD. The literal is split because a b right after \xBD would be
    // read as another hex digit.
    EXPECT_EQ(bad.value().stdout_text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(bad.value().exit_status, 0u);

    auto signal = store->run("kill -9 $$", std::chrono::seconds(30));
    ASSERT_TRUE(signal) << signal.error().message;
    // The shell kills itself, so there is no exit status to report. The run still counts as a
    // success, and callers must treat an empty status as a case of its own, not as 0.
    EXPECT_FALSE(signal.value().exit_status);
    EXPECT_TRUE(store->is_usable());
}

// Output up to the cap is kept whole; a command that prints past it, on
// either stream, is ended on the server and fails saying so.
TEST_F(SshStoreTest, CommandOutputIsCappedAndACommandPrintingPastItIsEnded) {
    const std::string cap = std::to_string(kMaxCommandOutput);
    // Exactly as many bytes as the cap allows, so the limit itself is still accepted. tr turns the
    // zero bytes into letters that can be compared.
    auto whole = store->run("head -c " + cap + " /dev/zero | tr '\\0' a", std::chrono::seconds(60));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole.value().stdout_text, std::string(kMaxCommandOutput, 'a'));

    const std::string pid_file = at("printer.pid");
    // The cases go past the cap on stdout, on stderr, and on stderr after stdout was filled
    // exactly to the cap, which is allowed in itself.
    for (const std::string& flood :
         std::vector<std::string>{"yes kivoro", "yes kivoro >&2", "head -c " + cap + " /dev/zero; yes >&2"}) {
        // exec keeps the process number, so the number written to the file is that of the shell
        // which then runs the flood. Quoting passes the whole flood to it as one argument.
        auto r = store->run("echo $$ > " + shell_quote(pid_file) + "; exec sh -c " + shell_quote(flood),
                            std::chrono::seconds(60));
        ASSERT_FALSE(r) << flood;
        EXPECT_EQ(r.error().message, "The command printed more than " + cap + " bytes, so it was ended.") << flood;
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        // The printing process goes once its channel is closed.
        EXPECT_TRUE(kivoro::test::wait_until([&] {
            // kill -0 sends no signal and only tells whether the process exists. Its status turns
            // nonzero once the printer is gone. A run that fails itself does not count as gone,
            // and the wait goes on.
            auto alive = store->run("kill -0 $(cat " + shell_quote(pid_file) + ") 2>/dev/null",
                                    std::chrono::seconds(30));
            return alive && alive.value().exit_status != 0u;
        })) << flood;
    }
    EXPECT_TRUE(store->is_usable());
}

TEST_F(SshStoreTest, CommandPastItsLimitTimesOutAndTheStoreStaysUsable) {
    auto r = store->run("sleep 20", std::chrono::milliseconds(1500));
    ASSERT_FALSE(r);
    // The limit of 1500 ms is given in whole seconds, cut off and not rounded, so the text says 1.
    EXPECT_EQ(r.error(), (StoreError{ErrorKind::TimedOut, "The server did not finish within 1 seconds."}));
    EXPECT_TRUE(store->is_usable());
    // A new command shows that the time limit ended only the one command and not the connection
    // they share.
    auto after = store->run("echo fine", std::chrono::seconds(30));
    ASSERT_TRUE(after);
    EXPECT_EQ(after.value().stdout_text, "fine\n");
}

TEST_F(SshStoreTest, LostConnectionEndsTheCommandAndTheStore) {
    // The command's parent is the server process that carries this connection.
    auto r = store->run("echo before; sleep 1; kill -9 $PPID; sleep 5", std::chrono::seconds(30));
    // Losing the connection during a command is not an error of run: it returns what had arrived,
    // with an empty exit status. The one-second sleep lets the first line get through before the
    // kill.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value().stdout_text, "before\n");
    EXPECT_FALSE(r.value().exit_status);
    // The loss may be noticed a little after run returns, so the test polls for up to 2 seconds
    // (100 times 20 ms).
    for (int i = 0; i < 100 && store->is_usable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(store->is_usable());
    auto later = store->read(at("anything"));
    ASSERT_FALSE(later);
    auto cmd = store->run("true", std::chrono::seconds(5));
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error().kind, ErrorKind::BrokenPipe);
    EXPECT_EQ(cmd.error().message.rfind("The server connection failed: ", 0), 0u);
}

TEST_F(SshStoreTest, SeveralThreadsShareOneStore) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. failures is shared by
        // reference, which holds because the threads are joined before it goes out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string name = at("t" + std::to_string(t) + "-" + std::to_string(i));
                // Size and seed differ for every file: t = 3 and i = 2 give 103002 bytes from seed
                // 32. An answer handed to the wrong thread would therefore not match.
                const std::string content = random_text(100000 + t * 1000 + i, t * 10 + i);
                if (!store->write(name, bytes(content))) ++failures;
                auto back = store->read(name);
                if (!back || back.value() != bytes(content)) ++failures;
                auto h = store->sha256(name);
                if (!h || h.value() != core::sha256_hex(content)) ++failures;
                auto out = store->run("echo " + std::to_string(t), std::chrono::seconds(30));
                if (!out || out.value().stdout_text != std::to_string(t) + "\n") ++failures;
            }
        });
    }
    // Joining comes first, since the counter and the folder are final only when the threads are
    // done. 8 threads with 5 files each leave 40 names.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(names_in(folder->path()).size(), 40u);  // no temporary file left
}

TEST_F(SshStoreTest, IdleStoreKeepsItsConnectionAlive) {
    SshOptions o = test::options();
    o.keepalive_interval = std::chrono::milliseconds(100);
    o.keepalive_limit = 2;
    auto r = ssh_connect(test::target(), test::trusted_keys(sshd().port), o);
    ASSERT_TRUE(r.ok());
    auto idle = r.value();
    // One second is about ten intervals, far past the limit of two, so a store whose keep-alives
    // went unanswered would have been given up by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(idle->is_usable());
    // A real request as well, so that the result does not rest on the store's own flag alone.
    EXPECT_TRUE(idle->look_at("/"));
}

TEST_F(SshStoreTest, ServerThatStopsAnsweringIsGivenUpAfterItsKeepAlives) {
    SshOptions o = test::options();
    o.keepalive_interval = std::chrono::milliseconds(100);
    o.keepalive_limit = 2;
    auto r = ssh_connect(test::target(), test::trusted_keys(sshd().port), o);
    ASSERT_TRUE(r.ok());
    auto quiet = r.value();
    // The command's parent carries the connection; stopped, it answers nothing.
    auto parent = quiet->run("echo $PPID", std::chrono::seconds(30));
    ASSERT_TRUE(parent) << parent.error().message;
    const long pid = std::stol(parent.value().stdout_text);
    // Guards the signals below: 0 and negative numbers address process groups, and 1 is the init
    // process.
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(test::signal_server_process(pid, "STOP"));
    // Waits up to 5 seconds, although two missed keep-alives at 100 ms should take only a fraction
    // of one. The room is for a slow machine.
    for (int i = 0; i < 250 && quiet->is_usable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before the kill, because killing the process closes the connection and would make the
    // store unusable for another reason.
    const bool usable = quiet->is_usable();
    test::signal_server_process(pid, "KILL");
    EXPECT_FALSE(usable);
}

}  // namespace
}  // namespace kivoro::remote

namespace kivoro::remote {
namespace {

// On this port the server's commands find no programs, so hashing and copying
// take the way over the file service.
TEST(SshStoreWithoutCommands, HashesAndCopiesOverTheFileService) {
    KIVORO_REQUIRE_SSHD();
    auto r = ssh_connect(test::target(sshd().nocmd_port), test::trusted_keys(sshd().nocmd_port), test::options());
    ASSERT_TRUE(r.ok());
    auto store = r.value();
    test::RemoteFolder folder(sshd());
    const std::string content = random_text(700000, 11);
    spit(folder / "src", content);
    test::give_to_server_user(folder / "src", sshd().user);
    // The file is given to the server's user first, since with 0600 only its owner can read it.
    ASSERT_TRUE(test::set_server_mode(folder / "src", 0600));
    fs::last_write_time(folder / "src", fs::last_write_time(folder / "src") - std::chrono::hours(24));

    auto out = store->run("sha256sum /etc/hostname", std::chrono::seconds(30));
    ASSERT_TRUE(out);
    // 127 is the shell's status for a command that was not found. It confirms the premise: the
    // hash below cannot have come from sha256sum on the server.
    EXPECT_EQ(out.value().exit_status, 127u);

    auto h = store->sha256(folder / "src");
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h.value(), core::sha256_hex(content));

    ASSERT_TRUE(store->copy(folder / "src", folder / "dst"));
    EXPECT_EQ(read_text(folder / "dst"), content);
    EXPECT_EQ(test::server_mode(folder / "dst"), 0600u);
    // The copy has the time of its writing, not the source's.
    EXPECT_GT(fs::last_write_time(folder / "dst"), fs::last_write_time(folder / "src") + std::chrono::hours(23));
    EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"dst", "src"}));

    auto missing = store->copy(folder / "none", folder / "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message.rfind("Could not look at " + (folder / "none") + ": No such file", 0), 0u);
}

}  // namespace
}  // namespace kivoro::remote

namespace kivoro::remote {
namespace {

// The server process that carries a store's connection (the parent of its commands).
long connection_process(SshStore& store) {
    auto parent = store.run("echo $PPID", std::chrono::seconds(30));
    // std::stol throws on empty text, so that case returns 0 like a failed run. Callers check that
    // the number is above 1 before they signal it.
    if (!parent || parent.value().stdout_text.empty()) return 0;
    return std::stol(parent.value().stdout_text);
}

std::shared_ptr<SshStore> connect_main(const SshOptions& o) {
    auto r = ssh_connect(test::target(), test::trusted_keys(sshd().port), o);
    // A null pointer stands for a failed connection, so callers assert the pointer before they use
    // it.
    if (!r.ok()) return nullptr;
    return r.value();
}

// A server that stops in the middle of a transfer fails it once no reply has
// come for the request limit, however many requests are in flight, and the
// store is given up.
TEST(StalledServer, TransfersFailWithinTheRequestLimitAndTheStoreIsGivenUp) {
    KIVORO_REQUIRE_SSHD();
    test::RemoteFolder local(sshd()), remote(sshd());
    // 48 MiB are 192 pieces of 262144 bytes. Stopping the server at the first progress call leaves
    // most of the file still to be moved.
    spit(local.path() / "big", random_text(48 << 20, 21));
    spit(remote / "big", random_text(48 << 20, 22));
    const auto limit = std::chrono::seconds(2);
    // Each direction connects anew, as the store of the first round is given up and its server
    // process killed.
    for (const bool upload : {true, false}) {
        SshOptions o = test::options();
        o.sftp_request_limit = limit;
        auto store = connect_main(o);
        ASSERT_TRUE(store);
        const long pid = connection_process(*store);
        ASSERT_GT(pid, 1);
        std::chrono::steady_clock::time_point stopped_at{};
        TransferProgress progress;
        progress.progress = [&](std::uint64_t, std::uint64_t) {
            // Pieces already answered can still report progress after the stop. The unset time
            // marks the first call, so the signal goes out once and the clock starts there.
            if (stopped_at == std::chrono::steady_clock::time_point{}) {
                test::signal_server_process(pid, "STOP");
                stopped_at = std::chrono::steady_clock::now();
            }
        };
        auto r = upload ? store->upload(local.path() / "big", remote / "copy", progress)
                        : store->download(remote / "big", local.path() / "copy", progress);
        const auto took = std::chrono::steady_clock::now() - stopped_at;
        const bool usable = store->is_usable();
        test::signal_server_process(pid, "KILL");
        // KILL also works on a stopped process, and it goes first so that the process cannot take
        // up serving again when CONT arrives. Both come before the assertions, which may return
        // early.
        test::signal_server_process(pid, "CONT");
        ASSERT_FALSE(r) << (upload ? "upload" : "download");
        EXPECT_NE(stopped_at, std::chrono::steady_clock::time_point{});
        // One limit and a margin, not one limit per request in flight.
        EXPECT_LT(took, 3 * limit) << (upload ? "upload" : "download") << ": " << r.error().message;
        EXPECT_FALSE(usable) << (upload ? "upload" : "download");
        EXPECT_FALSE(fs::exists(local.path() / "copy"));
    }
}

// An upload cut off with its connection leaves its temporary file; the next
// upload to the same target removes such files once they are older than a
// command may run, and says so.
TEST(CutUpload, TheNextUploadRemovesOldLeftoversOfItsTarget) {
    KIVORO_REQUIRE_SSHD();
    test::RemoteFolder local(sshd()), remote(sshd());
    spit(local.path() / "model.kskp", random_text(8 << 20, 31));
    {
        auto store = connect_main(test::options());
        ASSERT_TRUE(store);
        const long pid = connection_process(*store);
        ASSERT_GT(pid, 1);
        TransferProgress cut;
        cut.progress = [&](std::uint64_t, std::uint64_t) { test::signal_server_process(pid, "KILL"); };
        // The server process dies at the first progress call, with most of the 32 pieces
        // outstanding, so neither side can tidy up over this connection.
        ASSERT_FALSE(store->upload(local.path() / "model.kskp", remote / "model.kskp", cut));
    }
    std::vector<std::string> left = names_in(remote.path());
    ASSERT_EQ(left.size(), 1u);
    // The temporary name is the target's name, two numbers joined by a dash, and .part. The
    // leading target name is what lets a later upload tell its own leftovers from those of other
    // files.
    EXPECT_TRUE(std::regex_match(left[0], std::regex(R"(model\.kskp\.[0-9]+-[0-9]+\.part)"))) << left[0];
    // Aged past the command limit; beside it a fresh leftover and one of another target.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(remote / left[0], old);
    // This one matches the pattern but is new, so it could belong to an upload still running and
    // has to be left alone.
    spit(remote / "model.kskp.1-7.part", "someone's upload in progress");
    spit(remote / "other.kskp.1-8.part", "x");
    fs::last_write_time(remote / "other.kskp.1-8.part", old);

    auto store = connect_main(test::options());
    ASSERT_TRUE(store);
    auto up = store->upload(local.path() / "model.kskp", remote / "model.kskp", {});
    ASSERT_TRUE(up) << up.error().message;
    // Only the aged file of this target counts. Age without the matching name, or the name without
    // the age, is not enough for removal.
    EXPECT_EQ(up.value().note, "Removed 1 unfinished upload of model.kskp left by earlier attempts.");
    EXPECT_EQ(names_in(remote.path()),
              (std::vector<std::string>{"model.kskp", "model.kskp.1-7.part", "other.kskp.1-8.part"}));
    auto again = store->upload(local.path() / "model.kskp", remote / "model.kskp", {});
    ASSERT_TRUE(again);
    // The fresh leftover is still there, but nothing was removed this time, so the note is empty.
    EXPECT_EQ(again.value().note, "");
}

}  // namespace
}  // namespace kivoro::remote
