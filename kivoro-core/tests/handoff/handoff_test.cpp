/*
 * Checks how processes hand commands to each other through a folder, and the log of jobs. A writer
 * leaves each command as a file in the commands folder; a taker claims the files in the order of
 * the queue, removes them, and returns the commands together with a warning for each file it
 * dropped. A marker file with a process id and its modification time tells whether a copy is
 * running. The fixture gives each test its own scratch folder, and the HandoffFolder objects made
 * from it meet only through what is on disk.
 */
#include "kivoro/core/handoff/handoff.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "kivoro/core/handoff/jobs_log.hpp"
#include "kivoro/os/process.hpp"
#include "kivoro/text/utf16.hpp"
#include "kivoro/testing/file_faults.hpp"
#include "kivoro/testing/scratch_files.hpp"

namespace kivoro::core {
namespace {
namespace fs = std::filesystem;

// The id of a process that is not this one and lives as long as the test.
uint32_t another_living_process() {
#ifdef _WIN32
    // Any other process of the session (Wine's own services stay up).
    uint32_t found = 0;
    const HANDLE all = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W p{};
    // Windows requires the size to be set before the first call, which fails without it.
    p.dwSize = sizeof p;
    // Id 0 is the system's idle entry. The candidate must also pass process_alive, since the
    // marker test relies on its being seen as living.
    for (BOOL more = ::Process32FirstW(all, &p); more && !found; more = ::Process32NextW(all, &p))
        if (p.th32ProcessID != 0 && p.th32ProcessID != os::current_process_id() && os::process_alive(p.th32ProcessID))
            found = p.th32ProcessID;
    ::CloseHandle(all);
    return found;
#else
    return 1;  // init
#endif
}

class Handoff : public ::testing::Test {
protected:
    kivoro::testing::TempFolder scratch;
    const fs::path root = scratch.path;
    // Makes a new object on each call; all of them work on the same folder.
    HandoffFolder folder() const { return HandoffFolder(root / "Handoff"); }
    // Writes a file straight into the queue, past write_handoff_command, so that a test can choose
    // both its name and its bytes.
    void put(const std::string& name, std::string_view bytes) const {
        fs::create_directories(folder().commands_dir());
        std::ofstream(folder().commands_dir() / name, std::ios::binary) << bytes;
    }
};

TEST(HandoffCommands, DecodingFollowsTheFormat) {
    struct Case {
        std::string bytes;
        std::optional<HandoffCommand> want;
    };
    // Unknown members are ignored, byte order marks in front are skipped, even two, and blanks
    // around a path are trimmed. The command's name must match in case, and a bake needs a path
    // that is a string and not blank.
    const std::vector<Case> cases = {
        {R"({"command":"show"})", HandoffCommand::show()},
        {R"({"command":"show","extra":1})", HandoffCommand::show()},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{\"command\":\"show\"}", HandoffCommand::show()},
        {R"({"command":"bake","path":"  /m/a.kskp "})", HandoffCommand::bake("/m/a.kskp")},
        {R"({"command":"bake","path":"/m/a.kskp","from":"/opt/ck"})", HandoffCommand::bake("/m/a.kskp")},
        {R"({"command":"Show"})", std::nullopt},
        {R"({"command":"bake"})", std::nullopt},
        {R"({"command":"bake","path":"   "})", std::nullopt},
        {R"({"command":"bake","path":7})", std::nullopt},
        {R"({"command":"open"})", std::nullopt},
        {R"(["show"])", std::nullopt},
        {"{\"command\":", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_handoff_command(c.bytes), c.want) << c.bytes;

    // Encoding round-trips, invalid UTF-8 in a path becomes replacement characters.
    EXPECT_EQ(encode_handoff_command(HandoffCommand::show()), R"({"command":"show"})");
    auto bake = HandoffCommand::bake("C:\\m\\\"x\".kskp");
    EXPECT_EQ(encode_handoff_command(bake), R"({"command":"bake","path":"C:\\m\\\"x\".kskp"})");
    EXPECT_EQ(decode_handoff_command(encode_handoff_command(bake)), bake);
#ifdef _WIN32
    const fs::path not_text(L"/m/\xD800.kskp");  // an unpaired surrogate
#else
    const fs::path not_text("/m/\xff.kskp");
#endif
    // The bad part of the name comes back as one U+FFFD, so the command can still be read, but its
    // path no longer spells the name it was made from.
    auto odd = decode_handoff_command(encode_handoff_command(HandoffCommand::bake(not_text)));
    ASSERT_TRUE(odd);
    EXPECT_EQ(text::path_display(odd->path), "/m/\xEF\xBF\xBD.kskp");
}

TEST_F(Handoff, CommandsAreQueuedAndTakenOnceInOrder) {
    auto f = folder();
    ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::bake("/m/one.kskp"))), std::nullopt);
    ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::show())), std::nullopt);
    // Listing claims nothing: both files are still there to be taken below.
    ASSERT_EQ(f.list_handoff_commands().size(), 2u);
    const auto name = f.list_handoff_commands()[0].filename().string();
    // The fixed widths add up to 34 characters, as in 0000000000000001-00000002-0000.cmd, with
    // .cmd as the last four.
    EXPECT_EQ(name.size(), 16 + 1 + 8 + 1 + 4 + 4u) << name;
    auto taken = f.take_handoff_commands();
    ASSERT_EQ(taken.commands.size(), 2u);
    EXPECT_EQ(taken.commands[0].kind, HandoffCommand::Kind::Bake);
    // The test sets no process id itself; a taken command carries that of the process which wrote
    // it.
    EXPECT_EQ(taken.commands[0].writer_pid, os::current_process_id());
    EXPECT_EQ(taken.commands[1].kind, HandoffCommand::Kind::Show);
    EXPECT_TRUE(taken.warnings.empty());
    EXPECT_FALSE(f.has_handoff_commands());
    EXPECT_TRUE(fs::is_empty(f.commands_dir()));
    EXPECT_TRUE(f.take_handoff_commands().commands.empty());
}

// A flood is taken a bounded share at a time, oldest first, and a claim
// waits on no disk flush: the share says when more wait, and the show queued
// behind the flood comes out last.
TEST_F(Handoff, AFloodIsTakenInBoundedSharesWithoutFlushes) {
    auto f = folder();
    // The low first field puts these files ahead of the show written next, and 1000 to 1149 keeps
    // the last field at four digits.
    for (int i = 0; i < 150; ++i)
        put("0000000000000001-00000002-" + std::to_string(1000 + i) + ".cmd",
            R"({"command":"bake","path":"/m/a.kskp"})");
    ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::show())), std::nullopt);
    // Created after the queue is filled, so that only the steps of taking are counted.
    kivoro::testing::StepCount steps;
    std::vector<HandoffCommand> all;
    int shares = 0;
    for (bool more = true; more; ++shares) {
        auto taken = f.take_handoff_commands(64);
        ASSERT_LE(taken.commands.size(), 64u);
        all.insert(all.end(), taken.commands.begin(), taken.commands.end());
        more = taken.more;
    }
    // 151 commands in shares of at most 64 come out as 64, 64 and 23.
    EXPECT_EQ(shares, 3);
    ASSERT_EQ(all.size(), 151u);
    EXPECT_EQ(all.back().kind, HandoffCommand::Kind::Show);
    EXPECT_EQ(steps.taken(files::FaultPoint::SyncFolder), 0);
    EXPECT_EQ(steps.taken(files::FaultPoint::Sync), 0);
    EXPECT_FALSE(f.has_handoff_commands());
}

TEST_F(Handoff, OnlyExactCmdFilesAreListedAndBadOnesAreDropped) {
    put("a.CMD", R"({"command":"show"})");
    put(".cmd", R"({"command":"show"})");
    put("b.cmd.tmp", R"({"command":"show"})");
    put("0000000000000001-00000002-0000.cmd", "not json");
    // The bytes end in a valid command and JSON allows blanks in front, so only the size can be
    // the reason for dropping it.
    put("0000000000000002-00000002-0000.cmd", std::string(kMaxCommandFileBytes + 1, ' ') + R"({"command":"show"})");
    auto taken = folder().take_handoff_commands();
    EXPECT_TRUE(taken.commands.empty());
    ASSERT_EQ(taken.warnings.size(), 2u);
    EXPECT_EQ(taken.warnings[0], (folder().commands_dir() / "0000000000000001-00000002-0000.cmd").string() +
                                     " is not a command and was dropped");
    // Files whose names do not match are left alone: no warning, no removal.
    for (const char* stays : {"a.CMD", ".cmd", "b.cmd.tmp"}) EXPECT_TRUE(fs::exists(folder().commands_dir() / stays));
}

// A FIFO (or a device) under a command's name is dropped at once, never
// waited on, and the commands beside it are still taken.
TEST_F(Handoff, AFifoNamedLikeACommandIsDroppedWithoutWaiting) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no FIFO in a folder (its named pipes live apart from the file system)";
#endif
    // Its name sorts after that of the FIFO, so the taker has to get past the FIFO to reach it.
    put("0000000000000003-00000002-0000.cmd", R"({"command":"show"})");
    const fs::path fifo = folder().commands_dir() / "0000000000000001-00000002-0000.cmd";
    ASSERT_TRUE(kivoro::testing::make_fifo(fifo));
    // Runs on a second thread so that a taker stuck on the FIFO shows up as a timeout instead of
    // hanging the test.
    auto taking = std::async(std::launch::async, [&] { return folder().take_handoff_commands(); });
    // The future of std::async waits for its thread when destroyed, so a stuck reader must be
    // released before FAIL leaves the test.
    if (taking.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Free the reader that waits for a writer, so that the test can end.
        for (const auto& e : fs::directory_iterator(folder().commands_dir()))
            if (e.is_fifo()) std::ofstream(e.path()) << "x";
        FAIL() << "taking the commands waited on the FIFO";
    }
    const auto taken = taking.get();
    ASSERT_EQ(taken.commands.size(), 1u);
    EXPECT_EQ(taken.commands[0].kind, HandoffCommand::Kind::Show);
    ASSERT_EQ(taken.warnings.size(), 1u);
    EXPECT_EQ(taken.warnings[0], fifo.string() + " is not a command and was dropped");
    EXPECT_TRUE(fs::is_empty(folder().commands_dir()));
}

// A command file another user put there (or handed over) is never obeyed:
// it is dropped with the warning of a bad file, and the commands beside it
// are still taken.
TEST_F(Handoff, ACommandFileOfAnotherUserIsDroppedNotObeyed) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no owner id to give away here";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root (CI runs the tests as root)";
    auto f = folder();
    ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::bake("/m/foreign.kskp"))), std::nullopt);
    ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::show())), std::nullopt);
    // The list is in queue order, so the first entry is the bake; it alone is given away below.
    const auto listed = f.list_handoff_commands();
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(::chown(listed[0].c_str(), 65534, 65534), 0) << std::strerror(errno);
    const auto taken = f.take_handoff_commands();
    ASSERT_EQ(taken.commands.size(), 1u);
    // The whole command is compared, with the writer's id, to show that the one left is our own
    // show and not the bake.
    EXPECT_EQ(taken.commands[0], (HandoffCommand{HandoffCommand::Kind::Show, {}, os::current_process_id()}));
    ASSERT_EQ(taken.warnings.size(), 1u);
    EXPECT_EQ(taken.warnings[0], listed[0].string() + " is not a command and was dropped");
    EXPECT_TRUE(fs::is_empty(f.commands_dir()));
#endif
}

TEST_F(Handoff, TwoTakersShareTheCommandsWithoutOverlap) {
    auto f = folder();
    // Each command gets a path of its own, so that one taken twice or lost can be told from the
    // rest.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(failure_text(f.write_handoff_command(HandoffCommand::bake("/m/" + std::to_string(i)))), std::nullopt);
    std::vector<HandoffCommand> a, b;
    std::thread ta([&] { a = f.take_handoff_commands().commands; });
    std::thread tb([&] { b = f.take_handoff_commands().commands; });
    ta.join();
    tb.join();
    // Each vector is filled by one thread and read only after both have been joined. The multiset
    // keeps repeats: had one command been lost and another taken twice, its size would still be
    // 200, but the set made from it would hold only 199.
    std::multiset<std::string> all;
    for (const auto& c : a) all.insert(c.path.string());
    for (const auto& c : b) all.insert(c.path.string());
    EXPECT_EQ(all.size(), 200u);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 200u);
}

TEST_F(Handoff, MarkerAgesAndRelease) {
    auto f = folder();
    EXPECT_FALSE(f.copy_is_running());  // missing
    ASSERT_EQ(failure_text(f.mark_running()), std::nullopt);
    EXPECT_TRUE(f.copy_is_running());
    std::string text = kivoro::testing::read_text(f.marker_path());
    EXPECT_EQ(text, std::to_string(os::current_process_id()) + "\n");

    const auto now = fs::file_time_type::clock::now();
    // Nine seconds without renewal is too old, even though the process named in the marker is this
    // one and alive.
    fs::last_write_time(f.marker_path(), now - std::chrono::seconds(9));
    EXPECT_FALSE(f.copy_is_running());
    // A time slightly ahead of the clock still counts as fresh.
    fs::last_write_time(f.marker_path(), now + std::chrono::seconds(3));
    EXPECT_TRUE(f.copy_is_running());
    // An hour ahead: only believed while the process named in it lives.
    const uint32_t other = another_living_process();
    ASSERT_NE(other, 0u);
    std::ofstream(f.marker_path()) << other << "\n";
    // Must follow the write, which sets the modification time to the present.
    fs::last_write_time(f.marker_path(), now + std::chrono::hours(1));
    EXPECT_TRUE(f.copy_is_running());
    // An id taken to belong to no running process; with the same time an hour ahead, the marker is
    // now not believed.
    std::ofstream(f.marker_path()) << 0x7FFFFFF0 << "\n";
    fs::last_write_time(f.marker_path(), now + std::chrono::hours(1));
    EXPECT_FALSE(f.copy_is_running());

    // Another copy's marker stays; ours goes.
    std::ofstream(f.marker_path()) << "1\n";
    // Release removes the marker only when it names this process, so that one copy cannot make
    // another look stopped.
    f.release_running_marker();
    EXPECT_TRUE(fs::exists(f.marker_path()));
    // Marking replaces the other id with ours, after which release does remove the file.
    ASSERT_EQ(failure_text(f.mark_running()), std::nullopt);
    f.release_running_marker();
    EXPECT_FALSE(fs::exists(f.marker_path()));
}

TEST_F(Handoff, NoFolderMeansEveryWriteFailsWithTheReason) {
    // With an empty path the object keeps the given reason, and each write below returns it word
    // for word.
    HandoffFolder none({}, "No local folder is known for this user.");
    EXPECT_EQ(failure_text(none.mark_running()), "No local folder is known for this user.");
    EXPECT_EQ(failure_text(none.write_handoff_command(HandoffCommand::show())),
              "No local folder is known for this user.");
    // The queries have no way to report a reason, so they answer as for an empty folder.
    EXPECT_FALSE(none.copy_is_running());
    EXPECT_TRUE(none.list_handoff_commands().empty());
}

TEST_F(Handoff, IncomingAndWorkingSources) {
    auto f = folder();
    const auto in = f.incoming_dir();
    // Only a direct child counts: not a file in a subfolder, nor the folder itself, with or
    // without an end slash. IncomingX shows that sharing the first letters of the name is not
    // enough.
    EXPECT_TRUE(f.is_in_incoming(in / "Main.skp"));
    EXPECT_FALSE(f.is_in_incoming(in / "sub" / "Main.skp"));
    EXPECT_FALSE(f.is_in_incoming(in));
    EXPECT_FALSE(f.is_in_incoming(fs::path(in.string() + "/")));
    EXPECT_FALSE(f.is_in_incoming(root / "Handoff" / "IncomingX" / "a.skp"));
    // This folder lies beside Handoff, not inside it.
    EXPECT_EQ(f.working_sources_dir(), root / "Working sources");
#ifdef _WIN32
    EXPECT_EQ(normalize_path_text("/A/b//"), "\\a\\b");  // Windows names are alike in any case
#else
    // Slashes become backslashes and those at the end are dropped on this platform too.
    EXPECT_EQ(normalize_path_text("/A/b//"), "\\A\\b");  // case kept on Linux
#endif
}

TEST_F(Handoff, JobsLogTrimsRotatesAndWaitsForItsPath) {
    const fs::path log = root / "logs" / "jobs-drive.log";
    // An empty path switches the log off: the line below is discarded, not kept for later, and no
    // folder is created.
    set_job_log_path({});
    append_job_log("nothing yet");
    EXPECT_FALSE(fs::exists(root / "logs"));

    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 5 mean June 2024.
    t.tm_year = 124, t.tm_mon = 5, t.tm_mday = 10, t.tm_hour = 14, t.tm_min = 3, t.tm_sec = 27;
    EXPECT_EQ(job_log_line(t, "  Baked A \n"), "2024-06-10 14:03:27  Baked A\n");
    // A name from outside cannot start a line of its own.
    EXPECT_EQ(job_log_line(t, "C:/m.kskp\r\n2024-06-10 14:03:28  Published X"),
              "2024-06-10 14:03:27  C:/m.kskp\\r\\n2024-06-10 14:03:28  Published X\n");

    set_job_log_path(log);
    append_job_log("first");
    // 19 characters of time, 2 blanks, the 5 letters of first and the line end make 27; the
    // earlier line is not among them.
    EXPECT_EQ(fs::file_size(log), 19 + 2 + 5 + 1u);
    // Grows the file to exactly the limit, where rotation does not happen yet.
    fs::resize_file(log, kJobLogRotateAbove);
    append_job_log("kept");  // exactly 0x7FFFF bytes: appended to
    EXPECT_FALSE(fs::exists(root / "logs" / "jobs-drive.log.old"));
    // The size is checked before writing, so the log may exceed the limit by the last line
    // appended, here by the 26 bytes of the one before.
    append_job_log("fresh");  // now larger: rotated first
    EXPECT_TRUE(fs::exists(root / "logs" / "jobs-drive.log.old"));
    EXPECT_EQ(fs::file_size(log), 19 + 2 + 5 + 1u);
    // The path is set through a free function and would outlive this test, while its scratch
    // folder does not.
    set_job_log_path({});
}

}  // namespace
}  // namespace kivoro::core
