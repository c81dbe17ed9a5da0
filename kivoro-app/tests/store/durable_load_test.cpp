/*
 * Drives the loading and saving of stored JSON files, mostly through the real stores, with
 * damaged, huge, locked-out and half-written files on disk. An open reads the file, sets aside
 * what it can't parse and deals with leftover temporaries; a write goes to a temporary beside the
 * target and is then renamed over it. What open finds decides whether later writes are allowed, so
 * the tests open first, write next and look at the folder last. Processes are forked where a
 * writer has to die, and the closing tests take the JSON printer, the parser and the UTF-8 check
 * on their own.
 */
#include "kivoro/app/store/durable_load.hpp"
#include "kivoro/app/store/json_read.hpp"
#include "kivoro/app/store/json_write.hpp"
#include "kivoro/app/store/logging.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <thread>

#include "kivoro/app/store/seen_versions.hpp"
#include "kivoro/files/files.hpp"
#include "kivoro/app/store/annotation_store.hpp"
#include "kivoro/app/store/kv_storage.hpp"
#include "kivoro/testing/app/store_support.hpp"
#include "kivoro/testing/file_faults.hpp"
#include "kivoro/testing/wait.hpp"


namespace kivoro::app {
namespace {

using namespace kivoro::app::testing;

// Only the opening words: the parser's message with its position follows the bracket and differs
// from text to text.
constexpr std::string_view kUnparsable = "The saved list of opened model versions could not be read (";

class Durable : public StoreTest {
protected:
    // Two targets, because a file that can't be read is reported by the loader and one that can't
    // be parsed by the store.
    LogCapture log{{durable_log_target, seen_versions_log_target}};
    fs::path file() const { return app / "seen_versions.json"; }
    fs::path kept() const { return app / "seen_versions.json.unreadable"; }
};

TEST_F(Durable, NoDataFolderWarnsOnceAndWritesNothing) {
    auto store = SeenVersions::open(std::nullopt);
    EXPECT_FALSE(store.location.path);
    EXPECT_EQ(log.warnings(),
              std::vector<std::string>{"No place to keep seen_versions.json between sessions on this system."});
    // A store without a path reports success and keeps the entry in memory, as the lookup shows.
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    EXPECT_EQ(store.lookup("p"), "1:2");
    EXPECT_TRUE(file_names(roaming).empty());
}

TEST_F(Durable, MissingFileIsEmptyAndFirstWriteMakesTheFolder) {
    // The parent folder goes as well, so the first write has to create more than one level.
    fs::remove_all(roaming);
    auto store = SeenVersions::open(roaming);
    EXPECT_TRUE(store.opened.empty());
    EXPECT_TRUE(log.warnings().empty());
    EXPECT_EQ(core::failure_text(record_opened_version(store, "p", "1:2")), std::nullopt);
    EXPECT_EQ(file_names(app), std::vector<std::string>{"seen_versions.json"});  // no temporary file left
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"opened\": {\n    \"p\": \"1:2\"\n  }\n}");
}

TEST_F(Durable, BlankFilesAreEmptyWithoutWarningOrCopy) {
    // The last text is U+2028, a space and U+00A0 in UTF-8: Unicode white space counts as blank
    // too. A blank file holds nothing to lose, so it is neither copied nor protected from writes.
    for (std::string text : {"", "  \n\r\n\t ", "\xE2\x80\xA8 \xC2\xA0"}) {
        write_file(file(), text);
        auto store = SeenVersions::open(roaming);
        EXPECT_TRUE(store.opened.empty());
        EXPECT_FALSE(store.location.protected_from_writes);
        EXPECT_FALSE(fs::exists(kept()));
    }
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Durable, InvalidUtf8IsReportedAndTheFileIsNeverReplacedThisRun) {
    // The byte FF occurs nowhere in UTF-8. This counts as a failed read, not as bad JSON, so no
    // copy is made; with no copy, the only way to keep the user's data is to refuse every later
    // write.
    write_file(file(), "{\"opened\":{\"a\":\"\xFF\"}}");
    auto store = SeenVersions::open(roaming);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].starts_with("Could not read " + file().string() + ": ")) << log.warnings()[0];
    EXPECT_FALSE(fs::exists(kept()));
    std::string error = core::failure_text(record_opened_version(store, "p", "1:2")).value_or("");
    EXPECT_NE(error, "");
    EXPECT_EQ(read_file(file()), "{\"opened\":{\"a\":\"\xFF\"}}");
}

TEST_F(Durable, UnparsableFilesAreKeptAsideAndReplacedByTheNextWrite) {
    // Broken syntax and wrong types are treated alike. 4294967296 is 2^32, one more than a 32-bit
    // unsigned version can hold, and 1.0 is refused because a version must be written as an
    // integer.
    for (std::string text : {"\xEF\xBB\xBF{\"version\":1}", "{\"version\":1,\"opened\":{", "{\"version\":1} x",
                             "{\"version\":-1}", "{\"version\":\"1\"}", "{\"version\":1.0}", "{\"version\":4294967296}",
                             "{\"opened\":{\"a\":1}}", "{\"opened\":{},\"opened\":{}}", "[]"}) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        // A fresh capture for each text, so that the count of one warning starts again from zero.
        LogCapture local{{seen_versions_log_target}};
        auto store = SeenVersions::open(roaming);
        EXPECT_TRUE(store.opened.empty());
        auto warnings = local.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with(kUnparsable)) << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with("); keeping a copy.")) << warnings[0];
        EXPECT_NE(warnings[0].find("line 1 column"), std::string::npos) << warnings[0];
        EXPECT_EQ(read_file(kept()), text);  // the newest copy replaces the older one
        EXPECT_EQ(read_file(file()), text);  // the file itself stays
    }
    // The file still holds "[]", the last text of the loop. Its copy is kept by this open, which
    // is why the write may replace it.
    auto store = SeenVersions::open(roaming);
    EXPECT_EQ(core::failure_text(record_opened_version(store, "new", "5:6")), std::nullopt);
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 1,\n  \"opened\": {\n    \"new\": \"5:6\"\n  }\n}");
    EXPECT_EQ(read_file(kept()), "[]");
    EXPECT_EQ(file_names(app), (std::vector<std::string>{"seen_versions.json", "seen_versions.json.unreadable"}));
}

TEST_F(Durable, OtherVersionsAndUnknownMembersLoad) {
    // In the third text "a" appears twice and the later "1:2" wins. That leniency is for the map's
    // keys only: the test above refuses a repeated "opened".
    for (std::string text : {"{\"version\":7,\"opened\":{\"a\":\"1:2\"}}", "{\"opened\":{\"a\":\"1:2\"}}",
                             " {\"x\":[1,{\"y\":null}],\"opened\":{\"a\":\"0:0\",\"a\":\"1:2\"},\"version\":2}\n"}) {
        write_file(file(), text);
        auto store = SeenVersions::open(roaming);
        EXPECT_EQ(store.lookup("a"), "1:2") << text;
    }
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(Durable, FailedWriteKeepsThePreviousDocument) {
    // A name so long that no temporary name fits beside it.
    const fs::path target = app / (std::string(245, 'n') + ".json");
    const std::string old = "{\"opened\": {\"a\": \"1:1\"}}";
    write_file(target, old);
    // Opened on the ordinary path, then pointed at the long name, so that only the write meets the
    // problem. The name has 250 characters and fits the usual limit of 255; a temporary adds at
    // least a process id, a number and ".json.tmp", which makes 258 or more.
    auto store = SeenVersions::open(roaming);
    store.location.path = target;
    std::string error = core::failure_text(record_opened_version(store, "a", "2:2")).value_or("");
    // The dot after the long stem shows that the message names the temporary, since the target's
    // own name would go on with ".json".
    EXPECT_TRUE(error.starts_with((app / std::string(245, 'n')).string() + ".")) << error;
    EXPECT_EQ(store.lookup("a"), "2:2");  // memory is not rolled back
    EXPECT_EQ(read_file(target), old);
    EXPECT_EQ(file_names(app), std::vector<std::string>{target.filename().string()});
}

TEST_F(Durable, FailuresNameTheFolderTheTemporaryFileOrTheTarget) {
    DurableLocation location{file()};
    // A plain file under the folder's name makes creating the folder fail, and the error names the
    // folder. It is removed again below so that the later steps can create it.
    write_file(roaming / "CalvorinKivoro", "a file where the folder belongs");
    EXPECT_TRUE(
        core::failure_text(write_json_atomically(location, "{}")).value_or("").starts_with(app.string() + ": "));
    fs::remove(app);

    const DurableLocation long_name{app / (std::string(245, 'n') + ".json")};
    const std::string error =
        core::failure_text(write_json_atomically(long_name, "{}")).value_or("");  // the temporary file cannot be made
    EXPECT_TRUE(error.starts_with((app / std::string(245, 'n')).string() + ".")) << error;
#ifdef _WIN32
    // The system's own text, for whichever error it gives such a name (Wine: not found).
    bool system_text = false;
    // Any one of these four codes will do, since the system's choice for such a name varies.
    for (int code : {ERROR_FILENAME_EXCED_RANGE, ERROR_INVALID_NAME, ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND})
        system_text = system_text || error.ends_with(".json.tmp: " + files::system_message(code));
    EXPECT_TRUE(system_text) << error;
#else
    EXPECT_TRUE(error.ends_with(".json.tmp: File name too long")) << error;
#endif

    // The rename cannot replace the target: the target and the old text
    // stay, and so does the temporary, holding the new document.
    fs::create_directories(file() / "previous");
    const std::string rename_error = core::failure_text(write_json_atomically(location, "{\"new\": 1}")).value_or("");
    EXPECT_TRUE(rename_error.starts_with(file().string() + ": ")) << rename_error;
    EXPECT_TRUE(fs::exists(file() / "previous"));
    const auto names = file_names(app);
    ASSERT_EQ(names.size(), 2u);
    // Of the two names, the one that isn't the target is the temporary.
    EXPECT_EQ(read_file(app / (names[0] == "seen_versions.json" ? names[1] : names[0])), "{\"new\": 1}");
}

// Two writers of one stored file (two copies of the program): every write
// succeeds and the file holds one writer's whole document.
TEST_F(Durable, ConcurrentWritersEachReplaceTheWholeFile) {
    const DurableLocation location{file()};
    // The lengths differ on purpose: a shorter document written over a longer one in place would
    // leave a tail of the other's letters and match neither text.
    const std::string texts[2] = {"{\"a\": \"" + std::string(100000, 'a') + "\"}",
                                  "{\"b\": \"" + std::string(70000, 'b') + "\"}"};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    // Both writers are threads of one process, so the process id alone can't keep their
    // temporaries apart. k is captured by value because the loop goes on changing it.
    for (int k = 0; k < 2; ++k)
        writers.emplace_back([&, k] {
            // A failed write adds one; the counter is atomic because both threads add to it.
            for (int round = 0; round < 50; ++round) failures += !write_json_atomically(location, texts[k]);
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string last = read_file(file());
    EXPECT_TRUE(last == texts[0] || last == texts[1]);
    EXPECT_EQ(file_names(app), std::vector<std::string>{"seen_versions.json"});
}

TEST_F(Durable, AFileThatCannotBeKeptAsideIsNotReplaced) {
    write_file(file(), "{broken");
    // A folder with content stands where the copy should go, so the copy can't be made. That gives
    // a second warning beside the one for the unparsable text, and the file becomes read-only for
    // this store.
    fs::create_directories(kept() / "in-the-way");
    auto store = SeenVersions::open(roaming);
    EXPECT_TRUE(store.location.protected_from_writes);
    EXPECT_EQ(log.warnings().size(), 2u);
    EXPECT_FALSE(record_opened_version(store, "a", "1:1"));
    EXPECT_EQ(read_file(file()), "{broken");
}

// A stored file of gigabytes (sparse, so the test's disk holds none of
// it): the store starts empty with the read warning, at most the cap is
// read, and the file is set aside whole by a rename, so the next write makes
// a new file and the user's old one is not lost.
TEST_F(Durable, AHugeStoredFileIsNotReadButSetAsideByRename) {
    // 3 GiB, far beyond the 16 MiB cap. The ull matters: 3 << 30 doesn't fit a 32-bit int.
    constexpr std::uintmax_t kHuge = 3ull << 30;
    struct Case {
        const char* name;
        std::function<bool()> open_is_empty;
        std::function<core::Done()> write;
    };
    LogCapture store_log{{annotation_store_log_target}};
    // Held outside the cases because each open_is_empty fills the store that the matching write
    // then uses; calling write first would use an empty optional.
    std::optional<KvStorage> kv;
    std::optional<AnnotationStore> notes;
    const Case cases[] = {
        {"storage.json",
         [&] {
             kv = KvStorage::open(roaming);
             return kv && !kv->get("settings");
         },
         [&] { return kv->set("settings", "{}"); }},
        {"annotations.json",
         [&] {
             notes = AnnotationStore::open(roaming);
             return notes->models.empty();
         },
         [&] {
             // The first inner braces are an empty list of dimensions, the second a list with one
             // comment.
             return notes->set("m", {{}, {{"1", "weld", {1, 2, 3}}}});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::create_directories(app);
        const fs::path file = app / c.name, kept = app / (std::string(c.name) + ".unreadable");
        write_file(file, "{\"version\": 1, ");
        // Growing a file this way fills it with zero bytes, which take no disk space where the
        // file system supports sparse files.
        fs::resize_file(file, kHuge);
        EXPECT_TRUE(c.open_is_empty());
        // The stores log under different targets, so the warning may turn up in either capture.
        const auto warnings = log.warnings(), store_warnings = store_log.warnings();
        const std::string want = "Could not read " + file.string() + ": it is larger than 16 MiB";
        EXPECT_TRUE(std::find(warnings.begin(), warnings.end(), want) != warnings.end() ||
                    std::find(store_warnings.begin(), store_warnings.end(), want) != store_warnings.end())
            << ::testing::PrintToString(warnings) << ::testing::PrintToString(store_warnings);
        ASSERT_TRUE(fs::exists(kept));
        EXPECT_EQ(fs::file_size(kept), kHuge);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(core::failure_text(c.write()), std::nullopt);
        // The new file holds the new entry alone, while the old one keeps its full size under the
        // other name.
        EXPECT_LT(fs::file_size(file), 1000u);
        EXPECT_EQ(fs::file_size(kept), kHuge);
    }
}

#ifndef _WIN32
// The id of a process that has ended.
std::string gone_process() {
    const pid_t child = ::fork();
    // _exit leaves without running the parent's exit handlers or flushing its copied buffers a
    // second time.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return std::to_string(child);
}
#endif

// Leftovers of the writer at open: those of processes that are gone go,
// however fresh; the newest, when it is whole and newer than the file, is
// the last write, cut before its rename, and takes the file's place.
TEST_F(Durable, LeftoversOfGoneWritersAreRemovedAndTheLastWholeOneTakenUp) {
#ifdef _WIN32
    GTEST_SKIP() << "the leftovers are named by POSIX process ids forked here";
#else
    // Process 1 is the system's first process and runs as long as the system does, so it stands
    // for a writer still at work.
    const std::string gone = gone_process(), alive = "1";
    const std::string old_doc = R"({"version": 1, "opened": {"a": "1:1"}})";
    const std::string new_doc = R"({"version": 1, "opened": {"a": "2:2"}})";
    const auto now = fs::file_time_type::clock::now();
    // Writes a leftover under the writer's naming scheme, such as "seen_versions.1-4.json.tmp",
    // and returns its name. Times are set from one common now, so the order of ages doesn't depend
    // on how fast the test runs.
    auto plant = [&](const std::string& pid, int n, const std::string& text, int seconds_from_now) {
        const fs::path p = app / ("seen_versions." + pid + "-" + std::to_string(n) + ".json.tmp");
        write_file(p, text);
        fs::last_write_time(p, now + std::chrono::seconds(seconds_from_now));
        return p.filename().string();
    };
    struct Case {
        const char* what;
        std::string newest;  // the newest gone writer's text
        bool newer;          // than the file
        const char* lookup;  // what the store holds
    };
    const Case cases[] = {
        {"whole and newer: taken up", new_doc, true, "2:2"},
        {"cut: removed", R"({"version": 1, "opened": {"a": "2)", true, "1:1"},
        {"whole but older: removed", new_doc, false, "1:1"},
    };
    // The file is 10 seconds old. With the newer flag, leftover 2 is 1 second old: whole, it takes
    // the file's place and "2:2" is found; cut, it is dropped and "1:1" stays. Without the flag it
    // is 30 seconds old, and leftover 1 at 20 seconds is also older than the file, so nothing is
    // taken up.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(app);
        fs::create_directories(app);
        write_file(file(), old_doc);
        fs::last_write_time(file(), now - std::chrono::seconds(10));
        plant(gone, 1, R"({"version": 1, "opened": {"a": "0:0"}})", -20);
        plant(gone, 2, c.newest, c.newer ? -1 : -30);
        plant(gone, 3, R"({"version": 1, "op)", -40);
        // The freshest of all and not even JSON, yet it must be neither taken up nor removed,
        // because its process is running.
        const std::string running = plant(alive, 4, "a live writer's", 0);
        auto store = SeenVersions::open(roaming);
        EXPECT_EQ(store.lookup("a"), c.lookup);
        EXPECT_EQ(file_names(app), (std::vector<std::string>{running, "seen_versions.json"}));
        // The std::string makes this compare the text; two char pointers would compare addresses.
        EXPECT_EQ(read_file(file()), c.lookup == std::string("2:2") ? new_doc : old_doc);
    }
#endif
}

// Writers killed while they save the settings, again and again: the next
// open leaves no temporary of theirs behind and holds a whole document.
TEST_F(Durable, WritersKilledWhileSavingLeaveNothingBehindTheNextOpen) {
#ifdef _WIN32
    GTEST_SKIP() << "the writers are POSIX children forked here";
#else
    // Two MiB make each save long enough for the kill to land in the middle of one. The text
    // follows a running number, so a whole value can be told by its ending.
    const std::string big(2 << 20, 'x');
    int caught_mid_write = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const pid_t writer = ::fork();
        if (writer == 0) {
            auto storage = KvStorage::open(roaming);
            // The child never leaves this loop, so it can't run on into the rest of the test; only
            // the kill ends it.
            for (int n = 0;; ++n) (void)storage->set("settings", std::to_string(n) + big);
        }
        // Killed once one of its own temporaries is there.
        const std::string own = "storage." + std::to_string(writer) + "-";
        // Counts this writer's temporaries alone, by the process id in the name, so leftovers of
        // earlier rounds don't end the wait too soon.
        auto temporaries = [&] {
            std::size_t n = 0;
            for (const auto& name : file_names(app)) n += name.starts_with(own) && name.ends_with(".json.tmp");
            return n;
        };
        EXPECT_TRUE(test::wait_until([&] { return temporaries() > 0; }));
        ::kill(writer, SIGKILL);
        // Collecting the child makes its process id count as gone and makes sure nothing in the
        // folder changes any more.
        ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
        // The writer may finish its rename between being seen and being killed, so not every round
        // leaves a temporary. One catch in the twenty rounds is enough for the check below to mean
        // something.
        caught_mid_write += temporaries() > 0;
    }
    EXPECT_GT(caught_mid_write, 0);
    auto storage = KvStorage::open(roaming);
    ASSERT_TRUE(storage);
    const auto text = storage->get("settings");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with(big));
    EXPECT_EQ(file_names(app), std::vector<std::string>{"storage.json"});
#endif
}

// A write whose rename fails keeps its temporary, which the next start
// takes up; each other failing step leaves the old file and no temporary.
// The failing write runs in a process of its own that then ends, as the
// program would before its next start.
TEST_F(Durable, AFailedRenameIsTakenUpAtTheNextStartAndOtherStepsLeaveNothing) {
#ifdef _WIN32
    GTEST_SKIP() << "the writer is a POSIX child forked here";
#else
    using files::FaultPoint;
    // By the rename the temporary is complete, so it is worth keeping; after a failed flush or
    // sync its content can't be relied on.
    for (FaultPoint point : {FaultPoint::Flush, FaultPoint::Sync, FaultPoint::Rename}) {
        SCOPED_TRACE(static_cast<int>(point));
        fs::remove_all(app);
        auto store = AnnotationStore::open(roaming);
        ASSERT_EQ(core::failure_text(store.set("m", {{}, {{"1", "old", {1, 2, 3}}}})), std::nullopt);
        const std::string old_text = read_file(app / "annotations.json");
        const pid_t writer = ::fork();
        if (writer == 0) {
            // The fault is set in the child's own memory, so the parent's later open is untouched
            // by it. The exit code is turned round: 0 means the write failed as planned, 1 that it
            // went through.
            kivoro::testing::FailingStep fail(point, "annotations");
            ::_exit(store.set("m", {{}, {{"1", "new", {1, 2, 3}}}}) ? 1 : 0);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
        EXPECT_EQ(read_file(app / "annotations.json"), old_text);
        // After a failed rename the folder holds the old file and the finished temporary,
        // otherwise the old file alone.
        EXPECT_EQ(file_names(app).size(), point == FaultPoint::Rename ? 2u : 1u);
        auto reopened = AnnotationStore::open(roaming);
        ASSERT_EQ(reopened.models.size(), 1u);
        // The reopen finds the writer's process gone and its temporary whole, so "new" appears
        // although that write had reported failure.
        EXPECT_EQ(reopened.models.begin()->second.comments.at(0).text, point == FaultPoint::Rename ? "new" : "old");
        EXPECT_EQ(file_names(app), std::vector<std::string>{"annotations.json"});
    }
#endif
}

// Members print in the order they were added, since "models" comes before "list". Floats use the
// few digits a float needs (0.1, not 0.10000000149), and infinity becomes 0.0 because JSON has no
// way to write it.
TEST(DurableJson, PrintsTheDocumentLayout) {
    DocJson doc;
    doc["version"] = 1u;
    doc["models"] = DocJson::object();
    doc["list"] = DocJson::array();
    doc["n"] = DocJson::array({0.1f, 2.0f, 1e20f, -1e-7f, std::numeric_limits<float>::infinity()});
    doc["t"] = "q\"\\\n\x01 é";
    EXPECT_EQ(pretty_print(doc),
              "{\n  \"version\": 1,\n  \"models\": {},\n  \"list\": [],\n  \"n\": [\n    0.1,\n    2.0,\n    1e+20,\n"
              "    -1e-07,\n    0.0\n  ],\n  \"t\": \"q\\\"\\\\\\n\\u0001 é\"\n}");
}

TEST(DurableJson, ParsesStrictJsonOnly) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Among the refused are half of a surrogate pair, a raw tab inside a string, a second document
    // after the first, and 300 open brackets, which pass the nesting limit.
    for (const auto& c : std::vector<Case>{{"{\"a\":[1,-0.5e3,true,false,null,\"\\u00e9\\ud83d\\ude00\"]}", true},
                                           {" \t\r\n{} \n", true},
                                           {"{\"a\":1,}", false},
                                           {"[1,]", false},
                                           {"01", false},
                                           {"1.", false},
                                           {"+1", false},
                                           {"'a'", false},
                                           {"{a:1}", false},
                                           {"\"\\ud800\"", false},
                                           {"\"\t\"", false},
                                           {"nul", false},
                                           {"{} {}", false},
                                           {"", false},
                                           {std::string(300, '['), false}}) {
        auto r = parse_stored_json(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
    }
    // The printed digits must read back to the very same float, up to the largest finite one and
    // down to 1e-45f, which is the smallest a float can hold.
    for (float f :
         {7.038531e-26f, 0.1f, 1e20f, -1e-7f, 3.4028235e38f, 1e-45f}) {  // the first rounds wrongly via double
        DocJson doc = f;
        float back = 0;
        ASSERT_EQ(
            core::failure_text(strict_json::read_f32(parse_stored_json(pretty_print(doc)).value(), back, kStoredRead)),
            std::nullopt);
        EXPECT_EQ(back, f) << pretty_print(doc);
    }
    auto v = parse_stored_json("{\"s\":\"\\u00e9\\ud83d\\ude00\"}").value();
    // The two escapes ud83d and ude00 are one character, U+1F600, and must come out as its four
    // UTF-8 bytes, not as two separate pieces.
    EXPECT_EQ(v.members[0].value.text, "é\xF0\x9F\x98\x80");
    // Columns count from 1 within the line: two spaces, the three characters of "a" in quotes, the
    // colon and a space put x at column 8.
    EXPECT_EQ(parse_stored_json("{\n  \"a\": x}").error().message, "expected value at line 2 column 8");
}

TEST(DurableJson, ReadsWithTheStoredFilesLimitAndWording) {
    // Gives the parser's message, or an empty string when the text is accepted.
    auto fault = [](const std::string& text) {
        auto r = parse_stored_json(text);
        return r.ok() ? std::string() : r.error().message;
    };
    // 256 nested arrays are the most allowed; the next bracket is refused at its own column, 257.
    EXPECT_EQ(fault(std::string(256, '[') + std::string(256, ']')), "");
    EXPECT_EQ(fault(std::string(257, '[')), "recursion limit exceeded at line 1 column 257");
    // The column is that of the first character that doesn't fit, here the x after "nul".
    EXPECT_EQ(fault("[nulx]"), "expected value at line 1 column 5");
    EXPECT_EQ(fault("\"a\tb\""), "control character found while parsing a string at line 1 column 3");
    EXPECT_EQ(fault("\"\\udc00\""), "lone leading surrogate in hex escape at line 1 column 8");
    // Column 8 is the closing quote, where the second half of the pair should have begun.
    EXPECT_EQ(fault("\"\\ud800\""), "unexpected end of hex escape at line 1 column 8");
}

TEST(DurableUtf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("a é € \xF0\x9F\x98\x80"));
    // In order: an overlong two-byte form, an overlong three-byte form, the surrogate U+D800,
    // U+110000 just past the last code point, a sequence cut before its third byte, and a
    // continuation byte with no lead.
    for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace kivoro::app
