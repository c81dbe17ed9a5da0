// The store against a second SFTP server, ProFTPD's mod_sftp: it refuses every
// command request, answers a look-up beneath a file with FAILURE, and on one
// port offers no posix-rename. Results are checked on the local disk.
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "kivoro/core/base/sha256.hpp"
#include "kivoro/remote/ssh.hpp"
#include "kivoro/testing/sshd.hpp"
#include "kivoro/text/utf16.hpp"
#include "local_files.hpp"

namespace kivoro::remote {
namespace {

namespace fs = std::filesystem;
using test::proftpd;
using test::sshd;

using test::bytes;
using test::names_in;
using test::random_text;
using test::read_text;
using test::spit;

std::shared_ptr<SshStore> connect_proftpd(std::uint16_t port, SshOptions o = {}) {
    auto r = ssh_connect(test::proftpd_target(port), test::proftpd_trusted_keys(port), o);
    if (!r) {
        ADD_FAILURE() << (r.error().is_untrusted_key() ? std::string("untrusted key") : r.error().message());
        return nullptr;
    }
    return r.value();
}

// Both ports: with posix-rename, and without it (remove, then rename).
class ProftpdStoreTest : public test::StoreWithFolder<::testing::TestWithParam<bool>> {
protected:
    void SetUp() override {
        KIVORO_REQUIRE_PROFTPD();
        const std::uint16_t port = GetParam() ? proftpd().port : proftpd().norename_port;
        open(proftpd(), test::proftpd_target(port), test::proftpd_trusted_keys(port));
        ASSERT_TRUE(store);
    }
};

TEST_P(ProftpdStoreTest, FileOperationsLeaveOnlyTheirTargets) {
    ASSERT_TRUE(store->make_folder(at("a/b/")));
    EXPECT_TRUE(store->make_folder(at("a/b")));
    ASSERT_TRUE(store->write(at("a/b/x.json"), bytes("{\"v\":1}")));
    ASSERT_TRUE(store->write(at("a/b/x.json"), bytes("{\"v\":2}")));
    ASSERT_TRUE(store->write(at("a/b/empty"), {}));
    auto read = store->read(at("a/b/x.json"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read.value(), bytes("{\"v\":2}"));
    EXPECT_EQ(names_in(at("a/b")), (std::vector<std::string>{"empty", "x.json"}));

    auto file = store->look_at(at("a/b/x.json"));
    ASSERT_TRUE(file && file.value());
    EXPECT_EQ(file.value()->size, 7u);
    EXPECT_FALSE(file.value()->is_dir);
    auto missing = store->look_at(at("nothing"));
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing.value());
    auto list = store->list(at("a/b"));
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list.value().size(), 2u);

    spit(at("m.new"), "new");
    spit(at("m"), "old");
    ASSERT_TRUE(store->rename(at("m.new"), at("m")));
    EXPECT_EQ(read_text(at("m")), "new");
    EXPECT_FALSE(fs::exists(at("m.new")));
    ASSERT_TRUE(store->remove(at("m")));
    EXPECT_FALSE(fs::exists(at("m")));
    auto gone = store->remove(at("m"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
}

TEST_P(ProftpdStoreTest, TransfersWithProgressAndMatchingHashes) {
    test::RemoteFolder local(proftpd());
    const std::string content = random_text(2 * 1024 * 1024 + 777, 5);
    spit(local.path() / "model.kskp", content);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    TransferProgress progress;
    progress.progress = [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
    auto up = store->upload(local.path() / "model.kskp", at("model.kskp"), progress);
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_EQ(calls.size(), (content.size() + transfer_piece - 1) / transfer_piece);
    EXPECT_EQ(calls.back(), std::make_pair(std::uint64_t(content.size()), std::uint64_t(content.size())));
    EXPECT_EQ(read_text(at("model.kskp")), content);
    EXPECT_EQ(names_in(folder->path()), (std::vector<std::string>{"model.kskp"}));

    calls.clear();
    auto down = store->download(at("model.kskp"), local.path() / "back.kskp", progress);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(calls.size(), (content.size() + transfer_piece - 1) / transfer_piece);
    EXPECT_EQ(read_text(local.path() / "back.kskp"), content);
}

// The server refuses commands: hashing and copying take the file service at
// once instead of waiting out the command limit, and giving up a refused
// command's channel does not bring the program down when the server closes it.
TEST_P(ProftpdStoreTest, RefusedCommandsFailAtOnceAndHashAndCopyFallBack) {
    const auto started = std::chrono::steady_clock::now();
    auto r = store->run("echo hi", std::chrono::seconds(120));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other) << r.error().message;
    EXPECT_EQ(r.error().message.rfind("The server connection failed: ", 0), 0u) << r.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(store->is_usable());

    const std::string content = random_text(300000, 9);
    spit(at("src"), content);
    auto h = store->sha256(at("src"));
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h.value(), core::sha256_hex(content));
    ASSERT_TRUE(store->copy(at("src"), at("dst")));
    EXPECT_EQ(read_text(at("dst")), content);
    EXPECT_EQ(names_in(folder->path()), (std::vector<std::string>{"dst", "src"}));
    // More traffic while the server closes the refused channels.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->look_at(at("src")));
    EXPECT_TRUE(store->is_usable());
}

INSTANTIATE_TEST_SUITE_P(BothPorts, ProftpdStoreTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "PosixRename" : "PlainRename"; });

// Commands that outlive their limit on a server that refuses them: before the
// refusal was seen as such, each waited out its limit and its channel was
// freed under libssh, which crashed once the server closed it.
TEST(ProftpdCommands, CommandsPastTheirLimitLeaveTheProgramRunning) {
    KIVORO_REQUIRE_PROFTPD();
    SshOptions o;
    o.server_command_limit = std::chrono::milliseconds(1500);
    auto store = connect_proftpd(proftpd().port, o);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
        auto r = store->run("sleep 5", std::chrono::milliseconds(1500));
        ASSERT_FALSE(r);
    }
    test::RemoteFolder folder(proftpd());
    spit(folder / "f", "abc");
    for (int i = 0; i < 3; ++i) {
        auto h = store->sha256(folder / "f");
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(h.value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
    // Let the server close every channel given up above while the store lives on.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(store->look_at(folder / "f"));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_TRUE(store->is_usable());
}

// A store on the OpenSSH server and, when it runs, one on ProFTPD, each with
// the system user who owns its files (a null store: a failure already added).
struct Server {
    std::string name, owner;
    std::shared_ptr<SshStore> store;
};
std::vector<Server> both_servers() {
    std::vector<Server> stores;
    auto r = ssh_connect(test::target(), test::trusted_keys(sshd().port), test::options());
    if (!r) ADD_FAILURE() << "no connection to the OpenSSH server";
    stores.push_back({"OpenSSH", sshd().user, r ? r.value() : nullptr});
    if (proftpd().port) stores.push_back({"ProFTPD", proftpd().system_user, connect_proftpd(proftpd().port)});
    return stores;
}

// Both servers give the same sentence for a folder asked for beneath a file,
// though ProFTPD answers the look-up with FAILURE where OpenSSH says NO_SUCH_FILE.
TEST(BothServers, MakeFolderBeneathAFileNamesTheFile) {
    KIVORO_REQUIRE_SSHD();
    auto stores = both_servers();
    for (auto& [server, owner, store] : stores) {
        ASSERT_TRUE(store) << server;
        test::RemoteFolder folder(owner);
        spit(folder / "f.txt", "x");
        for (const char* below : {"f.txt/x", "f.txt/x/y", "f.txt/x/y/z/"}) {
            auto r = store->make_folder(folder / below);
            ASSERT_FALSE(r) << server << " " << below;
            EXPECT_EQ(r.error().kind, ErrorKind::AlreadyExists) << server << " " << below;
            EXPECT_EQ(r.error().message, (folder / "f.txt") + " is a file, not a folder") << server << " " << below;
        }
        EXPECT_EQ(names_in(folder.path()), (std::vector<std::string>{"f.txt"})) << server;
        // A folder beneath a closed folder is still refused in the server's words.
        EXPECT_TRUE(store->make_folder(folder / "ok/deeper")) << server;
    }
}

// A model whose folder, here and on the server, is named with non-ASCII
// letters goes up and comes back whole on both servers (on Windows the local
// path is wide text, the server's UTF-8).
TEST(BothServers, ModelInAFolderNamedWithNonAsciiLettersGoesUpAndBack) {
    KIVORO_REQUIRE_SSHD();
    auto stores = both_servers();
    const std::string name = "Grüße Ærø";
    const auto local_path = [](const std::string& utf8) { return text::path_from_utf8(utf8).value(); };
    const std::string content = random_text(300000, 11);
    for (auto& [server, owner, store] : stores) {
        ASSERT_TRUE(store) << server;
        test::RemoteFolder folder(owner);
        kivoro::testing::TempFolder local;
        const fs::path here = local.path / local_path(name);
        fs::create_directory(here);
        spit(here / "sample-frame.kskp", content);
        ASSERT_TRUE(store->make_folder(folder / name)) << server;
        auto up = store->upload(here / "sample-frame.kskp", folder / (name + "/sample-frame.kskp"), {});
        ASSERT_TRUE(up) << server << ": " << up.error().message;
        EXPECT_EQ(read_text(local_path(folder / (name + "/sample-frame.kskp"))), content) << server;
        auto list = store->list(folder.path().string());
        ASSERT_TRUE(list) << server << ": " << list.error().message;
        ASSERT_EQ(list.value().size(), 1u) << server;
        EXPECT_EQ(list.value()[0].name, name) << server;
        auto down = store->download(folder / (name + "/sample-frame.kskp"), here / "back.kskp", {});
        ASSERT_TRUE(down) << server << ": " << down.error().message;
        EXPECT_EQ(read_text(here / "back.kskp"), content) << server;
    }
}

// Every write and upload asks the server to flush the temporary file to disk
// before closing it and moving it into place.
TEST(ProftpdFlush, WriteAndUploadFlushTheTemporaryBeforeItsClose) {
    KIVORO_REQUIRE_PROFTPD();
    auto store = connect_proftpd(proftpd().port);
    ASSERT_TRUE(store);
    test::RemoteFolder folder(proftpd()), local(proftpd());
    spit(local.path() / "up.kskp", random_text(400000, 2));
    ASSERT_TRUE(store->write(folder / "w.json", bytes("{}")));
    ASSERT_TRUE(store->upload(local.path() / "up.kskp", folder / "up.kskp", {}));

    // The server's trace: "OPEN {path}" answered by "HANDLE {h}", then requests naming {h}.
    // Each line carries the session's process id; only this store's session counts.
    const std::string whole = read_text(proftpd().trace_log);
    for (const std::string& target : {folder / "w.json", folder / "up.kskp"}) {
        const std::size_t opened = whole.find("received request: OPEN " + target + ".");
        ASSERT_NE(opened, std::string::npos) << target;
        const std::size_t line_start = whole.rfind('\n', opened) + 1;
        const std::size_t pid_at = whole.find('[', line_start);
        const std::string session = whole.substr(pid_at, whole.find(']', pid_at) - pid_at + 1);
        std::string trace;
        std::istringstream lines(whole);
        for (std::string line; std::getline(lines, line);)
            if (line.find(session) != std::string::npos) trace += line + "\n";
        const std::regex open_line("received request: OPEN " +
                                   std::regex_replace(target, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                   R"(\.[0-9]+-[0-9]+\.(tmp|part) )");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(trace, m, open_line)) << target;
        const std::size_t after_open = static_cast<std::size_t>(m.position(0));
        const std::size_t handle_at = trace.find("sending response: HANDLE ", after_open);
        ASSERT_NE(handle_at, std::string::npos);
        const std::size_t h0 = handle_at + std::strlen("sending response: HANDLE ");
        const std::string handle = trace.substr(h0, trace.find('\n', h0) - h0);
        // The trace names no handle for fsync; this store sent nothing else in between.
        const std::size_t fsync_at = trace.find("received request: EXTENDED fsync@openssh.com", h0);
        const std::size_t close_at = trace.find("received request: CLOSE " + handle, h0);
        ASSERT_NE(close_at, std::string::npos) << target;
        EXPECT_LT(fsync_at, close_at) << target << ": no fsync before the close";
    }
}

}  // namespace
}  // namespace kivoro::remote
